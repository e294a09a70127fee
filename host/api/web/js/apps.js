// Apps: every app of this run, connected and gone, with what the host knows of each.
import {h, formatDate} from './dom.js';
import {store, appVersion} from './store.js';

// How each app's connection came: its badge and what it means.
const links = {
  'tls': ['TLS', 'TLS to the host\'s key: the app checked it is talking to this host'],
  'plain-loopback': ['plain, local', 'Unencrypted, from this machine'],
  'plain-remote': ['plain, remote', 'Unencrypted, from another machine: anyone on the network path can read and change it'],
};

const columns = [
  ['id', '#', 'num'],
  ['state', 'State'],
  ['appName', 'App'],
  ['bundleId', 'Bundle id'],
  ['version', 'Version'],
  ['deviceName', 'Device'],
  ['peer', 'Peer'],
  ['link', 'Link'],
  ['connectedAt', 'Connected'],
  ['disconnectedAt', 'Gone'],
  ['pushes', 'Pushes', 'num'],
];

export function appsView({container, appId, go}) {
  const body = h('tbody');
  const hint = h('div', {class: 'empty'});
  const table = h('table', {class: 'grid', 'aria-label': 'Apps'},
    h('thead', {}, h('tr', {}, columns.map(([, title, cls]) => h('th', {class: cls}, title)))), body);
  const scroller = h('div', {class: 'scroll', tabindex: '0'}, table, hint);
  container.append(
    h('div', {class: 'toolbar'}, h('span', {class: 'muted'},
      'Pick an app to open its files, console, pushes and calls. ', h('kbd', {}, '↑'), ' ', h('kbd', {}, '↓'),
      ' move, ', h('kbd', {}, 'Enter'), ' opens its console.')),
    scroller);
  let selected = appId;

  const when = (iso) => (iso ? formatDate(new Date(iso)) : '');
  function draw() {
    const rows = store.apps.map((app) => {
      const cells = {
        id: String(app.id),
        state: h('span', {class: `badge ${app.connected ? 'connected' : 'gone'}`}, app.connected ? 'connected' : 'gone'),
        appName: app.appName || app.name || '',
        bundleId: app.bundleId || '',
        version: appVersion(app),
        deviceName: app.deviceName || '',
        peer: app.peer || '',
        link: links[app.link] ? h('span', {class: `badge link ${app.link}`, title: links[app.link][1]}, links[app.link][0]) : '',
        connectedAt: when(app.connectedAt),
        disconnectedAt: when(app.disconnectedAt),
        pushes: String(app.pushes ?? ''),
      };
      const tr = h('tr', {class: String(app.id) === String(selected) ? 'selected' : '', 'data-app': String(app.id),
        onclick: () => pick(app.id), ondblclick: () => go('console', String(app.id))},
      columns.map(([key, , cls]) => h('td', {class: cls}, cells[key])));
      return tr;
    });
    body.replaceChildren(...rows);
    hint.hidden = store.apps.length > 0;
    const port = store.host ? store.host.agentPort : 'PORT';
    hint.textContent = store.online
      ? `No app has connected yet. An app that links the agent connects when started with -QILHostAddress 127.0.0.1:${port}.`
      : 'The host cannot be reached; the list comes back when it does.';
  }

  function pick(id) {
    go('apps', String(id));
  }

  scroller.addEventListener('keydown', (e) => {
    const ids = store.apps.map((a) => String(a.id));
    const at = ids.indexOf(String(selected));
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const next = ids[Math.min(ids.length - 1, Math.max(0, at + (e.key === 'ArrowDown' ? 1 : -1)))];
      if (next) pick(next);
    } else if (e.key === 'Enter' && selected) {
      go('console', String(selected));
    }
  });

  draw();
  return {appsChanged: draw, setApp: (id) => { selected = id; draw(); }};
}
