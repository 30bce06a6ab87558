'use strict';
// What the browser tests share: the real gateway (tests/tools/seatmap_gateway) with a policy file and a
// clock of its own, headless Chromium from the system (/usr/bin/chromium, never a downloaded one), and a
// page of the seat map on a fake clock.
const assert = require('node:assert/strict');
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const {chromium} = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const BUILD_DIR = process.env.OV_BUILD_DIR || path.join(ROOT, 'build', 'asan');
const CHROMIUM = process.env.OV_CHROMIUM || '/usr/bin/chromium';
const STEP_MS = 20000;  // the limit of every wait below
const POLL_MS = 15000;

// Where the tests write what a person should look at.
const SHOT_DIR = process.env.OV_SHOT_DIR || path.join(BUILD_DIR, 'seatmap-shots');

function gatewayCommand() {
  if (process.env.OV_SEATMAP_GATEWAY) return process.env.OV_SEATMAP_GATEWAY.split(' ');
  return [path.join(BUILD_DIR, 'tests', 'tools', 'seatmap_gateway')];
}

function withLimit(promise, what, ms = STEP_MS) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

class Gateway {
  static async start(policy) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'seatmap-'));
    const gw = new Gateway(dir);
    gw.setPolicy(policy);
    const [cmd, ...args] = gatewayCommand();
    gw.proc = spawn(cmd, [...args, gw.policyFile, gw.fileDir], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: {...process.env, OV_AGENT_DATA_DIR: path.join(dir, 'data'), ASAN_OPTIONS: 'detect_leaks=0'},
    });
    gw.proc.stdin.on('error', () => {});  // a gateway that died shows as a command without answer
    gw.lines = readline.createInterface({input: gw.proc.stdout});
    gw.waiting = [];
    gw.lines.on('line', (line) => {
      const next = gw.waiting.shift();
      if (next) next(line);
    });
    gw.exited = new Promise((resolve) => {
      gw.proc.on('exit', (code) => resolve(`exit ${code}`));
      gw.proc.on('error', (e) => resolve(`${cmd}: ${e.message}`));  // not started at all
    });
    let first;
    try {
      first = await withLimit(Promise.race([gw.line(), gw.exited]), 'gateway start');
    } catch (e) {
      first = e.message;
    }
    const m = /^port (\d+)$/.exec(first);
    if (!m) {
      await gw.stop();
      assert.fail(`gateway did not start: ${first}`);
    }
    gw.origin = `http://127.0.0.1:${m[1]}`;
    gw.port = Number(m[1]);
    return gw;
  }

  constructor(dir) {
    this.dir = dir;
    this.policyFile = path.join(dir, 'policy.json');
    this.fileDir = path.join(dir, 'files');
    fs.mkdirSync(this.fileDir);
    fs.mkdirSync(path.join(dir, 'data'));
  }

  line() {
    return new Promise((resolve) => this.waiting.push(resolve));
  }

  // Replaces the policy at once (a new file renamed over the old: a getter never reads half of it).
  setPolicy(policy) {
    const tmp = this.policyFile + '.tmp';
    fs.writeFileSync(tmp, JSON.stringify(policy));
    fs.renameSync(tmp, this.policyFile);
  }

  addFile(sha, bytes) {
    fs.writeFileSync(path.join(this.fileDir, sha), bytes);
  }

  async advance(seconds) {
    const answer = this.line();
    this.proc.stdin.write(`advance ${seconds}\n`);
    assert.equal(await withLimit(answer, 'advance'), 'ok');
  }

  request(method, target, body, headers = {}) {
    return withLimit(new Promise((resolve, reject) => {
      const req = http.request({host: '127.0.0.1', port: this.port, method, path: target, headers}, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks)}));
      });
      req.on('error', reject);
      req.end(body);
    }), `${method} ${target}`);
  }

  // A client PC's snapshot, through the gateway's own route.
  async snap(hostname, playing = '', mac = null) {
    const body = JSON.stringify({mac: mac || `mac-${hostname}`, hostname, ip: '127.0.0.1', playing, client_ver: '1'});
    const r = await this.request('POST', '/api/snap', body, {'Content-Type': 'application/json'});
    assert.ok(r.status === 200 || r.status === 204, `snapshot of ${hostname}: ${r.status} ${r.body}`);
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.pid !== undefined) this.proc.stdin.end();
    try {
      await withLimit(this.exited, 'gateway exit', 5000);
    } catch (e) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
    fs.rmSync(this.dir, {recursive: true, force: true});
  }
}

