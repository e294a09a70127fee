// Measures the console view with a long list: frame times while 100,000 lines arrive (2,000 a
// frame, far more than an app sends) and while scrolling through them, against the frame times
// of the same page idle in the same run, and the page's JavaScript heap.
//   node tests/web/measure.js BIN_DIR [LINES]
import {mkdtemp, rm} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import * as harness from './harness.js';

const binDir = process.argv[2];
const lines = Number(process.argv[3] || 100000);
if (!binDir) {
  console.error('usage: node measure.js BIN_DIR [LINES]');
  process.exit(2);
}
const tmp = await mkdtemp(join(tmpdir(), 'tallow-web-measure-'));
const {process: host, agentPort, base} = await harness.startHost(binDir, tmp);
const demo = harness.startDemo(binDir, agentPort, tmp, 'demo');
await harness.until(async () => (await harness.apps(base)).some((a) => a.connected), 'the demo');
const browser = await harness.launchBrowser();
try {
  const page = await browser.newPage({viewport: {width: 1280, height: 760}});
  await page.goto(`${base}/console?app=1`);
  await page.locator('.vlist').waitFor();
  const result = await page.evaluate(async (count) => {
    const {store} = await import('/js/store.js');
    const data = store.dataOf('1');
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    // Frame intervals while `work` runs once per frame until it says it is done.
    async function frames(work) {
      const gaps = [];
      let last = performance.now();
      for (let i = 0; ; i++) {
        const done = work(i);
        await frame();
        const now = performance.now();
        gaps.push(now - last);
        last = now;
        if (done) break;
      }
      gaps.sort((a, b) => a - b);
      return {frames: gaps.length, p50: gaps[Math.floor(gaps.length / 2)], p95: gaps[Math.floor(gaps.length * 0.95)],
        max: gaps[gaps.length - 1]};
    }
    const idle = await frames((i) => i >= 120);
    let seq = data.lastSeq;
    const perFrame = 2000;
    const started = performance.now();
    const feeding = await frames((i) => {
      for (let k = 0; k < perFrame; k++) {
        seq++;
        data.add({seq, time: new Date().toISOString(), service: 'qil.logger', action: 'console',
          userinfo: {list: [`line ${seq} of a long run: ${'x'.repeat(seq % 80)}\n`]}, payload: null});
      }
      return (i + 1) * perFrame >= count;
    });
    const fed = performance.now() - started;
    const list = document.querySelector('.vlist');
    const scrolling = await frames((i) => {
      list.scrollTop = (i * 9973 * 20) % list.scrollHeight;
      return i >= 240;
    });
    const rows = document.querySelectorAll('.vlist .row').length;
    const heap = performance.memory ? performance.memory.usedJSHeapSize : 0;
    return {idle, feeding, scrolling, fed, rows, heap, entries: data.console.entries.length};
  }, lines);
  const f = (x) => x.toFixed(1);
  console.log(`console view, ${result.entries} lines (${result.rows} rows in the DOM)`);
  console.log(`idle frames:      p50 ${f(result.idle.p50)} ms  p95 ${f(result.idle.p95)} ms  max ${f(result.idle.max)} ms`);
  console.log(`while arriving:   p50 ${f(result.feeding.p50)} ms  p95 ${f(result.feeding.p95)} ms  max ${f(result.feeding.max)} ms` +
    `  (${lines} lines in ${f(result.fed)} ms; p95 ${f(result.feeding.p95 / result.idle.p95)}x idle)`);
  console.log(`while scrolling:  p50 ${f(result.scrolling.p50)} ms  p95 ${f(result.scrolling.p95)} ms  max ${f(result.scrolling.max)} ms` +
    `  (p95 ${f(result.scrolling.p95 / result.idle.p95)}x idle)`);
  console.log(`JavaScript heap:  ${(result.heap / 1048576).toFixed(1)} MiB`);
} finally {
  await browser.close();
  await harness.stop(demo);
  await harness.stop(host);
  await rm(tmp, {recursive: true, force: true});
}
