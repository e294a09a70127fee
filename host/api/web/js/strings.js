// Strings: the app's string tables, one table at a time with its languages side by side; a key
// a language lacks is marked missing. Filter by key or text, or show only the keys with a
// missing translation.
import {h} from './dom.js';
import {store, keptAnswer, keptNote} from './store.js';
import {call} from './api.js';
import {VirtualList} from './vlist.js';

const texts = (list) => (Array.isArray(list) ? list.filter((v) => typeof v === 'string') : []);
const addTo = (list, more) => { for (const v of more) if (!list.includes(v)) list.push(v); return list; };

// Every table of the app: [{bundle, file, languages, rows: [{key, texts: {lang: text}}], missing}].
// `ask(action, userinfo)` gives the answer of a localization call ({body}).
async function readTables(ask) {
  const info = await ask('info', {});
  const bundles = info.body && Array.isArray(info.body.bundleList) ? info.body.bundleList : [];
  const tables = [];
  for (const bundle of bundles) {
    if (!bundle || typeof bundle.name !== 'string' || !bundle.name) continue;
    const files = texts(bundle.stringFiles);
    if (!files.length) continue;
    const mapping = bundle.fileLanguagesMapping && typeof bundle.fileLanguagesMapping === 'object' ? bundle.fileLanguagesMapping : {};
    const languages = [];
    for (const file of files) addTo(languages, texts(mapping[file]));
    const reply = await ask('getContent',
      {bundleName: bundle.name, fileNames: JSON.stringify(files), languages: JSON.stringify(languages)});
    const contents = reply.body && Array.isArray(reply.body.contents) ? reply.body.contents : [];
    for (const record of contents) {
      if (!record || typeof record.fileName !== 'string') continue;
      const byLanguage = record.languages && typeof record.languages === 'object' ? record.languages : {};
      // The columns: the languages that have the table, then those of the bundle that lack it.
      const columns = addTo(addTo([], texts(mapping[record.fileName])), texts(bundle.languages));
      const keys = new Set();
      for (const table of Object.values(byLanguage)) if (table && typeof table === 'object') for (const k of Object.keys(table)) keys.add(k);
      let missing = 0;
      const rows = [...keys].sort().map((key) => {
        const row = {key, texts: {}, missing: 0};
        for (const language of columns) {
          const table = byLanguage[language];
          const text = table && typeof table === 'object' && typeof table[key] === 'string' ? table[key] : null;
          row.texts[language] = text;
          if (text === null) row.missing++;
        }
        missing += row.missing;
        return row;
      });
      tables.push({bundle: bundle.name, file: record.fileName, languages: columns, rows, missing});
    }
  }
  return tables;
}

export function stringsView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const picker = h('select', {'aria-label': 'String table'});
  const search = h('input', {type: 'search', placeholder: 'Filter keys and texts (Ctrl+F)', value: params.get('q') || '',
    'aria-label': 'Filter the strings', size: 30});
  const onlyMissing = h('input', {type: 'checkbox', 'aria-label': 'Only keys with a missing translation'});
  onlyMissing.checked = params.get('missing') === '1';
  const refresh = h('button', {title: 'Read the tables again'}, 'Refresh');
  const problem = h('span', {class: 'error', role: 'status'});
  const counts = h('span');
  const header = h('div', {class: 'cols head'});
  const list = new VirtualList({label: 'Strings', render: renderRow, onSelect: (row) => {
    selectedKey = row.key;
    setParam('key', row.key);
  }});
  list.setPaused(true);
  const note = h('div', {class: 'empty', hidden: true});
  container.append(
    h('div', {class: 'toolbar'}, picker, search, h('label', {}, onlyMissing, ' missing only'), refresh,
      h('span', {class: 'grow'}), problem),
    h('div', {class: 'list strings'}, header, note, list.el, h('div', {class: 'status'}, counts)));

  let tables = [];
  let keptAt = null; // the time of the host's kept answers shown while the app is gone
  let selectedKey = params.get('key');
  let revealed = false; // the selection of the URL is scrolled to once
  let wanted = params.get('table') || '';
  let unmounted = false;
  const connected = () => {
    const app = store.app(appId);
    return Boolean(app && app.connected);
  };
  const tableId = (t) => `${t.bundle}/${t.file}`;
  const current = () => tables.find((t) => tableId(t) === wanted) || tables[0] || null;

  function columnsStyle(el, table) {
    el.style.gridTemplateColumns = `minmax(160px, 1fr) repeat(${table.languages.length}, minmax(120px, 2fr))`;
  }

  function renderRow(row, index, el) {
    const table = current();
    el.classList.add('cols');
    if (row.missing) el.classList.add('has-missing');
    columnsStyle(el, table);
    el.append(h('span', {class: 'key', title: row.key}, row.key));
    for (const language of table.languages) {
      const text = row.texts[language];
      el.append(text === null
        ? h('span', {class: 'missing', 'data-lang': language, title: `no ${language} text`}, 'missing')
        : h('span', {'data-lang': language, title: text}, text.replace(/\n/g, '⏎')));
    }
  }

  function draw() {
    const table = current();
    picker.replaceChildren(...tables.map((t) => h('option', {value: tableId(t)},
      `${t.bundle} / ${t.file}${t.missing ? ` (${t.missing} missing)` : ''}`)));
    note.hidden = Boolean(table);
    if (!table) {
      note.textContent = connected() || keptAt ? 'The app has no string tables.' : 'The app is gone; its string tables cannot be read.';
      header.replaceChildren();
      list.setItems([]);
      counts.textContent = '';
      return;
    }
    picker.value = tableId(table);
    columnsStyle(header, table);
    header.replaceChildren(h('span', {}, 'Key'), ...table.languages.map((l) => h('span', {}, l)));
    const needle = search.value.toLowerCase();
    const rows = table.rows.filter((r) => (!onlyMissing.checked || r.missing) &&
      (!needle || r.key.toLowerCase().includes(needle) ||
        Object.values(r.texts).some((t) => t !== null && t.toLowerCase().includes(needle))));
    list.setItems(rows, rows.find((r) => r.key === selectedKey));
    if (!revealed && list.selected >= 0) {
      revealed = true;
      list.select(list.selected, true);
    }
    counts.textContent = `${rows.length} of ${table.rows.length} keys · ${table.missing} missing translation${table.missing === 1 ? '' : 's'}` +
      (keptAt ? ` · ${keptNote(keptAt)}` : '');
  }

  async function load() {
    problem.textContent = '';
    keptAt = null;
    if (!connected()) {
      // What the host kept of the last reading: the same calls, answered from its store.
      let oldest = null;
      try {
        tables = await readTables(async (action, userinfo) => {
          const kept = await keptAnswer(appId, 'qil.localization', action, userinfo);
          if (!oldest || kept.time < oldest) oldest = kept.time;
          return kept;
        });
        keptAt = oldest;
      } catch {
        tables = [];
      }
    } else {
      try {
        tables = await readTables((action, userinfo) => call(appId, 'qil.localization', action, userinfo, 60));
      } catch (e) {
        problem.textContent = e.message;
      }
    }
    if (unmounted) return;
    refresh.disabled = !connected();
    draw();
  }

  picker.addEventListener('change', () => {
    wanted = picker.value;
    setParam('table', wanted);
    draw();
  });
  search.addEventListener('input', () => {
    setParam('q', search.value);
    draw();
  });
  onlyMissing.addEventListener('change', () => {
    setParam('missing', onlyMissing.checked ? '1' : '');
    draw();
  });
  refresh.addEventListener('click', load);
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
