// The web page of tallow-host in headless Chromium, against a real `tallow-host serve` and the
// demo app over loopback: every view shows the demo's real data (its HTTP traffic too), files
// travel byte-exact both ways, the console and the app list change live, and an app's text is
// never taken as HTML.
// Each view leaves a screenshot in TALLOW_WEB_SCREENSHOTS.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {mkdtemp, mkdir, writeFile, readFile, rm, utimes} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {randomBytes} from 'node:crypto';
import {execFile} from 'node:child_process';
import {promisify} from 'node:util';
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
const dialogs = [];
const pageErrors = [];

const apps = () => harness.apps(base);

function startDemo(name) {
  const demo = harness.startDemo(binDir, agentPort, tmp, name);
  demos.push(demo);
  return demo;
}

// The command line's view of the demo's user defaults: key -> {type, value}.
async function cliDefaults(...more) {
  const {stdout} = await promisify(execFile)(join(binDir, 'tallow-host'),
    ['defaults', '1', '--json', '--api', new URL(base).port, '--data-dir', join(tmp, 'data'), ...more]);
  return Object.fromEntries(JSON.parse(stdout).map((e) => [e.key, {type: e.type, value: e.value}]));
}

async function shot(name) {
  await page.screenshot({path: join(shots, `${name}.png`)});
}

// Waits until the list shows exactly `n` rows: it is drawn again after each change of the filter,
// and a row that went away does not mean the new rows are all there yet.
async function rowCount(n) {
  await page.waitForFunction((n) => document.querySelectorAll('.vlist .row').length === n, n);
}

// Goes to a view by its tab, as a person would.
async function tab(name) {
  await page.locator(`#tabs a[data-view="${name}"]`).click();
  await page.locator(`#tabs a.current[data-view="${name}"]`).waitFor();
}

before(async () => {
  tmp = await mkdtemp(join(tmpdir(), 'tallow-web-'));
  ({process: host, agentPort, base} = await harness.startHost(binDir, tmp));
  startDemo('demo-1');
  await until(async () => (await apps()).some((a) => a.connected), 'the demo to connect');
  browser = await harness.launchBrowser();
  const context = await browser.newContext({viewport: {width: 1280, height: 760}, acceptDownloads: true});
  page = await context.newPage();
  page.setDefaultTimeout(kWait);
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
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

test('the page is served with a strict policy and every view has a URL of its own', async () => {
  for (const path of ['/', '/console', '/files?app=1&path=Documents']) {
    const res = await fetch(base + path);
    assert.equal(res.status, 200, path);
    assert.match(res.headers.get('content-type'), /^text\/html/);
    assert.match(res.headers.get('content-security-policy'), /script-src 'self'/);
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
  }
  // Another site's page gets nothing.
  const foreign = await fetch(`${base}/`, {headers: {'Sec-Fetch-Site': 'cross-site'}});
  assert.equal(foreign.status, 403);
});

test('apps: the demo is listed with what the host knows of it', async () => {
  await page.goto(`${base}/`);
  const row = page.locator('tr[data-app="1"]');
  await row.filter({hasText: 'connected'}).waitFor();
  // Where it connected from and when; its name and bundle id once the app tells them.
  const [app] = await apps();
  const text = await row.innerText();
  assert.ok(text.includes(app.peer), text);
  if (app.bundleId) assert.ok(text.includes(app.bundleId), text);
  assert.match(text, /\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);
  await shot('apps');
});

test('files: the sandbox tree with sizes, a text file opened, the app group', async () => {
  await tab('files');
  await page.locator('tr[data-path="Documents"]').waitFor();
  await page.locator('tr[data-path="Documents"] .twisty').click();
  const welcome = page.locator('tr[data-path="Documents/welcome.txt"]');
  await welcome.waitFor();
  const size = (await readFile(join(demos[0].home, 'Documents/welcome.txt'))).length;
  assert.match(await welcome.innerText(), new RegExp(`\\b${size} B\\b`));
  await welcome.dblclick();
  await page.locator('.preview pre', {hasText: 'Welcome to the Tallowmere demo.'}).waitFor();
  // The URL keeps the place: a reload comes back to the same file.
  await page.reload();
  await page.locator('.detail h3', {hasText: 'Documents/welcome.txt'}).waitFor();
  await shot('files');

  await page.locator('input[aria-label^="App group"]').fill('group.dev.tallowmere.demo');
  await page.locator('input[aria-label^="App group"]').press('Enter');
  await page.locator('tr[data-path="shared-state.json"]').waitFor();
  await page.locator('input[aria-label^="App group"]').fill('');
  await page.locator('input[aria-label^="App group"]').press('Enter');
  await page.locator('tr[data-path="Documents"]').waitFor();
});

test('files: an upload by the picker and a download bring back every byte', async () => {
  const bytes = Buffer.concat([Buffer.from(Array.from({length: 256}, (_, i) => i)), randomBytes(300 * 1024)]);
  const local = join(tmp, 'blob.bin');
  await writeFile(local, bytes);
  await page.locator('tr[data-path="Documents"]').waitFor();
  if (!(await page.locator('tr[data-path="Documents/Inbox"]').count())) await page.locator('tr[data-path="Documents"] .twisty').click();
  await page.locator('tr[data-path="Documents/Inbox"]').click();
  await page.locator('input[type=file][aria-label="Files to upload"]').setInputFiles(local);
  const row = page.locator('tr[data-path="Documents/Inbox/blob.bin"]');
  await row.waitFor();
  // What arrived in the app is exact.
  assert.deepEqual(await readFile(join(demos[0].home, 'Documents/Inbox/blob.bin')), bytes);

  await row.click();
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.locator('.detail button', {hasText: 'Download'}).click()]);
  assert.equal(download.suggestedFilename(), 'blob.bin');
  const saved = join(tmp, 'downloaded.bin');
  await download.saveAs(saved);
  assert.deepEqual(await readFile(saved), bytes);
});

