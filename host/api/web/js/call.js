// Call: any service and action of the app, with a JSON body and an optional payload file; the
// answer with its payload to download. The app's own action list is offered as choices.
import {h, pretty, formatSize, saveBlob} from './dom.js';
import {store} from './store.js';
import {call, startCall, payloadBytes} from './api.js';

const actionLists = new Map(); // app -> {service: [actions]}

export function callView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const service = h('input', {list: 'call-services', value: params.get('service') || 'qil.tallowmere',
    'aria-label': 'Service', placeholder: 'qil.sandbox', spellcheck: 'false'});
  const action = h('input', {list: 'call-actions', value: params.get('action') || 'actionlist',
    'aria-label': 'Action', placeholder: 'sandbox', spellcheck: 'false'});
  const services = h('datalist', {id: 'call-services'});
  const actions = h('datalist', {id: 'call-actions'});
  const body = h('textarea', {'aria-label': 'Body (JSON)', spellcheck: 'false'});
  body.value = sessionStorage.getItem(`call-body:${appId}`) || '{}';
  const payload = h('input', {type: 'file', 'aria-label': 'Payload file'});
  const timeout = h('input', {type: 'number', min: '1', max: '3600', value: '30', 'aria-label': 'Time-out in seconds'});
  const send = h('button', {type: 'submit'}, 'Send');
  const state = h('span', {class: 'muted'});
  const answer = h('div', {class: 'answer'});
  const form = h('form', {class: 'form'},
    h('label', {}, 'Service'), h('div', {}, service, services),
    h('label', {}, 'Action'), h('div', {}, action, actions),
    h('label', {}, 'Body'), body,
    h('label', {}, 'Payload'), h('div', {}, payload),
    h('label', {}, 'Time-out (s)'), h('div', {}, timeout),
    h('span'), h('div', {}, send, ' ', h('span', {class: 'muted'}, '(Ctrl+Enter in the body) '), state));
  container.append(form, answer);

  function drawActions() {
    const list = actionLists.get(appId) || {};
    services.replaceChildren(...Object.keys(list).sort().map((s) => h('option', {value: s})));
    actions.replaceChildren(...(list[service.value] || []).map((a) => h('option', {value: a})));
  }
  async function loadActions() {
    if (actionLists.has(appId)) return drawActions();
    const app = store.app(appId);
    if (!app || !app.connected) return;
    try {
      const reply = await call(appId, 'qil.tallowmere', 'actionlist', {}, 10);
      const list = {};
      for (const entry of (reply.body && reply.body.action) || []) {
        if (!entry || typeof entry.service !== 'string' || typeof entry.action !== 'string') continue;
        (list[entry.service] ||= []).push(entry.action);
      }
      actionLists.set(appId, list);
      drawActions();
    } catch {
      // The choices are a help; typing works without them.
    }
  }
  service.addEventListener('input', () => { setParam('service', service.value); drawActions(); });
  action.addEventListener('input', () => setParam('action', action.value));
  body.addEventListener('input', () => sessionStorage.setItem(`call-body:${appId}`, body.value));
  body.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      form.requestSubmit();
    }
  });

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    let userinfo;
    try {
      userinfo = JSON.parse(body.value || '{}');
      if (!userinfo || typeof userinfo !== 'object' || Array.isArray(userinfo)) throw new Error('not an object');
    } catch (err) {
      answer.replaceChildren(h('p', {class: 'error'}, `The body must be a JSON object: ${err.message}`));
      return;
    }
    send.disabled = true;
    state.textContent = 'sent';
    answer.replaceChildren();
    const file = payload.files[0] || null;
    try {
      const result = await startCall(appId, service.value.trim(), action.value.trim(), userinfo, {
        payload: file,
        timeout: Number(timeout.value) || 30,
        progress: (phase, f) => { state.textContent = `${phase === 'send' ? 'sending' : 'in the app'} ${Math.round(f * 100)}%`; },
      });
      state.textContent = 'answered';
      showAnswer(result);
    } catch (err) {
      state.textContent = '';
      answer.replaceChildren(h('p', {class: 'error'}, err.message));
    } finally {
      send.disabled = false;
    }
  });

  function showAnswer(result) {
    const parts = [h('h3', {}, 'Answer')];
    if (result.payloadSize > 0 && result.payloadUrl) {
      const name = `${action.value || 'answer'}.bin`;
      const get = h('button', {}, `Download payload (${formatSize(result.payloadSize)})`);
      let blob = null;
      // The host gives a payload once: it is fetched here, then saved as often as wanted.
      const fetching = payloadBytes(result.payloadUrl).then((bytes) => { blob = new Blob([bytes]); });
      get.addEventListener('click', async () => {
        await fetching;
        if (blob) saveBlob(blob, name);
      });
      parts.push(h('div', {class: 'actions'}, get));
    } else {
      parts.push(h('p', {class: 'muted'}, 'No payload.'));
    }
    const json = pretty(result.body);
    parts.push(h('pre', {class: 'answer-body'}, json));
    // Trees and other JSON sent as text are shown again, unpacked.
    for (const [key, value] of Object.entries(result.body || {})) {
      if (typeof value !== 'string' || !/^\s*[[{]/.test(value)) continue;
      try {
        parts.push(h('h3', {}, `"${key}" as JSON`), h('pre', {}, pretty(JSON.parse(value))));
      } catch {
        // plain text
      }
    }
    answer.replaceChildren(...parts);
  }

  function appsChanged() {
    const app = store.app(appId);
    send.disabled = !app || !app.connected;
    loadActions();
  }
  appsChanged();
  return {appsChanged, focusFilter() { service.focus(); }};
}