function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--autoplay-policy=no-user-gesture-required'],
  });
}

// Counts the page's finished requests in the page itself: a listener added at send() runs after the
// page's own handlers, so when the count has risen the page has handled the answer.
const COUNT_REQUESTS = `(function () {
  window.__done = 0;
  var send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function () {
    this.addEventListener('loadend', function () { window.__done++; });
    return send.apply(this, arguments);
  };
})();`;

// Opens the seat map in a fresh context (no cookies) on a fake clock that stands still; `requests`
// gathers every URL that the page asked for.
// `time` starts the page's clock at that moment (the page runs in the time zone of Shanghai);
// `scripts` run in the page before the fake clock is installed (they see the real timers).
async function openPage(browser, gw, {width = 1920, height = 1080, time, scripts = []} = {}) {
  const context = await browser.newContext({viewport: {width, height}, timezoneId: 'Asia/Shanghai'});
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const requests = [];
  context.on('request', (r) => requests.push(r.url()));
  for (const script of scripts) await page.addInitScript(script);
  // The clock stands still from the start: timers fire only when a test runs it. It is installed a
  // minute early, since it runs in real time until paused and a loaded machine may take seconds.
  const start = time ? time.getTime() : Date.now();
  await page.clock.install({time: start - 60000});
  await page.clock.pauseAt(start);
  await page.addInitScript(COUNT_REQUESTS);
  const view = {context, page, requests, gw};
  await load(view);
  return view;
}

async function done(page) {
  return page.evaluate(() => window.__done);
}

// Loads (or reloads) the page and waits until it handled its first data answer.
async function load(view, target = '/seatmap') {
  await view.page.goto(view.gw.origin + target);
  await view.page.waitForFunction(() => window.__done >= 1);
}

// Runs the page's clock to its next poll and waits until the answer is handled.
async function nextPoll(view) {
  const before = await done(view.page);
  await view.page.clock.runFor(POLL_MS);
  await view.page.waitForFunction((n) => window.__done > n, before);
}

function sameOrigin(view) {
  const foreign = view.requests.filter((u) => !u.startsWith(view.gw.origin + '/'));
  assert.deepEqual(foreign, [], 'the page asked for something outside its own origin');
}

async function screenshot(page, name) {
  fs.mkdirSync(SHOT_DIR, {recursive: true});
  const file = path.join(SHOT_DIR, name);
  await page.screenshot({path: file});
  console.log(`screenshot: ${file}`);
  return file;
}

// Runs body(view, gw) against a fresh gateway with the policy, then checks that every request of the
// page stayed on its own origin.
async function withPage(browser, policy, body, viewport) {
  const gw = await Gateway.start(policy);
  let view;
  try {
    view = await openPage(browser, gw, viewport);
    await body(view, gw);
    sameOrigin(view);
  } finally {
    if (view) await view.context.close();
    await gw.stop();
  }
}

// For a test file: launches its browser before its first test and closes it after its last; returns
// withPage(policy, body, viewport) on that browser.
function pageRunner() {
  const {before, after} = require('node:test');
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser.close(); });
  return (policy, body, viewport) => withPage(browser, policy, body, viewport);
}

module.exports = {Gateway, launch, openPage, withPage, pageRunner, load, nextPoll, done, sameOrigin, screenshot};