test('files: a file dropped on a folder is uploaded there; a new folder; a delete after confirming', async () => {
  const inbox = page.locator('tr[data-path="Documents/Inbox"]');
  const dataTransfer = await page.evaluateHandle(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['dropped on the inbox\n'], 'dropped.txt', {type: 'text/plain'}));
    return dt;
  });
  await inbox.dispatchEvent('drop', {dataTransfer});
  await page.locator('tr[data-path="Documents/Inbox/dropped.txt"]').waitFor();
  assert.equal(await readFile(join(demos[0].home, 'Documents/Inbox/dropped.txt'), 'utf8'), 'dropped on the inbox\n');

  await inbox.click();
  await page.locator('.detail button', {hasText: 'New folder'}).click();
  await page.locator('input[aria-label="Folder name"]').fill('made-here');
  await page.locator('input[aria-label="Folder name"]').press('Enter');
  await page.locator('tr[data-path="Documents/Inbox/made-here"]').waitFor();

  await page.locator('tr[data-path="Documents/Inbox/dropped.txt"]').click();
  await page.locator('.detail button', {hasText: 'Delete'}).click();
  await page.locator('.confirm button', {hasText: /^Delete$/}).click();
  await page.locator('tr[data-path="Documents/Inbox/dropped.txt"]').waitFor({state: 'detached'});
});

test('files: the watch marks entries added, edited and removed as they happen', async () => {
  await page.locator('button', {hasText: /^Watch$/}).click();
  await page.locator('button', {hasText: 'Watching'}).waitFor();
  const docs = join(demos[0].home, 'Documents');
  await writeFile(join(docs, 'watched.txt'), 'new\n');
  await page.locator('tr.added[data-path="Documents/watched.txt"]').waitFor();
  await writeFile(join(docs, 'welcome.txt'), 'changed\n');
  await page.locator('tr.edited[data-path="Documents/welcome.txt"]').waitFor();
  await rm(join(docs, 'notes.json'));
  await page.locator('tr.removed[data-path="Documents/notes.json"]').waitFor();
  await shot('files-watch');
  await page.locator('button', {hasText: 'Watching'}).click();
});

test('files: a file named like HTML is shown as that text', async () => {
  const name = '<img src=x onerror=alert(1)>.txt';
  await writeFile(join(demos[0].home, 'Documents', name), 'not a tag\n');
  await page.locator('button', {hasText: 'Refresh'}).click();
  const row = page.locator('tr[data-path="Documents/<img src=x onerror=alert(1)>.txt"]');
  await row.waitFor();
  assert.equal((await row.locator('td.name').innerText()).trim(), name);
  assert.equal(await page.locator('#view img').count(), 0);
  await row.click();
  assert.equal(await page.locator('.detail h3').innerText(), `Documents/${name}`);
  assert.deepEqual(dialogs, []);
});

// A binary property list by hand: the dictionary {plant: "basil"}.
function binaryPlist() {
  const objects = [Buffer.from([0xd1, 0x01, 0x02]), Buffer.from('Uplant', 'latin1'), Buffer.from('Ubasil', 'latin1')];
  objects[1][0] = 0x55;
  objects[2][0] = 0x55;
  const offsets = [];
  let at = 8;
  for (const o of objects) { offsets.push(at); at += o.length; }
  const trailer = Buffer.alloc(32);
  trailer[6] = 1; // offset size
  trailer[7] = 1; // reference size
  trailer.writeBigUInt64BE(BigInt(objects.length), 8);
  trailer.writeBigUInt64BE(0n, 16);
  trailer.writeBigUInt64BE(BigInt(at), 24);
  return Buffer.concat([Buffer.from('bplist00', 'latin1'), ...objects, Buffer.from(offsets), trailer]);
}

