// The host's HTTP API, as the page uses it.

export class ApiError extends Error {
  constructor(message, status, reason) {
    super(message);
    this.status = status;
    this.reason = reason;
  }
}

async function answerOf(res) {
  let json = null;
  try {
    json = await res.json();
  } catch {
    // not JSON: the status says enough
  }
  if (!res.ok) {
    throw new ApiError((json && json.error) || `the host answered HTTP ${res.status}`, res.status, json && json.reason);
  }
  return json;
}

export async function getJson(path) {
  let res;
  try {
    res = await fetch(path, {headers: {Accept: 'application/json'}});
  } catch (e) {
    throw new ApiError('the host cannot be reached', 0);
  }
  return answerOf(res);
}

const appPath = (app) => `/api/v1/apps/${encodeURIComponent(app)}`;

// A call whose answer (body and, as base64, payload) comes back in one JSON reply.
export async function call(app, service, action, userinfo = {}, timeout = 30) {
  let res;
  try {
    res = await fetch(`${appPath(app)}/call`, {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({service, action, userinfo, timeout}),
    });
  } catch {
    throw new ApiError('the host cannot be reached', 0);
  }
  return answerOf(res);
}

// Starts a call and follows it to its end: {body, payloadSize, payloadUrl}. `payload` (a Blob or
// File) is sent as raw bytes. `progress(phase, fraction)` hears of the upload to the host
// ("send") and of the call in the app ("app").
export function startCall(app, service, action, userinfo = {}, {payload = null, timeout = 300, progress = () => {}} = {}) {
  const request = {service, action, userinfo, timeout};
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `${appPath(app)}/calls`);
    xhr.responseType = 'json';
    if (payload) {
      xhr.setRequestHeader('Content-Type', 'application/octet-stream');
      xhr.setRequestHeader('X-Tallow-Call', asciiJson(request));
      xhr.upload.onprogress = (e) => { if (e.lengthComputable) progress('send', e.loaded / e.total); };
    } else {
      xhr.setRequestHeader('Content-Type', 'application/json');
    }
    xhr.onerror = () => reject(new ApiError('the host cannot be reached', 0));
    xhr.onload = () => {
      const json = xhr.response;
      if (xhr.status !== 202 || !json || !json.call) {
        reject(new ApiError((json && json.error) || `the host answered HTTP ${xhr.status}`, xhr.status));
        return;
      }
      followCall(json.call, progress).then(resolve, reject);
    };
    xhr.send(payload || JSON.stringify(request));
  });
}

// JSON with every character past ASCII escaped, as a header value must be.
function asciiJson(value) {
  return JSON.stringify(value).replace(/[\u007f-\uffff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

// Waits for a started call's end; each request waits on the host for up to half a second, so
// progress can be shown while it runs.
async function followCall(id, progress) {
  for (;;) {
    const res = await fetch(`/api/v1/calls/${encodeURIComponent(id)}?payload=separate&wait=500`);
    const json = await answerOf(res);
    if (json.state === 'running') {
      progress('app', json.progress || 0);
      continue;
    }
    return json;
  }
}

export async function payloadBytes(url) {
  const res = await fetch(url);
  if (!res.ok) throw new ApiError(`the payload could not be fetched (HTTP ${res.status})`, res.status);
  return res.arrayBuffer();
}

export function recordPayloadUrl(app, seq) {
  return `${appPath(app)}/events/${seq}/payload`;
}

export function eventsUrl(app, since) {
  return `${appPath(app)}/events/stream?since=${since}`;
}

export async function lastSeq(app) {
  const json = await getJson(`${appPath(app)}/events?since=9007199254740991&limit=1`);
  return Number(json.lastSeq) || 0;
}

async function postJson(path, body) {
  let res;
  try {
    res = await fetch(path, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body)});
  } catch {
    throw new ApiError('the host cannot be reached', 0);
  }
  return answerOf(res);
}

// The app's user defaults, decoded by the host: {suite, values: [{key, type, value, text, size?}]}.
export function userDefaults(app, suite = '') {
  return getJson(`${appPath(app)}/defaults${suite ? `?suite=${encodeURIComponent(suite)}` : ''}`);
}

// Sets one value from its text; `type` null keeps the type the key has.
export function setUserDefault(app, {suite = '', key, text, type = null}) {
  const body = {suite, key, text};
  if (type) body.type = type;
  return postJson(`${appPath(app)}/defaults`, body);
}

export function removeUserDefault(app, {suite = '', key}) {
  return postJson(`${appPath(app)}/defaults/remove`, {suite, key});
}

// A property list's bytes (XML or binary) read by the host: {type, value} as the defaults have.
export async function decodePlist(bytes) {
  let res;
  try {
    res = await fetch('/api/v1/plist', {method: 'POST', headers: {'Content-Type': 'application/octet-stream'}, body: bytes});
  } catch {
    throw new ApiError('the host cannot be reached', 0);
  }
  return answerOf(res);
}

// An SQLite file of the app read by the host: {path, size, tables: [{name, columns, rows}], page}.
export function sqliteFile(app, {path, container = '', table = '', offset = 0, limit = 100}) {
  const query = new URLSearchParams({path, offset: String(offset), limit: String(limit)});
  if (container) query.set('container', container);
  if (table) query.set('table', table);
  return getJson(`${appPath(app)}/sqlite?${query}`);
}
