// Keychain: the app's password items by class (generic, internet) with their attributes, never
// their secrets. "Show" on an item asks the app for that one secret, only then, and shows it;
// "Hide" takes it off the page again (the page keeps no copy).
import {h, formatEpoch} from './dom.js';
import {store, keptAnswer, keptNote} from './store.js';
import {call} from './api.js';

// The attribute keys the app's records use, with the names people know them by.
const attributeNames = {
  acct: 'Account', svce: 'Service', srvr: 'Server', ptcl: 'Protocol', port: 'Port', path: 'Path',
  atyp: 'Authentication', agrp: 'Access group', labl: 'Label', desc: 'Description', icmt: 'Comment',
  cdat: 'Created', mdat: 'Modified', pdmn: 'Accessible', sync: 'Synchronizable', v_PersistentRef: 'Handle',
};
const kRef = 'v_PersistentRef';
const kSecret = 'v_Data';
const classes = [
  {type: 0, title: 'Generic passwords', columns: ['acct', 'svce', 'agrp', 'mdat']},
  {type: 1, title: 'Internet passwords', columns: ['acct', 'srvr', 'ptcl', 'path', 'agrp', 'mdat']},
];

// The platform's codes for some attribute values, with what they mean.
const valueNames = {
  ptcl: {
    'ftp ': 'FTP', ftpa: 'FTP account', http: 'HTTP', 'irc ': 'IRC', nntp: 'NNTP', pop3: 'POP3', smtp: 'SMTP',
    'sox ': 'SOCKS', imap: 'IMAP', ldap: 'LDAP', atlk: 'AppleTalk', 'afp ': 'AFP', teln: 'Telnet', 'ssh ': 'SSH',
    ftps: 'FTPS', htps: 'HTTPS', htpx: 'HTTP proxy', htsx: 'HTTPS proxy', ftpx: 'FTP proxy', cifs: 'CIFS',
    'smb ': 'SMB', rtsp: 'RTSP', rtsx: 'RTSP proxy', daap: 'DAAP', eppc: 'Remote Apple Events', 'ipp ': 'IPP',
    ntps: 'NNTPS', ldps: 'LDAPS', tels: 'Telnet over TLS', imps: 'IMAPS', ircs: 'IRCS', pops: 'POP3S',
    cvsp: 'CVS pserver', 'svn ': 'Subversion',
  },
  atyp: {
    ntlm: 'NTLM', msna: 'MSN', dpaa: 'DPA', rpaa: 'RPA', http: 'HTTP basic', httd: 'HTTP digest', form: 'HTML form',
    dflt: 'default',
  },
  pdmn: {
    ak: 'when unlocked', ck: 'after first unlock', dk: 'always', aku: 'when unlocked, this device only',
    cku: 'after first unlock, this device only', dku: 'always, this device only',
    akpu: 'when passcode set, this device only',
  },
};

function attributeText(key, value) {
  if ((key === 'cdat' || key === 'mdat') && typeof value === 'number') return formatEpoch(value);
  const known = valueNames[key] && typeof value === 'string' ? valueNames[key][value] : undefined;
  if (known) return `${value} (${known})`;
  if (typeof value === 'string') return value;
  return JSON.stringify(value) ?? '';
}

// Secret bytes (base64) as text when they are UTF-8 without control characters, else as hex.
function secretText(base64) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  try {
    const text = new TextDecoder('utf-8', {fatal: true}).decode(bytes);
    if (!/[\u0000-\u0008\u000e-\u001f\u007f]/.test(text)) return {text, binary: false};
  } catch {
    // not UTF-8
  }
  return {text: [...bytes].map((b) => b.toString(16).padStart(2, '0')).join(' '), binary: true};
}