test('files: a hex dump ends with the file\'s last byte; a binary property list is read, not dumped', async () => {
  const docs = join(demos[0].home, 'Documents');
  await writeFile(join(docs, 'odd.bin'), Buffer.from(Array.from({length: 37}, (_, i) => i)));
  await writeFile(join(docs, 'state.plist'), binaryPlist());
  await page.locator('button', {hasText: 'Refresh'}).click();
  const open = async (name) => {
    await page.locator(`tr[data-path="Documents/${name}"]`).dblclick();
    await page.locator('.detail h3', {hasText: `Documents/${name}`}).waitFor();
    await page.locator('.preview', {hasText: 'reading…'}).waitFor({state: 'detached'});
    return (await page.locator('.preview').innerText()).trimEnd();
  };
  const dump = (await open('odd.bin')).split('\n');
  assert.equal(dump.length, 3, dump.join('\n'));
  assert.match(dump[2], /^00000020  20 21 22 23 24 +  !"#\$$/);

  const plist = await open('state.plist');
  assert.match(plist, /binary property list: dict/);
  assert.match(plist, /"plant": "basil"/);
  assert.doesNotMatch(plist, /62 70 6c 69 73 74/);
});

test('files: a folder shows the total size and the newest time of what it holds', async () => {
  const dir = join(demos[0].home, 'Documents', 'sized');
  await mkdir(join(dir, 'deep'), {recursive: true});
  await writeFile(join(dir, 'a.txt'), 'a'.repeat(100));
  await writeFile(join(dir, 'deep', 'b.txt'), 'b'.repeat(28));
  const old = new Date('2020-01-01T12:00:00Z');
  const newest = new Date('2021-06-01T12:34:56Z');
  await utimes(join(dir, 'a.txt'), old, old);
  await utimes(join(dir, 'deep', 'b.txt'), newest, newest);
  for (const folder of [join(dir, 'deep'), dir]) await utimes(folder, old, old);
  await page.locator('button', {hasText: 'Refresh'}).click();
  const row = page.locator('tr[data-path="Documents/sized"]');
  await row.waitFor();
  const pad = (v) => String(v).padStart(2, '0');
  const local = `${newest.getFullYear()}-${pad(newest.getMonth() + 1)}-${pad(newest.getDate())} ` +
    `${pad(newest.getHours())}:${pad(newest.getMinutes())}:${pad(newest.getSeconds())}`;
  assert.match(await row.innerText(), new RegExp(`\\b128 B\\s+${local}`));

  // The folder downloads as a tar of what it holds.
  await row.click();
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.locator('.detail button', {hasText: 'Download as .tar'}).click()]);
  assert.equal(download.suggestedFilename(), 'sized.tar');
  assert.deepEqual(tarFiles(await readFile(await download.path())),
    {'sized/a.txt': 'a'.repeat(100), 'sized/deep/b.txt': 'b'.repeat(28)});
});

// The files of a tar archive (ustar, no pax names): name -> text.
function tarFiles(bytes) {
  const files = {};
  for (let at = 0; at + 512 <= bytes.length;) {
    const head = bytes.subarray(at, at + 512);
    if (head.every((b) => b === 0)) break;
    const name = head.subarray(0, 100).toString('latin1').replace(/\0.*$/s, '');
    const size = parseInt(head.subarray(124, 136).toString('latin1'), 8);
    if (head[156] === 0x30) files[name] = bytes.subarray(at + 512, at + 512 + size).toString('utf8');
    at += 512 + Math.ceil(size / 512) * 512;
  }
  return files;
}

// tests/web/fixtures/garden.db: the table plants (id, name "plant N", height, seed) with 250
// rows, and an empty table named 'odd" name'.
test('files: an SQLite file opens as its tables, a page of rows at a time, read by the host', async () => {
  const fixture = await readFile(new URL('./fixtures/garden.db', import.meta.url));
  const inApp = join(demos[0].home, 'Documents', 'garden.db');
  await writeFile(inApp, fixture);
  await page.locator('button', {hasText: 'Refresh'}).click();
  await page.locator('tr[data-path="Documents/garden.db"]').dblclick();
  const tables = page.locator('.preview select[aria-label="Table"]');
  await tables.waitFor();
  assert.deepEqual(await tables.locator('option').allInnerTexts(), ['odd" name (0)', 'plants (250)']);
  await page.locator('.preview .db-status', {hasText: 'no rows here'}).waitFor();
  await tables.selectOption('plants');
  const status = page.locator('.preview .db-status');
  await status.filter({hasText: 'rows 1–100 of 250'}).waitFor();
  const rows = page.locator('table.db-rows tbody tr');
  assert.equal(await rows.count(), 100);
  assert.match(await rows.first().innerText(), /^1\s+plant 1\s+0\.25\s+blob, 3 B$/);
  await page.locator('.preview button', {hasText: 'Next'}).click();
  await status.filter({hasText: 'rows 101–200 of 250'}).waitFor();
  assert.match(await rows.first().innerText(), /^101\s+plant 101\s/);
  await page.locator('.preview button', {hasText: 'Next'}).click();
  await status.filter({hasText: 'rows 201–250 of 250'}).waitFor();
  assert.equal(await rows.count(), 50);
  assert.ok(await page.locator('.preview button', {hasText: 'Next'}).isDisabled());
  await shot('files-sqlite');
  // Read, never written: the app's file is as it was.
  assert.deepEqual(await readFile(inApp), fixture);
});

