// Network: the app's HTTP transactions live (from the host's network stream), filtered by text,
// method and status class, with each transaction's headers and bodies beside the list, the
// app's cookies, a HAR download and a cURL line to copy.
import {h, formatSize, pretty, downloadLink, copyButton} from './dom.js';
import {store} from './store.js';
import {VirtualList} from './vlist.js';
import {getJson, ApiError} from './api.js';

// A body larger than this is not shown in the page: it is offered as a download.
const kShownBody = 2 * 1024 * 1024;
const appPath = (app) => `/api/v1/apps/${encodeURIComponent(app)}/network`;

const methods = ['', 'GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'];
const statuses = [['', 'any status'], ['2xx', '2xx'], ['3xx', '3xx'], ['4xx', '4xx'], ['5xx', '5xx'],
  ['failed', 'failed']];

function isText(mime) {
  return /^text\//.test(mime) || /[/+](json|xml)$/.test(mime) || /\/(javascript|ecmascript)$/.test(mime) ||
    mime === 'application/x-www-form-urlencoded';
}

function duration(t) {
  if (typeof t.duration !== 'number') return '';
  return t.duration < 1 ? `${Math.round(t.duration * 1000)} ms` : `${t.duration.toFixed(2)} s`;
}

function statusClass(t) {
  if (t.state === 6) return 'status-failed';
  if (typeof t.status !== 'number') return 'status-pending';
  return `status-${Math.floor(t.status / 100)}xx`;
}