export function keychainView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const refresh = h('button', {title: 'List the items again'}, 'Refresh');
  const problem = h('span', {class: 'error', role: 'status'});
  const keptLine = h('span', {class: 'muted'});
  const sections = h('div', {class: 'scroll pane keychain', tabindex: '0'});
  const detail = h('div', {class: 'detail'});
  container.append(h('div', {class: 'toolbar'}, refresh, h('span', {class: 'muted'},
    'Secrets stay in the app until you ask for one.'), h('span', {class: 'grow'}), keptLine, problem),
  h('div', {class: 'split'}, h('div', {class: 'list'}, sections), detail));

  let items = []; // {type, record}
  let selected = params.get('item');
  let unmounted = false;
  const connected = () => {
    const app = store.app(appId);
    return Boolean(app && app.connected);
  };
  const refOf = (item) => String(item.record[kRef] ?? '');

  let loads = 0; // the newest load's number: an older one that ends later is dropped
  async function load() {
    // Until the host has listed its apps, whether to ask the app or read what was kept is unknown.
    if (!store.listed) return;
    const mine = ++loads;
    problem.textContent = '';
    keptLine.textContent = '';
    // While the app is gone, the lists the host kept (never with secrets), the oldest's time shown.
    const live = connected();
    let oldest = null;
    const ask = live ? (userinfo) => call(appId, 'qil.keychain', 'list', userinfo, 30)
      : async (userinfo) => {
        const kept = await keptAnswer(appId, 'qil.keychain', 'list', userinfo);
        if (!oldest || kept.time < oldest) oldest = kept.time;
        return kept;
      };
    try {
      const found = [];
      for (const {type} of classes) {
        const reply = await ask({type});
        const text = reply.body && typeof reply.body.list === 'string' ? reply.body.list : '';
        // An empty text: some item's attributes could not be written as JSON.
        if (!text) throw new Error('the app could not list its keychain items');
        const list = JSON.parse(text);
        if (!Array.isArray(list)) throw new Error('the app\'s keychain list is no JSON array');
        for (const record of list) if (record && typeof record === 'object') found.push({type, record});
      }
      if (mine !== loads) return;
      items = found;
      if (!live) keptLine.textContent = `${keptNote(oldest)}: the items as last listed`;
    } catch (e) {
      if (mine !== loads) return;
      if (!live) items = [];
      problem.textContent = live ? e.message : 'The app is gone; its keychain cannot be read.';
    }
    if (unmounted) return;
    draw();
  }

  function secretCell(item) {
    const cell = h('td', {class: 'secret'});
    const hide = () => {
      const show = h('button', {disabled: !connected(), title: 'Ask the app for this secret'}, 'Show');
      show.addEventListener('click', async (e) => {
        e.stopPropagation();
        show.disabled = true;
        try {
          const reply = await call(appId, 'qil.keychain', 'getPassword', {type: item.type, [kRef]: refOf(item)}, 30);
          const encoded = reply.body && typeof reply.body[kSecret] === 'string' ? reply.body[kSecret] : '';
          if (!encoded) throw new Error('the app gave no secret for it (gone, or access refused)');
          const {text, binary} = secretText(encoded);
          const button = h('button', {}, 'Hide');
          button.addEventListener('click', (ev) => { ev.stopPropagation(); hide(); });
          cell.replaceChildren(h('code', {class: `revealed${binary ? ' binary' : ''}`, title: binary ? 'not text: bytes in hex' : ''}, text),
            ' ', button);
          button.focus();
        } catch (err) {
          show.disabled = false;
          problem.textContent = err.message;
        }
      });
      cell.replaceChildren(h('span', {class: 'mask', 'aria-label': 'hidden secret'}, '••••••••'), ' ', show);
    };
    hide();
    return cell;
  }

  function draw() {
    const parts = [];
    for (const cls of classes) {
      const mine = items.filter((i) => i.type === cls.type);
      const rows = mine.map((item) => {
        const tr = h('tr', {'data-ref': refOf(item), class: refOf(item) === selected ? 'selected' : '', tabindex: '-1',
          onclick: () => select(item)},
        cls.columns.map((key) => h('td', {}, attributeText(key, item.record[key]))), secretCell(item));
        return tr;
      });
      parts.push(h('h3', {}, `${cls.title} (${mine.length})`),
        mine.length ? h('table', {class: 'grid', 'aria-label': cls.title},
          h('thead', {}, h('tr', {}, cls.columns.map((key) => h('th', {}, attributeNames[key])), h('th', {}, 'Secret'))),
          h('tbody', {}, rows))
          : h('p', {class: 'muted'}, 'none'));
    }
    sections.replaceChildren(...parts);
    refresh.disabled = !connected();
    drawDetail();
  }

  function select(item) {
    selected = refOf(item);
    setParam('item', selected);
    for (const tr of sections.querySelectorAll('tr[data-ref]')) tr.classList.toggle('selected', tr.dataset.ref === selected);
    drawDetail();
  }

  function drawDetail() {
    const item = items.find((i) => refOf(i) === selected);
    if (!item) {
      detail.replaceChildren(h('p', {class: 'muted'}, 'Select an item to see all its attributes.'));
      return;
    }
    const rows = Object.entries(item.record).map(([key, value]) =>
      [h('dt', {title: key}, attributeNames[key] || key), h('dd', {}, attributeText(key, value))]);
    detail.replaceChildren(h('h3', {}, `${attributeText('acct', item.record.acct ?? '')} · ${item.type === 1 ? 'internet' : 'generic'} password`),
      h('dl', {}, rows));
  }

  sections.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const rows = [...sections.querySelectorAll('tr[data-ref]')];
    const at = rows.findIndex((tr) => tr.dataset.ref === selected);
    const next = rows[Math.min(rows.length - 1, Math.max(0, at + (e.key === 'ArrowDown' ? 1 : -1)))];
    if (!next) return;
    const item = items.find((i) => refOf(i) === next.dataset.ref);
    if (item) select(item);
    next.scrollIntoView({block: 'nearest'});
  });
  refresh.addEventListener('click', load);
  load();
  let wasConnected = store.listed ? connected() : null;
  return {
    unmount() { unmounted = true; },
    appsChanged() {
      if (!store.listed) return;
      const now = connected();
      if (now !== wasConnected) {
        wasConnected = now;
        load();
      }
    },
  };
}
