// The network view in headless Chromium against a real `tallow-host serve`, the demo and the
// network test app over loopback: the table sorts, its HAR of the filtered rows holds those rows
// only, bodies show as a JSON tree and can be searched, the row menu copies, Clear empties, and
// the view tells when the app's monitor is off after it started again.
// Each state leaves a screenshot (light and dark) in TALLOW_WEB_SCREENSHOTS.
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
let context;
let page;
let demo;
const others = [];
const pageErrors = [];

const apps = () => harness.apps(base);

before(async () => {
  tmp = await mkdtemp(join(tmpdir(), 'tallow-web-network-'));
  ({process: host, agentPort, base} = await harness.startHost(binDir, tmp));
  demo = harness.startDemo(binDir, agentPort, tmp, 'demo');
  await until(async () => (await apps()).some((a) => a.connected), 'the demo to connect');
  browser = await harness.launchBrowser();
  context = await browser.newContext({viewport: {width: 1440, height: 900}, acceptDownloads: true});
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], {origin: base});
  page = await context.newPage();
  page.setDefaultTimeout(kWait);
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});

after(async () => {
  if (browser) await browser.close();
  for (const child of [demo, ...others]) if (child) await stop(child);
  if (host) {
    const code = await stop(host);
    assert.equal(code, 0, `tallow-host did not stop cleanly:\n${host.out}`);
  }
  if (tmp) await rm(tmp, {recursive: true, force: true});
});

// A screenshot in the light and in the dark scheme.
async function shot(name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({colorScheme: scheme});
    await page.screenshot({path: join(shots, `${name}${scheme === 'dark' ? '-dark' : ''}.png`)});
  }
  await page.emulateMedia({colorScheme: 'light'});
}

const rows = () => page.locator('.vlist .row');
const filterBox = () => page.locator('input[aria-label="Filter the transactions"]');
const detailTab = (name) => page.locator('.detail .tabs button', {hasText: name}).click();

// The cells of one column of the rows in sight, top to bottom.
function columnTexts(key) {
  return page.evaluate((key) => [...document.querySelectorAll('.vlist .row')]
    .sort((a, b) => Number(a.dataset.index) - Number(b.dataset.index))
    .map((row) => row.querySelector(`.c-${key}`).textContent), key);
}

// A duration cell as seconds ("" while running: before every finished one).
function seconds(text) {
  const m = /^([\d.]+) (µs|ms|s)$/.exec(text);
  if (!m) return -1;
  return Number(m[1]) * {µs: 1e-6, ms: 1e-3, s: 1}[m[2]];
}
// A status cell as it sorts: running first, failed last.
const statusOrder = (text) => (text === 'failed' ? 1000 : text === '…' ? -1 : Number(text));

function assertOrdered(values, dir, what) {
  for (let i = 1; i < values.length; i++) {
    assert.ok(dir > 0 ? values[i - 1] <= values[i] : values[i - 1] >= values[i],
      `${what}: ${values[i - 1]} before ${values[i]} in ${JSON.stringify(values)}`);
  }
}

// The HAR a link of the view saves, checked against the HAR 1.2 schema.
async function savedHar(label = 'Save HAR') {
  const download = page.waitForEvent('download');
  await page.locator('a.download', {hasText: label}).click();
  const har = JSON.parse(await readFile(await (await download).path(), 'utf8'));
  assert.equal(har.log.version, '1.2');
  const schema = JSON.parse(await readFile(new URL('../host/data/har-1.2.schema.json', import.meta.url), 'utf8'));
  assert.deepEqual(schemaProblems(har, schema, schema, 'har'), []);
  return har;
}

// The numbers of "N of M transactions".
async function counts() {
  const text = await page.locator('.status').first().textContent();
  const m = /(\d+) of (\d+) transactions/.exec(text);
  return m ? {shown: Number(m[1]), all: Number(m[2])} : null;
}