export function networkView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const search = h('input', {type: 'search', placeholder: 'Filter URL, status, body text (Ctrl+F)',
    value: params.get('q') || '', 'aria-label': 'Filter the transactions', size: 34});
  const method = h('select', {'aria-label': 'Method'}, ...methods.map((m) => h('option', {value: m}, m || 'any method')));
  const status = h('select', {'aria-label': 'Status'}, ...statuses.map(([v, l]) => h('option', {value: v}, l)));
  method.value = params.get('method') || '';
  status.value = params.get('status') || '';
  const start = h('button', {title: 'Switch the app\'s network monitor on'}, 'Start');
  const stop = h('button', {title: 'Switch it off (the app forgets what it had not sent)'}, 'Stop');
  const cookies = h('button', {}, 'Cookies');
  const har = downloadLink(`${appPath(appId)}/har`, `app-${appId}.har`, 'Save HAR');
  const message = h('span', {class: 'muted', role: 'status'});
  const counts = h('span');
  const latest = h('button', {}, 'Jump to latest');
  const detail = h('div', {class: 'detail'}, h('p', {class: 'muted'}, 'Select a transaction to see it whole.'));
  const list = new VirtualList({label: 'Transactions', render: renderRow, onSelect: showDetail});
  container.append(
    h('div', {class: 'toolbar'}, search, method, status, h('span', {class: 'grow'}), message, start, stop, cookies, har),
    h('div', {class: 'split'}, h('div', {class: 'list'}, list.el,
      h('div', {class: 'status'}, counts, h('span', {class: 'grow'}), latest)), detail));
  latest.addEventListener('click', () => list.scrollToEnd());

  const byId = new Map();
  const all = [];
  let filtered = [];
  let bodyMatches = new Set(); // ids whose kept body text has the filter text (asked of the host)
  let source = null;
  let closed = false;
  let shown = null;
  let reask = null; // a pending askBodies after changes

  const matches = (t) => {
    if (method.value && t.method !== method.value) return false;
    if (status.value === 'failed' && t.state !== 6) return false;
    if (status.value && status.value !== 'failed' &&
        !(typeof t.status === 'number' && String(Math.floor(t.status / 100)) === status.value[0])) return false;
    const needle = search.value.trim().toLowerCase();
    if (!needle) return true;
    const text = `${t.method || ''} ${t.url || ''} ${t.status ?? ''} ${t.mime || ''} ${t.error || ''} ${t.mechanism || ''}`.toLowerCase();
    return text.includes(needle) || bodyMatches.has(t.id);
  };

  function update() {
    filtered = all.filter(matches);
    list.setItems(filtered);
    counts.textContent = `${filtered.length} of ${all.length} transactions`;
  }

  function merge(changed) {
    for (const t of changed) {
      const known = byId.get(t.id);
      if (known) {
        Object.assign(known, t);
      } else {
        byId.set(t.id, t);
        all.push(t);
      }
      if (shown && shown.id === t.id) showDetail(byId.get(t.id));
    }
    all.sort((a, b) => a.id - b.id);
    update();
    // The host keeps a body's text once it has fetched it, which may be after the search was
    // typed: new and changed transactions ask again (at most twice a second).
    if (search.value.trim() && !reask) reask = setTimeout(() => { reask = null; askBodies(); }, 500);
  }

  function open() {
    if (closed) return;
    source = new EventSource(`${appPath(appId)}/stream?after=0`);
    source.addEventListener('transactions', (e) => {
      try {
        merge(JSON.parse(e.data).transactions || []);
      } catch {
        // a malformed event is skipped
      }
    });
  }

  // Body text is searched on the host, which keeps small text bodies.
  let asked = 0;
  async function askBodies() {
    const text = search.value.trim();
    const ask = ++asked;
    if (!text) {
      bodyMatches = new Set();
      return update();
    }
    try {
      const json = await getJson(`${appPath(appId)}?q=${encodeURIComponent(text)}`);
      if (ask !== asked) return;
      bodyMatches = new Set(json.transactions.map((t) => t.id));
    } catch {
      bodyMatches = new Set();
    }
    update();
  }

  search.addEventListener('input', () => {
    setParam('q', search.value);
    update();
    askBodies();
  });
  for (const [el, key] of [[method, 'method'], [status, 'status']]) {
    el.addEventListener('change', () => {
      setParam(key, el.value);
      update();
    });
  }

  async function control(action) {
    message.textContent = '';
    try {
      const res = await fetch(`${appPath(appId)}/${action}`, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});
      const json = await res.json().catch(() => ({}));
      if (!res.ok) throw new ApiError(json.error || `HTTP ${res.status}`, res.status);
      message.textContent = action === 'start' ? 'monitoring' : 'stopped';
    } catch (e) {
      message.textContent = `could not ${action}: ${e.message}`;
    }
  }
  start.addEventListener('click', () => control('start'));
  stop.addEventListener('click', () => control('stop'));

  cookies.addEventListener('click', async () => {
    shown = null;
    detail.replaceChildren(h('h3', {}, 'Cookies'), h('p', {class: 'muted'}, 'asking the app…'));
    try {
      const json = await getJson(`${appPath(appId)}/cookies`);
      const rows = json.cookies.map((c) => h('tr', {}, h('td', {}, String(c.name ?? '')), h('td', {}, String(c.value ?? '')),
        h('td', {}, String(c.domain ?? '')), h('td', {}, String(c.path ?? '')),
        h('td', {}, typeof c.expiresDate === 'number' ? new Date(c.expiresDate * 1000).toISOString() : 'session'),
        h('td', {}, [c.secure ? 'secure' : '', c.HTTPOnly ? 'httponly' : ''].filter(Boolean).join(' '))));
      detail.replaceChildren(h('h3', {}, `Cookies (${rows.length})`),
        h('table', {class: 'headers cookies'}, h('tr', {}, ...['Name', 'Value', 'Domain', 'Path', 'Expires', ''].map((t) => h('th', {}, t))), ...rows));
    } catch (e) {
      detail.replaceChildren(h('h3', {}, 'Cookies'), h('p', {class: 'error'}, e.message));
    }
  });

  function renderRow(t, index, row) {
    row.classList.add(statusClass(t));
    row.append(h('span', {class: 'when seq'}, `#${t.id}`), h('span', {class: 'tag method'}, t.method || ''),
      h('span', {class: 'tag code'}, t.state === 6 ? 'failed' : (t.status ?? '…')), ' ',
      h('span', {class: 'muted'}, `${duration(t)} ${sizes(t)} `),
      t.url || '', t.mechanism ? h('span', {class: 'muted'}, `  ${t.mechanism}`) : '');
  }

  // Bytes sent (the body's when no progress was reported) and received, the sent ones only when
  // there were any.
  function sent(t) {
    return t.sentBytes || t.requestBodySize || 0;
  }
  function sizes(t) {
    const up = sent(t) ? `↑${formatSize(sent(t))} ` : '';
    return `${up}${t.receivedBytes ? `↓${formatSize(t.receivedBytes)}` : ''}`;
  }

  function headerTable(fields) {
    if (!fields || !fields.length) return h('p', {class: 'muted'}, 'none');
    return h('table', {class: 'headers'}, ...fields.map(([name, value]) =>
      h('tr', {}, h('th', {}, String(name)), h('td', {}, String(value)))));
  }

  // A body: an image shown from its URL, text (JSON pretty-printed) fetched, binary summarised.
  function bodyView(t, part, mime, size) {
    const url = `${appPath(appId)}/${t.id}/body?part=${part}`;
    const box = h('div', {class: 'body'});
    const save = downloadLink(url, `${part}-${t.id}`, 'Download');
    if (mime.startsWith('image/') && mime !== 'image/svg+xml') {
      box.append(h('img', {src: url, alt: `${part} body`, class: 'preview'}), ' ', save);
      return box;
    }
    if (!isText(mime) || size > kShownBody) {
      box.append(h('p', {class: 'muted'}, `${isText(mime) ? 'large' : 'binary'}, ${formatSize(size)}${mime ? `, ${mime}` : ''} `), save);
      return box;
    }
    box.append(h('p', {class: 'muted'}, 'loading…'));
    fetch(url).then(async (res) => {
      if (!res.ok) {
        const json = await res.json().catch(() => ({}));
        throw new Error(json.error || `HTTP ${res.status}`);
      }
      const text = await res.text();
      let shownText = text;
      if (/json/.test(mime)) {
        try {
          shownText = pretty(JSON.parse(text));
        } catch {
          // shown as it came
        }
      }
      box.replaceChildren(h('div', {class: 'actions'}, copyButton(() => text, 'Copy body'), save), h('pre', {}, shownText));
    }).catch((e) => box.replaceChildren(h('p', {class: 'muted'}, `no body: ${e.message}`)));
    return box;
  }

  async function showDetail(summary) {
    shown = summary;
    let t;
    try {
      t = await getJson(`${appPath(appId)}/${summary.id}`);
    } catch (e) {
      detail.replaceChildren(h('p', {class: 'error'}, e.message));
      return;
    }
    if (shown !== summary) return;
    let curl = '';
    const copyCurl = copyButton(() => curl, 'Copy as cURL');
    copyCurl.disabled = true;
    getJson(`${appPath(appId)}/${t.id}/curl`).then((json) => {
      curl = json.curl;
      copyCurl.disabled = false;
    }).catch(() => {});
    const requestType = (t.requestHeaders.find(([n]) => String(n).toLowerCase() === 'content-type') || [])[1] || '';
    const parts = [
      h('h3', {}, `${t.method || ''} ${t.url || ''}`),
      h('div', {class: 'actions'}, copyCurl, copyButton(() => t.url || '', 'Copy URL')),
      h('dl', {}, h('dt', {}, 'Status'), h('dd', {}, t.state === 6 ? `failed: ${t.error || ''}` : String(t.status ?? '')),
        h('dt', {}, 'State'), h('dd', {}, t.stateName),
        h('dt', {}, 'Started'), h('dd', {}, typeof t.startTime === 'number' ? new Date(t.startTime * 1000).toISOString() : ''),
        h('dt', {}, 'Duration'), h('dd', {}, duration(t)),
        h('dt', {}, 'Sent'), h('dd', {}, formatSize(sent(t))),
        h('dt', {}, 'Received'), h('dd', {}, formatSize(t.receivedBytes || 0)),
        h('dt', {}, 'Type'), h('dd', {}, t.mime || ''),
        h('dt', {}, 'Made by'), h('dd', {}, t.mechanism || ''),
        h('dt', {}, 'Request id'), h('dd', {}, `${t.requestId}${t.hop ? ` (hop ${t.hop + 1})` : ''}`)),
      h('h4', {}, 'Request headers'), headerTable(t.requestHeaders),
    ];
    if (t.requestBodySize > 0) {
      parts.push(h('h4', {}, 'Request body'), bodyView(t, 'request', requestType.split(';')[0].trim().toLowerCase(), t.requestBodySize));
    }
    parts.push(h('h4', {}, 'Response headers'), headerTable(t.responseHeaders), h('h4', {}, 'Response body'));
    if (t.responseBody === 'none' || t.responseBody === 'gone') {
      parts.push(h('p', {class: 'muted'}, t.responseBody === 'none' ? 'none' : 'gone: the app has started again since'));
    } else if (t.state === 5) {
      parts.push(bodyView(t, 'response', t.mime || '', t.receivedBytes || 0));
    } else {
      parts.push(h('p', {class: 'muted'}, 'not yet finished'));
    }
    detail.replaceChildren(...parts);
  }

  open();
  askBodies();
  const unsubscribe = store.subscribe(() => {});
  return {
    unmount() {
      closed = true;
      unsubscribe();
      if (source) source.close();
    },
    focusFilter() { search.focus(); search.select(); },
  };
}
