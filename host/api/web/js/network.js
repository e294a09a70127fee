// Network: the app's HTTP transactions live (from the host's network stream) as a table with
// sortable, resizable and hideable columns, filtered by text, method and status class; the chosen
// transaction's overview, query, request, response and timing beside it as tabs; a row menu
// (right click, or the context-menu key) to copy it as cURL and more; the app's cookies; HAR of
// all or of the filtered rows; Clear; and whether the app's monitor is on.
import {h, formatSize, pretty, downloadLink, copyButton, hexDump} from './dom.js';
import {store} from './store.js';
import {VirtualList} from './vlist.js';
import {getJson, ApiError} from './api.js';
import {valueTree, expandAll, collapseAll, nodeText} from './jsontree.js';

// A text body larger than this is not shown in the page: it is offered as a download.
const kShownBody = 2 * 1024 * 1024;
// Binary bodies are shown as hex up to this many bytes; the rest is a download.
const kHexBytes = 64 * 1024;
// Search marks in one body at most.
const kMaxMarks = 5000;
const kColumnsKey = 'network.columns';
const kSlowKey = 'network.slowMs';
const appPath = (app) => `/api/v1/apps/${encodeURIComponent(app)}/network`;

const methods = ['', 'GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'];
const statuses = [['', 'any status'], ['2xx', '2xx'], ['3xx', '3xx'], ['4xx', '4xx'], ['5xx', '5xx'],
  ['failed', 'failed']];
const tabs = [['overview', 'Overview'], ['query', 'Query'], ['request', 'Request'], ['response', 'Response'],
  ['timing', 'Timing']];

function isText(mime) {
  return /^text\//.test(mime) || /[/+](json|xml)$/.test(mime) || /\/(javascript|ecmascript)$/.test(mime) ||
    mime === 'application/x-www-form-urlencoded';
}
const isJson = (mime) => /[/+]json$/.test(mime);

// Seconds with the precision they have: microseconds below a millisecond, milliseconds below a
// second.
export function formatSeconds(s) {
  if (typeof s !== 'number' || !Number.isFinite(s)) return '';
  if (s < 0.001) return `${Math.round(s * 1e6)} µs`;
  if (s < 1) {
    const ms = s * 1000;
    return `${ms.toFixed(ms < 10 ? 2 : ms < 100 ? 1 : 0)} ms`;
  }
  return `${s.toFixed(2)} s`;
}

