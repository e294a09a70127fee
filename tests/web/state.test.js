// What the page keeps over a reload, against a real `tallow-host serve` and demo apps: a console
// filter from the URL applies (list and Save…) with the selected line, and a gone app's file
// tree, defaults, keychain items (never their secrets) and string tables stay readable, marked
// with when they were read, until its Clear.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {mkdtemp, readFile, rm} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import * as harness from './harness.js';
import {kWait, stop, until} from './harness.js';

const binDir = process.env.TALLOW_BIN_DIR;
const shots = process.env.TALLOW_WEB_SCREENSHOTS;

let tmp;
let host;
let agentPort;
let base;
let browser;
let page;
const demos = [];
const pageErrors = [];

const apps = () => harness.apps(base);

before(async () => {
  tmp = await mkdtemp(join(tmpdir(), 'tallow-web-state-'));
  ({process: host, agentPort, base} = await harness.startHost(binDir, tmp));
  demos.push(harness.startDemo(binDir, agentPort, tmp, 'demo-1'));
  await until(async () => (await apps()).some((a) => a.connected), 'the demo to connect');
  browser = await harness.launchBrowser();
  const context = await browser.newContext({viewport: {width: 1280, height: 760}, acceptDownloads: true});
  page = await context.newPage();
  page.setDefaultTimeout(kWait);
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});

after(async () => {
  if (browser) await browser.close();
  for (const demo of demos) await stop(demo);
  if (host) {
    const code = await stop(host);
    assert.equal(code, 0, `tallow-host did not stop cleanly:\n${host.out}`);
  }
  if (tmp) await rm(tmp, {recursive: true, force: true});
});

// The console's "N of M lines" as numbers.
async function lineCounts() {
  const text = await page.locator('.status', {hasText: / of \d+ lines/}).innerText();
  const [, shown, all] = / (\d+) of (\d+) lines/.exec(` ${text}`);
  return {shown: Number(shown), all: Number(all)};
}

test('console: a filter from the URL applies after a reload, to the list and to Save…, with the selected line', async () => {
  await page.goto(`${base}/console?app=1`);
  const capture = page.locator('button', {hasText: /capture/});
  await capture.filter({hasText: 'Start capture'}).or(capture.filter({hasText: 'Stop capture'})).waitFor();
  if ((await capture.innerText()) === 'Start capture') await capture.click();
  await page.locator('.vlist .row.k-output', {hasText: /\[demo\] tick \d+ at/}).first().waitFor();
  await page.locator('.vlist .row.k-log', {hasText: 'watering is overdue'}).first().waitFor();

  await page.locator('input[aria-label="Filter the console"]').fill('watering');
  await page.locator('.vlist .row.k-output').first().waitFor({state: 'detached'});
  const chosen = page.locator('.vlist .row', {hasText: 'watering is overdue'}).first();
  const chosenText = await chosen.locator('.text').innerText();
  await chosen.click();
  await page.locator('.detail pre', {hasText: chosenText}).waitFor();
  assert.match(page.url(), /[?&]line=\d+\.\d+/);

  await page.reload();
  assert.equal(await page.locator('input[aria-label="Filter the console"]').inputValue(), 'watering');
  await page.locator('.vlist .row.selected', {hasText: chosenText}).waitFor();
  await page.locator('.detail pre', {hasText: chosenText}).waitFor();
  // Every line of the app is loaded, and only those with the text are listed.
  await until(async () => (await lineCounts()).all > 0 && (await page.locator('.vlist .row.k-log').count()) > 0,
    'the lines after the reload');
  await page.locator('.vlist .row.k-output', {hasText: /\[demo\] tick/}).first().waitFor({state: 'detached'});
  const {shown, all} = await lineCounts();
  assert.ok(shown > 0 && shown < all, `${shown} of ${all} lines`);
  for (const text of await page.locator('.vlist .row .text').allInnerTexts()) assert.match(text, /watering/i);

  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('button', {hasText: 'Save…'}).click()]);
  await download.saveAs(join(tmp, 'console.txt'));
  const saved = (await readFile(join(tmp, 'console.txt'), 'utf8')).split('\n').filter(Boolean);
  assert.equal(saved.length, shown);
  for (const line of saved) assert.match(line, /watering/i, line);
  await page.screenshot({path: join(shots, 'state-console.png')});
  await page.locator('input[aria-label="Filter the console"]').fill('');
  await page.locator('.vlist .row.k-output').first().waitFor();
});

