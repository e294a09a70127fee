// The Screen view in headless Chromium against a real `tallow-host serve` and the demo app, with
// the app's answers of the device and controller-hierarchy services played by the test (the
// page's requests for those two services are answered in the browser; everything else reaches
// the host): the picture, the controllers and the device facts are shown, a click on the picture
// taps the app at the fractions of the picture where it went, and the next picture follows at
// once; pictures are asked for one at a time.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {mkdtemp, rm} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {deflateSync} from 'node:zlib';
import * as harness from './harness.js';
import {kWait, stop, until} from './harness.js';

const binDir = process.env.TALLOW_BIN_DIR;
const shots = process.env.TALLOW_WEB_SCREENSHOTS;

const crcTable = Array.from({length: 256}, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
// A PNG of one colour.
function solidPng(width, height, [r, g, b]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per sample
  header[9] = 2; // RGB
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({length: height}, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const grey = [128, 128, 128];
const green = [0, 200, 0];
const pictures = {before: solidPng(750, 1334, grey), after: solidPng(750, 1334, green)};

const hierarchy = {
  className: 'UINavigationController', address: '0x10', title: '', type: 1, visible: '0', index: 0,
  children: [{className: 'DemoViewController', address: '0x20', title: 'Demo', type: 0, visible: '1', index: 1}],
  presentedChild: {className: 'SheetController', address: '0x30', title: 'Sheet', type: 0, visible: '0', index: 1},
};
const facts = [
  {name: 'Device Name', value: 'Tallow Phone'},
  {name: 'Size (in points)', value: '375 x 667'},
  {name: 'Local Timezone', value: 'UTC UTC 0', tip: 'The localTimeZone always reflects the current system time zone'},
];

// The app as the test plays it: a tap turns the screen green.
const app = {delay: 150, tapped: false, taps: [], shots: [], inFlight: 0, maxInFlight: 0, calls: new Map(), next: 1};

let tmp;
let host;
let base;
let browser;
let page;
let demo;
const pageErrors = [];

async function playTheApp(route) {
  const request = route.request();
  const url = new URL(request.url());
  const json = (status, body) => route.fulfill({status, contentType: 'application/json', body: JSON.stringify(body)});
  if (request.method() === 'POST' && /^\/api\/v1\/apps\/1\/calls?$/.test(url.pathname)) {
    const {service, action, userinfo} = JSON.parse(request.postData() || '{}');
    if (service === 'qil.device' && action === 'screenshort') {
      const id = `shot-${app.next++}`;
      app.inFlight++;
      app.maxInFlight = Math.max(app.maxInFlight, app.inFlight);
      app.shots.push({at: Date.now()});
      // The app takes a moment to draw; what the picture shows is decided when it is drawn.
      await new Promise((r) => setTimeout(r, app.delay));
      app.calls.set(id, app.tapped ? pictures.after : pictures.before);
      return json(202, {call: id});
    }
    if (service === 'qil.device' && action === 'info') return json(200, {body: {list: facts}, payload: null, payloadSize: 0});
    if (service === 'qil.device' && action === 'onTouchEvent') {
      app.taps.push({point: userinfo.point, at: Date.now()});
      app.tapped = true;
      return json(200, {body: {}, payload: null, payloadSize: 0});
    }
    if (service === 'qil.controller-hierarchy') {
      const now = structuredClone(hierarchy);
      if (app.tapped) now.children[0].title = 'Demo tapped';
      return json(200, {body: {content: JSON.stringify(now)}, payload: null, payloadSize: 0});
    }
    return route.continue();
  }
  const id = /^\/api\/v1\/calls\/(shot-\d+)(\/payload)?$/.exec(url.pathname);
  if (id && app.calls.has(id[1])) {
    const bytes = app.calls.get(id[1]);
    if (id[2]) {
      app.calls.delete(id[1]);
      app.inFlight--;
      return route.fulfill({status: 200, contentType: 'application/octet-stream', body: bytes});
    }
    return json(200, {state: 'answered', body: {orientation: '1'}, payload: null, payloadSize: bytes.length,
      payloadUrl: `/api/v1/calls/${id[1]}/payload`});
  }
  return route.continue();
}

// Goes to a view by its tab, as a person would.
async function tab(name) {
  await page.locator(`#tabs a[data-view="${name}"]`).click();
  await page.locator(`#tabs a.current[data-view="${name}"]`).waitFor();
}

// The colour at the middle of the picture on the page.
function shownColour() {
  return page.evaluate(() => {
    const img = document.querySelector('img.screen-picture');
    if (!img || !img.complete || !img.naturalWidth) return null;
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const context = canvas.getContext('2d');
    context.drawImage(img, img.naturalWidth / 2, img.naturalHeight / 2, 1, 1, 0, 0, 1, 1);
    return [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)];
  });
}

before(async () => {
  tmp = await mkdtemp(join(tmpdir(), 'tallow-web-screen-'));
  let agentPort;
  ({process: host, agentPort, base} = await harness.startHost(binDir, tmp));
  // No alert over the demo while its pictures are compared.
  demo = harness.start(join(binDir, 'tallow-demo'), ['-QILHostAddress', `127.0.0.1:${agentPort}`],
    {TALLOW_HOME: join(tmp, 'demo'), TALLOW_DEMO_ALERT_SECONDS: '0'});
  await until(async () => (await harness.apps(base)).some((a) => a.connected), 'the demo to connect');
  browser = await harness.launchBrowser();
  const context = await browser.newContext({viewport: {width: 1280, height: 760}});
  page = await context.newPage();
  page.setDefaultTimeout(kWait);
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.route('**/api/v1/**', playTheApp);
});

after(async () => {
  if (browser) await browser.close();
  if (demo) await stop(demo);
  if (host) {
    const code = await stop(host);
    assert.equal(code, 0, `tallow-host did not stop cleanly:\n${host.out}`);
  }
  if (tmp) await rm(tmp, {recursive: true, force: true});
});

test('screen: the picture, the controllers with the one on screen marked, the device facts with tips', async () => {
  await page.goto(`${base}/apps?app=1`);
  await page.locator('#tabs a[data-view="screen"]').click();
  await page.locator('#tabs a.current[data-view="screen"]').waitFor();
  assert.equal(new URL(page.url()).pathname, '/screen');
  await page.waitForFunction(() => document.querySelector('img.screen-picture')?.naturalWidth === 750);
  assert.deepEqual(await shownColour(), grey);
  await page.locator('[aria-label="Picture state"]', {hasText: '750 × 1334 px · Portrait'}).waitFor();

  const visible = page.locator('.ctree .node.visible');
  await visible.waitFor();
  assert.equal(await visible.count(), 1);
  assert.match(await visible.innerText(), /DemoViewController\s+“Demo”\s+0x20/);
  assert.match(await page.locator('.ctree .node[data-address="0x10"]').innerText(), /UINavigationController\s+Navigation/);
  assert.match(await page.locator('.ctree .node[data-address="0x30"]').innerText(), /presented\s+SheetController/);

  await page.locator('dd[data-fact="Size (in points)"]', {hasText: '375 x 667'}).waitFor();
  assert.equal(await page.locator('dd[data-fact="Local Timezone"]').getAttribute('title'),
    'The localTimeZone always reflects the current system time zone');
  await page.screenshot({path: join(shots, 'screen.png')});
});

test('screen: pictures come every two seconds, never two at a time', async () => {
  const count = app.shots.length;
  await until(() => app.shots.length >= count + 2, 'two more pictures');
  const gaps = app.shots.slice(count - 1).map((s, i, all) => (i ? s.at - all[i - 1].at : null)).slice(1);
  for (const gap of gaps) assert.ok(gap >= 1500, `pictures ${gap} ms apart`);
  // Asked for again and again while one is on its way (the app slow to draw): the next waits
  // for it, and one follows.
  app.delay = 1500;
  const slow = app.shots.length;
  await until(() => app.shots.length > slow && app.inFlight === 1, 'a slow picture under way');
  const before = app.shots.length;
  const refresh = page.locator('.toolbar button', {hasText: 'Refresh'});
  for (let i = 0; i < 3; i++) await refresh.click();
  app.delay = 150;
  await until(() => app.shots.length === before + 1 && app.inFlight === 0, 'the one picture after the clicks');
  assert.equal(app.maxInFlight, 1);

  // Leaving the view and coming back while a picture is on its way: the view opened again asks
  // for its first only once that one has come.
  app.delay = 1500;
  const away = app.shots.length;
  await until(() => app.shots.length > away && app.inFlight === 1, 'another slow picture under way');
  await tab('info');
  await tab('screen');
  app.delay = 150;
  await until(() => app.shots.length === away + 2 && app.inFlight === 0, 'the picture of the view opened again');
  assert.equal(app.maxInFlight, 1);
});

test('screen: a click taps the app at the fractions of the picture, and the next picture shows what it did', async () => {
  // Only the tap may bring the next picture: the refresh every two seconds is off.
  await page.locator('input[aria-label="Refresh every 2 s"]').uncheck();
  assert.equal(new URL(page.url()).searchParams.get('live'), '0');
  await until(() => app.inFlight === 0, 'the picture under way');
  // A controller folded away stays folded when the tree changes.
  await page.locator('.ctree summary').first().click();
  assert.equal(await page.locator('.ctree .node[data-address="0x20"]').isVisible(), false);
  const before = app.shots.length;
  const box = await page.locator('img.screen-picture').boundingBox();
  const at = {x: box.width * 0.25, y: box.height * 0.6};
  await page.locator('img.screen-picture').click({position: at});
  await until(() => app.taps.length === 1, 'the tap');
  const [fx, fy] = /^\{([\d.]+), ([\d.]+)\}$/.exec(app.taps[0].point).slice(1).map(Number);
  assert.ok(Math.abs(fx - 0.25) < 0.002 && Math.abs(fy - 0.6) < 0.002, app.taps[0].point);
  await until(() => app.shots.length === before + 1, 'the picture after the tap');
  assert.ok(app.shots[before].at >= app.taps[0].at);
  await until(async () => String(await shownColour()) === String(green), 'the new picture');
  await page.locator('.ctree .node[data-address="0x20"]', {hasText: 'Demo tapped'}).waitFor({state: 'attached'});
  assert.equal(await page.locator('.ctree details').first().evaluate((d) => d.open), false);
  assert.equal(app.maxInFlight, 1);
  assert.deepEqual(pageErrors, []);
});

// The pixels of a band of the picture shown, as text: rows `top` to `bottom` (fractions).
function shownBand(on, top, bottom) {
  return on.evaluate(([top, bottom]) => {
    const img = document.querySelector('img.screen-picture');
    if (!img || !img.complete || !img.naturalWidth) return null;
    const canvas = document.createElement('canvas');
    const y = Math.round(img.naturalHeight * top);
    const height = Math.round(img.naturalHeight * (bottom - top));
    canvas.width = img.naturalWidth;
    canvas.height = height;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, y, img.naturalWidth, height, 0, 0, img.naturalWidth, height);
    return Array.from(context.getImageData(0, 0, img.naturalWidth, height).data).join(',');
  }, [top, bottom]);
}

test('screen with the demo itself: a click on its Water button counts up its label in the next picture', async () => {
  // A page of its own, whose requests all reach the host and the demo.
  const context = await browser.newContext({viewport: {width: 1280, height: 760}});
  const real = await context.newPage();
  real.setDefaultTimeout(kWait);
  const errors = [];
  real.on('pageerror', (e) => errors.push(String(e)));
  await real.goto(`${base}/screen?app=1&live=0`);
  await real.waitForFunction(() => document.querySelector('img.screen-picture')?.naturalWidth === 750);
  assert.equal(await real.locator('img.screen-picture').evaluate((img) => img.naturalHeight), 1334);
  await real.locator('.ctree .node.visible', {hasText: 'Watering'}).waitFor();
  await real.locator('dd[data-fact="Size (in points)"]', {hasText: '375 x 667'}).waitFor();
  // The label "Taps: 0" lies between 144 and 184 of the screen's 667 points.
  const label = () => shownBand(real, 144 / 667, 184 / 667);
  const before = await label();
  const box = await real.locator('img.screen-picture').boundingBox();
  // The Water button's centre: {187.5, 266.8} points, {0.5, 0.4} of the screen.
  await real.locator('img.screen-picture').click({position: {x: box.width * 0.5, y: box.height * 0.4}});
  await demo.waitFor(/button tapped/);
  await until(async () => (await label()) !== before, 'the label to change in the picture');
  await real.screenshot({path: join(shots, 'screen-demo.png')});
  assert.deepEqual(errors, []);
  await context.close();
});