function clock(seconds) {
  if (typeof seconds !== 'number' || seconds <= 0) return '';
  const d = new Date(seconds * 1000);
  const pad = (v, w = 2) => String(v).padStart(w, '0');
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

// The host, path and query of a transaction's URL, worked out once per URL (rows are sorted by
// them on every change).
const parsed = new WeakMap();
function urlParts(t) {
  const known = parsed.get(t);
  if (known && known.url === t.url) return known;
  let parts;
  try {
    const u = new URL(t.url || '');
    parts = {url: t.url, host: u.host, path: `${u.pathname}${u.search}`, query: [...u.searchParams]};
  } catch {
    parts = {url: t.url, host: '', path: t.url || '', query: []};
  }
  parsed.set(t, parts);
  return parts;
}

const failed = (t) => t.state === 6;
const sent = (t) => t.sentBytes || t.requestBodySize || 0;
const statusText = (t) => (failed(t) ? 'failed' : (t.status ?? '…'));

function statusClass(t) {
  if (failed(t)) return 'status-failed';
  if (typeof t.status !== 'number') return 'status-pending';
  return `status-${Math.floor(t.status / 100)}xx`;
}

// The table's columns: the value a column sorts by, the text it shows and its width (px).
const columns = [
  {key: 'time', label: 'Time', width: 104, sort: (t) => t.startTime ?? 0, text: (t) => clock(t.startTime)},
  {key: 'method', label: 'Method', width: 76, sort: (t) => t.method || '', text: (t) => t.method || ''},
  {key: 'status', label: 'Status', width: 66, sort: (t) => (failed(t) ? 1000 : t.status ?? -1), text: statusText},
  {key: 'host', label: 'Host', width: 150, sort: (t) => urlParts(t).host, text: (t) => urlParts(t).host},
  {key: 'path', label: 'Path', width: 240, sort: (t) => urlParts(t).path, text: (t) => urlParts(t).path},
  {key: 'type', label: 'Type', width: 150, sort: (t) => t.mime || '', text: (t) => t.mime || ''},
  {key: 'size', label: 'Size', width: 80, sort: (t) => t.receivedBytes || 0, text: (t) => (t.receivedBytes ? formatSize(t.receivedBytes) : ''), num: true},
  {key: 'duration', label: 'Duration', width: 92, sort: (t) => t.duration ?? -1, text: (t) => formatSeconds(t.duration), num: true},
  {key: 'mechanism', label: 'Mechanism', width: 280, sort: (t) => t.mechanism || '', text: (t) => t.mechanism || ''},
];

function loadJson(key, fallback) {
  try {
    const v = JSON.parse(localStorage.getItem(key));
    return v && typeof v === 'object' ? v : fallback;
  } catch {
    return fallback;
  }
}

// Text with the matches of `needle` (any case) marked; the marks in order.
function markText(pre, text, needle) {
  pre.replaceChildren();
  const marks = [];
  if (!needle) {
    pre.textContent = text;
    return marks;
  }
  const lower = text.toLowerCase();
  const n = needle.toLowerCase();
  let from = 0;
  for (let at = lower.indexOf(n); at >= 0 && marks.length < kMaxMarks; at = lower.indexOf(n, from)) {
    pre.append(text.slice(from, at));
    const mark = h('mark', {}, text.slice(at, at + n.length));
    pre.append(mark);
    marks.push(mark);
    from = at + n.length;
  }
  pre.append(text.slice(from));
  return marks;
}

export function networkView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const search = h('input', {type: 'search', placeholder: 'Filter URL, status, body text (Ctrl+F)',
    value: params.get('q') || '', 'aria-label': 'Filter the transactions', size: 30});
  const method = h('select', {'aria-label': 'Method'}, ...methods.map((m) => h('option', {value: m}, m || 'any method')));
  const status = h('select', {'aria-label': 'Status'}, ...statuses.map(([v, l]) => h('option', {value: v}, l)));
  method.value = params.get('method') || '';
  status.value = params.get('status') || '';
  const slowMs = h('input', {type: 'number', min: '1', step: '100', 'aria-label': 'Slow from (ms)', class: 'slow-ms',
    title: 'Requests that take at least this many milliseconds are flagged slow',
    value: String(Number(localStorage.getItem(kSlowKey)) || 1000)});
  const start = h('button', {title: 'Switch the app\'s network monitor on', 'aria-pressed': 'false'}, 'Start');
  const stop = h('button', {title: 'Switch it off (the app forgets what it had not sent)', 'aria-pressed': 'false'}, 'Stop');
  const cookies = h('button', {}, 'Cookies');
  const clearButton = h('button', {title: 'Empty the list, here and on the host'}, 'Clear');
  const har = downloadLink(`${appPath(appId)}/har`, `app-${appId}.har`, 'Save HAR');
  const filteredHar = downloadLink(`${appPath(appId)}/har`, `app-${appId}-filtered.har`, 'Filtered HAR');
  filteredHar.title = 'The rows the filter shows, as HAR';
  const columnsButton = h('button', {title: 'Show or hide columns', 'aria-haspopup': 'true'}, 'Columns');
  const message = h('span', {class: 'muted', role: 'status'});
  const monitorNote = h('div', {class: 'banner monitor-note', hidden: true});
  const counts = h('span');
  const latest = h('button', {}, 'Jump to latest');
  const detail = h('div', {class: 'detail'}, h('p', {class: 'muted'}, 'Select a transaction to see it whole.'));
  const header = h('div', {class: 'net-header', role: 'row'});
  const list = new VirtualList({label: 'Transactions', render: renderRow, onSelect: (t, index) => {
    wantedId = null;
    setParam('tx', String(t.id));
    // Chosen as the last row while following, the list comes back following; otherwise it
    // comes back to the row.
    setParam('held', list.follow && index === filtered.length - 1 ? '' : '1');
    showDetail(t);
  }});
  const headerBox = h('div', {class: 'net-header-box'}, header);
  const table = h('div', {class: 'net-table'}, headerBox, list.el);
  container.append(
    h('div', {class: 'toolbar'}, search, method, status, h('label', {class: 'muted'}, 'slow ≥ ', slowMs, ' ms'),
      h('span', {class: 'grow'}), message, start, stop, clearButton, cookies, columnsButton, har, filteredHar),
    monitorNote,
    h('div', {class: 'split'}, h('div', {class: 'list'}, table,
      h('div', {class: 'status'}, counts, h('span', {class: 'grow'}), latest)), detail));
  latest.addEventListener('click', () => {
    list.scrollToEnd();
    setParam('held', '');
  });

  const byId = new Map();
  let all = [];
  let filtered = [];
  let bodyMatches = new Set(); // ids whose kept body text has the filter text (asked of the host)
  let maxRows = null;
  let source = null;
  let closed = false;
  let shown = null;
  let reask = null; // a pending askBodies after changes
  // The selected transaction, kept in the URL by its id so that it comes back after a reload.
  let wantedId = /^\d+$/.test(params.get('tx') || '') ? Number(params.get('tx')) : null;
  const held = params.get('held') === '1';
  let detailTab = tabs.some(([k]) => k === params.get('tab')) ? params.get('tab') : 'overview';
  const [sortKey0, sortDir0] = (params.get('sort') || '').split(':');
  let sort = {key: columns.some((c) => c.key === sortKey0) ? sortKey0 : null, dir: sortDir0 === 'desc' ? -1 : 1};

  // Columns: widths and hidden ones kept across reloads.
  const saved = loadJson(kColumnsKey, {});
  const widths = {...Object.fromEntries(columns.map((c) => [c.key, c.width])), ...(saved.widths || {})};
  const hidden = new Set(Array.isArray(saved.hidden) ? saved.hidden : []);
  const visible = () => columns.filter((c) => !hidden.has(c.key));
  function saveColumns() {
    localStorage.setItem(kColumnsKey, JSON.stringify({widths, hidden: [...hidden]}));
  }
  function layout() {
    const cols = visible();
    // The last column takes what is left.
    table.style.setProperty('--net-cols', cols.map((c, i) => (i === cols.length - 1 ? `minmax(${widths[c.key]}px, 1fr)` : `${widths[c.key]}px`)).join(' '));
    table.style.setProperty('--net-width', `${cols.reduce((s, c) => s + widths[c.key], 0) + 20}px`);
    header.replaceChildren(...cols.map((c) => {
      const cell = h('span', {class: `cell c-${c.key}${c.num ? ' num' : ''}`, role: 'columnheader', tabindex: '0',
        'data-key': c.key, title: `Sort by ${c.label.toLowerCase()}`,
        'aria-sort': sort.key === c.key ? (sort.dir > 0 ? 'ascending' : 'descending') : 'none'},
      c.label, sort.key === c.key ? (sort.dir > 0 ? ' ▲' : ' ▼') : '');
      const grip = h('span', {class: 'grip', title: 'Drag to resize'});
      grip.addEventListener('pointerdown', (e) => resizeFrom(e, c.key));
      grip.addEventListener('click', (e) => e.stopPropagation());
      cell.append(grip);
      return cell;
    }));
  }
  function resizeFrom(e, key) {
    e.preventDefault();
    e.stopPropagation();
    const x0 = e.clientX;
    const w0 = widths[key];
    const move = (m) => {
      widths[key] = Math.max(36, Math.round(w0 + m.clientX - x0));
      layout();
      list.draw();
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      saveColumns();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }
  function sortBy(key) {
    if (sort.key === key) {
      if (sort.dir > 0) sort.dir = -1;
      else sort = {key: null, dir: 1}; // a third click: back to the order they came in
    } else {
      sort = {key, dir: 1};
    }
    setParam('sort', sort.key ? `${sort.key}:${sort.dir > 0 ? 'asc' : 'desc'}` : '');
    layout();
    update();
  }
  header.addEventListener('click', (e) => {
    const cell = e.target.closest('.cell');
    if (cell) sortBy(cell.dataset.key);
  });
  header.addEventListener('keydown', (e) => {
    const cell = e.target.closest('.cell');
    if (cell && (e.key === 'Enter' || e.key === ' ')) {
      e.preventDefault();
      sortBy(cell.dataset.key);
    }
  });
  list.el.addEventListener('scroll', () => { headerBox.scrollLeft = list.el.scrollLeft; });

  const menu = h('div', {class: 'menu', role: 'menu', hidden: true});
  document.body.append(menu);
  function openMenu(items, x, y) {
    menu.replaceChildren(...items.map(([label, act, checked]) => {
      const item = h('button', {role: checked === undefined ? 'menuitem' : 'menuitemcheckbox',
        'aria-checked': checked === undefined ? undefined : String(checked)},
      checked === undefined ? '' : (checked ? '✓ ' : '  '), label);
      item.addEventListener('click', () => {
        closeMenu();
        act();
      });
      return item;
    }));
    menu.hidden = false;
    const r = menu.getBoundingClientRect();
    menu.style.left = `${Math.max(0, Math.min(x, innerWidth - r.width - 4))}px`;
    menu.style.top = `${Math.max(0, Math.min(y, innerHeight - r.height - 4))}px`;
    menu.querySelector('button').focus();
  }
  function closeMenu() {
    if (menu.hidden) return;
    menu.hidden = true;
    list.el.focus();
  }
  const onDocDown = (e) => { if (!menu.contains(e.target)) closeMenu(); };
  document.addEventListener('pointerdown', onDocDown);
  menu.addEventListener('keydown', (e) => {
    const items = [...menu.querySelectorAll('button')];
    const at = items.indexOf(document.activeElement);
    if (e.key === 'Escape') {
      e.preventDefault();
      closeMenu();
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      items[(at + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length].focus();
    }
  });
  columnsButton.addEventListener('click', () => {
    const r = columnsButton.getBoundingClientRect();
    openMenu(columns.map((c) => [c.label, () => {
      if (hidden.has(c.key)) hidden.delete(c.key);
      else if (visible().length > 1) hidden.add(c.key);
      saveColumns();
      layout();
      list.setItems(filtered);
    }, !hidden.has(c.key)]), r.left, r.bottom + 2);
  });

  async function copyText(get, what) {
    try {
      await navigator.clipboard.writeText(await get());
      message.textContent = `copied ${what}`;
    } catch (e) {
      message.textContent = `could not copy ${what}: ${e.message}`;
    }
  }
  const curlOf = async (t) => (await getJson(`${appPath(appId)}/${t.id}/curl`)).curl;
  async function responseText(t) {
    const res = await fetch(`${appPath(appId)}/${t.id}/body?part=response`);
    if (!res.ok) throw new Error((await res.json().catch(() => ({}))).error || `HTTP ${res.status}`);
    return res.text();
  }
  function rowMenu(t, x, y) {
    openMenu([
      ['Copy as cURL', () => copyText(() => curlOf(t), 'the cURL command')],
      ['Copy URL', () => copyText(() => t.url || '', 'the URL')],
      ['Copy response body', () => copyText(() => responseText(t), 'the response body')],
      ['Open in a new tab', () => window.open(t.url, '_blank', 'noopener')],
    ], x, y);
  }
  list.el.addEventListener('contextmenu', (e) => {
    const row = e.target.closest('.row');
    if (!row) return;
    e.preventDefault();
    const index = Number(row.dataset.index);
    if (index !== list.selected) list.select(index);
    rowMenu(filtered[index], e.clientX, e.clientY);
  });
  list.el.addEventListener('keydown', (e) => {
    if (!(e.key === 'ContextMenu' || (e.shiftKey && e.key === 'F10'))) return;
    const t = filtered[list.selected];
    if (!t) return;
    e.preventDefault();
    const row = list.el.querySelector('.row.selected');
    const r = (row || list.el).getBoundingClientRect();
    rowMenu(t, r.left + 40, r.bottom);
  });

  const matches = (t) => {
    if (method.value && t.method !== method.value) return false;
    if (status.value === 'failed' && !failed(t)) return false;
    if (status.value && status.value !== 'failed' &&
        !(typeof t.status === 'number' && String(Math.floor(t.status / 100)) === status.value[0])) return false;
    const needle = search.value.trim().toLowerCase();
    if (!needle) return true;
    const text = `${t.method || ''} ${t.url || ''} ${t.status ?? ''} ${t.mime || ''} ${t.error || ''} ${t.mechanism || ''}`.toLowerCase();
    return text.includes(needle) || bodyMatches.has(t.id);
  };

  function filterQuery() {
    const q = new URLSearchParams();
    if (search.value.trim()) q.set('q', search.value.trim());
    if (method.value) q.set('method', method.value);
    if (status.value) q.set('status', status.value);
    return q.toString();
  }

  // Selects the transaction of the URL once it is listed; forgets it once later ones are there
  // without it (cleared, dropped by the host's bound, or hidden by the filter).
  function selectWanted() {
    if (!all.length || all[all.length - 1].id < wantedId) return;
    const at = filtered.indexOf(byId.get(wantedId));
    // One the filter may show by its body waits for the host's answer.
    if (at < 0 && byId.has(wantedId) && asked !== answered) return;
    wantedId = null;
    if (at < 0) {
      setParam('tx', '');
      setParam('held', '');
      return;
    }
    if (held) list.follow = false;
    list.select(at, held);
  }

  function update() {
    filtered = all.filter(matches);
    const column = columns.find((c) => c.key === sort.key);
    if (column) {
      const dir = sort.dir;
      const keyed = filtered.map((t) => [column.sort(t), t]);
      keyed.sort(([a, ta], [b, tb]) => (a < b ? -dir : a > b ? dir : ta.id - tb.id));
      filtered = keyed.map(([, t]) => t);
    }
    list.setItems(filtered);
    if (wantedId !== null) selectWanted();
    counts.textContent = `${filtered.length} of ${all.length} transactions${maxRows ? ` (the host keeps the last ${maxRows.toLocaleString('en')})` : ''}`;
    const q = filterQuery();
    filteredHar.href = `${appPath(appId)}/har${q ? `?${q}` : ''}`;
  }

  // Monitoring: on after Start or once transactions arrive, off after Stop; an app that started
  // again has its monitor off until it says otherwise. Kept for this tab per app process.
  const monitorKey = `network.monitor.${appId}`;
  let monitor = {state: null, connectedAt: null};
  function setMonitor(state) {
    const app = store.app(appId);
    monitor = {state, connectedAt: app ? app.connectedAt : monitor.connectedAt};
    sessionStorage.setItem(monitorKey, JSON.stringify(monitor));
    showMonitor();
  }
  function loadMonitor() {
    try {
      const v = JSON.parse(sessionStorage.getItem(monitorKey));
      if (v && typeof v === 'object') monitor = v;
    } catch {
      // none kept
    }
  }
  loadMonitor();
  let restarted = false;
  function showMonitor() {
    start.classList.toggle('on', monitor.state === 'on');
    stop.classList.toggle('on', monitor.state === 'off');
    start.setAttribute('aria-pressed', String(monitor.state === 'on'));
    stop.setAttribute('aria-pressed', String(monitor.state === 'off'));
    start.title = monitor.state === 'on' ? 'The app\'s network monitor is on' : 'Switch the app\'s network monitor on';
    if (restarted && monitor.state === 'off') {
      const again = h('button', {}, 'Start');
      again.addEventListener('click', () => control('start'));
      monitorNote.replaceChildren('The app started again; its network monitor is off. ', again);
      monitorNote.hidden = false;
    } else {
      monitorNote.hidden = true;
    }
  }
  function watchApp() {
    const app = store.app(appId);
    if (!app || !app.connected || !app.connectedAt) return;
    if (monitor.connectedAt && monitor.connectedAt !== app.connectedAt) {
      restarted = true;
      message.textContent = '';
      setMonitor('off');
    } else if (!monitor.connectedAt) {
      monitor.connectedAt = app.connectedAt;
      sessionStorage.setItem(monitorKey, JSON.stringify(monitor));
    }
  }
  showMonitor();

  function merge(changed, fresh) {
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
    // Records of this process of the app mean its monitor is on.
    const app = store.app(appId);
    if (fresh && changed.length && app && app.connected && monitor.state !== 'on') {
      const since = Date.parse(app.connectedAt || '') / 1000;
      if (changed.some((t) => typeof t.startTime === 'number' && t.startTime >= since)) {
        restarted = false;
        setMonitor('on');
      }
    }
    // The host keeps a body's text once it has fetched it, which may be after the search was
    // typed: new and changed transactions ask again (at most twice a second).
    if (search.value.trim() && !reask) reask = setTimeout(() => { reask = null; askBodies(); }, 500);
  }

  let opened = false;
  function open() {
    if (closed) return;
    source = new EventSource(`${appPath(appId)}/stream?after=0`);
    source.addEventListener('transactions', (e) => {
      try {
        const json = JSON.parse(e.data);
        if (typeof json.maxRows === 'number') maxRows = json.maxRows;
        merge(json.transactions || [], opened);
        opened = true;
      } catch {
        // a malformed event is skipped
      }
    });
  }

  // Body text is searched on the host, which keeps small text bodies.
  let asked = 0;
  let answered = 0;
  async function askBodies() {
    const text = search.value.trim();
    const ask = ++asked;
    if (!text) {
      bodyMatches = new Set();
      answered = ask;
      return update();
    }
    try {
      const json = await getJson(`${appPath(appId)}?q=${encodeURIComponent(text)}`);
      if (ask !== asked) return;
      bodyMatches = new Set(json.transactions.map((t) => t.id));
    } catch {
      if (ask !== asked) return;
      bodyMatches = new Set();
    }
    answered = ask;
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
  const slowSeconds = () => (Number(slowMs.value) > 0 ? Number(slowMs.value) : 1000) / 1000;
  slowMs.addEventListener('change', () => {
    localStorage.setItem(kSlowKey, String(Number(slowMs.value) > 0 ? Number(slowMs.value) : 1000));
    list.setItems(filtered);
  });

  async function post(action) {
    const res = await fetch(`${appPath(appId)}/${action}`, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});
    const json = await res.json().catch(() => ({}));
    if (!res.ok) throw new ApiError(json.error || `HTTP ${res.status}`, res.status);
    return json;
  }
  async function control(action) {
    message.textContent = '';
    try {
      await post(action);
      message.textContent = action === 'start' ? 'monitoring' : 'stopped';
      restarted = false;
      setMonitor(action === 'start' ? 'on' : 'off');
    } catch (e) {
      message.textContent = `could not ${action}: ${e.message}`;
    }
  }
  start.addEventListener('click', () => control('start'));
  stop.addEventListener('click', () => control('stop'));

  clearButton.addEventListener('click', async () => {
    const count = all.length;
    byId.clear();
    all = [];
    bodyMatches = new Set();
    shown = null;
    wantedId = null;
    setParam('tx', '');
    setParam('held', '');
    detail.replaceChildren(h('p', {class: 'muted'}, 'Select a transaction to see it whole.'));
    update();
    try {
      const json = await post('clear');
      message.textContent = `cleared ${json.cleared} transaction${json.cleared === 1 ? '' : 's'}`;
    } catch (e) {
      message.textContent = `cleared ${count} here; the host's list stays: ${e.message}`;
    }
  });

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
    row.classList.add('net-row', statusClass(t));
    const slow = typeof t.duration === 'number' && t.duration >= slowSeconds();
    if (slow) row.classList.add('slow');
    for (const c of visible()) {
      const text = String(c.text(t));
      const cell = h('span', {class: `cell c-${c.key}${c.num ? ' num' : ''}`}, text);
      if (c.key === 'status') cell.classList.add(statusClass(t));
      if (c.key === 'duration' && slow) cell.title = `slow: at least ${slowMs.value} ms`;
      else if (text) cell.title = text;
      row.append(cell);
    }
  }

  function headerTable(fields) {
    if (!fields || !fields.length) return h('p', {class: 'muted'}, 'none');
    return h('table', {class: 'headers'}, ...fields.map(([name, value]) =>
      h('tr', {}, h('th', {}, String(name)), h('td', {}, String(value)))));
  }
  const headerText = (fields) => (fields || []).map(([n, v]) => `${n}: ${v}`).join('\n');

  // Search inside a shown text: marks, a count, next and previous.
  function searchBar(target) {
    const input = h('input', {type: 'search', placeholder: 'Find in body', 'aria-label': 'Find in body', size: 16, class: 'find'});
    const count = h('span', {class: 'muted find-count'});
    const prev = h('button', {title: 'Previous match (Shift+Enter)'}, '↑');
    const next = h('button', {title: 'Next match (Enter)'}, '↓');
    let marks = [];
    let at = -1;
    const go = (step) => {
      if (!marks.length) return;
      if (at >= 0) marks[at].classList.remove('current');
      at = (at + step + marks.length) % marks.length;
      marks[at].classList.add('current');
      marks[at].scrollIntoView({block: 'nearest', inline: 'nearest'});
      count.textContent = `${at + 1} of ${marks.length}${marks.length >= kMaxMarks ? '+' : ''}`;
    };
    const run = () => {
      marks = target.mark(input.value);
      at = -1;
      count.textContent = input.value ? 'no match' : '';
      go(1);
    };
    input.addEventListener('input', run);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        go(e.shiftKey ? -1 : 1);
      }
    });
    prev.addEventListener('click', () => go(-1));
    next.addEventListener('click', () => go(1));
    return {el: h('span', {class: 'find-bar'}, input, prev, next, count), rerun: () => input.value && run()};
  }

  // A body: an image previewed, text (JSON as a tree) with search, binary as hex.
  function bodyView(t, part, mime, size, onText) {
    const url = `${appPath(appId)}/${t.id}/body?part=${part}`;
    const box = h('div', {class: 'body'});
    const save = downloadLink(url, `${part}-${t.id}`, 'Download');
    if (mime.startsWith('image/') && mime !== 'image/svg+xml') {
      box.append(h('img', {src: url, alt: `${part} body`, class: 'preview'}), ' ', save);
      return box;
    }
    if (isText(mime) && size > kShownBody) {
      box.append(h('p', {class: 'muted'}, `large, ${formatSize(size)}${mime ? `, ${mime}` : ''} `), save);
      return box;
    }
    box.append(h('p', {class: 'muted'}, 'loading…'));
    const binary = !isText(mime);
    fetch(url, binary ? {headers: {Range: `bytes=0-${kHexBytes - 1}`}} : {}).then(async (res) => {
      if (!res.ok) {
        const json = await res.json().catch(() => ({}));
        throw new Error(json.error || `HTTP ${res.status}`);
      }
      if (binary) {
        const bytes = new Uint8Array(await res.arrayBuffer()).subarray(0, kHexBytes);
        const note = size > bytes.length ? `binary, ${formatSize(size)}: the first ${formatSize(bytes.length)} as hex; the rest in the download` :
          `binary, ${formatSize(size)}`;
        box.replaceChildren(h('div', {class: 'actions'}, h('span', {class: 'muted'}, note), save), h('pre', {class: 'hex'}, hexDump(bytes)));
        return;
      }
      const text = await res.text();
      onText(text);
      let value;
      let json = false;
      if (isJson(mime)) {
        try {
          value = JSON.parse(text);
          json = true;
        } catch {
          // shown as it came
        }
      }
      const shownText = json ? pretty(value) : text;
      const pre = h('pre', {class: 'body-text'});
      pre.textContent = shownText;
      let tree = null;
      const raw = h('button', {title: 'The body as text, or as a tree'}, 'Raw');
      const expand = h('button', {}, 'Expand all');
      const collapse = h('button', {}, 'Collapse all');
      const holder = h('div', {class: 'body-view'});
      let mode = json ? 'tree' : 'text';
      const target = {
        mark(needle) {
          if (needle && mode === 'tree') setMode('text'); // a search reads the text
          return markText(pre, shownText, needle);
        },
      };
      const find = searchBar(target);
      function setMode(m) {
        mode = m;
        raw.classList.toggle('on', m === 'text');
        expand.disabled = collapse.disabled = m !== 'tree';
        if (m === 'tree') {
          if (!tree) {
            tree = valueTree(value);
            tree.classList.add('json-tree');
          }
          holder.replaceChildren(tree);
        } else {
          holder.replaceChildren(pre);
        }
      }
      raw.addEventListener('click', () => setMode(mode === 'tree' ? 'text' : 'tree'));
      expand.addEventListener('click', () => expandAll(tree));
      collapse.addEventListener('click', () => collapseAll(tree));
      holder.addEventListener('contextmenu', (e) => {
        const node = mode === 'tree' ? nodeText(e.target) : null;
        if (node === null) return;
        e.preventDefault();
        openMenu([['Copy this node', () => copyText(() => node, 'the node')]], e.clientX, e.clientY);
      });
      box.replaceChildren(h('div', {class: 'actions'}, json ? [raw, expand, collapse] : [], find.el,
        copyButton(() => text, 'Copy body'), save), holder);
      setMode(mode);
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
    const {query} = urlParts(t);
    const requestType = ((t.requestHeaders.find(([n]) => String(n).toLowerCase() === 'content-type') || [])[1] || '')
      .split(';')[0].trim().toLowerCase();
    const bodies = {request: null, response: null}; // their text once shown
    const status = failed(t) ? `failed: ${t.error || ''}` : String(t.status ?? '');
    const overviewText = () => [`${t.method || ''} ${t.url || ''}`, `Status: ${status}`, `State: ${t.stateName}`,
      `Type: ${t.mime || ''}`, `Made by: ${t.mechanism || ''}`].join('\n');
    const requestText = () => [`${t.method || ''} ${t.url || ''}`, headerText(t.requestHeaders),
      bodies.request !== null ? `\n${bodies.request}` : ''].join('\n');
    const responseText = () => [`${status}`, headerText(t.responseHeaders),
      bodies.response !== null ? `\n${bodies.response}` : ''].join('\n');
    const latency = typeof t.latency === 'number' ? t.latency : null;
    const timingRows = [
      ['Started', typeof t.startTime === 'number' ? `${new Date(t.startTime * 1000).toISOString()} (${clock(t.startTime)} here)` : ''],
      ['Latency (until the response began)', formatSeconds(latency)],
      ['Receiving', latency !== null && typeof t.duration === 'number' ? formatSeconds(Math.max(0, t.duration - latency)) : ''],
      ['Duration', formatSeconds(t.duration)],
    ];
    const timingText = () => timingRows.map(([k, v]) => `${k}: ${v}`).join('\n');
    const section = (title, text, ...content) => h('div', {class: 'section'},
      h('div', {class: 'actions'}, copyButton(text, `Copy ${title}`)), ...content);

    const panels = {
      overview: () => section('overview', overviewText,
        h('dl', {}, h('dt', {}, 'Status'), h('dd', {class: statusClass(t)}, status),
          h('dt', {}, 'State'), h('dd', {}, t.stateName),
          h('dt', {}, 'Duration'), h('dd', {}, formatSeconds(t.duration)),
          h('dt', {}, 'Sent'), h('dd', {}, formatSize(sent(t))),
          h('dt', {}, 'Received'), h('dd', {}, formatSize(t.receivedBytes || 0)),
          h('dt', {}, 'Type'), h('dd', {}, t.mime || ''),
          h('dt', {}, 'Made by'), h('dd', {}, t.mechanism || ''),
          h('dt', {}, 'Request id'), h('dd', {}, `${t.requestId}${t.hop ? ` (hop ${t.hop + 1})` : ''}`))),
      query: () => section('query', () => query.map(([k, v]) => `${k}=${v}`).join('\n'),
        query.length ? h('table', {class: 'headers query'}, ...query.map(([k, v]) => h('tr', {}, h('th', {}, k), h('td', {}, v))))
          : h('p', {class: 'muted'}, 'no query parameters')),
      request: () => section('request', requestText, h('h4', {}, 'Headers'), headerTable(t.requestHeaders),
        h('h4', {}, 'Body'), t.requestBodySize > 0
          ? bodyView(t, 'request', requestType, t.requestBodySize, (text) => { bodies.request = text; })
          : h('p', {class: 'muted'}, 'none')),
      response: () => {
        let body;
        if (t.responseBody === 'none' || t.responseBody === 'gone') {
          body = h('p', {class: 'muted'}, t.responseBody === 'none' ? 'none' : 'gone: the app has started again since');
        } else if (t.state === 5) {
          body = bodyView(t, 'response', t.mime || '', t.receivedBytes || 0, (text) => { bodies.response = text; });
        } else {
          body = h('p', {class: 'muted'}, 'not yet finished');
        }
        return section('response', responseText, h('h4', {}, 'Headers'), headerTable(t.responseHeaders), h('h4', {}, 'Body'), body);
      },
      timing: () => section('timing', timingText,
        h('dl', {}, ...timingRows.flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v)])),
        h('p', {class: 'muted'}, 'As the app recorded them.')),
    };

    let curl = '';
    const copyCurl = copyButton(() => curl, 'Copy as cURL');
    copyCurl.disabled = true;
    curlOf(t).then((text) => {
      curl = text;
      copyCurl.disabled = false;
    }).catch(() => {});
    const copyBoth = copyButton(() => `${requestText()}\n\n${responseText()}`, 'Copy request + response');
    const bar = h('div', {class: 'tabs', role: 'tablist'});
    const panel = h('div', {class: 'tab-panel', role: 'tabpanel'});
    const made = {};
    function choose(key) {
      detailTab = key;
      setParam('tab', key === 'overview' ? '' : key);
      for (const b of bar.children) {
        b.classList.toggle('current', b.dataset.tab === key);
        b.setAttribute('aria-selected', String(b.dataset.tab === key));
      }
      // Made once per transaction shown, so that a body is fetched once.
      if (!made[key]) made[key] = panels[key]();
      panel.replaceChildren(made[key]);
    }
    for (const [key, label] of tabs) {
      const b = h('button', {role: 'tab', 'data-tab': key}, key === 'query' && query.length ? `${label} (${query.length})` : label);
      b.addEventListener('click', () => choose(key));
      bar.append(b);
    }
    detail.replaceChildren(h('h3', {}, `${t.method || ''} ${t.url || ''}`),
      h('div', {class: 'actions'}, copyCurl, copyButton(() => t.url || '', 'Copy URL'), copyBoth), bar, panel);
    choose(detailTab);
  }

  layout();
  open();
  askBodies();
  // How many rows the host keeps, before any event says so.
  getJson(`${appPath(appId)}?limit=1&after=${Number.MAX_SAFE_INTEGER}`).then((json) => {
    if (typeof json.maxRows === 'number' && maxRows === null) {
      maxRows = json.maxRows;
      update();
    }
  }).catch(() => {});
  const unsubscribe = store.subscribe(watchApp);
  watchApp();
  return {
    unmount() {
      closed = true;
      unsubscribe();
      if (source) source.close();
      if (reask) clearTimeout(reask);
      document.removeEventListener('pointerdown', onDocDown);
      menu.remove();
    },
    focusFilter() { search.focus(); search.select(); },
  };
}
