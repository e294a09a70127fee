// Files: the app's sandbox, or an app group's container, as a tree with sizes and times. Open a
// text file, download any file, upload (picker or drag and drop), new folder, delete with a
// confirmation, and a watch that marks what is added, edited and removed as it happens.
import {h, append, clear, formatSize, formatEpoch, hexDump, pretty, saveBlob} from './dom.js';
import {store, keptAnswer, keptNote} from './store.js';
import {call, startCall, payloadBytes, decodePlist, sqliteFile} from './api.js';

const kPreviewBytes = 2 << 20;
const kHexBytes = 64 << 10;
const changeNames = ['added', 'edited', 'removed'];

const join = (folder, name) => (folder ? `${folder}/${name}` : name);
const parentOf = (path) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');
const nameOf = (path) => path.slice(path.lastIndexOf('/') + 1);
const kSqliteRows = 100; // rows of a table on one page
const isSqliteName = (path) => /\.(sqlite3?|db)$/i.test(path);
const isSqlite = (bytes) => bytes.length >= 16 && String.fromCharCode(...bytes.subarray(0, 15)) === 'SQLite format 3' && bytes[15] === 0;
const isBinaryPlist = (bytes) => bytes.length >= 8 && String.fromCharCode(...bytes.subarray(0, 8)) === 'bplist00';

// A tree dictionary as the app sends it (every value a text) as plain values. A folder's size is
// the total of what it holds and its time the newest of its own and theirs.
function normalise(item) {
  const node = {
    name: String(item.name ?? ''),
    path: String(item.path ?? ''),
    isDir: item.isDir === '1' || item.isDir === true || item.isDir === 1,
    size: item.fileSize !== undefined ? Number(item.fileSize) : null,
    time: item.updateTime !== undefined ? Number(item.updateTime) || 0 : 0,
    children: Array.isArray(item.subItems) ? item.subItems.filter((c) => c && typeof c === 'object').map(normalise) : null,
  };
  if (node.isDir) {
    node.size = 0;
    for (const child of node.children || []) {
      node.size += Number.isFinite(child.size) ? child.size : 0;
      if (child.time > node.time) node.time = child.time;
    }
  }
  return node;
}

