// Web: what the pages of the app's web views write to their consoles, and their uncaught
// errors, live (the "qil.webservice" pushes, in the shape src/webdebug/resources/mock.js gives
// them), filterable by level and text; and a prompt that runs JavaScript in the web view the app
// shows ("qil.webconsole"/"jscall"), with a history (arrow keys) and results shown as text or,
// for objects and arrays, as a collapsible tree.
import {h, formatClock, formatWhen} from './dom.js';
import {store} from './store.js';
import {VirtualList} from './vlist.js';
import {call} from './api.js';
import {valueTree} from './jsontree.js';

const levels = ['log', 'info', 'warn', 'error', 'debug'];
const kMaxMessages = 50000;
const kMaxHistory = 100;
const kHistoryKey = 'web-history';

// The page messages of each app, read from its records once and kept while the page lives.
const perApp = new Map();

function entryOf(record) {
  const userinfo = record.userinfo && typeof record.userinfo === 'object' ? record.userinfo : {};
  if (record.action === 'webviewUpdate') {
    return {seq: Number(record.seq), level: 'view', time: record.time, page: '',
      text: `web view ${String(userinfo.type ?? '(unknown)')}`, value: userinfo, version: 0};
  }
  const message = userinfo.message;
  const shaped = message && typeof message === 'object' && 'level' in message && 'message' in message;
  const level = shaped && levels.includes(String(message.level)) ? String(message.level) : 'log';
  let text = shaped ? String(message.message) : JSON.stringify(message);
  if (shaped && message.type === 'error' && message.source) {
    text += ` (at ${message.source}${message.line ? ':' + message.line : ''})`;
  }
  const time = shaped && Number.isFinite(Number(message.time)) ? new Date(Number(message.time)).toISOString() : record.time;
  return {seq: Number(record.seq), level, time, page: shaped ? String(message.title || message.url || '') : '',
    text, value: message, version: 0};
}

// Reads the app's records it has not seen yet (they come in order of their numbers).
function messagesOf(data) {
  let state = perApp.get(data.id);
  if (!state) {
    state = {entries: [], lastSeq: 0};
    perApp.set(data.id, state);
  }
  const records = data.records;
  let lo = 0;
  let hi = records.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (Number(records[mid].seq) <= state.lastSeq) lo = mid + 1; else hi = mid;
  }
  for (let i = lo; i < records.length; i++) {
    const record = records[i];
    state.lastSeq = Math.max(state.lastSeq, Number(record.seq));
    if (record.service === 'qil.webservice' && (record.action === 'log' || record.action === 'webviewUpdate')) {
      state.entries.push(entryOf(record));
    }
  }
  if (state.entries.length > kMaxMessages * 1.1) state.entries = state.entries.slice(-kMaxMessages);
  return state.entries;
}

function loadHistory() {
  try {
    const list = JSON.parse(localStorage.getItem(kHistoryKey) || '[]');
    return Array.isArray(list) ? list.filter((s) => typeof s === 'string').slice(-kMaxHistory) : [];
  } catch {
    return [];
  }
}

