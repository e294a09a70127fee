// Notifications: the user's notification settings for the app with its device token, its
// pending local notification requests (trigger, repeat, next fire time), and the notifications
// it receives, live, with where each came from. One search filters both lists; a row shows the
// whole notification, its user info and attachments beside the lists.
import {h, formatEpoch, formatClock, pretty, copyButton} from './dom.js';
import {store} from './store.js';
import {VirtualList} from './vlist.js';
import {call} from './api.js';

const kService = 'qil.notification';

const kinds = {1: 'Interval', 2: 'Calendar', 3: 'Location', 4: 'Remote Push', 5: 'Legacy'};
// The trigger kind of an item by name ("none" for 0 and unknown kinds).
export function triggerName(item) {
  return kinds[String(item && item.triggerType)] || 'none';
}

const sources = {
  'willPresentNotification:': 'presented',
  'didReceiveNotificationResponse:': 'response',
  'didReceiveRemoteNotification:fetchCompletionHandler:': 'remote',
  dropped: 'dropped',
};
// What a capture path is called in the list.
export function sourceName(source) {
  return sources[source] || String(source || '');
}

const text = (value) => (typeof value === 'string' ? value : '');

// The line a list shows for an item: title and body.
export function headline(item) {
  const title = text(item.title);
  const body = text(item.body);
  if (title && body) return `${title}: ${body}`;
  return title || body || text(item.subtitle);
}

// The received items of a record list from `from` on (pushes of the notification service).
export function receivedItems(records, from = 0) {
  const out = [];
  for (let i = from; i < records.length; i++) {
    const record = records[i];
    if (record.service !== kService || record.action !== 'notificationReceived') continue;
    const list = record.userinfo && Array.isArray(record.userinfo.list) ? record.userinfo.list : [];
    for (const item of list) {
      if (item && typeof item === 'object' && !Array.isArray(item)) out.push({item, time: record.time, seq: record.seq});
    }
  }
  return out;
}

// The text a search looks through.
function searchable(item) {
  return [item.identifier, item.title, item.subtitle, item.body, item.categoryIdentifier, item.source,
    item.actionIdentifier, item.triggerDetail, triggerName(item)].map(text).join('\n').toLowerCase() +
    (item.userInfo ? `\n${JSON.stringify(item.userInfo).toLowerCase()}` : '');
}

