// The Web view in headless Chromium against a real `tallow-host serve` and the demo app, whose
// journal page logs a note every 0.2 s here: the page's messages arrive live and filter by
// level; the prompt runs scripts in the app's web view, shows values (objects as a tree that
// folds), keeps a history under the arrow keys, and shows a script that never ends as failed.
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
let demo;
let browser;
let page;
const pageErrors = [];

before(async () => {
  tmp = await mkdtemp(join(tmpdir(), 'tallow-web-view-'));
  host = await harness.startHost(binDir, tmp);
  demo = harness.start(join(binDir, 'tallow-demo'), ['-QILHostAddress', `127.0.0.1:${host.agentPort}`],
    {TALLOW_HOME: join(tmp, 'demo'), TALLOW_DEMO_WEB_SECONDS: '0.2', TALLOW_DEMO_ALERT_SECONDS: '0'});
  await until(async () => (await harness.apps(host.base)).some((a) => a.connected), 'the demo to connect');
  browser = await harness.launchBrowser();
  page = await browser.newPage({viewport: {width: 1280, height: 800}});
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(`${host.base}/web?app=1`);
});

after(async () => {
  if (browser) await browser.close();
  if (demo) await stop(demo);
  if (host) await stop(host.process);
  if (tmp) await rm(tmp, {recursive: true, force: true});
});

const rows = () => page.locator('.web-view .vlist .row');
const input = () => page.getByLabel('JavaScript', {exact: true});
const lastResult = () => page.locator('.web-transcript .result').last();

async function runScript(script) {
  const count = await page.locator('.web-transcript .result').count();
  await input().fill(script);
  await input().press('Enter');
  await until(async () => {
    const results = page.locator('.web-transcript .result');
    return (await results.count()) > count && !(await results.last().textContent()).includes('running…');
  }, `the result of ${script}`);
  return lastResult();
}

test('the pages\' messages arrive live with their levels and page', async () => {
  await until(async () => (await rows().count()) >= 6, 'page messages', kWait);
  const text = await page.locator('.web-view .vlist').textContent();
  assert.match(text, /journal note \d+: the \w+ look/);
  assert.match(text, /Garden journal/);
  for (const level of ['warn', 'error']) {
    await until(async () => (await page.locator(`.web-view .row.w-${level}`).count()) > 0, `a ${level} message`);
  }
  // The list and the prompt share the view: both are there to be read.
  const listBox = await page.locator('.web-view .vlist').boundingBox();
  const transcriptBox = await page.locator('.web-transcript').boundingBox();
  assert.ok(listBox.height > 150 && transcriptBox.height > 100, JSON.stringify({listBox, transcriptBox}));
  await until(async () => /Uncaught Error: the watering can is empty/.test(await page.locator('.web-view .vlist').textContent()),
    'an uncaught error of the page');
});

test('levels filter the messages', async () => {
  for (const level of ['log', 'info', 'warn', 'debug']) await page.getByLabel(`Show ${level}`).uncheck();
  await page.getByLabel('Show web views').uncheck();
  await until(async () => (await rows().count()) > 0, 'error rows');
  const classes = await rows().evaluateAll((els) => els.map((e) => e.className));
  assert.ok(classes.every((c) => c.includes('w-error')), classes.join(' / '));
  assert.match(page.url(), /levels=error/);
  for (const level of ['log', 'info', 'warn', 'debug']) await page.getByLabel(`Show ${level}`).check();
  await page.getByLabel('Show web views').check();
});

test('the prompt runs scripts in the app\'s web view and shows their values', async () => {
  assert.equal(await (await runScript('1+1')).textContent(), '2');
  assert.equal(await (await runScript("'中文' + document.title")).textContent(), '中文Garden journal');
  const tree = await runScript('({garden: {beds: [1, 2], name: "north"}})');
  const top = tree.locator('details').first();
  assert.equal(await top.getAttribute('open'), '');
  assert.match(await top.locator('summary').first().textContent(), /\{1 key\}/);
  const garden = top.locator('details').first();
  assert.equal(await garden.getAttribute('open'), null);
  await garden.locator('summary').first().click();
  await until(async () => /beds: Array\(2\)/.test(await garden.textContent()), 'the folded object opened');
  const failed = await runScript('nosuchthing.x');
  assert.match(await failed.getAttribute('class'), /failed/);
  assert.match(await failed.textContent(), /A JavaScript exception occurred: ReferenceError/);
});

test('a script that never ends fails with the time bound and the page goes on', async () => {
  const failed = await runScript('while (true) {}');
  assert.match(await failed.textContent(), /script ran longer than 2000 ms and was stopped/);
  assert.equal(await (await runScript('tick > 0')).textContent(), 'true');
  if (shots) await page.screenshot({path: join(shots, 'web-view.png')});
});

test('the arrow keys walk the history', async () => {
  await input().fill('draft');
  await input().press('ArrowUp');
  assert.equal(await input().inputValue(), 'tick > 0');
  await input().press('ArrowUp');
  assert.equal(await input().inputValue(), 'while (true) {}');
  await input().press('ArrowDown');
  await input().press('ArrowDown');
  assert.equal(await input().inputValue(), 'draft');
  await page.reload();
  // The prompt is off until the reloaded page has heard from the host that the app is connected.
  await until(() => input().isEnabled(), 'the prompt to be on after the reload');
  await input().press('ArrowUp');
  assert.equal(await input().inputValue(), 'tick > 0');
  assert.deepEqual(pageErrors, []);
});
