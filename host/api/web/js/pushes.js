// Pushes: every record the app pushed, as the host received it, with a filter by service and
// action (and text) and the whole record beside the list.
import {h, formatClock, formatWhen, formatSize, pretty, downloadLink, saveBlob, copyButton} from './dom.js';
import {store} from './store.js';
import {VirtualList} from './vlist.js';
import {recordPayloadUrl} from './api.js';

export function pushesView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const data = store.dataOf(appId);
  const kind = h('select', {'aria-label': 'Service and action'});
  const search = h('input', {type: 'search', placeholder: 'Filter (Ctrl+F)', value: params.get('q') || '',
    'aria-label': 'Filter the pushes', size: 30});
  const counts = h('span');
  const latest = h('button', {}, 'Jump to latest');
  const exportButton = h('button', {title: 'Save the pushes shown as JSON lines'}, 'Export…');
  const detail = h('div', {class: 'detail'}, h('p', {class: 'muted'}, 'Select a push to see it whole.'));
  const list = new VirtualList({label: 'Pushes', render: renderRow, onSelect: showDetail});
  container.append(
    h('div', {class: 'toolbar'}, kind, search),
    h('div', {class: 'split'}, h('div', {class: 'list'}, list.el,
      h('div', {class: 'status'}, counts, h('span', {class: 'grow'}), exportButton, latest)), detail));
  latest.addEventListener('click', () => list.scrollToEnd());
  exportButton.addEventListener('click', () => {
    const lines = filtered.map((r) => JSON.stringify(r));
    saveBlob(new Blob([lines.join('\n'), '\n'], {type: 'application/x-ndjson'}), `app-${appId}-pushes.jsonl`);
  });

  let wanted = params.get('kind') || '';
  const known = new Set();
  let filtered = [];
  let scanned = 0;
  let source = null;
  let needle = '';

  // Each record's text for the filter, made once.
  const textOf = new WeakMap();
  function text(record) {
    let t = textOf.get(record);
    if (t === undefined) {
      t = JSON.stringify(record.userinfo ?? null) || '';
      textOf.set(record, t.toLowerCase());
      t = t.toLowerCase();
    }
    return t;
  }
  const matches = (r) => (!wanted || `${r.service} ${r.action}` === wanted || r.service === wanted) &&
    (!needle || text(r).includes(needle) || `${r.service}/${r.action}`.includes(needle));

  function drawKinds() {
    const options = [h('option', {value: ''}, 'every service and action')];
    const services = new Map();
    for (const key of [...known].sort()) {
      const [service] = key.split(' ');
      if (!services.has(service)) services.set(service, []);
      services.get(service).push(key);
    }
    for (const [service, keys] of services) {
      options.push(h('option', {value: service}, `${service} (all)`));
      for (const key of keys) options.push(h('option', {value: key}, `  ${key.replace(' ', ' / ')}`));
    }
    if (wanted && !known.has(wanted) && !services.has(wanted)) options.push(h('option', {value: wanted}, wanted));
    kind.replaceChildren(...options);
    kind.value = wanted;
  }

  function update(force = false) {
    const records = data.records;
    if (force || source !== records) {
      source = records;
      filtered = [];
      scanned = 0;
    }
    const before = known.size;
    for (; scanned < records.length; scanned++) {
      const r = records[scanned];
      known.add(`${r.service} ${r.action}`);
      if (matches(r)) filtered.push(r);
    }
    if (known.size !== before) drawKinds();
    list.setItems(filtered);
    counts.textContent = `${filtered.length} of ${records.length} pushes` + (data.ended ? ' · the app is gone' : '') +
      (data.loading ? ' · loading' : '');
  }
  kind.addEventListener('change', () => {
    wanted = kind.value;
    setParam('kind', wanted);
    update(true);
  });
  search.addEventListener('input', () => {
    needle = search.value.toLowerCase();
    setParam('q', search.value);
    update(true);
  });
  needle = search.value.toLowerCase();

  function summary(r) {
    const info = r.userinfo;
    if (r.service === 'qil.logger' && r.action === 'console' && info && Array.isArray(info.list)) return info.list.join('').replace(/\n/g, '⏎');
    if (info && typeof info.text === 'string') return info.text;
    return JSON.stringify(info ?? null);
  }

  function renderRow(r, index, row) {
    row.append(h('span', {class: 'when seq'}, `#${r.seq}`), h('span', {class: 'when'}, formatClock(r.time)),
      h('span', {class: 'tag'}, `${r.service}/${r.action}`), ' ',
      r.payload ? h('span', {class: 'muted'}, `[${formatSize(r.payload.size)}] `) : '',
      summary(r).slice(0, 400));
  }

  function showDetail(r) {
    const parts = [h('h3', {}, `#${r.seq} ${r.service} / ${r.action}`),
      h('dl', {}, h('dt', {}, 'Received'), h('dd', {title: r.time}, formatWhen(r.time)),
        h('dt', {}, 'Payload'), h('dd', {}, r.payload ? formatSize(r.payload.size) : 'none'))];
    const actions = h('div', {class: 'actions'}, copyButton(() => JSON.stringify(r, null, 2), 'Copy record'));
    if (r.payload) {
      const name = (r.userinfo && typeof r.userinfo.filename === 'string' && r.userinfo.filename) || `record-${r.seq}.bin`;
      actions.append(downloadLink(recordPayloadUrl(appId, r.seq), name, 'Download payload'));
    }
    parts.push(actions);
    parts.push(h('pre', {}, pretty(r.userinfo)));
    detail.replaceChildren(...parts);
  }

  drawKinds();
  const unsubscribe = data.subscribe(() => update());
  update();
  list.scrollToEnd();
  return {unmount: unsubscribe, focusFilter() { search.focus(); search.select(); }};
}
