// Console: what the app writes to standard output and standard error, and the entries it logs,
// live. Filter by text (or regular expression) and kind; follow the end or pause; capture on/off.
// Repeated lines show once with their count; Shift or Ctrl and a click mark several lines to copy.
import {h, formatClock, formatWhen, formatSize, downloadLink, saveBlob, copyButton} from './dom.js';
import {store} from './store.js';
import {VirtualList} from './vlist.js';
import {call, recordPayloadUrl} from './api.js';

const kinds = [['output', 'Output'], ['log', 'Log'], ['file', 'Files']];

export function consoleView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const data = store.dataOf(appId);
  const shown = new Set((params.get('kinds') || 'output,log,file').split(',').filter(Boolean));
  const search = h('input', {type: 'search', placeholder: 'Filter (Ctrl+F)', value: params.get('q') || '',
    'aria-label': 'Filter the console', size: 30});
  const regex = h('input', {type: 'checkbox', 'aria-label': 'Regular expression'});
  regex.checked = params.get('re') === '1';
  const kindBoxes = kinds.map(([kind, label]) => {
    const box = h('input', {type: 'checkbox', 'data-kind': kind});
    box.checked = shown.has(kind);
    box.addEventListener('change', () => {
      if (box.checked) shown.add(kind); else shown.delete(kind);
      setParam('kinds', [...shown].join(','));
      refilter();
    });
    return h('label', {}, box, ` ${label}`);
  });
  const capture = h('button', {title: 'Switch console capture in the app on or off'}, 'Start capture');
  const pause = h('button', {title: 'Stop following new lines (the list stays where it is)'}, 'Pause');
  const latest = h('button', {title: 'Jump to the newest line and follow'}, 'Jump to latest');
  const clearButton = h('button', {title: 'Hide the lines so far (they stay in the host\'s store)'}, 'Clear');
  const save = h('button', {title: 'Save the lines shown to a file'}, 'Save…');
  const group = h('input', {type: 'checkbox', 'aria-label': 'Group repeated lines'});
  group.checked = params.get('group') !== '0';
  const copyLines = h('button', {title: 'Copy the marked lines (Shift or Ctrl and a click marks more; Ctrl+C)'}, 'Copy lines');
  let floor = Number(sessionStorage.getItem(`console-cleared:${appId}`)) || 0;
  const counts = h('span');
  const problem = h('span', {class: 'error'});
  const detail = h('div', {class: 'detail'}, h('p', {class: 'muted'}, 'Select a line to see it whole.'));

  const list = new VirtualList({label: 'Console', render: renderRow, onSelect: (entry) => {
    wantedLine = null;
    setParam('line', lineId(entry));
    setParam('held', list.follow ? '' : '1');
    showDetail(entry);
    drawMarked();
  }});
  container.append(
    h('div', {class: 'toolbar'}, search, h('label', {}, regex, ' regex'), ...kindBoxes,
      h('label', {title: 'Show a line said again and again once, with its count'}, group, ' group repeats'), h('span', {class: 'grow'}),
      problem, capture),
    h('div', {class: 'split'}, h('div', {class: 'list'}, list.el,
      h('div', {class: 'status'}, counts, h('span', {class: 'grow'}), copyLines, clearButton, save, pause, latest)), detail));

  let capturing = sessionStorage.getItem(`capture:${appId}`) === '1';
  function drawCapture() {
    const app = store.app(appId);
    capture.textContent = capturing ? 'Stop capture' : 'Start capture';
    capture.classList.toggle('on', capturing);
    capture.disabled = !app || !app.connected;
  }
  capture.addEventListener('click', async () => {
    problem.textContent = '';
    capture.disabled = true;
    try {
      await call(appId, 'qil.console', capturing ? 'stop' : 'start', {}, 10);
      capturing = !capturing;
      sessionStorage.setItem(`capture:${appId}`, capturing ? '1' : '0');
    } catch (e) {
      problem.textContent = e.message;
    }
    drawCapture();
  });
  pause.addEventListener('click', () => {
    list.setPaused(!list.paused);
    pause.classList.toggle('on', list.paused);
    pause.textContent = list.paused ? 'Paused' : 'Pause';
  });
  latest.addEventListener('click', () => {
    list.scrollToEnd();
    pause.classList.remove('on');
    pause.textContent = 'Pause';
  });

  // The filter of the URL applies from the start.
  let matcher = makeMatcher();
  function makeMatcher() {
    const text = search.value;
    search.classList.remove('error');
    if (!text) return () => true;
    if (regex.checked) {
      try {
        const re = new RegExp(text, 'i');
        return (entry) => re.test(entry.text) || (entry.filename && re.test(entry.filename));
      } catch {
        search.classList.add('error');
        return () => true;
      }
    }
    const needle = text.toLowerCase();
    return (entry) => entry.text.toLowerCase().includes(needle) ||
      (entry.filename && entry.filename.toLowerCase().includes(needle));
  }
  let filtered = [];
  let repeats = new Map(); // the first line of a run of equal ones -> the others
  let marked = new Set();
  const sameLine = (a, b) => a.kind === b.kind && a.type === b.type && a.text === b.text &&
    a.filename === b.filename && a.color === b.color;
  let scanned = 0;
  let source = null;
  // The selected line, kept in the URL as "<record>.<n>": the n-th line of that record (a chunk
  // of output can hold many), so that it comes back after a reload; "held" when it was chosen
  // away from the end, where the list comes back to it rather than to the newest lines.
  let wantedLine = params.get('line');
  const held = params.get('held') === '1';
  function lineId(entry) {
    const entries = data.console.entries;
    let n = 0;
    for (let i = entries.lastIndexOf(entry) - 1; i >= 0 && entries[i].seq === entry.seq; i--) n++;
    return `${entry.seq}.${n}`;
  }
  // Selects the line of the URL once it is listed, and scrolls to it; gives up once lines after
  // its record are there without it.
  function selectWanted() {
    const entries = data.console.entries;
    const [seq, n] = String(wantedLine).split('.').map(Number);
    if (!entries.length || !(entries[entries.length - 1].seq >= seq)) return;
    const first = entries.findIndex((e) => e.seq === seq);
    const entry = first < 0 ? undefined : entries[first + (n || 0)];
    const at = entry && entry.seq === seq ? filtered.indexOf(entry) : -1;
    wantedLine = null;
    if (at < 0) return;
    if (held) list.follow = false;
    list.select(at, held);
  }
  // New entries are filtered as they come; a change of filter goes over all of them again.
  function refilter() {
    matcher = makeMatcher();
    repeats = new Map();
    marked = new Set();
    filtered = [];
    scanned = 0;
    source = null;
    update();
  }
  function update() {
    const entries = data.console.entries;
    if (source !== entries || scanned > entries.length) {
      source = entries;
      repeats = new Map();
      marked = new Set();
      filtered = [];
      scanned = 0;
    }
    // An open line that grew is already in the list; it is painted again by its version.
    for (; scanned < entries.length; scanned++) {
      const entry = entries[scanned];
      if (!(entry.seq > floor && shown.has(entry.kind) && matcher(entry))) continue;
      // A line the same as the one before it joins that one's run (a line still open may grow).
      const before = filtered[filtered.length - 1];
      if (group.checked && before && entry !== data.console.open && sameLine(before, entry)) {
        if (!repeats.has(before)) repeats.set(before, []);
        repeats.get(before).push(entry);
      } else {
        filtered.push(entry);
      }
    }
    list.setItems(filtered);
    if (wantedLine) selectWanted();
    counts.textContent = `${filtered.length} of ${entries.length} lines` + (data.ended ? ' · the app is gone' : '');
  }
  clearButton.addEventListener('click', () => {
    floor = data.lastSeq;
    sessionStorage.setItem(`console-cleared:${appId}`, String(floor));
    refilter();
  });
  // Every line of the shown ones, each of a run too.
  const lineText = (e) => `${e.time}\t${e.kind === 'output' ? 'out' : e.type}\t` +
    (e.kind === 'file' ? `${e.filename}: ${e.text}` : e.text);
  const withRepeats = (shownLines) => shownLines.flatMap((e) => [e, ...(repeats.get(e) || [])]);
  save.addEventListener('click', () => {
    const text = withRepeats(filtered).map(lineText).join('\n');
    saveBlob(new Blob([text, '\n'], {type: 'text/plain'}), `app-${appId}-console.txt`);
  });
  group.addEventListener('change', () => {
    setParam('group', group.checked ? '' : '0');
    refilter();
  });

  // Marked lines: a click marks one, Shift and a click the lines from the last one marked, Ctrl
  // (or Cmd) and a click adds or takes away one.
  let anchor = null;
  list.el.addEventListener('click', (e) => {
    const row = e.target.closest('.row');
    if (!row) return;
    const entry = filtered[Number(row.dataset.index)];
    if (!entry) return;
    if (e.shiftKey && anchor && filtered.includes(anchor)) {
      const [from, to] = [filtered.indexOf(anchor), filtered.indexOf(entry)].sort((a, b) => a - b);
      marked = new Set(filtered.slice(from, to + 1));
    } else if (e.ctrlKey || e.metaKey) {
      if (marked.has(entry)) marked.delete(entry); else marked.add(entry);
      anchor = entry;
    } else {
      marked = new Set([entry]);
      anchor = entry;
    }
    if (e.shiftKey) window.getSelection().removeAllRanges();
    list.setItems(filtered);
    drawMarked();
  });
  function markedText() {
    const lines = marked.size ? filtered.filter((e) => marked.has(e)) : filtered.slice(list.selected, list.selected + 1);
    return withRepeats(lines).map(lineText).join('\n');
  }
  function drawMarked() {
    copyLines.disabled = !marked.size && list.selected < 0;
    copyLines.textContent = marked.size > 1 ? `Copy ${marked.size} lines` : 'Copy lines';
  }
  async function copyMarked() {
    try {
      await navigator.clipboard.writeText(markedText());
      problem.textContent = '';
    } catch {
      problem.textContent = 'The browser did not let the page copy: select the text in the detail to copy it.';
    }
  }
  copyLines.addEventListener('click', copyMarked);
  list.el.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && e.key === 'c' && !String(window.getSelection())) {
      e.preventDefault();
      copyMarked();
    }
  });
  search.addEventListener('input', () => {
    setParam('q', search.value);
    refilter();
  });
  regex.addEventListener('change', () => {
    setParam('re', regex.checked ? '1' : '');
    refilter();
  });

  function renderRow(entry, index, row) {
    row.classList.add(`k-${entry.kind}`);
    if (marked.has(entry)) row.classList.add('marked');
    const run = repeats.get(entry);
    if (run) row.append(h('span', {class: 'badge repeat', title: `said ${run.length + 1} times in a row`}, `×${run.length + 1}`));
    row.append(h('span', {class: 'when'}, formatClock(entry.time)),
      h('span', {class: 'tag'}, entry.kind === 'output' ? 'out' : entry.kind));
    const text = entry.kind === 'file'
      ? `${entry.filename}${entry.size === null ? ' (no bytes)' : ` (${formatSize(entry.size)})`}${entry.text ? ': ' + entry.text : ''}`
      : entry.text;
    const span = h('span', {class: 'text'}, text);
    if (entry.color) span.style.color = entry.color;
    row.append(span);
  }

  function showDetail(entry) {
    const parts = [h('dl', {},
      h('dt', {}, 'Time'), h('dd', {title: entry.time || ''}, formatWhen(entry.time)),
      h('dt', {}, 'Kind'), h('dd', {}, entry.kind === 'output' ? 'standard output or error' : `log (${entry.type})`),
      h('dt', {}, 'Record'), h('dd', {}, `#${entry.seq}`))];
    if (entry.kind === 'file') {
      parts.push(h('div', {class: 'actions'}, entry.size === null
        ? h('span', {class: 'muted'}, 'The entry came without bytes.')
        : downloadLink(recordPayloadUrl(appId, entry.seq), entry.filename, `Download ${entry.filename} (${formatSize(entry.size)})`)));
    }
    const text = h('pre', {}, entry.text);
    if (entry.color) text.style.color = entry.color;
    parts.push(h('div', {class: 'actions'}, copyButton(() => entry.text)), text);
    let json = null;
    try {
      // JSON from the first brace or bracket on: a message with a value in it.
      const at = entry.text.search(/[{[]/);
      const value = at < 0 ? null : JSON.parse(entry.text.slice(at));
      if (value && typeof value === 'object') json = JSON.stringify(value, null, 2);
    } catch {
      // not JSON
    }
    if (json) {
      const pretty = h('pre', {hidden: true}, json);
      parts.push(h('div', {class: 'actions'}, h('button', {onclick: () => { pretty.hidden = !pretty.hidden; }}, 'JSON')), pretty);
    }
    detail.replaceChildren(...parts);
  }

  const unsubscribe = data.subscribe(update);
  const unsubscribeApps = () => {};
  drawMarked();
  drawCapture();
  update();
  if (list.selected < 0) list.scrollToEnd();
  return {
    unmount() { unsubscribe(); unsubscribeApps(); },
    focusFilter() { search.focus(); search.select(); },
    appsChanged: drawCapture,
  };
}