test('console: a line the demo prints and its log entries appear live, in colour', async () => {
  await tab('console');
  const capture = page.locator('button', {hasText: /capture/});
  if ((await capture.innerText()) === 'Start capture') await capture.click();
  await page.locator('button', {hasText: 'Stop capture'}).waitFor();
  // The demo prints a tick every five seconds; one printed now arrives without a reload.
  await page.locator('.vlist .row.k-output', {hasText: /\[demo\] tick \d+ at/}).first().waitFor();
  const coloured = page.locator('.vlist .row.k-log', {hasText: 'watering is overdue'}).first();
  await coloured.waitFor();
  assert.equal(await coloured.locator('.text').evaluate((el) => el.style.color), 'rgb(217, 51, 26)');
  const file = page.locator('.vlist .row.k-file', {hasText: 'garden-state.json'}).first();
  await file.waitFor();
  await file.click();
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.detail a.download').click()]);
  const saved = join(tmp, 'garden-state.json');
  await download.saveAs(saved);
  assert.match(await readFile(saved, 'utf8'), /"pending": \["water", "weed"\]/);
  await shot('console');
  const [log] = await Promise.all([page.waitForEvent('download'), page.locator('button', {hasText: 'Save…'}).click()]);
  await log.saveAs(join(tmp, 'console.txt'));
  assert.match(await readFile(join(tmp, 'console.txt'), 'utf8'), /\tcolor\ttick 2: watering is overdue\n/);

  // Filter by text and kind; the filter survives a reload.
  await page.locator('input[aria-label="Filter the console"]').fill('watering');
  await page.locator('.vlist .row.k-output').first().waitFor({state: 'detached'});
  await page.reload();
  assert.equal(await page.locator('input[aria-label="Filter the console"]').inputValue(), 'watering');
  await page.locator('.vlist .row.k-log', {hasText: 'watering is overdue'}).first().waitFor();
  await page.locator('input[aria-label="Filter the console"]').fill('');
});

test('pushes: every push with a filter by service and action, and its details', async () => {
  await tab('pushes');
  await page.locator('.vlist .row', {hasText: 'qil.logger/log'}).first().waitFor();
  await page.locator('select[aria-label="Service and action"]').selectOption('qil.logger log');
  await page.locator('.vlist .row', {hasText: 'qil.logger/console'}).first().waitFor({state: 'detached'});
  const row = page.locator('.vlist .row', {hasText: 'watering is overdue'}).first();
  await row.click();
  await page.locator('.detail pre', {hasText: '"type": "color"'}).waitFor();
  await shot('pushes');
  await page.emulateMedia({colorScheme: 'dark'});
  await shot('pushes-dark');
  await page.emulateMedia({colorScheme: 'light'});
});

test('call: the app\'s actions as choices; an echo with a payload comes back whole', async () => {
  await tab('call');
  await until(() => page.locator('#call-services option[value="qil.sandbox"]').count(), 'the action list');
  const bytes = randomBytes(70000);
  const local = join(tmp, 'echo.bin');
  await writeFile(local, bytes);
  await page.locator('input[aria-label="Service"]').fill('qil.default');
  await page.locator('input[aria-label="Action"]').fill('echo');
  await page.locator('textarea[aria-label="Body (JSON)"]').fill('{"from": "the page", "text": "<b>not bold</b>"}');
  await page.locator('input[aria-label="Payload file"]').setInputFiles(local);
  await page.locator('button', {hasText: 'Send'}).click();
  await page.locator('.answer-body', {hasText: '"from": "the page"'}).waitFor();
  assert.equal(await page.locator('.answer b').count(), 0);
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.locator('.answer button', {hasText: 'Download payload'}).click()]);
  const saved = join(tmp, 'echoed.bin');
  await download.saveAs(saved);
  assert.deepEqual(await readFile(saved), bytes);
  await shot('call');
});

