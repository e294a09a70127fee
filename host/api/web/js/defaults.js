// Defaults: the app's user defaults, the standard store or a suite (an app group or named
// domain), every key with its type and value. The host decodes what the app sends and makes
// what it is sent; the page works with each value's JSON form and its one-line text. An edit
// keeps the value's type and fits it (a switch for booleans, numbers checked, dates as ISO-8601
// text, data as base64, arrays and dictionaries as JSON); a key is added with a type chosen; a
// removal is confirmed first.
import {h, formatWhen, hexDump, pretty} from './dom.js';
import {store, keptAnswer, keptNote} from './store.js';
import {startCall, payloadBytes, userDefaults, setUserDefault, removeUserDefault} from './api.js';
import {VirtualList} from './vlist.js';
import {profileText} from './info.js';

export const types = ['string', 'int', 'real', 'bool', 'date', 'data', 'array', 'dict'];
const profileGroups = new Map(); // app -> the app groups its profile names (a promise)

// The bytes of base64 text (as the host gives data values).
function bytesOf(base64) {
  try {
    const raw = atob(String(base64 || ''));
    return Uint8Array.from(raw, (c) => c.charCodeAt(0));
  } catch {
    return new Uint8Array();
  }
}

const hex = (bytes) => [...bytes].map((b) => b.toString(16).padStart(2, '0')).join(' ');

// A value in one line, for the list.
export function valueLine(entry) {
  const {type, value} = entry;
  if (type === 'string') return String(value).replace(/\n/g, '⏎');
  if (type === 'bool') return value ? 'true' : 'false';
  if (type === 'date') return typeof value === 'string' ? formatWhen(value) : String(value);
  if (type === 'data') {
    const bytes = bytesOf(value);
    return `${entry.size ?? bytes.length} bytes  ${hex(bytes.subarray(0, 16))}${bytes.length > 16 ? ' …' : ''}`;
  }
  if (type === 'array') return `${Array.isArray(value) ? value.length : 0} items  ${JSON.stringify(value)}`;
  if (type === 'dict') return `${value && typeof value === 'object' ? Object.keys(value).length : 0} keys  ${JSON.stringify(value)}`;
  return JSON.stringify(value) ?? '';
}

// The app groups the app's provisioning profile names: suites worth offering.
function groupsOf(appId) {
  if (!profileGroups.has(appId)) {
    profileGroups.set(appId, (async () => {
      const result = await startCall(appId, 'qil.appinfo', 'entitlement', {}, {timeout: 30});
      if (!result.payloadUrl) return [];
      const text = profileText(new Uint8Array(await payloadBytes(result.payloadUrl))) || '';
      const list = /<key>com\.apple\.security\.application-groups<\/key>\s*<array>([\s\S]*?)<\/array>/.exec(text);
      if (!list) return [];
      return [...list[1].matchAll(/<string>([^<]*)<\/string>/g)].map((m) => m[1].replace(/&amp;/g, '&'));
    })().catch(() => []));
  }
  return profileGroups.get(appId);
}