test('network: the demo\'s traffic as a table sorted by duration and by status, its JSON body as a tree with search', async () => {
  await page.goto(`${base}/network?app=1`);
  await page.locator('button', {hasText: 'Start'}).first().click();
  await page.locator('span[role=status]', {hasText: 'monitoring'}).waitFor();
  // Start shows that it is on.
  await page.locator('button.on[aria-pressed=true]', {hasText: 'Start'}).waitFor();
  const headers = await page.locator('.net-header .cell').allTextContents();
  assert.deepEqual(headers.map((t) => t.trim()),
    ['Time', 'Method', 'Status', 'Host', 'Path', 'Type', 'Size', 'Duration', 'Mechanism']);
  // A round of the demo's roads: a failure, both libcurl ones, the JSON POST of a session task.
  await rows().filter({hasText: 'failed'}).first().waitFor();
  await rows().filter({hasText: 'libcurl multi'}).first().waitFor();
  const post = rows().filter({hasText: 'dataTaskWithRequest:completionHandler:'}).filter({hasText: '200'}).first();
  await post.waitFor();
  // Durations read with their precision: no request of the demo takes no time at all.
  const durations = (await columnTexts('duration')).filter((t) => t);
  assert.ok(durations.length > 0 && durations.every((t) => seconds(t) > 0), JSON.stringify(durations));
  // 2xx is coloured as such.
  assert.ok(await page.locator('.vlist .row .c-status.status-2xx').count() > 0);
  await shot('network-table');

  // Sorting by duration: up, then down; by status: up.
  const duration = page.locator('.net-header .cell[data-key=duration]');
  await duration.click();
  await page.locator('.net-header .cell[data-key=duration][aria-sort=ascending]').waitFor();
  assertOrdered((await columnTexts('duration')).map(seconds), 1, 'duration, ascending');
  await duration.click();
  await page.locator('.net-header .cell[data-key=duration][aria-sort=descending]').waitFor();
  assertOrdered((await columnTexts('duration')).map(seconds), -1, 'duration, descending');
  await page.locator('.net-header .cell[data-key=status]').click();
  await page.locator('.net-header .cell[data-key=status][aria-sort=ascending]').waitFor();
  assertOrdered((await columnTexts('status')).map(statusOrder), 1, 'status, ascending');
  // The sort survives a reload.
  await page.reload();
  await page.locator('.net-header .cell[data-key=status][aria-sort=ascending]').waitFor();

  // The JSON body as a tree: it folds shut, and opens whole.
  await post.click();
  await detailTab('Response');
  const tree = page.locator('.detail .json-tree');
  await tree.locator('.key', {hasText: 'plant'}).waitFor();
  assert.equal(await tree.evaluate((t) => t.open), true);
  await tree.locator(':scope > summary').click();
  assert.equal(await tree.evaluate((t) => t.open), false);
  await tree.locator('.key', {hasText: 'plant'}).waitFor({state: 'hidden'});
  await page.locator('.detail button', {hasText: 'Expand all'}).click();
  await tree.locator('.key', {hasText: 'plant'}).waitFor();
  // The tab stays chosen for the next request.
  await rows().filter({hasText: '/hello'}).filter({hasText: '200'}).first().click();
  await page.locator('.detail .tabs button.current', {hasText: 'Response'}).waitFor();
  await page.locator('.detail table.headers', {hasText: 'Set-Cookie'}).filter({hasText: 'demo_session'}).waitFor();

  // A search in the body marks its matches and steps through them.
  await post.click();
  await tree.waitFor();
  const find = page.locator('.detail input[aria-label="Find in body"]');
  await find.fill('a');
  const current = page.locator('.detail pre.body-text mark.current');
  await current.waitFor();
  assert.equal((await current.textContent()).toLowerCase(), 'a');
  const marks = await page.locator('.detail pre.body-text mark').count();
  assert.ok(marks > 1);
  await page.locator('.detail .find-count', {hasText: `1 of ${marks}`}).waitFor();
  await find.press('Enter');
  await page.locator('.detail .find-count', {hasText: `2 of ${marks}`}).waitFor();
  await page.locator('.detail button[title^="Previous"]').click();
  await page.locator('.detail .find-count', {hasText: `1 of ${marks}`}).waitFor();
  await find.fill('no such text');
  await page.locator('.detail .find-count', {hasText: 'no match'}).waitFor();
  await shot('network-json');

  // The binary body as hex, the first 64 KiB of it.
  await rows().filter({hasText: '/large'}).filter({hasText: '200'}).first().click();
  await page.locator('.detail pre.hex').waitFor();
  await page.locator('.detail', {hasText: 'the first 64 KiB as hex'}).waitFor();
  assert.equal((await page.locator('.detail pre.hex').textContent()).split('\n').length, 64 * 1024 / 16);

  // The timing tab gives the record's own times.
  await detailTab('Timing');
  await page.locator('.detail dt', {hasText: 'Latency'}).waitFor();
  const timing = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.detail dt')]
    .map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
  assert.ok(seconds(timing.Duration) > 0 && seconds(timing.Duration) >= seconds(timing['Latency (until the response began)']),
    JSON.stringify(timing));
  await detailTab('Overview');
  await page.locator('.net-header .cell[data-key=status]').click(); // descending
  await page.locator('.net-header .cell[data-key=status]').click(); // as they came
  await page.locator('.net-header .cell[data-key=status][aria-sort=none]').waitFor();
  assert.deepEqual(pageErrors, []);
});