export function webView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const data = store.dataOf(appId);
  const shown = new Set((params.get('levels') || levels.join(',')).split(',').filter((l) => levels.includes(l)));
  const search = h('input', {type: 'search', placeholder: 'Filter (Ctrl+F)', value: params.get('q') || '',
    'aria-label': 'Filter the page messages', size: 30});
  const levelBoxes = levels.map((level) => {
    const box = h('input', {type: 'checkbox', 'data-level': level, 'aria-label': `Show ${level}`});
    box.checked = shown.has(level);
    box.addEventListener('change', () => {
      if (box.checked) shown.add(level); else shown.delete(level);
      setParam('levels', shown.size === levels.length ? '' : [...shown].join(','));
      refilter();
    });
    return h('label', {}, box, ` ${level}`);
  });
  const views = h('input', {type: 'checkbox', 'aria-label': 'Show web views'});
  views.checked = params.get('views') !== '0';
  views.addEventListener('change', () => { setParam('views', views.checked ? '' : '0'); refilter(); });
  const counts = h('span');
  const latest = h('button', {title: 'Jump to the newest message and follow'}, 'Jump to latest');
  const detail = h('div', {class: 'detail'}, h('p', {class: 'muted'}, 'Select a message to see it whole.'));
  const list = new VirtualList({label: 'Page messages', render: renderRow, onSelect: showDetail});

  const transcript = h('div', {class: 'web-transcript', 'aria-label': 'Results', 'aria-live': 'polite'});
  const input = h('input', {type: 'text', placeholder: 'JavaScript to run in the web view the app shows (Enter)',
    'aria-label': 'JavaScript', spellcheck: 'false', autocomplete: 'off'});
  const run = h('button', {}, 'Run');
  const clearResults = h('button', {title: 'Clear the results'}, 'Clear');

  container.append(h('div', {class: 'web-view'},
    h('div', {class: 'toolbar'}, search, ...levelBoxes, h('label', {}, views, ' web views'), h('span', {class: 'grow'})),
    h('div', {class: 'split'}, h('div', {class: 'list'}, list.el,
      h('div', {class: 'status'}, counts, h('span', {class: 'grow'}), latest)), detail),
    h('div', {class: 'web-prompt'}, transcript, h('div', {class: 'web-input'}, h('span', {class: 'muted'}, '›'), input, run, clearResults))));

  let all = [];
  function matches(entry) {
    if (entry.level === 'view' ? !views.checked : !shown.has(entry.level)) return false;
    const q = search.value.trim().toLowerCase();
    return !q || entry.text.toLowerCase().includes(q) || entry.page.toLowerCase().includes(q);
  }
  function refilter() {
    const filtered = all.filter(matches);
    list.setItems(filtered);
    counts.textContent = `${filtered.length} of ${all.length} messages`;
  }
  function update() {
    const before = all.length;
    const entries = messagesOf(data);
    if (entries !== all || entries.length !== before) {
      all = entries;
      refilter();
    }
    drawState();
  }
  search.addEventListener('input', () => { setParam('q', search.value); refilter(); });
  latest.addEventListener('click', () => list.scrollToEnd());

  function renderRow(entry, index, row) {
    row.classList.add(`w-${entry.level}`);
    row.append(h('span', {class: 'when'}, formatClock(entry.time)), h('span', {class: 'tag'}, entry.level));
    if (entry.page) row.append(h('span', {class: 'page'}, entry.page));
    row.append(h('span', {class: 'text'}, entry.text));
  }
  function showDetail(entry) {
    detail.replaceChildren(h('dl', {},
      h('dt', {}, 'Time'), h('dd', {title: entry.time || ''}, formatWhen(entry.time)),
      h('dt', {}, 'Level'), h('dd', {}, entry.level),
      h('dt', {}, 'Page'), h('dd', {}, entry.page || '—'),
      h('dt', {}, 'Record'), h('dd', {}, `#${entry.seq}`)),
      h('pre', {}, entry.text), h('h4', {}, 'As sent'), valueTree(entry.value));
  }

  // MARK: the prompt
  const history = loadHistory();
  let at = history.length; // where the arrows are in the history; history.length: a new line
  let draft = '';
  function drawState() {
    const app = store.app(appId);
    const connected = !!(app && app.connected);
    run.disabled = !connected;
    input.disabled = !connected;
    input.placeholder = connected ? 'JavaScript to run in the web view the app shows (Enter)' : 'The app is gone';
  }
  function remember(script) {
    if (history[history.length - 1] !== script) history.push(script);
    while (history.length > kMaxHistory) history.shift();
    try {
      localStorage.setItem(kHistoryKey, JSON.stringify(history));
    } catch {
      // storage full or off: the history lasts for this page
    }
    at = history.length;
    draft = '';
  }
  async function evaluate() {
    const script = input.value;
    if (!script.trim() || run.disabled) return;
    remember(script);
    input.value = '';
    transcript.append(h('div', {class: 'input'}, `› ${script}`));
    const result = h('div', {class: 'result muted'}, 'running…');
    transcript.append(result);
    transcript.scrollTop = transcript.scrollHeight;
    try {
      const answer = await call(appId, 'qil.webconsole', 'jscall', {js: script}, 30);
      const body = answer && answer.body ? answer.body : {};
      if (body.errorCode !== undefined) {
        result.replaceChildren(`the app answered with error ${body.errorCode}`);
        result.className = 'result failed';
      } else if (body.success === '1') {
        const text = String(body.response ?? '');
        let value;
        try {
          value = JSON.parse(text);
        } catch {
          value = undefined;
        }
        result.className = 'result';
        result.replaceChildren(value !== null && typeof value === 'object' ? valueTree(value) : text);
      } else {
        result.className = 'result failed';
        result.replaceChildren(String(body.msg ?? 'the script did not run'));
      }
    } catch (e) {
      result.className = 'result failed';
      result.replaceChildren(e.message);
    }
    transcript.scrollTop = transcript.scrollHeight;
  }
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      evaluate();
    } else if (e.key === 'ArrowUp' && at > 0) {
      e.preventDefault();
      if (at === history.length) draft = input.value;
      input.value = history[--at];
    } else if (e.key === 'ArrowDown' && at < history.length) {
      e.preventDefault();
      at++;
      input.value = at === history.length ? draft : history[at];
    }
  });
  run.addEventListener('click', evaluate);
  clearResults.addEventListener('click', () => transcript.replaceChildren());

  const unsubscribe = data.subscribe(update);
  update();
  list.scrollToEnd();
  return {
    unmount() { unsubscribe(); },
    focusFilter() { search.focus(); search.select(); },
    appsChanged: drawState,
  };
}
