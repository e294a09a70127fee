// The Notifications view in headless Chromium against a real `tallow-host serve` and the demo
// app (a local notification presented and answered twice a second here, a remote one through
// its application delegate): the settings and device token, the pending requests of every
// trigger kind with their next fire times, the received notifications arriving live with their
// source, the search over both lists, and the detail of one notification.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {mkdtemp, rm} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import * as harness from './harness.js';
import {kWait, stop, until} from './harness.js';

const binDir = process.env.TALLOW_BIN_DIR;
const shots = process.env.TALLOW_WEB_SCREENSHOTS;

let tmp;
let host;
let base;
let browser;
let page;
let demo;
const pageErrors = [];

before(async () => {
  tmp = await mkdtemp(join(tmpdir(), 'tallow-web-notif-'));
  let agentPort;
  ({process: host, agentPort, base} = await harness.startHost(binDir, tmp));
  demo = harness.start(join(binDir, 'tallow-demo'), ['-QILHostAddress', `127.0.0.1:${agentPort}`],
    {TALLOW_HOME: join(tmp, 'demo'), TALLOW_DEMO_NOTIFICATION_SECONDS: '0.5', TALLOW_DEMO_REMOTE_SECONDS: '0.8'});
  await until(async () => (await harness.apps(base)).some((a) => a.connected), 'the demo to connect');
  browser = await harness.launchBrowser();
  const context = await browser.newContext({viewport: {width: 1280, height: 760}});
  page = await context.newPage();
  page.setDefaultTimeout(kWait);
  page.on('pageerror', (e) => pageErrors.push(String(e)));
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

const receivedRows = () => page.locator('.notifications .vlist .row');

test('settings, token and pending requests of every trigger kind', async () => {
  await page.goto(`${base}/notifications?app=1`);
  await page.locator('#tabs a.current[data-view="notifications"]').waitFor();
  // The token comes once the demo has registered: ask again until it is there.
  await until(async () => {
    await page.locator('button', {hasText: 'Refresh'}).click();
    const token = await page.locator('dd[data-setting="apsToken"]').textContent();
    return /^[0-9A-F]{64}$/.test(token);
  }, 'the device token');
  assert.equal(await page.locator('dd[data-setting="authStatus"]').textContent(), 'Authorized (2)');
  assert.equal(await page.locator('dd[data-setting="showPreviews"]').textContent(), 'Show When Authenticated (1)');
  const row = (id) => page.locator(`tr[data-id="${id}"] td`);
  assert.deepEqual((await row('demo-morning').allTextContents()).slice(0, 4), ['demo-morning', 'Calendar', 'Hour: 9  Minute: 30', 'yes']);
  assert.match(await row('demo-morning').nth(4).textContent(), /^\d{4}-\d\d-\d\d 09:30:00$/);
  assert.equal(await row('demo-garden').nth(2).textContent(),
    '( Latitude: 48.858400,  Longitude: 2.294500 )  Radius: 150.00 meters  NotifyOnEntry: YES  Identifier: community-garden');
  assert.equal(await row('demo-garden').nth(4).textContent(), '–');
  assert.equal(await row('demo-push').nth(1).textContent(), 'Remote Push');
  assert.equal(await row('UILocalNotification-1').nth(2).textContent(), 'Unit: Day  Calendar: gregorian');
  assert.equal(await row('demo-hourly').nth(2).textContent(), '3600 seconds');
  await page.screenshot({path: join(shots, 'notifications.png')});
});

test('received notifications arrive live with their source and can be searched', async () => {
  await page.goto(`${base}/notifications?app=1`);
  const count = async () => receivedRows().count();
  await until(async () => {
    const tags = await page.locator('.notifications .vlist .row .tag').allTextContents();
    return ['presented', 'response', 'remote'].every((t) => tags.includes(t));
  }, 'a presented, an answered and a remote notification');
  const received = async () => Number(/of (\d+) received/.exec(await page.locator('.notifications .status').textContent())[1]);
  const before = await received();
  await until(async () => (await received()) > before, 'more notifications, live');

  const search = page.locator('input[type=search]');
  await search.fill('Garden server');
  await until(async () => (await count()) > 0 && (await page.locator('.notifications .vlist .row .tag').allTextContents())
    .filter((t, i) => i % 2 === 0).every((t) => t === 'remote'), 'only remote notifications');
  // The pending requests are filtered too: none of them mentions the garden server.
  assert.equal(await page.locator('tr[data-id]').count(), 0);
  assert.match(page.url(), /q=Garden\+server/);

  await receivedRows().first().click();
  const detail = page.locator('.notifications .detail');
  await detail.locator('dd', {hasText: 'didReceiveRemoteNotification:fetchCompletionHandler:'}).waitFor();
  assert.match(await detail.locator('pre').textContent(), /"forecast": "rain"/);

  await search.fill('');
  await until(async () => (await page.locator('tr[data-id]').count()) === 6, 'every pending request again');
  await page.screenshot({path: join(shots, 'notifications-received.png')});
});

test('records that are not notification dictionaries are passed over', async () => {
  const kept = await page.evaluate(async () => {
    const {receivedItems} = await import('/js/notifications.js');
    return receivedItems([
      {service: 'qil.notification', action: 'notificationReceived', userinfo: {list: [1, null, 'x', [], {identifier: 'ok'}]}},
      {service: 'qil.notification', action: 'notificationReceived', userinfo: 'not a dictionary'},
      {service: 'qil.notification', action: 'notificationReceived'},
      {service: 'qil.logger', action: 'console', userinfo: {list: [{identifier: 'no'}]}},
    ]).map((e) => e.item.identifier);
  });
  assert.deepEqual(kept, ['ok']);
  assert.deepEqual(pageErrors, []);
});
