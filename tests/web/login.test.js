// The page behind the API token, in the browser: without the cookie it shows only how to get in;
// the login address serve printed lets the browser in once (HttpOnly cookie, the code gone from
// the address bar), and the page's requests and event streams then work; the app list shows how
// each app's link came.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {mkdtemp, rm} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import * as harness from './harness.js';
import {kWait, stop, until} from './harness.js';

const binDir = process.env.TALLOW_BIN_DIR;

let tmp;
let host;
let browser;

before(async () => {
  tmp = await mkdtemp(join(tmpdir(), 'tallow-web-login-'));
  host = await harness.startHost(binDir, tmp);
  browser = await harness.launchBrowser();
});

after(async () => {
  await browser?.close();
  if (host) await stop(host.process);
  await rm(tmp, {recursive: true, force: true});
});

test('the login address lets a browser in once, and nothing else does', async () => {
  const context = await browser.newContextWithoutToken();
  const page = await context.newPage();
  page.setDefaultTimeout(kWait);

  const refused = await page.goto(`${host.base}/`);
  assert.equal(refused.status(), 401);
  assert.match(await page.textContent('body'), /login address/);
  for (const path of ['/js/main.js', '/api/v1/apps', '/api/v1/host/stream']) {
    const res = await harness.fetchWithoutToken(host.base + path);
    assert.equal(res.status, 401, path);
  }

  const landed = await page.goto(host.login);
  assert.equal(landed.status(), 200);
  assert.equal(page.url(), `${host.base}/`);
  const [cookie] = await context.cookies(host.base);
  assert.equal(cookie.value, host.token);
  assert.ok(cookie.httpOnly);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie), '');
  // The page's own requests and its app stream get through: a demo that connects now shows up.
  const demo = harness.startDemo(binDir, host.agentPort, tmp, 'demo');
  try {
    await until(async () => /Tallow Demo|dev\.tallowmere\.demo/.test(await page.textContent('body')), 'the demo in the page');
    // Its link is plain, from this machine, and says so.
    const link = page.locator('tr[data-app="1"] .badge.link');
    assert.equal(await link.innerText(), 'plain, local');
    assert.match(await link.getAttribute('title'), /Unencrypted, from this machine/);
  } finally {
    await stop(demo);
  }

  // Used once: another browser gets nothing from it.
  const other = await browser.newContextWithoutToken();
  const again = await (await other.newPage()).goto(host.login);
  assert.equal(again.status(), 401);
  assert.deepEqual(await other.cookies(host.base), []);
});