test('network: the row menu copies; a filtered HAR holds the filtered rows only; Clear empties the list here and on the host', async () => {
  await page.goto(`${base}/network?app=1`);
  const hello = rows().filter({hasText: '/hello'}).filter({hasText: '200'}).first();
  await hello.waitFor();
  await hello.click({button: 'right'});
  await page.locator('.menu button', {hasText: 'Copy URL'}).click();
  await page.locator('span[role=status]', {hasText: 'copied the URL'}).waitFor();
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^http:\/\/127\.0\.0\.1:\d+\/hello$/);
  // The keyboard opens it too.
  await page.locator('.vlist').focus();
  await page.keyboard.press('Shift+F10');
  await page.locator('.menu button', {hasText: 'Copy as cURL'}).click();
  await page.locator('span[role=status]', {hasText: 'copied the cURL command'}).waitFor();
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /^curl .*\/hello/);

  // The demo's monitor off, so that the list holds still.
  await page.locator('button', {hasText: 'Stop'}).click();
  await page.locator('span[role=status]', {hasText: 'stopped'}).waitFor();
  await page.locator('button.on[aria-pressed=true]', {hasText: 'Stop'}).waitFor();
  await filterBox().fill('/hello');
  await page.locator('select[aria-label=Status]').selectOption('2xx');
  let filtered;
  let shown;
  await until(async () => {
    shown = await counts();
    filtered = await savedHar('Filtered HAR');
    return shown && filtered.log.entries.length === shown.shown && shown.shown > 0 && shown.all > shown.shown;
  }, 'the filtered HAR to hold the rows shown');
  for (const entry of filtered.log.entries) {
    assert.match(entry.request.url, /\/hello/);
    assert.ok(entry.response.status >= 200 && entry.response.status < 300, String(entry.response.status));
  }
  const everything = await savedHar('Save HAR');
  assert.equal(everything.log.entries.length, shown.all);
  await shot('network-filtered');

  // Clear: the view and the host's list of the app.
  await page.locator('button', {hasText: 'Clear'}).click();
  await page.locator('span[role=status]', {hasText: `cleared ${shown.all} transaction`}).waitFor();
  await page.locator('.status', {hasText: '0 of 0 transactions'}).waitFor();
  const listed = await (await fetch(`${base}/api/v1/apps/1/network`)).json();
  assert.equal(listed.transactions.length, 0);
  await page.locator('.status', {hasText: `the host keeps the last ${listed.maxRows.toLocaleString('en')}`}).waitFor();
  await page.reload();
  await page.locator('.status', {hasText: '0 of 0 transactions (the host keeps the last'}).waitFor();
  await filterBox().fill('');
  await page.locator('select[aria-label=Status]').selectOption('');
  assert.deepEqual(pageErrors, []);
});

test('network: a column hidden and a column resized stay so after a reload', async () => {
  await page.goto(`${base}/network?app=1`);
  const cell = (key) => page.locator(`.net-header .cell[data-key=${key}]`);
  await cell('host').waitFor();
  await page.locator('button', {hasText: 'Columns'}).click();
  await page.locator('.menu button[aria-checked=true]', {hasText: 'Host'}).click();
  await cell('host').waitFor({state: 'detached'});
  const box = await cell('path').boundingBox();
  const grip = await cell('path').locator('.grip').boundingBox();
  await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await page.mouse.down();
  await page.mouse.move(grip.x + grip.width / 2 + 80, grip.y + grip.height / 2, {steps: 4});
  await page.mouse.up();
  const wider = (await cell('path').boundingBox()).width;
  assert.ok(Math.abs(wider - (box.width + 80)) <= 2, `${box.width} -> ${wider}`);
  await page.reload();
  await cell('path').waitFor();
  assert.equal(await cell('host').count(), 0);
  assert.ok(Math.abs((await cell('path').boundingBox()).width - wider) <= 1);
  // As it was, for the tests after this one.
  await page.evaluate(() => localStorage.removeItem('network.columns'));
  await page.reload();
  await cell('host').waitFor();
  assert.deepEqual(pageErrors, []);
});

