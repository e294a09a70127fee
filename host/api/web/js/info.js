// Info: who the app is (name, bundle id, versions, device), as the host knows it and as the app
// says it now; its provisioning profile (size, the text of its property list, download); and
// "close app", which tells the app that the host is done with it, after a confirmation.
import {h, formatDate, formatSize, saveBlob} from './dom.js';
import {store} from './store.js';
import {call, startCall, payloadBytes} from './api.js';

const profileName = 'embedded.mobileprovision';

// The property list inside a profile (signed profiles wrap it in binary data), or null.
export function profileText(bytes) {
  const text = new TextDecoder('utf-8').decode(bytes);
  const start = text.indexOf('<?xml');
  const end = text.indexOf('</plist>', start);
  if (start < 0 || end < 0) return null;
  return text.slice(start, end + '</plist>'.length);
}

export function infoView({container, appId}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const refresh = h('button', {title: 'Ask the app again'}, 'Refresh');
  const problem = h('span', {class: 'error'});
  const identity = h('dl', {class: 'facts', 'aria-label': 'Identity'});
  const profile = h('div', {class: 'profile'});
  const closing = h('div', {class: 'actions'});
  container.append(
    h('div', {class: 'toolbar'}, refresh, h('span', {class: 'grow'}), problem),
    h('div', {class: 'scroll pane'},
      h('h3', {}, 'Identity'), identity,
      h('h3', {}, 'Provisioning profile'), profile,
      h('h3', {}, 'Connection'), closing));

  let live = null; // what the app said when last asked
  let profileState = null; // {size, blob, text} once read
  let unmounted = false;
  const connected = () => {
    const app = store.app(appId);
    return Boolean(app && app.connected);
  };

  function drawIdentity() {
    const app = store.app(appId) || {};
    const merged = {...app, ...(live || {})};
    const when = (iso) => (iso ? formatDate(new Date(iso)) : '');
    const rows = [
      ['App', String(app.id ?? appId)],
      ['Name', merged.appName || merged.name || ''],
      ['Bundle id', merged.bundleId || ''],
      ['Version', merged.appVersion || ''],
      ['Build', merged.buildVersion || ''],
      ['Device', merged.deviceName || ''],
      ['Peer', app.peer || ''],
      ['State', app.connected ? `connected since ${when(app.connectedAt)}` : app.id ? `gone since ${when(app.disconnectedAt)}` : ''],
      ['Pushes', String(app.pushes ?? '')],
    ];
    identity.replaceChildren(...rows.flatMap(([label, value]) =>
      [h('dt', {}, label), h('dd', {'data-field': label.toLowerCase().replace(' ', '-')}, value || '?')]));
  }

  async function askApp() {
    problem.textContent = '';
    if (!connected()) {
      drawIdentity();
      drawProfile();
      drawClosing();
      return;
    }
    try {
      const reply = await call(appId, 'qil.appinfo', 'appinfo', {}, 15);
      if (reply.body && typeof reply.body === 'object') live = reply.body;
    } catch (e) {
      problem.textContent = e.message;
    }
    if (unmounted) return;
    drawIdentity();
    drawProfile();
    drawClosing();
  }

  function drawProfile() {
    if (profileState) {
      const {size, blob, text} = profileState;
      if (!size) {
        profile.replaceChildren(h('p', {class: 'muted'}, 'The app has no provisioning profile.'));
        return;
      }
      const save = h('button', {onclick: () => saveBlob(blob, profileName)}, `Download ${profileName}`);
      profile.replaceChildren(
        h('dl', {class: 'facts'}, h('dt', {}, 'Size'), h('dd', {'data-field': 'profile-size'}, `${formatSize(size)} (${size} bytes)`)),
        h('div', {class: 'actions'}, save),
        text ? h('pre', {class: 'preview text', 'aria-label': 'Profile contents'}, text)
          : h('p', {class: 'muted'}, 'No property list inside: download it to read it.'));
      return;
    }
    const read = h('button', {disabled: !connected()}, 'Read the profile');
    read.addEventListener('click', readProfile);
    profile.replaceChildren(h('div', {class: 'actions'}, read,
      h('span', {class: 'muted'}, connected() ? '' : 'The app is gone; its profile cannot be read.')));
  }

  async function readProfile() {
    profile.replaceChildren(h('span', {class: 'muted'}, 'reading…'));
    try {
      const result = await startCall(appId, 'qil.appinfo', 'entitlement', {}, {timeout: 60});
      const size = result.payloadSize || 0;
      const bytes = size && result.payloadUrl ? new Uint8Array(await payloadBytes(result.payloadUrl)) : new Uint8Array();
      profileState = {size: bytes.length, blob: new Blob([bytes]), text: bytes.length ? profileText(bytes) : null};
    } catch (e) {
      problem.textContent = e.message;
      profileState = null;
    }
    if (!unmounted) drawProfile();
  }

  function drawClosing() {
    const ask = h('button', {disabled: !connected()}, 'Close app…');
    ask.addEventListener('click', () => {
      const yes = h('button', {}, 'Close');
      const no = h('button', {}, 'Cancel');
      no.addEventListener('click', drawClosing);
      yes.addEventListener('click', async () => {
        yes.disabled = true;
        try {
          await call(appId, 'qil.appinfo', 'closeapp', {}, 15);
          closing.replaceChildren(h('span', {class: 'done'},
            'Told the app: it stays connected now, but will not reconnect by itself once the connection is lost.'));
        } catch (e) {
          closing.replaceChildren(h('span', {class: 'error'}, `Could not tell the app: ${e.message}`));
        }
      });
      closing.replaceChildren(h('div', {class: 'actions confirm', role: 'alertdialog'},
        h('span', {}, 'Tell the app the host is done with it? It will not reconnect by itself after a loss.'), yes, no));
      yes.focus();
    });
    closing.replaceChildren(ask, h('span', {class: 'muted'},
      ' The app stops trying to come back by itself when its connection is lost.'));
  }

  refresh.addEventListener('click', askApp);
  drawIdentity();
  drawProfile();
  drawClosing();
  askApp();
  let wasConnected = connected();
  return {
    unmount() { unmounted = true; },
    appsChanged() {
      drawIdentity();
      const now = connected();
      if (now !== wasConnected) {
        wasConnected = now;
        drawProfile();
        drawClosing();
      }
    },
  };
}
