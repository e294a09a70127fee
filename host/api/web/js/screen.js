// Screen: the app's screen as a picture, asked for again every two seconds while the view is
// shown and the tab visible (one request at a time; the last picture stays until the next one is
// decoded, so nothing flickers). A click on the picture taps the app there: the position becomes
// fractions of the picture's width and height, the control under it fires, and a new picture is
// asked for at once. Beside it: the app's view controllers as a tree (those on screen marked),
// read again with every picture, and the facts about the device, their explanations as tooltips.
import {h, formatClock} from './dom.js';
import {store} from './store.js';
import {call, startCall, payloadBytes} from './api.js';

export const kRefreshMs = 2000;
const kinds = {1: 'Navigation', 2: 'TabBar', 3: 'PageView'};
const orientations = ['Unknown', 'Portrait', 'PortraitUpsideDown', 'LandscapeLeft', 'LandscapeRight', 'FaceUp', 'FaceDown'];
// The last picture, tree and facts of each app: shown at once when the view opens, and kept
// when the app is gone.
const lastSeen = new Map();
// The picture on its way for each app, so that a view opened again waits for the one an earlier
// visit asked for.
const underWay = new Map();

function orientationName(number) {
  const n = Number(number);
  return Number.isInteger(n) && n >= 1 && n <= 6 ? orientations[n] : 'Unknown';
}

// An "errorCode" answer as an error.
function checked(body) {
  if (body && typeof body === 'object' && body.errorCode !== undefined) {
    throw new Error(`the app answered with error ${body.errorCode}${body.reason ? `: ${body.reason}` : ''}`);
  }
  return body || {};
}

// The "content" text of a hierarchy answer as the root node; throws with the reason.
export function controllerTree(content) {
  if (typeof content !== 'string') throw new Error('the app sent no controller hierarchy');
  if (!content) throw new Error('the app has no controller to describe (no key window, or no root controller)');
  let root;
  try {
    root = JSON.parse(content);
  } catch (e) {
    throw new Error(`the app's controller hierarchy is not valid JSON: ${e.message}`);
  }
  if (!root || typeof root !== 'object' || Array.isArray(root)) throw new Error('the app\'s controller hierarchy is no JSON object');
  return root;
}

// A point as fractions, the text the app reads: "{0.25, 0.5}".
export function pointText(fx, fy) {
  const part = (v) => String(Number(Math.min(1, Math.max(0, v)).toFixed(4)));
  return `{${part(fx)}, ${part(fy)}}`;
}

