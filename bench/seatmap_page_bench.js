'use strict';
// The seat-map page in headless Chromium with 500 machines: the time the page takes to handle one
// data answer of the same rev that changes every machine (in place), one that changes none, and, as
// the baseline of the same run, one of a new rev that builds the whole stage. Also counts the machine
// and background nodes replaced by same-rev polls (there should be none).
//
//     node bench/seatmap_page_bench.js [--rounds 10]
//
// Uses the gateway of OV_BUILD_DIR (default build/release, else build/asan) and the browser tests'
// packages (scripts/setup installs them). Figures: best, median and worst of the rounds, in ms,
// "handled" = from the answer's arrival to the end of the page's handler, "+ layout" = with the style
// and layout work the browser does before it can paint.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
if (!process.env.OV_BUILD_DIR) {
  const release = path.join(root, 'build', 'release', 'tests', 'tools', 'seatmap_gateway');
  process.env.OV_BUILD_DIR = path.join(root, 'build', fs.existsSync(release) ? 'release' : 'asan');
}
const h = require(path.join(root, 'tests', 'browser', 'harness'));

const MACHINES = 500;
const rounds = Number((process.argv.indexOf('--rounds') > 0 && process.argv[process.argv.indexOf('--rounds') + 1]) || 10);

// Times of the page's handling of each answer: the listener added at open() runs before the page's own
// readystatechange handler, the one added at send() after every handler of the answer.
const TIMING = `(function () {
  window.__timings = [];
  var now = performance.now.bind(performance);  // before the fake clock replaces it
  var open = XMLHttpRequest.prototype.open, send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.open = function () {
    var xhr = this;
    xhr.addEventListener('readystatechange', function () { if (xhr.readyState === 4 && !xhr.__t0) xhr.__t0 = now(); });
    return open.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function () {
    var xhr = this;
    xhr.addEventListener('loadend', function () {
      var t1 = now();
      void document.body.offsetHeight;
      window.__timings.push({handled: t1 - xhr.__t0, layout: now() - xhr.__t0});
    });
    return send.apply(this, arguments);
  };
})();`;

function layout() {
  const components = [{type: 'stats', x: 20, y: 10, w: 500, h: 60}, {type: 'leaderboard', x: 1600, y: 10, w: 300, h: 400}];
  for (let i = 0; i < MACHINES; i++) {
    components.push({type: 'machine', hostname: host(i), x: 20 + (i % 25) * 62, y: 90 + Math.floor(i / 25) * 49, w: 58, h: 44});
  }
  return {machineStyle: {builtin: 'card', name: {fontSize: 12}, game: {fontSize: 10}}, components};
}
const host = (i) => 'PC' + String(i + 1).padStart(3, '0');

async function snapAll(gw, game) {
  for (let i = 0; i < MACHINES; i += 50) {
    const batch = [];
    for (let j = i; j < i + 50; j++) batch.push(gw.snap(host(j), game + (j % 12)));
    await Promise.all(batch);
  }
}

function stats(list) {
  const s = list.slice().sort((a, b) => a - b);
  return `best ${s[0].toFixed(1)}, median ${s[Math.floor(s.length / 2)].toFixed(1)}, worst ${s[s.length - 1].toFixed(1)}`;
}

async function main() {
  const browser = await h.launch();
  const gw = await h.Gateway.start({seatmap: {rev: 1, layout: layout()}});
  try {
    await snapAll(gw, 'game-a');
    const view = await h.openPage(browser, gw, {scripts: [TIMING]});
    const page = view.page;
    await page.evaluate(() => {
      window.__replaced = 0;
      var watch = function (node) {
        new MutationObserver(function (records) {
          records.forEach(function (r) {
            Array.prototype.forEach.call(r.removedNodes, function (n) {
              if (!/\blb\b/.test(n.className)) window.__replaced++;
            });
          });
        }).observe(node, {childList: true});  // the leaderboard is replaced whole by design
      };
      watch(document.getElementById('bg'));
      Array.prototype.forEach.call(document.querySelectorAll('#layer'), watch);
    });
    const shown = await page.$$eval('#layer .m.on', (l) => l.length);
    if (shown !== MACHINES) throw new Error(`expected ${MACHINES} machines on line, saw ${shown}`);

    const changed = {handled: [], layout: []}, same = {handled: [], layout: []}, rebuilt = {handled: [], layout: []};
    const last = async (into) => {
      const t = await page.evaluate(() => window.__timings[window.__timings.length - 1]);
      into.handled.push(t.handled);
      into.layout.push(t.layout);
    };
    let replacedBySameRev = 0;
    for (let r = 0; r < rounds; r++) {
      // every machine changes: all off line (the clock passes their window), then all on line again
      await gw.advance(200);
      const before = await page.evaluate(() => window.__replaced);
      await h.nextPoll(view);
      await last(changed);
      await snapAll(gw, r % 2 ? 'game-a' : 'game-b');
      await h.nextPoll(view);
      await last(changed);
      await h.nextPoll(view);
      await last(same);
      replacedBySameRev += (await page.evaluate(() => window.__replaced)) - before;
      gw.setPolicy({seatmap: {rev: 2 + r, layout: layout()}});
      await h.nextPoll(view);
      await last(rebuilt);
    }
    console.log(`seat-map page, ${MACHINES} machines, ${rounds} rounds (ms; load average ${require('node:os').loadavg()[0].toFixed(1)}):`);
    console.log(`  same rev, every machine changed: handled ${stats(changed.handled)}; + layout ${stats(changed.layout)}`);
    console.log(`  same rev, nothing changed:       handled ${stats(same.handled)}; + layout ${stats(same.layout)}`);
    console.log(`  baseline, new rev (rebuild):     handled ${stats(rebuilt.handled)}; + layout ${stats(rebuilt.layout)}`);
    console.log(`  machine or background nodes replaced by same-rev polls: ${replacedBySameRev}`);
    await view.context.close();
  } finally {
    await gw.stop();
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