test('info: who the app is with its versions, its provisioning profile, close app after confirming', async () => {
  await tab('info');
  await page.locator('dd[data-field="version"]', {hasText: '1.2.0'}).waitFor();
  assert.equal(await page.locator('dd[data-field="build"]').innerText(), '42');
  assert.equal(await page.locator('dd[data-field="bundle-id"]').innerText(), 'com.tallowmere.demo');
  assert.equal(await page.locator('dd[data-field="name"]').innerText(), 'Tallow Demo');
  await page.reload();
  await page.locator('#tabs a.current[data-view="info"]').waitFor();
  await page.locator('dd[data-field="version"]', {hasText: '1.2.0'}).waitFor();

  const profile = await readFile(join(binDir, 'embedded.mobileprovision'));
  await page.locator('button', {hasText: 'Read the profile'}).click();
  await page.locator('dd[data-field="profile-size"]', {hasText: `(${profile.length} bytes)`}).waitFor();
  await page.locator('pre[aria-label="Profile contents"]', {hasText: 'group.dev.tallowmere.demo'}).waitFor();
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.locator('button', {hasText: 'Download embedded.mobileprovision'}).click()]);
  const saved = join(tmp, 'profile.bin');
  await download.saveAs(saved);
  assert.deepEqual(await readFile(saved), profile);

  // Nothing is sent before the confirmation; cancelling sends nothing.
  await page.locator('button', {hasText: 'Close app…'}).click();
  await page.locator('.confirm button', {hasText: 'Cancel'}).click();
  await page.locator('button', {hasText: 'Close app…'}).click();
  await page.locator('.confirm button', {hasText: /^Close$/}).click();
  await page.locator('.done', {hasText: 'will not reconnect by itself'}).waitFor();
  assert.ok((await apps()).find((a) => a.id === 1).connected);
  await shot('info');

  // The app list shows the version too.
  await tab('apps');
  await page.locator('tr[data-app="1"]', {hasText: '1.2.0 (42)'}).waitFor();
});

test('defaults: every key with its type and value; edits keep the type and reach the app', async () => {
  await tab('defaults');
  const row = (key) => page.locator(`.vlist .row[data-key="${key}"]`);
  await row('demo.name').filter({hasText: 'Tallow Demo (standard)'}).waitFor();
  assert.match(await row('demo.avatar').innerText(), /data\s+8 bytes\s+89 50 4e 47 0d 0a 1a 0a/);
  assert.match(await row('demo.lastLaunch').innerText(), /date\s+\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/);
  assert.match(await row('demo.settings').innerText(), /dict\s+3 keys/);
  // The demo's app group is offered as a suite, from its profile.
  await until(() => page.locator('#defaults-suites option[value="group.dev.tallowmere.demo"]').count(), 'the suite offered');

  // A real stays a real.
  await row('demo.ratio').click();
  await page.locator('.detail h3', {hasText: 'demo.ratio'}).waitFor();
  await page.locator('.detail input[aria-label="Value"]').fill('0.5');
  await page.locator('.detail button', {hasText: 'Save'}).click();
  await row('demo.ratio').locator('.value', {hasText: /^0\.5$/}).waitFor();
  assert.equal(await row('demo.ratio').locator('.type').innerText(), 'real');
  assert.deepEqual((await cliDefaults())['demo.ratio'], {type: 'real', value: 0.5});
  // A boolean is a switch.
  await row('demo.darkMode').click();
  await page.locator('.detail input[role="switch"]').uncheck();
  await page.locator('.detail button', {hasText: 'Save'}).click();
  await row('demo.darkMode').locator('.value', {hasText: /^false$/}).waitFor();
  assert.deepEqual((await cliDefaults())['demo.darkMode'], {type: 'bool', value: false});
  // A dictionary is edited as JSON; JSON of the wrong kind is refused on the page.
  await row('demo.settings').click();
  await page.locator('.detail textarea[aria-label="Value"]').fill('["not", "a dict"]');
  await page.locator('.detail button', {hasText: 'Save'}).click();
  await page.locator('.toolbar .error', {hasText: 'a dict is a JSON object'}).waitFor();
  await page.locator('.detail textarea[aria-label="Value"]').fill('{"units": "imperial", "volume": 1}');
  await page.locator('.detail button', {hasText: 'Save'}).click();
  await row('demo.settings').filter({hasText: '2 keys'}).waitFor();
  assert.deepEqual((await cliDefaults())['demo.settings'], {type: 'dict', value: {units: 'imperial', volume: 1}});

  // A key added with a type; a key and value holding markup show as that text.
  const addKey = async (key, type, text) => {
    await page.locator('button', {hasText: 'Add key…'}).click();
    await page.locator('input[aria-label="New key"]').fill(key);
    await page.locator('.detail select[aria-label="Type"]').selectOption(type);
    await page.locator('.detail [aria-label="Value"]').fill(text);
    await page.locator('.detail button', {hasText: /^Add$/}).click();
  };
  await addKey('page.count', 'int', '7');
  await row('page.count').locator('.value', {hasText: /^7$/}).waitFor();
  assert.deepEqual((await cliDefaults())['page.count'], {type: 'int', value: 7});
  const markup = '<img src=x onerror=alert(1)>';
  await addKey(markup, 'string', '<b>not bold</b>');
  const marked = page.locator('.vlist .row', {hasText: markup});
  await marked.waitFor();
  assert.equal(await marked.locator('.key').innerText(), markup);
  assert.equal(await marked.locator('.value').innerText(), '<b>not bold</b>');
  assert.equal(await page.locator('#view img, #view b').count(), 0);
  assert.deepEqual(dialogs, []);

  // The keyboard: Home selects the first key, Enter goes to its editor.
  await page.locator('.vlist[aria-label="User defaults"]').focus();
  await page.keyboard.press('Home');
  const first = await page.locator('.vlist .row[data-index="0"]').getAttribute('data-key');
  await page.locator('.detail h3', {hasText: first}).waitFor();
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Value');

  // Removal asks first.
  await row('page.count').click();
  await page.locator('.detail button', {hasText: 'Remove…'}).click();
  await page.locator('.confirm button', {hasText: /^Remove$/}).click();
  await row('page.count').waitFor({state: 'detached'});
  assert.equal((await cliDefaults())['page.count'], undefined);

  // The filter and the suite are kept in the URL.
  await page.locator('input[aria-label="Filter the defaults"]').fill('ratio');
  await row('demo.name').waitFor({state: 'detached'});
  await page.locator('input[aria-label^="Suite"]').fill('group.dev.tallowmere.demo');
  await page.locator('input[aria-label^="Suite"]').press('Enter');
  await page.locator('input[aria-label="Filter the defaults"]').fill('');
  await row('demo.name').filter({hasText: 'Tallow Demo (group.dev.tallowmere.demo)'}).waitFor();
  await page.reload();
  assert.equal(await page.locator('input[aria-label^="Suite"]').inputValue(), 'group.dev.tallowmere.demo');
  await row('demo.name').filter({hasText: '(group.dev.tallowmere.demo)'}).waitFor();
  await row('demo.plants').click();
  await page.locator('.detail pre', {hasText: '"tomato"'}).waitFor();
  await shot('defaults');
  // The standard store was not touched by the suite's view.
  assert.equal((await cliDefaults())['demo.name'].value, 'Tallow Demo (standard)');
});