export function screenView({container, appId, params, setParam}) {
  if (!appId) {
    container.append(h('div', {class: 'empty'}, 'No app has connected yet.'));
    return {};
  }
  const seen = lastSeen.get(appId) || {picture: null, size: null, orientation: '', at: null, treeText: null, facts: null};
  lastSeen.set(appId, seen);

  const refresh = h('button', {title: 'Ask the app for its screen and controllers now'}, 'Refresh');
  const live = h('input', {type: 'checkbox', 'aria-label': 'Refresh every 2 s'});
  live.checked = params.get('live') !== '0';
  const state = h('span', {class: 'muted', role: 'status', 'aria-label': 'Picture state'});
  const problem = h('span', {class: 'error', role: 'alert'});
  const picture = h('img', {class: 'screen-picture', alt: 'The app\'s screen; click to tap there', draggable: 'false'});
  const frame = h('div', {class: 'screen-frame'}, picture);
  const placeholder = h('div', {class: 'empty'}, 'Asking the app for its screen…');
  const tree = h('div', {class: 'ctree', 'aria-label': 'Controllers'});
  const treeProblem = h('p', {class: 'error'});
  const facts = h('dl', {class: 'facts', 'aria-label': 'Device facts'});
  const factsProblem = h('p', {class: 'error'});
  const readTree = h('button', {title: 'Read the controllers again'}, 'Refresh');
  container.append(
    h('div', {class: 'toolbar'}, refresh, h('label', {class: 'switch'}, live, 'Refresh every 2 s'),
      h('span', {class: 'muted'}, 'Click the picture to tap the app there.'), h('span', {class: 'grow'}), state, problem),
    h('div', {class: 'split screen'},
      h('div', {class: 'list screen-pane'}, placeholder, frame),
      h('div', {class: 'detail'},
        h('div', {class: 'heading'}, h('h3', {}, 'Controllers'), readTree), h('p', {class: 'muted legend'}, '● on screen'),
        treeProblem, tree,
        h('h3', {}, 'Device'), factsProblem, facts)));

  let unmounted = false;
  let busy = false;      // a picture is on its way
  let again = false;     // ask once more when it has come (a tap happened meanwhile)
  let timer = null;
  const collapsed = new Set(); // addresses of the controllers folded away
  const connected = () => {
    const app = store.app(appId);
    return Boolean(app && app.connected);
  };
  const shown = () => !unmounted && document.visibilityState === 'visible';

  function schedule() {
    clearTimeout(timer);
    timer = null;
    if (live.checked && shown() && connected()) timer = setTimeout(update, kRefreshMs);
  }

  // One picture (and the controllers with it); never two at a time.
  async function update() {
    clearTimeout(timer);
    timer = null;
    if (busy) {
      again = true;
      return;
    }
    if (unmounted || !connected()) {
      drawState();
      return;
    }
    busy = true;
    try {
      await underWay.get(appId);
      do {
        again = false;
        const round = Promise.all([takePicture(), takeTree()]); // neither rejects
        underWay.set(appId, round);
        await round;
      } while (again && !unmounted);
    } finally {
      busy = false;
    }
    schedule();
  }

  async function takePicture() {
    try {
      const result = await startCall(appId, 'qil.device', 'screenshort', {}, {timeout: 15});
      const body = checked(result.body);
      if (!result.payloadSize || !result.payloadUrl) throw new Error('the app sent no screenshot');
      const blob = new Blob([await payloadBytes(result.payloadUrl)], {type: 'image/png'});
      const url = URL.createObjectURL(blob);
      // Decoded before it is shown: the old picture stays until then.
      const next = new Image();
      next.src = url;
      try {
        await next.decode();
      } catch {
        URL.revokeObjectURL(url);
        throw new Error('the app\'s screenshot is no image the browser can show');
      }
      if (seen.picture) URL.revokeObjectURL(seen.picture);
      Object.assign(seen, {picture: url, size: [next.naturalWidth, next.naturalHeight],
        orientation: String(body.orientation ?? ''), at: new Date()});
      problem.textContent = '';
      if (!unmounted) drawPicture();
    } catch (e) {
      if (!unmounted) problem.textContent = e.message;
    }
  }

  async function takeTree() {
    try {
      const reply = await call(appId, 'qil.controller-hierarchy', 'hierarchy', {}, 15);
      const content = checked(reply.body).content;
      controllerTree(content);
      seen.treeText = content;
      seen.treeError = '';
    } catch (e) {
      seen.treeError = e.message;
    }
    if (!unmounted) drawTree();
  }

  async function takeFacts() {
    if (!connected()) {
      drawFacts();
      return;
    }
    try {
      const body = checked((await call(appId, 'qil.device', 'info', {}, 15)).body);
      if (!Array.isArray(body.list)) throw new Error('the app sent no list of device facts');
      seen.facts = body.list.filter((row) => row && typeof row === 'object');
      factsProblem.textContent = '';
    } catch (e) {
      factsProblem.textContent = e.message;
    }
    if (!unmounted) drawFacts();
  }

  function drawPicture() {
    if (!seen.picture) {
      frame.hidden = true;
      placeholder.hidden = false;
      placeholder.textContent = connected() ? 'Asking the app for its screen…' : 'The app is gone; there is no picture of its screen.';
      return;
    }
    placeholder.hidden = true;
    frame.hidden = false;
    if (picture.getAttribute('src') !== seen.picture) picture.src = seen.picture;
    picture.dataset.width = seen.size[0];
    picture.dataset.height = seen.size[1];
    drawState();
  }

  function drawState() {
    const parts = [];
    if (seen.size) parts.push(`${seen.size[0]} × ${seen.size[1]} px`, orientationName(seen.orientation));
    if (seen.at) parts.push(`${connected() ? 'taken' : 'last taken'} ${formatClock(seen.at.toISOString())}`);
    if (!connected()) parts.push('the app is gone');
    state.textContent = parts.join(' · ');
    refresh.disabled = !connected();
    readTree.disabled = !connected();
    picture.classList.toggle('off', !connected());
  }

  let drawnTree = null;
  function drawTree() {
    treeProblem.textContent = seen.treeError || '';
    // Drawn again only when it changed, so that nothing moves under the pointer.
    if (seen.treeText === drawnTree) return;
    drawnTree = seen.treeText;
    if (!seen.treeText) {
      tree.replaceChildren(h('p', {class: 'muted'}, connected() ? 'reading…' : 'not read'));
      return;
    }
    tree.replaceChildren(h('ul', {role: 'tree'}, controllerItem(controllerTree(seen.treeText), false)));
  }

  function controllerItem(node, presented) {
    if (!node || typeof node !== 'object') return null;
    const visible = node.visible === '1';
    const address = String(node.address ?? '');
    const kind = kinds[node.type];
    const row = h('span', {class: `node${visible ? ' visible' : ''}`, 'data-address': address},
      h('span', {class: 'mark', 'aria-label': visible ? 'on screen' : null}, visible ? '●' : ''),
      presented ? h('span', {class: 'badge presented'}, 'presented') : null,
      h('span', {class: 'class'}, String(node.className ?? '?')),
      node.title ? h('span', {class: 'title'}, `“${node.title}”`) : null,
      kind ? h('span', {class: 'badge kind'}, kind) : null,
      h('span', {class: 'address muted'}, address));
    const below = [];
    if (Array.isArray(node.children)) for (const child of node.children) below.push(controllerItem(child, false));
    if (node.presentedChild) below.push(controllerItem(node.presentedChild, true));
    const items = below.filter(Boolean);
    if (!items.length) return h('li', {role: 'treeitem'}, h('div', {class: 'leaf'}, row));
    const fold = h('details', {open: !collapsed.has(address)}, h('summary', {}, row), h('ul', {role: 'group'}, items));
    fold.addEventListener('toggle', () => {
      if (fold.open) collapsed.delete(address);
      else collapsed.add(address);
    });
    return h('li', {role: 'treeitem'}, fold);
  }

  function drawFacts() {
    if (!seen.facts) {
      facts.replaceChildren(h('dd', {class: 'muted'}, connected() ? 'reading…' : 'not read'));
      return;
    }
    facts.replaceChildren(...seen.facts.flatMap((row) => {
      const tip = typeof row.tip === 'string' && row.tip ? row.tip : null;
      return [h('dt', {title: tip, class: tip ? 'tip' : null}, String(row.name ?? '')),
        h('dd', {title: tip, 'data-fact': String(row.name ?? '')}, String(row.value ?? ''))];
    }));
  }

  async function tap(event) {
    if (!connected() || !seen.picture) return;
    const box = picture.getBoundingClientRect();
    if (!box.width || !box.height) return;
    const fx = (event.clientX - box.left) / box.width;
    const fy = (event.clientY - box.top) / box.height;
    if (fx < 0 || fx > 1 || fy < 0 || fy > 1) return;
    mark(event.clientX - box.left, event.clientY - box.top);
    try {
      const body = checked((await call(appId, 'qil.device', 'onTouchEvent', {point: pointText(fx, fy)}, 15)).body);
      // The answer is empty; the point coming back is an echo, the answer of an app without the service.
      if ('point' in body) throw new Error('the app has no device service');
    } catch (e) {
      problem.textContent = `The tap did not reach the app: ${e.message}`;
    }
    update();
  }

  // A short ring where the tap went.
  function mark(x, y) {
    const ring = h('span', {class: 'tap-mark', style: null});
    ring.style.left = `${x}px`;
    ring.style.top = `${y}px`;
    frame.append(ring);
    ring.addEventListener('animationend', () => ring.remove());
  }

  function onVisibility() {
    if (document.visibilityState === 'visible') update();
    else {
      clearTimeout(timer);
      timer = null;
    }
  }

  picture.addEventListener('click', tap);
  refresh.addEventListener('click', () => { update(); takeFacts(); });
  readTree.addEventListener('click', () => takeTree());
  live.addEventListener('change', () => {
    setParam('live', live.checked ? null : '0');
    if (live.checked) update();
    else schedule();
  });
  document.addEventListener('visibilitychange', onVisibility);

  drawPicture();
  drawState();
  drawTree();
  drawFacts();
  update();
  takeFacts();
  let wasConnected = connected();
  return {
    unmount() {
      unmounted = true;
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    },
    appsChanged() {
      const now = connected();
      if (now === wasConnected) return;
      wasConnected = now;
      drawPicture();
      drawState();
      if (now) {
        update();
        takeFacts();
      }
    },
  };
}