test('network: after the app starts again with its monitor off, the view says so and offers Start', async () => {
  await page.goto(`${base}/network?app=1`);
  await page.locator('button', {hasText: 'Start'}).first().click();
  await page.locator('span[role=status]', {hasText: 'monitoring'}).waitFor();
  const before = (await apps()).find((a) => a.id === 1).connectedAt;
  await stop(demo);
  demo = harness.startDemo(binDir, agentPort, tmp, 'demo');
  await until(async () => (await apps()).some((a) => a.id === 1 && a.connected && a.connectedAt !== before),
    'the demo to come back');
  const note = page.locator('.monitor-note', {hasText: 'its network monitor is off'});
  await note.waitFor();
  await page.locator('button.on[aria-pressed=true]', {hasText: 'Stop'}).waitFor();
  await shot('network-monitor-off');
  await note.locator('button', {hasText: 'Start'}).click();
  await note.waitFor({state: 'hidden'});
  await page.locator('button.on[aria-pressed=true]', {hasText: 'Start'}).waitFor();
  await rows().filter({hasText: '/hello'}).first().waitFor();
  assert.deepEqual(pageErrors, []);
});

test('network: the selected transaction comes back after a reload, with its tab, in sight; one that is gone is dropped', async () => {
  await page.setViewportSize({width: 1440, height: 400});
  await page.goto(`${base}/network?app=1`);
  await page.locator('button', {hasText: 'Start'}).first().click();
  await page.locator('span[role=status]', {hasText: 'monitoring'}).waitFor();
  const list = page.locator('.vlist');
  const geometry = () => list.evaluate((el) => ({top: el.scrollTop, height: el.clientHeight, full: el.scrollHeight}));
  // More rows than fit, so that coming back to the end would leave an early row out of sight.
  await until(async () => {
    const g = await geometry();
    return g.full > g.height + 4 * 20;
  }, 'more transactions than the list shows');
  await list.evaluate((el) => { el.scrollTop = 0; });
  const chosen = page.locator('.vlist .row[data-index="1"]');
  const text = await chosen.textContent();
  await chosen.click();
  await detailTab('Timing');
  await page.locator('.detail dt', {hasText: 'Latency'}).waitFor();
  const id = new URL(page.url()).searchParams.get('tx');
  assert.match(id, /^\d+$/);
  const heading = await page.locator('.detail h3').textContent();

  await page.reload();
  const selected = page.locator('.vlist .row.selected');
  await selected.waitFor();
  assert.equal(await selected.textContent(), text);
  assert.equal(await page.locator('.detail h3').textContent(), heading);
  await page.locator('.detail .tabs button.current', {hasText: 'Timing'}).waitFor();
  await page.locator('.detail dt', {hasText: 'Latency'}).waitFor();
  assert.equal(new URL(page.url()).searchParams.get('tx'), id);
  // In sight, though the list's end is further down than the list is high.
  assert.ok(await selected.evaluate((row) => {
    const r = row.getBoundingClientRect();
    const box = row.parentElement.getBoundingClientRect();
    return r.top >= box.top && r.bottom <= box.bottom;
  }), 'the selected row is in sight after the reload');

  // The last row chosen while following: the list follows again after a reload.
  await page.locator('button', {hasText: 'Jump to latest'}).click();
  await list.focus();
  await page.keyboard.press('End');
  await page.locator('.vlist .row.selected').waitFor();
  assert.equal(new URL(page.url()).searchParams.get('held'), null);
  await page.reload();
  await selected.waitFor();
  const atEnd = async () => {
    const g = await geometry();
    return g.top + g.height >= g.full - 10;
  };
  const before = (await geometry()).full;
  await until(async () => (await geometry()).full > before && await atEnd(), 'the list to follow new rows');

  // A transaction the host no longer has (none has the number 0): no selection,
  // and it leaves the URL.
  await page.goto(`${base}/network?app=1&tx=0&held=1`);
  await rows().first().waitFor();
  await until(async () => new URL(page.url()).searchParams.get('tx') === null, 'the gone selection to be dropped');
  assert.equal(await page.locator('.vlist .row.selected').count(), 0);
  await page.locator('.detail', {hasText: 'Select a transaction to see it whole.'}).waitFor();
  await page.setViewportSize({width: 1440, height: 900});
  assert.deepEqual(pageErrors, []);
});