test('keychain: items by class without their secrets; a secret is on the page only once asked for', async () => {
  const secrets = ['demo-api-token-4f2a9c', 'correct horse battery staple'];
  await tab('keychain');
  const generic = page.locator('table[aria-label="Generic passwords"] tr', {hasText: 'dev.tallowmere.demo.api'});
  const internet = page.locator('table[aria-label="Internet passwords"] tr', {hasText: 'garden.tallowmere.dev'});
  await generic.waitFor();
  await internet.waitFor();
  // The platform's codes with their names beside them.
  assert.match(await internet.innerText(), /gardener@tallowmere\.dev\s+garden\.tallowmere\.dev\s+htps \(HTTPS\)\s+\/login/);
  for (const secret of secrets) assert.ok(!(await page.content()).includes(secret), secret);
  await generic.click();
  await page.locator('.detail dt', {hasText: 'Created'}).waitFor();

  await generic.locator('button', {hasText: 'Show'}).click();
  await generic.locator('code.revealed', {hasText: secrets[0]}).waitFor();
  assert.ok((await page.content()).includes(secrets[0]));
  assert.ok(!(await page.content()).includes(secrets[1]));
  await shot('keychain');
  await generic.locator('button', {hasText: 'Hide'}).click();
  await generic.locator('button', {hasText: 'Show'}).waitFor();
  assert.ok(!(await page.content()).includes(secrets[0]));

  await internet.click();
  await page.locator('.detail dd', {hasText: 'htps (HTTPS)'}).waitFor();
  await page.locator('.detail dd', {hasText: 'form (HTML form)'}).waitFor();
});

// Whether the element is whole in sight: inside the viewport and every scrolled box around it,
// and the element a click at its centre lands on.
function inSight(el) {
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) return false;
  for (let box = el.parentElement; box; box = box.parentElement) {
    const style = getComputedStyle(box);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const b = box.getBoundingClientRect();
    if (r.left < b.left || r.right > b.left + box.clientWidth || r.top < b.top || r.bottom > b.top + box.clientHeight) return false;
  }
  return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
}