export function filesView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const data = store.dataOf(appId);
  const app0 = store.app(appId);
  const knownGroups = new Set(JSON.parse(localStorage.getItem('groups') || '[]'));
  if (app0 && app0.bundleId) knownGroups.add(`group.${app0.bundleId}`);
  const root = h('input', {list: 'file-groups', value: params.get('group') || '', size: 34, spellcheck: 'false',
    placeholder: 'the app\'s sandbox', 'aria-label': 'App group (empty: the app\'s sandbox)'});
  const groups = h('datalist', {id: 'file-groups'}, [...knownGroups].map((g) => h('option', {value: g})));
  const refresh = h('button', {title: 'Read the tree again (expanded folders stay open)'}, 'Refresh');
  const watch = h('button', {title: 'Mark what is added, edited and removed while you look'}, 'Watch');
  const upload = h('button', {}, 'Upload…');
  const picker = h('input', {type: 'file', multiple: true, hidden: true, 'aria-label': 'Files to upload'});
  const mkdir = h('button', {}, 'New folder…');
  const problem = h('span', {class: 'error'});
  const tbody = h('tbody');
  const sortKey = {value: params.get('sort') || 'name', reverse: params.get('desc') === '1'};
  const heads = [['name', 'Name', ''], ['size', 'Size', 'num'], ['time', 'Modified', '']].map(([key, title, cls]) =>
    h('th', {class: `sortable ${cls}`, 'data-sort': key, onclick: () => sortBy(key)}, title));
  const table = h('table', {class: 'grid tree', 'aria-label': 'Files'}, h('thead', {}, h('tr', {}, heads)), tbody);
  const listArea = h('div', {class: 'scroll dropzone', tabindex: '0'}, table);
  const note = h('div', {class: 'empty', hidden: true});
  const detail = h('div', {class: 'detail'});
  const transfers = h('div', {class: 'transfers', hidden: true, 'aria-label': 'Transfers'});
  container.append(
    h('div', {class: 'toolbar'}, h('label', {}, 'Root ', root), groups, refresh, watch, h('span', {class: 'grow'}),
      problem, mkdir, upload, picker),
    h('div', {class: 'split'}, h('div', {class: 'list'}, listArea, note, transfers), detail));

  const key = () => `${appId}|${root.value.trim()}`;
  let tree = null;
  let selected = params.get('path') ?? null;
  const expanded = new Set(JSON.parse(sessionStorage.getItem(`expanded:${key()}`) || '[""]'));
  const marks = new Map(); // path -> {type, isDir}
  let watching = false;
  let watchFrom = Infinity; // file updates from this record on are marked

  const connected = () => {
    const app = store.app(appId);
    return Boolean(app && app.connected);
  };
  const body = (fields = {}) => (root.value.trim() ? {...fields, container: root.value.trim()} : fields);

  // The tree of a sandbox answer, or null when it has none.
  function treeOf(reply) {
    const content = reply && reply.body && reply.body.content;
    return typeof content === 'string' && content ? normalise(JSON.parse(content)) : null;
  }

  async function load() {
    problem.textContent = '';
    if (!connected()) {
      // What the host kept of the last reading, marked with its time.
      const asked = key();
      let kept = null;
      try {
        kept = await keptAnswer(appId, 'qil.sandbox', 'sandbox', body());
        tree = treeOf(kept);
      } catch {
        tree = null;
      }
      if (asked !== key()) return; // another root was chosen meanwhile
      note.hidden = false;
      note.textContent = tree ? `${keptNote(kept.time)}: the tree as last read.` : 'The app is gone; its files cannot be read.';
      draw();
      return;
    }
    try {
      const reply = await call(appId, 'qil.sandbox', 'sandbox', body(), 60);
      const read = treeOf(reply);
      if (!read) {
        tree = null;
        note.hidden = false;
        note.textContent = root.value.trim() ? `The app has no app group "${root.value.trim()}".` : 'The app sent no file tree.';
      } else {
        tree = read;
        note.hidden = true;
        if (root.value.trim()) {
          knownGroups.add(root.value.trim());
          localStorage.setItem('groups', JSON.stringify([...knownGroups].slice(-20)));
        }
      }
    } catch (e) {
      problem.textContent = e.message;
    }
    draw();
  }

  function find(path, item = tree) {
    if (!item) return null;
    if (item.path === path) return item;
    if (!item.children || (item.path && !path.startsWith(`${item.path}/`))) return null;
    for (const child of item.children) {
      const found = find(path, child);
      if (found) return found;
    }
    return null;
  }

  function sorted(children) {
    const dir = sortKey.reverse ? -1 : 1;
    const by = {
      name: (a, b) => a.name.localeCompare(b.name, undefined, {sensitivity: 'base'}),
      size: (a, b) => (a.size ?? -1) - (b.size ?? -1),
      time: (a, b) => a.time - b.time,
    }[sortKey.value] || (() => 0);
    return [...children].sort((a, b) => (a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : dir * by(a, b) || a.name.localeCompare(b.name)));
  }

  function sortBy(keyName) {
    sortKey.reverse = sortKey.value === keyName ? !sortKey.reverse : false;
    sortKey.value = keyName;
    setParam('sort', keyName === 'name' ? '' : keyName);
    setParam('desc', sortKey.reverse ? '1' : '');
    draw();
  }

  function rowFor(item, depth, ghost = false) {
    const mark = marks.get(item.path);
    const isOpen = expanded.has(item.path);
    const twisty = item.isDir ? h('span', {class: 'twisty', onclick: (e) => { e.stopPropagation(); toggle(item.path); }},
      isOpen ? '▾' : '▸') : h('span', {class: 'twisty'});
    const name = h('td', {class: 'name'}, twisty, item.path === '' ? (item.name || '/') : item.name, item.isDir && item.path !== '' ? '/' : '');
    name.style.paddingLeft = `${8 + depth * 16}px`;
    const tr = h('tr', {'data-path': item.path, 'data-dir': item.isDir ? '1' : '0',
      class: [ghost ? 'removed' : mark ? changeNames[mark.type] : '', selected === item.path ? 'selected' : ''].join(' ').trim(),
      onclick: () => select(item.path), ondblclick: () => (item.isDir ? toggle(item.path) : openFile(item.path))},
    name, h('td', {class: 'num', title: item.isDir ? 'all it holds' : null}, formatSize(item.size)),
    h('td', {title: item.isDir ? 'the newest in it' : null}, formatEpoch(item.time)));
    if (item.isDir) {
      tr.addEventListener('dragover', (e) => { e.preventDefault(); e.stopPropagation(); tr.classList.add('drop'); });
      tr.addEventListener('dragleave', () => tr.classList.remove('drop'));
      tr.addEventListener('drop', (e) => {
        e.preventDefault();
        e.stopPropagation();
        tr.classList.remove('drop');
        uploadFiles([...e.dataTransfer.files], item.path);
      });
    }
    return tr;
  }

  function draw() {
    for (const th of heads) {
      const on = th.dataset.sort === sortKey.value;
      th.setAttribute('aria-sort', on ? (sortKey.reverse ? 'descending' : 'ascending') : 'none');
      th.textContent = `${th.textContent.replace(/ [▲▼]$/, '')}${on ? (sortKey.reverse ? ' ▼' : ' ▲') : ''}`;
    }
    const rows = [];
    const walk = (item, depth) => {
      rows.push(rowFor(item, depth));
      if (!item.isDir || !expanded.has(item.path)) return;
      const present = new Set((item.children || []).map((c) => c.path));
      for (const child of sorted(item.children || [])) walk(child, depth + 1);
      // What the watch saw removed stays listed, struck through.
      for (const [path, mark] of marks) {
        if (mark.type === 2 && parentOf(path) === item.path && !present.has(path)) {
          rows.push(rowFor({name: nameOf(path), path, isDir: mark.isDir, size: null, time: 0, children: null}, depth + 1, true));
        }
      }
    };
    if (tree) walk(tree, 0);
    tbody.replaceChildren(...rows);
    const live = connected();
    for (const b of [refresh, watch, upload, mkdir]) b.disabled = !live;
    watch.classList.toggle('on', watching);
    watch.textContent = watching ? 'Watching' : 'Watch';
    drawDetail();
  }

  function toggle(path) {
    if (expanded.has(path)) expanded.delete(path); else expanded.add(path);
    sessionStorage.setItem(`expanded:${key()}`, JSON.stringify([...expanded]));
    draw();
  }

  function select(path) {
    selected = path;
    setParam('path', path);
    for (const tr of tbody.children) tr.classList.toggle('selected', tr.dataset.path === path);
    drawDetail();
  }

  // The folder that new files go to: the selected folder, the selected file's folder, or the root.
  function targetFolder() {
    if (selected === null) return '';
    const item = find(selected);
    if (!item) return '';
    return item.isDir ? item.path : parentOf(item.path);
  }

  let preview = null; // {path, node}
  function drawDetail() {
    const item = selected !== null ? find(selected) : null;
    if (!item) {
      detail.replaceChildren(h('p', {class: 'muted'}, 'Select a file or folder. Drop files on a folder to upload them there.'));
      return;
    }
    const live = connected();
    const parts = [h('h3', {}, item.path || item.name || '/'),
      h('dl', {}, h('dt', {}, 'Kind'), h('dd', {}, item.isDir ? 'folder' : 'file'),
        item.isDir ? [h('dt', {}, 'Entries'), h('dd', {}, String((item.children || []).length)),
          h('dt', {}, 'Total size'), h('dd', {}, `${formatSize(item.size)} (${item.size} bytes)`),
          h('dt', {}, 'Newest'), h('dd', {}, formatEpoch(item.time))]
          : [h('dt', {}, 'Size'), h('dd', {}, `${formatSize(item.size)} (${item.size} bytes)`),
            h('dt', {}, 'Modified'), h('dd', {}, formatEpoch(item.time))])];
    const actions = h('div', {class: 'actions'});
    if (!item.isDir) {
      actions.append(h('button', {disabled: !live, onclick: () => openFile(item.path)}, 'Open'),
        h('button', {disabled: !live, onclick: () => download(item.path)}, 'Download'));
    } else {
      actions.append(h('button', {disabled: !live, onclick: () => downloadFolder(item.path),
        title: 'The folder and all it holds as one tar file, made by the host as the files come'}, 'Download as .tar'),
      h('button', {disabled: !live, onclick: () => picker.click()}, 'Upload here…'),
        h('button', {disabled: !live, onclick: () => askFolderName()}, 'New folder…'));
    }
    if (item.path) actions.append(h('button', {disabled: !live, onclick: () => confirmDelete(item)}, 'Delete…'));
    parts.push(actions);
    if (preview && preview.path === item.path) parts.push(preview.node);
    detail.replaceChildren(...parts);
  }

  function askFolderName() {
    const folder = targetFolder();
    const name = h('input', {'aria-label': 'Folder name', placeholder: 'name', spellcheck: 'false'});
    const form = h('form', {class: 'actions'}, h('span', {}, `New folder in ${folder || '/'}: `), name,
      h('button', {type: 'submit'}, 'Create'), h('button', {type: 'button', onclick: drawDetail}, 'Cancel'));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const n = name.value.trim();
      if (!n || n === '.' || n === '..' || n.includes('/')) {
        problem.textContent = 'A folder name has no "/" and is not "." or "..".';
        return;
      }
      await act(`make ${join(folder, n)}`, async () => {
        const reply = await call(appId, 'qil.sandbox', 'writefile', body({path: join(folder, n), isdir: true}));
        if (!succeeded(reply)) throw new Error(`the app could not make ${join(folder, n)}`);
        expanded.add(folder);
        selected = join(folder, n);
      });
    });
    detail.append(form);
    name.focus();
  }

  function confirmDelete(item) {
    const what = item.isDir ? `the folder ${item.path} and everything in it` : item.path;
    const yes = h('button', {onclick: () => act(`delete ${item.path}`, async () => {
      const reply = await call(appId, 'qil.sandbox', 'removefile', body({path: item.path, isDir: item.isDir}));
      if (!succeeded(reply)) throw new Error(`the app could not delete ${item.path}`);
      selected = parentOf(item.path);
    })}, 'Delete');
    detail.append(h('div', {class: 'actions confirm', role: 'alertdialog'}, h('span', {}, `Delete ${what}?`), yes,
      h('button', {onclick: drawDetail}, 'Cancel')));
    yes.focus();
  }

  const succeeded = (reply) => reply && reply.body && (reply.body.success === 1 || reply.body.success === true);

  async function act(what, fn) {
    problem.textContent = '';
    try {
      await fn();
    } catch (e) {
      problem.textContent = `Could not ${what}: ${e.message}`;
    }
    await load();
  }

  // One transfer line with its progress.
  function transfer(label) {
    transfers.hidden = false;
    const bar = h('progress', {max: '1', value: '0'});
    const state = h('span', {class: 'muted'}, 'starting');
    const line = h('div', {class: 'transfer'}, h('span', {}, label), bar, state);
    transfers.append(line);
    return {
      progress(phase, f) {
        bar.value = phase === 'send' ? f * 0.5 : 0.5 + f * 0.5;
        state.textContent = phase === 'send' ? 'to the host' : 'in the app';
      },
      done(text) {
        bar.value = 1;
        state.textContent = text;
        setTimeout(() => line.remove(), 8000);
      },
      failed(text) {
        line.classList.add('failed');
        state.textContent = text;
      },
    };
  }

  async function uploadFiles(files, folder) {
    if (!files.length || !connected()) return;
    for (const file of files) {
      const path = join(folder, file.name);
      const t = transfer(`↑ ${path} (${formatSize(file.size)})`);
      try {
        const result = await startCall(appId, 'qil.sandbox', 'writefile',
          body({path, updateTime: file.lastModified / 1000}), {payload: file, progress: t.progress});
        if (!succeeded(result)) throw new Error('the app could not write it');
        t.done('uploaded');
      } catch (e) {
        t.failed(e.message);
      }
    }
    expanded.add(folder);
    await load();
  }

  // Reads a file through a started call; its payload's URL (given once) and size.
  async function readFile(path, t) {
    const result = await startCall(appId, 'qil.sandbox', 'readfile', body({path}), {progress: t ? t.progress : () => {}});
    if (!result.body || result.body.success !== true) throw new Error(`the app could not read ${path}`);
    return result;
  }

  // The host makes the archive as it fetches the files; the browser saves it as it arrives.
  function downloadFolder(path) {
    const query = new URLSearchParams({path});
    if (root.value.trim()) query.set('container', root.value.trim());
    const a = h('a', {href: `/api/v1/apps/${encodeURIComponent(appId)}/archive?${query}`, download: `${nameOf(path) || 'sandbox'}.tar`});
    document.body.append(a);
    a.click();
    a.remove();
  }

  async function download(path) {
    const t = transfer(`↓ ${path}`);
    try {
      const result = await readFile(path, t);
      if (!result.payloadUrl) {
        saveBlob(new Blob([]), nameOf(path));
      } else {
        // The browser saves it as it arrives.
        const a = h('a', {href: result.payloadUrl, download: nameOf(path)});
        document.body.append(a);
        a.click();
        a.remove();
      }
      t.done(`${formatSize(result.payloadSize)} saved by the browser`);
    } catch (e) {
      t.failed(e.message);
    }
  }

  async function openFile(path) {
    select(path);
    const node = h('div', {class: 'preview'}, h('span', {class: 'muted'}, 'reading…'));
    preview = {path, node};
    drawDetail();
    if (isSqliteName(path)) {
      showDatabase(path, node);
      return;
    }
    try {
      const result = await readFile(path);
      const size = result.payloadSize || 0;
      if (size > kPreviewBytes) {
        const a = h('a', {href: result.payloadUrl, download: nameOf(path)}, `Download ${formatSize(size)}`);
        node.replaceChildren(h('p', {}, `The file has ${formatSize(size)}, too much to show here. `, a));
        return;
      }
      const bytes = size ? new Uint8Array(await payloadBytes(result.payloadUrl)) : new Uint8Array();
      if (isSqlite(bytes)) {
        showDatabase(path, node);
        return;
      }
      const shown = isBinaryPlist(bytes) ? await plistView(bytes) : render(path, bytes);
      append(clear(node), shown);
    } catch (e) {
      node.replaceChildren(h('p', {class: 'error'}, e.message));
    }
  }

  // An SQLite file as the host reads it (the file is fetched and read there, never opened in
  // the app): a table picker and a page of its rows at a time.
  async function showDatabase(path, node, table = '', offset = 0) {
    const status = h('span', {class: 'muted'}, 'reading the database…');
    if (!node.querySelector('.db')) node.replaceChildren(status); else node.querySelector('.db-status').replaceChildren(status);
    let answer;
    try {
      answer = await sqliteFile(appId, {path, container: root.value.trim(), table, offset, limit: kSqliteRows});
    } catch (e) {
      node.replaceChildren(h('p', {class: 'error'}, e.message));
      return;
    }
    if (!preview || preview.node !== node) return;
    const {tables, page} = answer;
    if (!tables.length || !page) {
      node.replaceChildren(h('p', {class: 'muted'}, 'The database has no tables.'));
      return;
    }
    const picker = h('select', {'aria-label': 'Table'}, tables.map((t) =>
      h('option', {value: t.name, selected: t.name === page.table}, `${t.name} (${t.rows < 0 ? '?' : t.rows})`)));
    picker.addEventListener('change', () => showDatabase(path, node, picker.value, 0));
    const last = page.offset + page.rows.length;
    const prev = h('button', {disabled: page.offset === 0, onclick: () => showDatabase(path, node, page.table, Math.max(0, page.offset - page.limit))}, 'Previous');
    const next = h('button', {disabled: page.total >= 0 ? last >= page.total : page.rows.length < page.limit,
      onclick: () => showDatabase(path, node, page.table, last)}, 'Next');
    const cellText = (v) => {
      if (v === null) return h('span', {class: 'muted'}, 'NULL');
      if (typeof v !== 'object') return String(v);
      if ('blob' in v) return h('span', {class: 'muted', title: v.blob}, `blob, ${formatSize(v.size)}`);
      return h('span', {title: `${v.size} bytes, cut`}, `${v.text}…`);
    };
    const grid = h('table', {class: 'grid db-rows', 'aria-label': `Rows of ${page.table}`},
      h('thead', {}, h('tr', {}, page.columns.map((c) => h('th', {}, c)))),
      h('tbody', {}, page.rows.map((row) => h('tr', {}, row.map((v) => h('td', {}, cellText(v)))))));
    node.replaceChildren(h('div', {class: 'db'},
      h('div', {class: 'actions'}, h('label', {}, 'Table ', picker), prev, next,
        h('span', {class: 'db-status muted'}, page.rows.length ? `rows ${page.offset + 1}–${last} of ${page.total < 0 ? '?' : page.total}` : 'no rows here')),
      h('div', {class: 'db-scroll'}, grid)));
  }

  // A binary property list as the host reads it; as hex, with the reason, when it cannot.
  async function plistView(bytes) {
    try {
      const {type, value} = await decodePlist(bytes);
      return [h('p', {class: 'muted'}, `binary property list: ${type}`), h('pre', {class: 'text'}, pretty(value))];
    } catch (e) {
      return [h('p', {class: 'error'}, `not read as a property list: ${e.message}`), ...render('', bytes)];
    }
  }

  function render(path, bytes) {
    const image = /\.(png|jpe?g|gif|webp)$/i.exec(path);
    if (image) {
      const url = URL.createObjectURL(new Blob([bytes], {type: `image/${image[1].toLowerCase().replace('jpg', 'jpeg')}`}));
      return [h('img', {src: url, alt: nameOf(path)})];
    }
    let text = null;
    if (!bytes.includes(0)) {
      try {
        text = new TextDecoder('utf-8', {fatal: true}).decode(bytes);
      } catch {
        text = null;
      }
    }
    if (text === null) return [h('pre', {class: 'hex'}, hexDump(bytes.subarray(0, kHexBytes))),
      bytes.length > kHexBytes ? h('p', {class: 'muted'}, `first ${formatSize(kHexBytes)} of ${formatSize(bytes.length)}`) : null];
    if (/\.json$/i.test(path)) {
      try {
        return [h('pre', {class: 'text'}, JSON.stringify(JSON.parse(text), null, 2))];
      } catch {
        // shown as it is
      }
    }
    return [h('pre', {class: 'text'}, text)];
  }

  // The watch: every file update pushed after it started marks its entry; the tree is read again.
  let reloadTimer = null;
  function takeUpdates() {
    let any = false;
    for (const record of data.fileUpdateList) {
      if (Number(record.seq) < watchFrom || record.taken) continue;
      record.taken = true;
      const info = record.userinfo || {};
      const type = Number(info.type);
      if (![0, 1, 2].includes(type) || typeof info.path !== 'string') continue;
      const prior = marks.get(info.path);
      // An entry added and then written stays "added".
      marks.set(info.path, {type: prior && prior.type === 0 && type === 1 ? 0 : type, isDir: Boolean(info.isDir)});
      any = true;
    }
    if (!any) return;
    clearTimeout(reloadTimer);
    reloadTimer = setTimeout(load, 300);
  }
  watch.addEventListener('click', async () => {
    problem.textContent = '';
    try {
      await call(appId, 'qil.sandbox', 'activityStart', body({start: !watching, workpath: ''}), 10);
      watching = !watching;
      if (watching) {
        watchFrom = data.lastSeq + 1;
        marks.clear();
      } else {
        watchFrom = Infinity;
      }
    } catch (e) {
      problem.textContent = e.message;
    }
    draw();
  });

  refresh.addEventListener('click', load);
  upload.addEventListener('click', () => picker.click());
  mkdir.addEventListener('click', askFolderName);
  picker.addEventListener('change', () => {
    uploadFiles([...picker.files], targetFolder());
    picker.value = '';
  });
  root.addEventListener('change', () => {
    setParam('group', root.value.trim());
    expanded.clear();
    expanded.add('');
    for (const item of JSON.parse(sessionStorage.getItem(`expanded:${key()}`) || '[]')) expanded.add(item);
    selected = null;
    marks.clear();
    load();
  });
  listArea.addEventListener('dragover', (e) => { e.preventDefault(); listArea.classList.add('dragging'); });
  listArea.addEventListener('dragleave', () => listArea.classList.remove('dragging'));
  listArea.addEventListener('drop', (e) => {
    e.preventDefault();
    listArea.classList.remove('dragging');
    uploadFiles([...e.dataTransfer.files], targetFolder());
  });
  listArea.addEventListener('keydown', (e) => {
    const rows = [...tbody.children];
    const at = rows.findIndex((tr) => tr.dataset.path === selected);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const next = rows[Math.min(rows.length - 1, Math.max(0, at + (e.key === 'ArrowDown' ? 1 : -1)))];
      if (next) {
        select(next.dataset.path);
        next.scrollIntoView({block: 'nearest'});
      }
    } else if ((e.key === 'ArrowRight' || e.key === 'ArrowLeft') && at >= 0 && rows[at].dataset.dir === '1') {
      const open = expanded.has(selected);
      if ((e.key === 'ArrowRight') !== open) toggle(selected);
    } else if (e.key === 'Enter' && at >= 0) {
      if (rows[at].dataset.dir === '1') toggle(selected); else openFile(selected);
    } else if (e.key === 'Delete' && at >= 0 && selected) {
      const item = find(selected);
      if (item) confirmDelete(item);
    }
  });

  const unsubscribe = data.fileUpdates.subscribe(takeUpdates);
  let wasConnected = connected();
  load();
  return {
    unmount() {
      unsubscribe();
      clearTimeout(reloadTimer);
      if (watching && connected()) call(appId, 'qil.sandbox', 'activityStart', body({start: false}), 10).catch(() => {});
    },
    appsChanged() {
      const now = connected();
      if (now !== wasConnected) {
        wasConnected = now;
        if (!now) watching = false;
        load();
      }
    },
    focusFilter() { root.focus(); },
  };
}
