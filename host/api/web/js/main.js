// The page: a URL per view (/apps, /files, /console, /pushes, /call, /network, /info,
// /defaults, /keychain, /strings, /screen, /notifications) with the app and the view's filters in the query, so that a
// reload keeps the place.
import {h, clear, typingIn, formatWhen} from './dom.js';
import {store, appLabel, clearKeptAnswers} from './store.js';
import {appsView} from './apps.js';
import {filesView} from './files.js';
import {consoleView} from './console.js';
import {pushesView} from './pushes.js';
import {callView} from './call.js';
import {networkView} from './network.js';
import {infoView} from './info.js';
import {defaultsView} from './defaults.js';
import {keychainView} from './keychain.js';
import {stringsView} from './strings.js';
import {screenView} from './screen.js';
import {webView} from './web.js';
import {notificationsView} from './notifications.js';

const views = {apps: appsView, files: filesView, console: consoleView, pushes: pushesView, call: callView,
  network: networkView, info: infoView, defaults: defaultsView, keychain: keychainView, strings: stringsView,
  screen: screenView, web: webView, notifications: notificationsView};
const order = Object.keys(views);

const main = document.getElementById('view');
const picker = document.getElementById('app-picker');
const banner = document.getElementById('app-banner');
const hostState = document.getElementById('host-state');
let current = null; // {name, appId, instance}

// A gone app's banner offers to forget what the host kept of its last readings (file trees,
// defaults, keychain lists, string tables); its records (console, network, pushes) stay.
const bannerText = document.createTextNode('');
const clearKept = h('button', {title: 'Forget the file trees, defaults, keychain lists and string tables the host kept of this app'},
  'Clear kept answers');
clearKept.addEventListener('click', async () => {
  const appId = current && current.appId;
  if (!appId) return;
  clearKept.disabled = true;
  let text;
  try {
    text = `Cleared (${await clearKeptAnswers(appId)})`;
  } catch (e) {
    text = `Not cleared: ${e.message}`;
  }
  // The view shows what is left.
  current = null;
  render();
  clearKept.disabled = false;
  clearKept.textContent = text;
});

function route() {
  const url = new URL(location.href);
  let name = url.pathname.split('/').filter(Boolean)[0] || 'apps';
  if (!views[name]) name = 'apps';
  return {name, params: url.searchParams};
}

// The app a view shows: the one in the URL, else the newest connected one, else the newest.
function chosenApp(params) {
  const asked = params.get('app');
  if (asked) return asked;
  const connected = store.apps.filter((a) => a.connected);
  const app = connected[connected.length - 1] || store.apps[store.apps.length - 1];
  return app ? String(app.id) : null;
}

// Keeps the view's settings in the URL without adding to the history.
function setParam(key, value) {
  const url = new URL(location.href);
  if (value === null || value === undefined || value === '') url.searchParams.delete(key);
  else url.searchParams.set(key, value);
  history.replaceState(null, '', url);
}

export function go(name, appId = undefined) {
  const url = new URL(location.href);
  const app = appId !== undefined ? appId : url.searchParams.get('app');
  const target = new URL(`/${name}`, location.origin);
  // Each view keeps its own settings: they come back from the last visit.
  const saved = sessionStorage.getItem(`view:${name}`);
  if (saved) target.search = saved;
  if (app) target.searchParams.set('app', app);
  if (target.href !== location.href) history.pushState(null, '', target);
  render();
}

function render() {
  const {name, params} = route();
  const appId = chosenApp(params);
  if (appId && params.get('app') !== appId) setParam('app', appId);
  for (const a of document.querySelectorAll('#tabs a')) {
    a.classList.toggle('current', a.dataset.view === name);
    if (a.dataset.view === name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  if (current && current.name === name && current.appId === appId) return;
  if (current && current.name === name && current.instance.setApp) {
    current.appId = appId;
    current.instance.setApp(appId);
    renderChrome();
    return;
  }
  if (current && current.instance.unmount) current.instance.unmount();
  clear(main);
  const instance = views[name]({container: main, appId, params: route().params, setParam: (k, v) => {
    setParam(k, v);
    const url = new URL(location.href);
    url.searchParams.delete('app');
    sessionStorage.setItem(`view:${name}`, url.search);
  }, go});
  current = {name, appId, instance};
  document.title = `${name[0].toUpperCase()}${name.slice(1)} · tallow-host`;
  renderChrome();
}

function renderChrome() {
  const appId = current ? current.appId : null;
  const options = store.apps.map((app) => h('option', {value: String(app.id)},
    `${appLabel(app)}${app.connected ? '' : ' (gone)'}`));
  if (!store.apps.length) options.push(h('option', {value: ''}, 'no app yet'));
  picker.replaceChildren(...options);
  picker.value = appId || '';
  const app = appId ? store.app(appId) : null;
  if (app && !app.connected) {
    banner.hidden = false;
    banner.className = 'banner gone';
    bannerText.data = `App ${app.id} (${app.appName || app.name}) is gone since ${app.disconnectedAt ? formatWhen(app.disconnectedAt) : 'a while'}: ` +
      'what it sent stays readable here, and what was last read of it; actions that need the app are off. ';
    if (banner.firstChild !== bannerText || banner.childNodes.length !== 2) {
      clearKept.textContent = 'Clear kept answers';
      banner.replaceChildren(bannerText, clearKept);
    }
  } else if (appId && !app && store.apps.length) {
    banner.hidden = false;
    banner.className = 'banner';
    banner.textContent = `The host knows no app ${appId} in this run.`;
  } else {
    banner.hidden = true;
  }
  hostState.textContent = store.online
    ? `${store.apps.filter((a) => a.connected).length} connected` +
      (store.host ? ` · agents on port ${store.host.agentPort}` : '')
    : 'host not reachable';
  hostState.className = store.online ? 'muted' : 'error';
}

picker.addEventListener('change', () => {
  if (picker.value) go(route().name, picker.value);
});

document.getElementById('tabs').addEventListener('click', (e) => {
  const a = e.target.closest('a[data-view]');
  if (!a || e.ctrlKey || e.metaKey || e.shiftKey || e.button !== 0) return;
  e.preventDefault();
  go(a.dataset.view);
});

window.addEventListener('popstate', () => {
  current = null;
  render();
});

document.addEventListener('keydown', (e) => {
  if (e.altKey && !e.ctrlKey && /^[1-9]$/.test(e.key) && order[Number(e.key) - 1]) {
    e.preventDefault();
    go(order[Number(e.key) - 1]);
  } else if ((e.ctrlKey || e.metaKey) && e.key === 'f' && current && current.instance.focusFilter) {
    e.preventDefault();
    current.instance.focusFilter();
  } else if (e.key === 'Escape' && typingIn(e) && e.target.matches('input[type=search]')) {
    e.target.value = '';
    e.target.dispatchEvent(new Event('input'));
    e.target.blur();
  }
});

store.subscribe(() => {
  const {params} = route();
  // The first app to arrive becomes the chosen one of a page that had none.
  if (current && !current.appId && chosenApp(params)) {
    current = null;
    render();
    return;
  }
  renderChrome();
  if (current && current.instance.appsChanged) current.instance.appsChanged();
});

store.start();
render();
