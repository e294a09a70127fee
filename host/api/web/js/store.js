// What the page knows: the host's apps (from the host's stream) and, per app, the records it
// pushed (from the app's event stream). Views subscribe; changes reach them at most once per frame.
import {ApiError, getJson, eventsUrl, lastSeq} from './api.js';
import {frameBatcher, formatDate} from './dom.js';

// Records kept per app; older ones are dropped (they stay in the host's store).
export const kMaxRecords = 200000;
// How far back a newly opened app's records are loaded.
const kHistory = 50000;
// Apps whose event streams stay open at once.
const kOpenStreams = 2;

class Emitter {
  constructor() {
    this.listeners = new Set();
    this.notify = frameBatcher(() => { for (const fn of [...this.listeners]) fn(); });
  }
  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

// Turns console chunks into lines: a chunk may end inside a line, which the next one continues.
class ConsoleLines {
  constructor() {
    this.entries = [];
    this.open = null; // the last output entry while its line has no end yet
  }
  addChunk(text, record) {
    const parts = text.split('\n');
    parts.forEach((part, i) => {
      const last = i === parts.length - 1;
      if (last && part === '') { this.open = null; return; }
      if (this.open) {
        this.open.text += part;
        this.open.version++;
      } else {
        const entry = {kind: 'output', text: part, time: record.time, seq: record.seq, version: 0};
        this.entries.push(entry);
        this.open = entry;
      }
      if (!last) this.open = null;
    });
  }
  addLog(record) {
    const info = record.userinfo || {};
    const type = String(info.type || 'text');
    const entry = {
      kind: type === 'file' ? 'file' : 'log',
      type,
      text: String(info.text ?? ''),
      time: record.time,
      seq: record.seq,
      version: 0,
    };
    if (type === 'color') entry.color = parseColor(info.color);
    if (type === 'file') {
      entry.filename = String(info.filename ?? '');
      entry.size = record.payload ? Number(record.payload.size) : null;
    }
    this.open = null;
    this.entries.push(entry);
  }
}

// "r|g|b|a" with components between 0 and 1 as a CSS colour, or null.
export function parseColor(text) {
  const parts = String(text ?? '').split('|').map(Number);
  if (parts.length !== 4 || parts.some((v) => !Number.isFinite(v))) return null;
  const [r, g, b, a] = parts.map((v) => Math.min(1, Math.max(0, v)));
  return `rgba(${Math.round(r * 255)}, ${Math.round(g * 255)}, ${Math.round(b * 255)}, ${a})`;
}

export class AppData extends Emitter {
  constructor(id) {
    super();
    this.id = id;
    this.records = [];
    this.lastSeq = 0;
    this.console = new ConsoleLines();
    this.fileUpdates = new Emitter();
    this.fileUpdateList = [];
    this.ended = false;
    this.source = null;
    this.dropped = 0;
    this.loading = true;
  }

  // Opens the app's event stream: from where this page left it, or, the first time, from the
  // last kHistory records.
  async open() {
    if (this.source || this.ended) return;
    this.source = 'opening';
    let since = this.lastSeq;
    if (!this.opened) {
      try {
        since = Math.max(0, (await lastSeq(this.id)) - kHistory);
      } catch {
        since = 0;
      }
      this.lastSeq = since;
      this.opened = true;
    }
    if (this.source !== 'opening') return; // closed meanwhile
    const source = new EventSource(eventsUrl(this.id, since));
    this.source = source;
    source.addEventListener('open', () => { this.loading = false; this.notify(); });
    source.addEventListener('push', (e) => {
      let record;
      try {
        record = JSON.parse(e.data);
      } catch {
        return;
      }
      this.add(record);
    });
    source.addEventListener('disconnected', () => {
      // The app is gone and every record was sent: nothing more will come.
      source.close();
      this.source = null;
      this.ended = true;
      this.loading = false;
      this.notify();
    });
  }

  // Closes the stream (a browser holds few connections to one host); open() goes on from here.
  close() {
    if (this.source && this.source !== 'opening') this.source.close();
    this.source = null;
  }