export function notificationsView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const data = store.dataOf(appId);
  const search = h('input', {type: 'search', placeholder: 'Filter (Ctrl+F)', value: params.get('q') || '',
    'aria-label': 'Filter the notifications', size: 30});
  const refresh = h('button', {title: 'Ask the app for its settings and pending requests again'}, 'Refresh');
  const problem = h('span', {class: 'error'});
  const settings = h('dl', {class: 'facts', 'aria-label': 'Settings'});
  const pendingBody = h('tbody');
  const pendingTable = h('table', {class: 'grid', 'aria-label': 'Pending requests'},
    h('thead', {}, h('tr', {}, ...['Identifier', 'Trigger', 'Detail', 'Repeats', 'Next fire', 'Title'].map((t) => h('th', {}, t)))),
    pendingBody);
  const pendingCount = h('span', {class: 'muted'});
  const receivedCount = h('span');
  const detail = h('div', {class: 'detail'}, h('p', {class: 'muted'}, 'Select a notification to see it whole.'));
  const list = new VirtualList({label: 'Received notifications', render: renderRow, onSelect: (entry) => showDetail(entry.item, entry)});

  container.append(
    h('div', {class: 'toolbar'}, search, h('span', {class: 'grow'}), problem, refresh),
    h('div', {class: 'notif-top'},
      h('section', {class: 'pane notif-settings'}, h('h3', {}, 'Settings'), settings),
      h('section', {class: 'pane notif-pending'}, h('h3', {}, 'Pending requests ', pendingCount), pendingTable)),
    h('div', {class: 'split notifications'},
      h('div', {class: 'list'},
        list.el,
        h('div', {class: 'status'}, h('span', {}, 'Received: '), receivedCount)),
      detail));

  let pending = [];
  let info = null;
  let unmounted = false;
  let asking = false;
  let needle = (params.get('q') || '').toLowerCase();
  const matches = (item) => !needle || searchable(item).includes(needle);

  function drawSettings() {
    if (!info) {
      settings.replaceChildren(h('dt', {}, 'Settings'), h('dd', {class: 'muted'}, 'not read yet'));
      return;
    }
    const rows = Array.isArray(info.settingList) ? info.settingList : [];
    const token = info.apsToken && typeof info.apsToken === 'object' ? info.apsToken : {};
    settings.replaceChildren(...rows.flatMap((s) => [
      h('dt', {}, text(s.title) || text(s.type)),
      h('dd', {'data-setting': text(s.type)}, s.value_des ? `${text(s.value_des)} (${text(s.value)})` : text(s.value)),
    ]), h('dt', {}, text(token.title) || 'Push Device Token'), h('dd', {'data-setting': 'apsToken'}, text(token.value)));
  }

  function drawPending() {
    const shown = pending.filter(matches);
    pendingCount.textContent = `(${shown.length} of ${pending.length})`;
    pendingBody.replaceChildren(...shown.map((item) => {
      const detailText = text(item.triggerDetail);
      const row = h('tr', {'data-id': text(item.identifier)},
        h('td', {}, text(item.identifier)), h('td', {}, triggerName(item)),
        h('td', {}, detailText === triggerName(item) ? '' : detailText),
        h('td', {}, Number(item.triggerRepeat) ? 'yes' : 'no'),
        h('td', {}, formatEpoch(item.nextTriggerTimeinterval) || '–'), h('td', {}, headline(item)));
      row.addEventListener('click', () => {
        for (const r of pendingBody.children) r.classList.toggle('selected', r === row);
        showDetail(item, null);
      });
      return row;
    }));
  }

  async function askApp() {
    problem.textContent = '';
    const app = store.app(appId);
    if (!app || !app.connected) {
      // Asked again once the host lists the app as connected (appsChanged).
      if (app) problem.textContent = 'The app is gone: its settings and pending requests cannot be read.';
      drawSettings();
      drawPending();
      return;
    }
    refresh.disabled = true;
    asking = true;
    try {
      const [settingsReply, pendingReply] = await Promise.all([
        call(appId, kService, 'info', {}, 15), call(appId, kService, 'localNotificatioins', {}, 15)]);
      if (unmounted) return;
      for (const reply of [settingsReply, pendingReply]) {
        if (reply.body && reply.body.errorCode !== undefined) throw new Error(`the app answered with error ${reply.body.errorCode}`);
      }
      info = settingsReply.body || {};
      pending = Array.isArray(pendingReply.body && pendingReply.body.list) ? pendingReply.body.list : [];
    } catch (e) {
      problem.textContent = e.message;
    }
    asking = false;
    refresh.disabled = false;
    drawSettings();
    drawPending();
  }

  // Received items: new records are gone through as they come; a change of filter goes over all.
  let all = [];
  let scanned = 0;
  let source = null;
  let filtered = [];
  function update(refilter = false) {
    if (source !== data.records || refilter) {
      // The store trims its records into a new array: start over.
      source = data.records;
      all = receivedItems(source);
      scanned = source.length;
      filtered = all.filter((e) => matches(e.item));
    } else if (scanned < source.length) {
      const fresh = receivedItems(source, scanned);
      scanned = source.length;
      all.push(...fresh);
      for (const e of fresh) if (matches(e.item)) filtered.push(e);
    }
    list.setItems(filtered);
    receivedCount.textContent = `${filtered.length} of ${all.length} received` + (data.ended ? ' · the app is gone' : '');
  }

  function renderRow(entry, index, row) {
    const item = entry.item;
    row.classList.add(`src-${sourceName(item.source)}`);
    row.append(h('span', {class: 'when'}, formatEpoch(item.fireTimeinterval) || formatClock(entry.time)),
      h('span', {class: 'tag'}, sourceName(item.source)),
      h('span', {class: 'tag'}, triggerName(item)),
      h('span', {class: 'text'}, `${text(item.identifier)} ${headline(item)}`.trim() +
        (text(item.actionIdentifier) ? ` → ${text(item.actionIdentifier)}` : '')));
  }

  function showDetail(item, entry) {
    const rows = [
      ['Identifier', text(item.identifier)], ['Title', text(item.title)], ['Subtitle', text(item.subtitle)],
      ['Body', text(item.body)], ['Source', text(item.source)], ['Action', text(item.actionIdentifier)],
      ['Trigger', triggerName(item)], ['Detail', text(item.triggerDetail)],
      ['Repeats', Number(item.triggerRepeat) ? 'yes' : 'no'], ['Next fire', formatEpoch(item.nextTriggerTimeinterval)],
      ['Arrived', formatEpoch(item.fireTimeinterval)], ['Badge', text(item.badge)], ['Sound', text(item.sound)],
      ['Category', text(item.categoryIdentifier)], ['Launch image', text(item.launchImageName)],
    ];
    if (entry) rows.push(['Record', `#${entry.seq}`]);
    const parts = [h('dl', {}, ...rows.filter(([, v]) => v).flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, v)]))];
    if (Array.isArray(item.attachments) && item.attachments.length) {
      parts.push(h('h3', {}, 'Attachments'), h('ul', {}, ...item.attachments.map((a) =>
        h('li', {}, `${text(a && a.identifier)} ${text(a && a.URL) || '(no file)'} ${text(a && a.type)}`.trim()))));
    }
    if (item.userInfo !== undefined) {
      parts.push(h('h3', {}, 'User info'), h('div', {class: 'actions'}, copyButton(() => pretty(item.userInfo))),
        h('pre', {}, pretty(item.userInfo)));
    }
    detail.replaceChildren(...parts);
  }

  search.addEventListener('input', () => {
    setParam('q', search.value);
    needle = search.value.toLowerCase();
    drawPending();
    update(true);
  });
  refresh.addEventListener('click', askApp);
  const unsubscribe = data.subscribe(() => update());
  drawSettings();
  update();
  list.scrollToEnd();
  askApp();
  return {
    unmount() { unmounted = true; unsubscribe(); },
    focusFilter() { search.focus(); search.select(); },
    appsChanged() {
      const connected = Boolean((store.app(appId) || {}).connected);
      refresh.disabled = !connected;
      if (connected && !info && !asking) askApp();
    },
  };
}
