// What the browser tests and the measurement share: a real `tallow-host serve` on free loopback
// ports with a data folder of its own, demo apps pointed at it, and headless Chromium.
import {spawn} from 'node:child_process';
import {readFileSync} from 'node:fs';
import {join} from 'node:path';
import {chromium} from 'playwright-core';

export const kWait = 30000; // generous: CI runs this beside other tests on two cores

// A child process whose output is kept, with a wait for a pattern in it.
export function start(program, args, env = {}) {
  const child = spawn(program, args, {env: {...process.env, ...env}, stdio: ['ignore', 'pipe', 'pipe']});
  child.out = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.out += d; });
  child.exited = new Promise((resolve) => child.on('exit', resolve));
  child.waitFor = (pattern, ms = kWait) => new Promise((resolve, reject) => {
    const deadline = setTimeout(() => reject(new Error(`no ${pattern} in the output of ${program}:\n${child.out}`)), ms);
    const look = () => {
      const m = pattern.exec(child.out);
      if (m) {
        clearTimeout(deadline);
        child.stdout.off('data', look);
        resolve(m);
      }
    };
    child.stdout.on('data', look);
    look();
  });
  return child;
}

export async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  return child.exited;
}

export async function until(condition, what, ms = kWait) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The API token of every host started here, by origin. Node's fetch sends it to its host (unless
// the request names an Authorization of its own), and every browser context of launchBrowser()
// holds the page's cookie for it, as the login address would have set it.
const tokens = new Map();
export const fetchWithoutToken = globalThis.fetch;
globalThis.fetch = (resource, options = {}) => {
  const token = tokens.get(new URL(resource instanceof Request ? resource.url : resource).origin);
  if (!token) return fetchWithoutToken(resource, options);
  const headers = new Headers(options.headers);
  if (!headers.has('Authorization')) headers.set('Authorization', `Bearer ${token}`);
  return fetchWithoutToken(resource, {...options, headers});
};
function pageCookies() {
  return [...tokens].map(([origin, value]) => ({
    name: `tallow_token_${new URL(origin).port}`, value, url: origin, httpOnly: true, sameSite: 'Strict'}));
}

// `tallow-host serve` with its data in `dir`: {process, agentPort, base, token, login} (login: the
// one-time address serve printed).
export async function startHost(binDir, dir) {
  const host = start(join(binDir, 'tallow-host'), ['serve', '--port', '0', '--api', '0', '--data-dir', join(dir, 'data')]);
  await host.waitFor(/stop with Ctrl-C/);
  const agentPort = Number(/listening for agents on 127\.0\.0\.1:(\d+)/.exec(host.out)[1]);
  const apiPort = Number(/web page on http:\/\/127\.0\.0\.1:(\d+)\//.exec(host.out)[1]);
  const login = /web page on (\S+)/.exec(host.out)[1];
  const base = `http://127.0.0.1:${apiPort}`;
  const token = readFileSync(join(dir, 'data', 'api-token'), 'utf8').trim();
  tokens.set(base, token);
  return {process: host, agentPort, base, token, login};
}

// A demo app with its sandbox in dir/name, pointed at the host.
export function startDemo(binDir, agentPort, dir, name) {
  const demo = start(join(binDir, 'tallow-demo'), ['-QILHostAddress', `127.0.0.1:${agentPort}`],
    {TALLOW_HOME: join(dir, name)});
  demo.home = join(dir, name);
  return demo;
}

export async function apps(base) {
  const res = await fetch(`${base}/api/v1/apps`);
  return (await res.json()).apps;
}

export async function launchBrowser() {
  // As root (CI), Chromium's own sandbox cannot start.
  const browser = await chromium.launch({executablePath: process.env.TALLOW_CHROMIUM || 'chromium', args: ['--no-sandbox', '--disable-dev-shm-usage']});
  // Contexts and pages come with the page's cookie of every host started so far;
  // newContextWithoutToken() makes one without.
  const newContext = browser.newContext.bind(browser);
  browser.newContextWithoutToken = newContext;
  browser.newContext = async (...options) => {
    const context = await newContext(...options);
    if (tokens.size) await context.addCookies(pageCookies());
    return context;
  };
  browser.newPage = async (...options) => (await browser.newContext(...options)).newPage();
  return browser;
}