  add(record) {
    const seq = Number(record.seq);
    // A stream that reconnects starts again from its first number: skip what is here.
    if (!(seq > this.lastSeq)) return;
    this.lastSeq = seq;
    this.records.push(record);
    if (this.records.length > kMaxRecords * 1.1) {
      this.dropped += this.records.length - kMaxRecords;
      this.records = this.records.slice(-kMaxRecords);
    }
    if (record.service === 'qil.logger' && record.action === 'console') {
      const list = record.userinfo && Array.isArray(record.userinfo.list) ? record.userinfo.list : [];
      for (const chunk of list) if (typeof chunk === 'string' && chunk) this.console.addChunk(chunk, record);
    } else if (record.service === 'qil.logger' && record.action === 'log') {
      this.console.addLog(record);
    } else if (record.service === 'qil.filebrowser' && record.action === 'fileUpdate') {
      this.fileUpdateList.push(record);
      this.fileUpdates.notify();
    }
    // Trimmed into a new array, so that views see it is not the one they went through.
    if (this.console.entries.length > kMaxRecords * 1.1) this.console.entries = this.console.entries.slice(-kMaxRecords);
    this.notify();
  }
}

class Store extends Emitter {
  constructor() {
    super();
    this.apps = [];       // as the host lists them
    this.host = null;     // GET /api/v1/host
    this.online = false;  // the host's stream is open
    this.listed = false;  // the host's list of apps has come (before it, connected or gone is unknown)
    this.data = new Map();
  }

  start() {
    getJson('/api/v1/host').then((host) => { this.host = host; this.notify(); }, () => {});
    const source = new EventSource('/api/v1/host/stream');
    source.addEventListener('open', () => { this.online = true; this.notify(); });
    source.addEventListener('error', () => { this.online = false; this.notify(); });
    source.addEventListener('apps', (e) => {
      try {
        this.apps = JSON.parse(e.data).apps || [];
      } catch {
        return;
      }
      this.listed = true;
      this.notify();
    });
  }

  app(id) {
    return this.apps.find((a) => String(a.id) === String(id)) || null;
  }

  // The records of an app, with its event stream open. The streams of the apps looked at last
  // stay open; older ones close (a browser keeps only six connections to a host) and go on from
  // where they were when their app is looked at again.
  dataOf(id) {
    const key = String(id);
    let data = this.data.get(key);
    if (!data) {
      data = new AppData(key);
      this.data.set(key, data);
    }
    this.recent = [key, ...(this.recent || []).filter((k) => k !== key)];
    for (const old of this.recent.slice(kOpenStreams)) this.data.get(old).close();
    data.open();
    return data;
  }
}

export const store = new Store();

// The last answer the host kept of a reading call of the app ({body, time}), for when the app is
// gone; an ApiError (404) when it kept none.
export function keptAnswer(app, service, action, userinfo = {}) {
  const query = new URLSearchParams({service, action, userinfo: JSON.stringify(userinfo)});
  return getJson(`/api/v1/apps/${encodeURIComponent(app)}/answers?${query}`);
}

// Makes the host forget every answer it kept for the app: how many went.
export async function clearKeptAnswers(app) {
  let res;
  try {
    res = await fetch(`/api/v1/apps/${encodeURIComponent(app)}/answers/clear`, {method: 'POST',
      headers: {'Content-Type': 'application/json'}, body: '{}'});
  } catch {
    throw new ApiError('the host cannot be reached', 0);
  }
  const json = await res.json().catch(() => null);
  if (!res.ok) throw new ApiError((json && json.error) || `the host answered HTTP ${res.status}`, res.status);
  return Number(json && json.removed) || 0;
}

// How a kept answer is marked: "app gone · as read 2026-01-02 03:04:05".
export function keptNote(time) {
  const date = new Date(time);
  return `app gone · as read ${Number.isNaN(date.getTime()) ? String(time || 'earlier') : formatDate(date)}`;
}

// How an app is called in lists: its name and bundle id, told apart by number and device.
export function appLabel(app) {
  if (!app) return '';
  const name = app.appName || app.name || app.peer || `app ${app.id}`;
  const bundle = app.bundleId && app.bundleId !== name ? ` (${app.bundleId})` : '';
  const device = app.deviceName ? ` on ${app.deviceName}` : '';
  return `${app.id} · ${name}${bundle}${device}`;
}

// An app's version as people read it: "1.2.0 (42)", either part alone, or "".
export function appVersion(app) {
  const version = app && typeof app.appVersion === 'string' ? app.appVersion : '';
  const build = app && typeof app.buildVersion === 'string' ? app.buildVersion : '';
  if (!build) return version;
  return version ? `${version} (${build})` : `(${build})`;
}