test('layout: at 1440×900 every keychain item\'s Show is in sight; the split grip sets the detail\'s width', async () => {
  await page.setViewportSize({width: 1440, height: 900});
  try {
    await page.reload();
    const shows = page.locator('.keychain button', {hasText: 'Show'});
    await until(async () => (await shows.count()) === 2, 'both items');
    // The app is connected: the reloaded page asks it, never shows the kept lists first.
    assert.equal(await page.locator('.keychain', {hasText: 'as last listed'}).count(), 0, 'the kept lists were shown');
    for (let i = 0; i < 2; i++) assert.ok(await shows.nth(i).isEnabled(), `Show of item ${i + 1} is off`);
    for (let i = 0; i < 2; i++) assert.ok(await shows.nth(i).evaluate(inSight), `Show of item ${i + 1} is out of sight`);
    await page.locator('table[aria-label="Internet passwords"] button', {hasText: 'Show'}).click();
    await page.locator('table[aria-label="Internet passwords"] code.revealed', {hasText: 'correct horse battery staple'}).waitFor();
    const hide = page.locator('table[aria-label="Internet passwords"] button', {hasText: 'Hide'});
    assert.ok(await hide.evaluate(inSight), 'Hide is out of sight');
    await hide.click();

    // The grip is the detail's bottom left corner: dragging it to the left widens the detail
    // by as much, and the list gives the room.
    const detail = page.locator('.split > .detail');
    const before = await detail.boundingBox();
    const listBefore = await page.locator('.split > .list').boundingBox();
    await page.mouse.move(before.x + 4, before.y + before.height - 4);
    await page.mouse.down();
    await page.mouse.move(before.x - 146, before.y + before.height - 4, {steps: 6});
    await page.mouse.up();
    const after = await detail.boundingBox();
    assert.ok(Math.abs(after.width - before.width - 150) <= 4, `width ${before.width} -> ${after.width}`);
    assert.ok(Math.abs(after.x - (before.x - 150)) <= 4, `left ${before.x} -> ${after.x}`);
    const listAfter = await page.locator('.split > .list').boundingBox();
    assert.ok(Math.abs(listBefore.width - listAfter.width - 150) <= 4, `list ${listBefore.width} -> ${listAfter.width}`);
    await shot('keychain-1440');
  } finally {
    await page.setViewportSize({width: 1280, height: 760});
  }
});

test('strings: a table\'s languages side by side, a missing translation marked, a filter kept on reload', async () => {
  await tab('strings');
  const picker = page.locator('select[aria-label="String table"]');
  await picker.locator('option', {hasText: 'Localizable.strings (1 missing)'}).waitFor({state: 'attached'});
  await picker.selectOption({label: 'bin / Localizable.strings (1 missing)'});
  assert.deepEqual(await page.locator('.cols.head span').allInnerTexts(), ['Key', 'en', 'zh-Hans']);
  const row = (key) => page.locator('.vlist .row', {has: page.locator(`.key[title="${key}"]`)});
  await row('garden.title').filter({hasText: '我的花园'}).waitFor();
  assert.equal(await row('garden.ready').locator('.missing[data-lang="zh-Hans"]').innerText(), 'missing');
  assert.equal(await row('garden.title').locator('.missing').count(), 0);

  await page.locator('input[aria-label="Filter the strings"]').fill('浇水');
  await row('garden.title').waitFor({state: 'detached'});
  await rowCount(2);
  await page.reload();
  assert.equal(await page.locator('input[aria-label="Filter the strings"]').inputValue(), '浇水');
  await row('garden.water').waitFor();
  await page.locator('input[aria-label="Filter the strings"]').fill('');
  await page.locator('input[aria-label="Only keys with a missing translation"]').check();
  await row('garden.title').waitFor({state: 'detached'});
  await rowCount(1);
  await page.locator('input[aria-label="Only keys with a missing translation"]').uncheck();
  await picker.selectOption({label: 'DemoResources.bundle / Extras.strings'});
  await row('extras.season').filter({hasText: '春季'}).waitFor();
  await picker.selectOption({label: 'bin / Localizable.strings (1 missing)'});
  await row('garden.ready').waitFor();
  await shot('strings');
});