test('network: the test app\'s fixed script arrives live, filters, and shows headers, bodies and cookies', async () => {
  // The network test app feeds its agent's recorder a fixed script once monitoring is on.
  // It shares the demo's bundle, so it is told apart by its connection.
  const connected = new Set((await apps()).filter((a) => a.connected).map((a) => a.id));
  const netapp = harness.start(join(binDir, 'tallow-netapp'), ['-QILHostAddress', `127.0.0.1:${agentPort}`],
    {TALLOW_HOME: join(tmp, 'netapp')});
  others.push(netapp);
  let id = null;
  await until(async () => {
    const fresh = (await apps()).find((a) => a.connected && !connected.has(a.id) && a.bundleId);
    id = fresh ? fresh.id : null;
    return id !== null;
  }, 'the network app');
  await page.goto(`${base}/network?app=${id}`);
  await page.locator('button', {hasText: 'Start'}).first().click();
  await page.locator('.status', {hasText: '7 of 7 transactions'}).waitFor();
  await rows().filter({hasText: 'failed'}).waitFor();

  // A filter by text, then by status class.
  await filterBox().fill('pixel');
  await page.locator('.status', {hasText: '1 of 7 transactions'}).waitFor();
  await rows().first().click();
  await detailTab('Response');
  await page.locator('.detail img.preview').waitFor();
  await page.waitForFunction(() => document.querySelector('.detail img.preview').naturalWidth === 1);
  await filterBox().fill('');
  await page.locator('select[aria-label=Status]').selectOption('3xx');
  await page.locator('.status', {hasText: '1 of 7 transactions'}).waitFor();
  await page.locator('select[aria-label=Status]').selectOption('');
  // Body text is searched on the host.
  await filterBox().fill('hello from the test');
  await page.locator('.status', {hasText: '1 of 7 transactions'}).waitFor();
  await rows().first().click();
  await page.locator('.detail pre', {hasText: 'hello from the test server'}).waitFor();
  await page.locator('.detail table.headers', {hasText: 'Set-Cookie'}).waitFor();
  await filterBox().fill('');

  // JSON as a tree, raw on demand; the request's body beside it; the query's parameters.
  await rows().filter({hasText: '/echo'}).click();
  await page.locator('.detail .json-tree .key', {hasText: 'ok'}).waitFor();
  await page.locator('.detail button', {hasText: 'Raw'}).click();
  await page.locator('.detail pre', {hasText: '"ok": true'}).waitFor();
  await detailTab('Request');
  await page.locator('.detail pre', {hasText: 'echo no'}).waitFor();
  await page.waitForFunction(() => !document.querySelector('.detail button[title="Copy to the clipboard"]').disabled);
  // The app's HTML is text here, never markup.
  await rows().filter({hasText: '/new'}).click();
  await detailTab('Response');
  await page.locator('.detail pre', {hasText: '<p>moved <b>here</b></p>'}).waitFor();
  assert.equal(await page.locator('.detail b').count(), 0);
  await shot('network');

  await page.locator('button', {hasText: 'Cookies'}).click();
  await page.locator('.detail table.cookies', {hasText: 'abc123'}).waitFor();

  const har = await savedHar();
  assert.equal(har.log.entries.length, 7);
  assert.deepEqual(pageErrors, []);
});

// The problems of a value against the JSON Schema keywords the HAR schema of tests/host/data
// uses (type, required, properties, items, enum, minimum, format date-time, local $ref).
function schemaProblems(value, schema, root, at) {
  if (schema.$ref) return schemaProblems(value, root.definitions[schema.$ref.split('/').pop()], root, at);
  const types = {object: (v) => v !== null && typeof v === 'object' && !Array.isArray(v), array: Array.isArray,
    string: (v) => typeof v === 'string', boolean: (v) => typeof v === 'boolean', integer: Number.isInteger,
    number: (v) => typeof v === 'number'};
  if (schema.type && !types[schema.type](value)) return [`${at}: not of type ${schema.type}`];
  const out = [];
  if (schema.enum && !schema.enum.includes(value)) out.push(`${at}: not one of ${schema.enum}`);
  if (schema.minimum !== undefined && value < schema.minimum) out.push(`${at}: below ${schema.minimum}`);
  if (schema.format === 'date-time' && !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/.test(value)) {
    out.push(`${at}: no ISO 8601 date-time`);
  }
  for (const key of schema.required || []) if (!(key in value)) out.push(`${at}: lacks ${key}`);
  for (const [key, sub] of Object.entries(schema.properties || {})) {
    if (key in value) out.push(...schemaProblems(value[key], sub, root, `${at}.${key}`));
  }
  if (schema.items) value.forEach((item, i) => out.push(...schemaProblems(item, schema.items, root, `${at}[${i}]`)));
  return out;
}