test('strings and defaults: the selected key comes back after a reload', async () => {
  await page.goto(`${base}/strings?app=1`);
  const picker = page.locator('select[aria-label="String table"]');
  await picker.locator('option', {hasText: 'Localizable.strings (1 missing)'}).waitFor({state: 'attached'});
  await picker.selectOption({label: 'bin / Localizable.strings (1 missing)'});
  await page.locator('.vlist .row .key[title="garden.water"]').click();
  await page.reload();
  await page.locator('.vlist .row.selected .key[title="garden.water"]').waitFor();

  await page.goto(`${base}/defaults?app=1`);
  await page.locator('.vlist .row[data-key="demo.ratio"]').click();
  await page.locator('.detail h3', {hasText: 'demo.ratio'}).waitFor();
  await page.reload();
  await page.locator('.vlist .row.selected[data-key="demo.ratio"]').waitFor();
  await page.locator('.detail h3', {hasText: 'demo.ratio'}).waitFor();
});

test('a gone app\'s files, defaults, keychain and strings stay readable after a reload, until Clear', async () => {
  const secrets = ['demo-api-token-4f2a9c', 'correct horse battery staple'];
  const second = harness.startDemo(binDir, agentPort, tmp, 'demo-2');
  demos.push(second);
  await until(async () => (await apps()).some((a) => a.id === 2 && a.connected), 'the second demo to connect');
  const views = {
    files: async () => {
      await page.locator('tr[data-path="Documents"]').waitFor();
    },
    defaults: async () => {
      await page.locator('.vlist .row[data-key="demo.name"]', {hasText: 'Tallow Demo (standard)'}).waitFor();
    },
    keychain: async () => {
      await page.locator('table[aria-label="Generic passwords"] tr', {hasText: 'dev.tallowmere.demo.api'}).waitFor();
      await page.locator('table[aria-label="Internet passwords"] tr', {hasText: 'garden.tallowmere.dev'}).waitFor();
    },
    strings: async () => {
      await page.locator('select[aria-label="String table"] option', {hasText: 'Localizable.strings (1 missing)'})
        .waitFor({state: 'attached'});
      await page.locator('.vlist .row .key[title="garden.title"]').waitFor();
    },
  };
  // Read once while the app is there.
  for (const [view, shows] of Object.entries(views)) {
    await page.goto(`${base}/${view}?app=2`);
    await shows();
  }
  await stop(second);
  await until(async () => (await apps()).some((a) => a.id === 2 && !a.connected), 'the second demo to be gone');

  const marks = {
    files: '.empty',
    defaults: '.status',
    keychain: '.toolbar',
    strings: '.status',
  };
  for (const [view, shows] of Object.entries(views)) {
    await page.goto(`${base}/${view}?app=2`);
    await page.reload();
    await page.locator('#app-banner', {hasText: 'is gone'}).waitFor();
    await shows();
    await page.locator(marks[view], {hasText: /app gone · as read \d{4}-\d\d-\d\d \d\d:\d\d:\d\d/}).first().waitFor();
    assert.equal(await page.getByText('cannot be read').count(), 0, view);
    for (const secret of secrets) assert.ok(!(await page.content()).includes(secret), `${view}: ${secret}`);
  }
  await page.screenshot({path: join(shots, 'state-gone-strings.png')});
  // Nor in the host's store.
  const database = await readFile(join(tmp, 'data', 'tallow.db')).catch(() => Buffer.alloc(0));
  const wal = await readFile(join(tmp, 'data', 'tallow.db-wal')).catch(() => Buffer.alloc(0));
  for (const secret of secrets) assert.ok(!database.includes(secret) && !wal.includes(secret), secret);

  // Clear forgets what the host kept of the app: the views say so, after a reload as well.
  await page.locator('#app-banner button', {hasText: 'Clear kept answers'}).click();
  await page.locator('#app-banner button', {hasText: /Cleared \(\d+\)/}).waitFor();
  await page.locator('.empty', {hasText: 'its string tables cannot be read'}).waitFor();
  await page.goto(`${base}/files?app=2`);
  await page.locator('.empty', {hasText: 'its files cannot be read'}).waitFor();
  await page.goto(`${base}/defaults?app=2`);
  await page.locator('.error', {hasText: 'its defaults cannot be read'}).waitFor();
  assert.deepEqual(pageErrors, []);
});