export function defaultsView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const suite = h('input', {list: 'defaults-suites', value: params.get('suite') || '', size: 34, spellcheck: 'false',
    placeholder: 'standard defaults', 'aria-label': 'Suite (empty: the standard defaults)'});
  const suites = h('datalist', {id: 'defaults-suites'});
  const refresh = h('button', {title: 'Read the defaults again'}, 'Refresh');
  const search = h('input', {type: 'search', placeholder: 'Filter keys and values (Ctrl+F)', value: params.get('q') || '',
    'aria-label': 'Filter the defaults', size: 30});
  const add = h('button', {}, 'Add key…');
  const problem = h('span', {class: 'error', role: 'status'});
  const counts = h('span');
  const header = h('div', {class: 'cols head'}, h('span', {}, 'Key'), h('span', {}, 'Type'), h('span', {}, 'Value'));
  const detail = h('div', {class: 'detail'});
  const list = new VirtualList({label: 'User defaults', render: renderRow, onSelect: (entry) => select(entry.key)});
  list.setPaused(true); // a table, not a log: it stays at the top
  container.append(
    h('div', {class: 'toolbar'}, h('label', {}, 'Store ', suite), suites, refresh, search, h('span', {class: 'grow'}),
      problem, add),
    h('div', {class: 'split'}, h('div', {class: 'list'}, header, list.el, h('div', {class: 'status'}, counts)), detail));

  let values = [];
  let shown = [];
  let selected = params.get('key');
  let loaded = false;
  let revealed = false; // the selection of the URL is scrolled to once
  let keptAt = null; // the time of the host's kept answer shown while the app is gone
  let unmounted = false;
  const suiteName = () => suite.value.trim();
  const connected = () => {
    const app = store.app(appId);
    return Boolean(app && app.connected);
  };

  function offerSuites(more = []) {
    const known = new Set(JSON.parse(localStorage.getItem('suites') || '[]'));
    for (const g of JSON.parse(localStorage.getItem('groups') || '[]')) known.add(g);
    for (const g of more) known.add(g);
    suites.replaceChildren(...[...known].map((s) => h('option', {value: s})));
  }

  function renderRow(entry, index, row) {
    row.classList.add('cols');
    row.append(h('span', {class: 'key'}, entry.key), h('span', {class: 'type'}, entry.type),
      h('span', {class: 'value'}, valueLine(entry).slice(0, 400)));
    row.dataset.key = entry.key;
  }

  function filter() {
    const needle = search.value.toLowerCase();
    shown = needle ? values.filter((e) => e.key.toLowerCase().includes(needle) || String(e.text).toLowerCase().includes(needle)) : values;
    list.setItems(shown, shown.find((e) => e.key === selected));
    if (!revealed && list.selected >= 0) {
      revealed = true;
      list.select(list.selected, true);
    }
    counts.textContent = `${shown.length} of ${values.length} keys` + (keptAt ? ` · ${keptNote(keptAt)}` : '');
  }

  async function load() {
    problem.textContent = '';
    keptAt = null;
    if (!connected()) {
      const asked = suiteName();
      let kept = null;
      try {
        kept = await keptAnswer(appId, 'defaults', 'values', {suite: asked});
      } catch {
        kept = null;
      }
      if (asked !== suiteName()) return; // another store was chosen meanwhile
      values = kept && kept.body && Array.isArray(kept.body.values) ? kept.body.values : [];
      if (kept) keptAt = kept.time;
      else problem.textContent = 'The app is gone; its defaults cannot be read.';
    } else {
      try {
        const reply = await userDefaults(appId, suiteName());
        values = Array.isArray(reply.values) ? reply.values : [];
        if (suiteName()) {
          const known = new Set(JSON.parse(localStorage.getItem('suites') || '[]'));
          known.add(suiteName());
          localStorage.setItem('suites', JSON.stringify([...known].slice(-20)));
        }
      } catch (e) {
        problem.textContent = e.message;
      }
    }
    if (unmounted) return;
    loaded = true;
    filter();
    drawDetail();
    add.disabled = refresh.disabled = !connected();
  }

  function select(key) {
    if (selected === key && detail.dataset.key === key) return;
    selected = key;
    setParam('key', key);
    drawDetail();
  }

  // A field that edits a value of `type`, and how to read its text back (or why it cannot).
  function editorFor(type, entry) {
    const text = entry ? String(entry.text ?? '') : '';
    if (type === 'bool') {
      const box = h('input', {type: 'checkbox', role: 'switch', 'aria-label': 'Value'});
      box.checked = entry ? Boolean(entry.value) : false;
      return {field: h('label', {class: 'switch'}, box, ' on'), focus: box, read: () => (box.checked ? 'true' : 'false')};
    }
    if (type === 'int' || type === 'real') {
      const input = h('input', {type: 'number', step: type === 'int' ? '1' : 'any', value: text, 'aria-label': 'Value'});
      return {field: input, focus: input, read: () => {
        if (!input.checkValidity() || input.value === '') throw new Error(type === 'int' ? 'an int is a whole number' : 'a real is a number');
        return input.value;
      }};
    }
    if (type === 'date' || (type === 'data' && text.length < 200)) {
      const input = h('input', {type: 'text', value: text, size: 40, spellcheck: 'false', 'aria-label': 'Value',
        placeholder: type === 'date' ? '2024-05-01T12:00:00Z' : 'base64'});
      return {field: input, focus: input, read: () => input.value.trim()};
    }
    const area = h('textarea', {spellcheck: 'false', 'aria-label': 'Value', rows: type === 'string' ? 3 : 8,
      placeholder: type === 'array' ? '["one", 2]' : type === 'dict' ? '{"key": 1}' : ''});
    area.value = (type === 'array' || type === 'dict') && entry ? pretty(entry.value) : text;
    return {field: area, focus: area, read: () => {
      if (type !== 'array' && type !== 'dict') return area.value;
      let parsed;
      try {
        parsed = JSON.parse(area.value);
      } catch (e) {
        throw new Error(`not JSON: ${e.message}`);
      }
      if (type === 'array' ? !Array.isArray(parsed) : (!parsed || typeof parsed !== 'object' || Array.isArray(parsed))) {
        throw new Error(type === 'array' ? 'an array is a JSON array' : 'a dict is a JSON object');
      }
      return JSON.stringify(parsed);
    }};
  }

  function valueView(entry) {
    if (entry.type === 'array' || entry.type === 'dict') return h('pre', {class: 'preview text'}, pretty(entry.value));
    if (entry.type === 'data') {
      const bytes = bytesOf(entry.value);
      return h('pre', {class: 'preview hex'}, hexDump(bytes.subarray(0, 64 << 10)));
    }
    if (entry.type === 'date' && typeof entry.value === 'string') {
      return h('p', {}, `${formatWhen(entry.value)} · ${entry.value}`);
    }
    return h('pre', {class: 'preview text'}, entry.type === 'string' ? String(entry.value) : JSON.stringify(entry.value));
  }

  function drawDetail() {
    const entry = values.find((e) => e.key === selected);
    detail.dataset.key = entry ? entry.key : '';
    if (!entry) {
      detail.replaceChildren(h('p', {class: 'muted'}, loaded && selected ? `No key "${selected}" in this store.` :
        'Select a key to see its value whole and edit it.'));
      return;
    }
    const live = connected();
    const editor = editorFor(entry.type, entry);
    const save = h('button', {type: 'submit', disabled: !live}, 'Save');
    const remove = h('button', {type: 'button', disabled: !live, onclick: () => confirmRemove(entry.key)}, 'Remove…');
    const form = h('form', {class: 'editor', 'aria-label': 'Edit the value'},
      h('label', {class: 'muted'}, `New value (${entry.type})`), editor.field,
      h('div', {class: 'actions'}, save, remove, h('span', {class: 'muted'}, entry.type === 'bool' ? '' : 'Ctrl+Enter saves')));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      let text;
      try {
        text = editor.read();
      } catch (err) {
        problem.textContent = `Not saved: ${err.message}`;
        return;
      }
      act(`save ${entry.key}`, () => setUserDefault(appId, {suite: suiteName(), key: entry.key, text, type: entry.type}));
    });
    form.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        form.requestSubmit();
      }
    });
    detail.replaceChildren(h('h3', {}, entry.key),
      h('dl', {}, h('dt', {}, 'Type'), h('dd', {'data-field': 'type'}, entry.type),
        entry.type === 'data' ? [h('dt', {}, 'Size'), h('dd', {}, `${entry.size} bytes`)] : null),
      valueView(entry), form);
    detail.editorFocus = editor.focus;
  }

  function confirmRemove(key) {
    const yes = h('button', {}, 'Remove');
    yes.addEventListener('click', () => act(`remove ${key}`, async () => {
      await removeUserDefault(appId, {suite: suiteName(), key});
      selected = null;
      setParam('key', '');
    }));
    detail.append(h('div', {class: 'actions confirm', role: 'alertdialog'},
      h('span', {}, `Remove "${key}" from ${suiteName() || 'the standard defaults'}?`), yes,
      h('button', {onclick: drawDetail}, 'Cancel')));
    yes.focus();
  }

  function askNewKey() {
    const key = h('input', {'aria-label': 'New key', placeholder: 'key', spellcheck: 'false'});
    const type = h('select', {'aria-label': 'Type'}, types.map((t) => h('option', {value: t}, t)));
    const slot = h('div');
    let editor = editorFor('string', null);
    slot.append(editor.field);
    type.addEventListener('change', () => {
      editor = editorFor(type.value, null);
      slot.replaceChildren(editor.field);
    });
    const form = h('form', {class: 'editor', 'aria-label': 'Add a key'}, h('h3', {}, 'Add a key'),
      h('label', {class: 'muted'}, 'Key'), key, h('label', {class: 'muted'}, 'Type'), type,
      h('label', {class: 'muted'}, 'Value'), slot,
      h('div', {class: 'actions'}, h('button', {type: 'submit'}, 'Add'), h('button', {type: 'button', onclick: drawDetail}, 'Cancel')));
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const name = key.value;
      let text;
      try {
        if (!name) throw new Error('a key is not empty');
        text = editor.read();
      } catch (err) {
        problem.textContent = `Not added: ${err.message}`;
        return;
      }
      act(`add ${name}`, async () => {
        await setUserDefault(appId, {suite: suiteName(), key: name, text, type: type.value});
        selected = name;
        setParam('key', name);
      });
    });
    detail.dataset.key = '';
    detail.replaceChildren(form);
    key.focus();
  }

  async function act(what, fn) {
    problem.textContent = '';
    try {
      await fn();
    } catch (e) {
      problem.textContent = `Could not ${what}: ${e.message}`;
      return;
    }
    await load();
    problem.textContent = '';
  }

  suite.addEventListener('change', () => {
    setParam('suite', suiteName());
    selected = null;
    setParam('key', '');
    load();
  });
  search.addEventListener('input', () => {
    setParam('q', search.value);
    filter();
  });
  refresh.addEventListener('click', load);
  add.addEventListener('click', askNewKey);
  list.el.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && detail.editorFocus) {
      e.preventDefault();
      detail.editorFocus.focus();
    } else if (e.key === 'Delete' && selected && connected()) {
      e.preventDefault();
      confirmRemove(selected);
    }
  });

  offerSuites();
  const app0 = store.app(appId);
  if (app0 && app0.connected) groupsOf(appId).then((groups) => { if (!unmounted) offerSuites(groups); });
  load();
  let wasConnected = connected();
  return {
    unmount() { unmounted = true; },
    appsChanged() {
      const now = connected();
      if (now !== wasConnected) {
        wasConnected = now;
        load();
      }
    },
    focusFilter() { search.focus(); search.select(); },
  };
}