// Lines are handed to the page's store as the event stream hands them; they take the numbers
// after the app's last record (so this runs after the views that read the demo's own records).
test('console: with 20,000 lines only the rows in sight exist; reading older lines, new ones never move the view', async () => {
  await tab('console');
  const add = (count) => page.evaluate(async (n) => {
    const {store} = await import('/js/store.js');
    const data = store.dataOf('1');
    for (let i = 0; i < n; i++) {
      const seq = data.lastSeq + 1;
      data.add({seq, time: new Date().toISOString(), service: 'qil.logger', action: 'console',
        userinfo: {list: [`bulk line ${seq}\n`]}, payload: null});
    }
    return data.lastSeq;
  }, count);
  const last = await add(20000);
  await page.locator('.vlist .row', {hasText: `bulk line ${last}`}).waitFor();
  assert.ok(await page.locator('.vlist .row').count() < 200);

  // Up in the list, the view stays on what is being read, with its selection.
  await page.locator('.vlist').evaluate((el) => { el.scrollTop = el.scrollHeight / 2; });
  await page.locator('.vlist .row').nth(5).click();
  const selected = await page.locator('.vlist .row.selected').innerText();
  const top = await page.locator('.vlist').evaluate((el) => el.scrollTop);
  const later = await add(500);
  await page.locator('.status', {hasText: /\d+ of \d+ lines/}).waitFor();
  await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
  assert.equal(await page.locator('.vlist').evaluate((el) => el.scrollTop), top);
  assert.equal(await page.locator('.vlist .row.selected').innerText(), selected);
  assert.equal(await page.locator('.vlist .row', {hasText: `bulk line ${later}`}).count(), 0);
  // At the end again it follows.
  await page.locator('button', {hasText: 'Jump to latest'}).click();
  const newest = await add(10);
  await page.locator('.vlist .row', {hasText: `bulk line ${newest}`}).waitFor();
});

test('console: repeated lines show once with their count; marked lines are copied; JSON in a line pretty-printed', async () => {
  await tab('console');
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], {origin: base});
  const add = (texts) => page.evaluate(async (list) => {
    const {store} = await import('/js/store.js');
    const data = store.dataOf('1');
    for (const text of list) {
      data.add({seq: data.lastSeq + 1, time: new Date().toISOString(), service: 'qil.logger', action: 'console',
        userinfo: {list: [`${text}\n`]}, payload: null});
    }
  }, texts);
  await add(['same again', 'same again', 'same again', 'then another', 'state {"plants": ["basil", "tomato"], "ok": true}']);
  const row = (text) => page.locator('.vlist .row', {hasText: text});
  await row('then another').waitFor();
  assert.equal(await row('same again').count(), 1);
  assert.equal(await row('same again').locator('.badge.repeat').innerText(), '×3');

  // Marked lines, a run with all its lines, copied as the saved log has them.
  await row('same again').click();
  await row('then another').click({modifiers: ['Shift']});
  await page.locator('button', {hasText: 'Copy 2 lines'}).click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /^\S+\tout\tsame again\n\S+\tout\tsame again\n\S+\tout\tsame again\n\S+\tout\tthen another$/);
  assert.equal(await page.locator('.vlist .row.marked').count(), 2);

  await row('state {').click();
  await page.locator('.detail button', {hasText: 'JSON'}).click();
  await page.locator('.detail pre', {hasText: '"plants": [\n    "basil",'}).waitFor();

  // Without grouping every line has its row.
  await page.locator('input[aria-label="Group repeated lines"]').uncheck();
  await until(async () => (await row('same again').count()) === 3, 'three rows');
  await page.locator('input[aria-label="Group repeated lines"]').check();
  await until(async () => (await row('same again').count()) === 1, 'one row');
});

test('apps: a second app appears and a closed one shows as gone, without a reload', async () => {
  await tab('apps');
  const second = startDemo('demo-2');
  const row = page.locator('tr[data-app="2"]');
  await row.filter({hasText: 'connected'}).waitFor();
  // Something to read once it is gone: its first log entry comes with its first tick (its first
  // push may be another service's).
  await until(async () => {
    const res = await fetch(`${base}/api/v1/apps/2/events`);
    return res.ok && (await res.json()).events.some((e) => e.service === 'qil.logger');
  }, 'a log entry of the second app');
  await stop(second);
  await row.filter({hasText: 'gone'}).waitFor();
  await page.locator('#app-picker option', {hasText: '(gone)'}).waitFor({state: 'attached'});
  // The header keeps to one line with a gone app in the picker, the host's state in sight.
  const header = await page.locator('header.bar').evaluate((el) => ({height: el.getBoundingClientRect().height,
    control: document.getElementById('app-picker').getBoundingClientRect().height,
    stateRight: document.getElementById('host-state').getBoundingClientRect().right}));
  assert.ok(header.height < 2 * header.control, `header ${header.height} px high`);
  assert.ok(header.stateRight <= 1280, `host state ends at ${header.stateRight}`);
  await shot('apps-gone');
  // What the gone app sent stays readable, marked as gone.
  await row.click();
  await tab('pushes');
  await page.locator('#app-banner', {hasText: 'is gone'}).waitFor();
  await page.locator('.vlist .row', {hasText: 'qil.logger'}).first().waitFor();
  await page.locator('.status', {hasText: 'the app is gone'}).waitFor();
  assert.deepEqual(pageErrors, []);
});
