'use strict';
// The seat-map page against the real gateway: rebuilds and in-place updates, machines and counters,
// labels and game pills, leaderboards and hostile texts.
const assert = require('node:assert/strict');
const {test} = require('node:test');
const h = require('./harness');
const {seatmap, machine, machines} = require('./layouts');

const withPage = h.pageRunner();

function counters(page) {
  return page.$$eval('#layer .st .cell', (cells) => cells.map((c) =>
    c.querySelector('.lbl').textContent + '=' + c.querySelector('.num').textContent));
}
test('a new rev rebuilds once; a poll of the same rev updates in place and keeps the background', async () => {
  const sha = 'ab'.repeat(32);
  const layout = {
    bg: {type: 'asset', sha: sha.toUpperCase(), kind: 'mp4'},
    components: [machine('A01', 100, 100), machine('A02', 220, 100),
      {type: 'stats', x: 100, y: 300}, {type: 'leaderboard', x: 600, y: 100}],
  };
  await withPage(seatmap(1, layout), async (view, gw) => {
    gw.addFile(sha, Buffer.alloc(64));
    const page = view.page;
    await page.evaluate(() => {
      window.__videos = 0;
      new MutationObserver((records) => {
        records.forEach((r) => r.addedNodes.forEach((n) => { if (n.nodeName === 'VIDEO') window.__videos++; }));
      }).observe(document.getElementById('bg'), {childList: true});
      document.querySelector('#bg video').__first = true;
      document.querySelector('#layer .m').__first = true;
    });
    assert.equal(await page.$eval('#bg video', (v) => v.getAttribute('src')), '/seatmap/asset/' + sha);
    assert.equal(await page.$eval('#bg video', (v) => v.muted && v.loop && v.autoplay), true);

    await gw.snap('A01', 'League of Legends');
    await h.nextPoll(view);
    assert.equal(await page.$eval('#bg video', (v) => v.__first === true), true, 'the video was replaced');
    assert.equal(await page.$eval('#layer .m', (m) => m.__first === true), true, 'the machine was replaced');
    assert.deepEqual(await machines(page), [
      {name: '01', on: true, game: 'League of Legends'}, {name: '02', on: false, game: null}]);
    assert.deepEqual(await counters(page), ['在线=1', '离线=1', '总数=2']);
    assert.match(await page.$eval('#layer .lb', (e) => e.textContent), /League of Legends1 台/);
    assert.equal(await page.evaluate(() => window.__videos), 0);

    gw.setPolicy(seatmap(2, layout));
    await h.nextPoll(view);
    await h.nextPoll(view);
    assert.equal(await page.evaluate(() => window.__videos), 1, 'a new rev rebuilds exactly once');
    assert.equal(await page.$eval('#bg video', (v) => v.__first === true), false);
    assert.equal(await page.$eval('#layer .m', (m) => m.__first === true), false);
  });
});

test('machines without a live row and those whose snapshot aged are off line and counted so', async () => {
  const layout = {
    machineStyle: {builtin: 'card', colors: {online: '#112233', offline: 'rgb(200, 0, 0)'}},
    components: [machine('A01', 0, 0), machine('A02', 120, 0), machine('A03', 240, 0),
      {type: 'stats', x: 0, y: 200, show: {total: false}}, {type: 'stats', x: 0, y: 400, builtin: 'card', textPos: 'out'}],
  };
  await withPage(seatmap(7, layout), async (view, gw) => {
    await gw.snap('A02', 'Dota 2');
    await gw.advance(200);  // past the 120 s window without a metrics interval
    await gw.snap('A01', 'CS2');
    await h.nextPoll(view);
    const page = view.page;
    assert.deepEqual(await machines(page), [
      {name: '01', on: true, game: 'CS2'}, {name: '02', on: false, game: null}, {name: '03', on: false, game: null}]);
    assert.deepEqual(await counters(page), ['在线=1', '离线=2', '在线=1', '离线=2', '总数=3']);
    const fills = await page.$$eval('#layer .m', (list) => list.map((e) => getComputedStyle(e).backgroundColor));
    assert.deepEqual(fills, ['rgb(17, 34, 51)', 'rgb(200, 0, 0)', 'rgb(200, 0, 0)']);
    const dim = await page.$$eval('#layer .m', (list) => list.map((e) => Number(e.style.opacity)));
    assert.ok(dim[1] < dim[0] && dim[2] === dim[1], `off-line machines are dimmed: ${dim}`);
  });
});

test('labels follow strip, game pills follow showPlaying and the on-line state', async () => {
  const components = [machine('MG25', 0, 0), machine('PC-007', 120, 0), machine('VIP', 240, 0),
    {type: 'leaderboard', x: 600, y: 0}];
  const cases = [
    {layout: {components}, names: ['25', '007', 'VIP'], games: ['Apex', 'Apex', null]},
    {layout: {components, machineStyle: {name: {strip: false}}}, names: ['MG25', 'PC-007', 'VIP'], games: ['Apex', 'Apex', null]},
    {layout: {components, showPlaying: false}, names: ['25', '007', 'VIP'], games: [null, null, null]},
  ];
  await withPage(seatmap(1, cases[0].layout), async (view, gw) => {
    await gw.snap('MG25', 'Apex');
    await gw.snap('PC-007', 'Apex');
    await gw.snap('VIP', '');
    for (let i = 0; i < cases.length; i++) {
      gw.setPolicy(seatmap(10 + i, cases[i].layout));
      await h.nextPoll(view);
      const shown = await machines(view.page);
      assert.deepEqual(shown.map((m) => m.name), cases[i].names, `case ${i}`);
      assert.deepEqual(shown.map((m) => m.game), cases[i].games, `case ${i}`);
      assert.match(await view.page.$eval('#layer .lb', (e) => e.textContent), /Apex2 台/, `case ${i}: the board lists games`);
    }
  });
});

test('leaderboard styles: cards, bar and panel, ranks, counts, the empty board and the pane opacity', async () => {
  const styles = ['top3', 'top5', 'bar', 'list'];
  const layout = {components: styles.map((style, i) => ({type: 'leaderboard', style, x: 0, y: i * 270, opacity: 0.3, w: 900}))};
  await withPage(seatmap(3, layout), async (view, gw) => {
    const page = view.page;
    const board = () => page.$$eval('#layer .lb', (list) => list.map((e) => ({
      title: Array.prototype.map.call(e.querySelectorAll('.ttl'), (t) => t.textContent),
      ranks: Array.prototype.map.call(e.querySelectorAll('.rank'), (r) => r.textContent + (/plain/.test(r.className) ? '' : 'o')),
      counts: Array.prototype.map.call(e.querySelectorAll('.ctx,.ct'), (c) => c.textContent),
      pane: Array.prototype.map.call(e.querySelectorAll('.pane'), (p) => p.style.opacity),
      textOpacity: getComputedStyle(e).opacity,
    })));
    let empty = await board();
    for (const b of empty) assert.deepEqual([b.title, b.ranks], [['游戏排行'], []]);

    // six games: g1 played on 6 machines ... g6 on 1
    for (let g = 1; g <= 6; g++) for (let n = 0; n < 7 - g; n++) await gw.snap(`G${g}-${n}`, `g${g}`);
    await h.nextPoll(view);
    const [top3, top5, bar, list] = await board();
    assert.deepEqual(top3.ranks, ['1o', '2o', '3o']);
    assert.deepEqual(top3.counts, ['6 台', '5 台', '4 台']);
    assert.deepEqual(top5.ranks, ['1o', '2o', '3o', '4', '5']);
    assert.deepEqual(bar.ranks, ['1o', '2o', '3o', '4', '5', '6']);
    assert.deepEqual(bar.title, []);
    assert.deepEqual(list.title, ['游戏排行']);
    assert.deepEqual(list.counts, ['6 台', '5 台', '4 台', '3 台', '2 台', '1 台']);
    for (const b of [top3, top5, bar, list]) {
      assert.ok(b.pane.length > 0 && b.pane.every((o) => o === '0.3'), `pane opacity ${b.pane}`);
      assert.equal(b.textOpacity, '1');
    }
    const barHeight = await page.$$eval('#layer .lb', (l) => l[2].getBoundingClientRect().height);
    assert.ok(barHeight < 100, `the bar has no fixed height: ${barHeight}`);
  });
});

test('texts from client PCs and the layout stay text; hostile colours, SHAs, icons and numbers are refused', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const layout = {
    bg: {type: 'asset', sha: 'a'.repeat(63)},
    machineStyle: {name: {strip: false}, w: 'wide', h: '90', colors: {online: 'red;background-image:url(http://192.0.2.1/x.png)'}},
    components: [
      machine(evil, 0, 0),
      {type: 'text', text: '<b>bold</b><script>window.__pwned=2</script>', x: 'abc', y: 300, color: 'url(http://192.0.2.1/y)'},
      {type: 'icon', icon: '../../seatmap/data', x: 0, y: 500},
      {type: 'icon', icon: 'smoke', x: 100, y: 500, w: 1e9},
      {type: 'leaderboard', x: 600, y: 0},
      {type: 'other', text: 'x', x: 0, y: 0, fontSize: 'calc(100px)'},
    ],
  };
  await withPage(seatmap(1, layout), async (view, gw) => {
    await gw.snap(evil, evil);
    await h.nextPoll(view);
    const page = view.page;
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await machines(page), [{name: evil, on: true, game: evil}]);
    assert.match(await page.$eval('#layer .lb', (e) => e.textContent), /<img src=x/);
    assert.equal(await page.$eval('#layer .tx', (e) => e.textContent), '<b>bold</b><script>window.__pwned=2</script>');
    assert.equal(await page.$$eval('#layer script, #layer b, #layer .m img, #layer .lb img', (l) => l.length), 0);
    // the one icon drawn is the known one, sized by the fallback-free checked number
    const icons = await page.$$eval('#layer img', (l) => l.map((i) => i.getAttribute('src')));
    assert.equal(icons.length, 1);
    assert.match(icons[0], /^\/seatmap\/builtin\/smoke\.png\?v=\d+$/);
    const m = await page.$eval('#layer .m', (e) => [e.style.width, e.style.height, e.querySelector('.scr, .dot') !== null]);
    assert.deepEqual(m.slice(0, 2), ['96px', '90px']);
    assert.equal(await page.$eval('#layer .m', (e) => getComputedStyle(e).backgroundColor), 'rgb(46, 194, 126)');
    assert.equal(await page.$eval('#layer .tx', (e) => [e.style.left, getComputedStyle(e).color].join()), '0px,rgb(255, 255, 255)');
    assert.equal(await page.$$eval('#bg *', (l) => l.length), 0, 'a bad SHA draws no picture');
    assert.ok(!view.requests.some((u) => u.includes('/seatmap/asset/')), 'a bad SHA is never asked for');
  });
});

test('rotation: the layout angle, or each machine its own under rotateOnly, whole degrees; the pill turns back when asked', async () => {
  const components = [machine('A01', 0, 0, {rotate: 45.6}), machine('A02', 200, 0)];
  const cases = [
    {ms: {rotate: 30.4}, want: [['rotate(30deg)', ''], ['rotate(30deg)', '']]},
    {ms: {rotate: 30, rotateOnly: true}, want: [['rotate(46deg)', ''], ['', '']]},
    {ms: {rotate: -90, rotateGame: false}, want: [['rotate(-90deg)', 'rotate(90deg)'], ['rotate(-90deg)', 'rotate(90deg)']]},
    {ms: {rotate: 'x'}, want: [['', ''], ['', '']]},
  ];
  await withPage(seatmap(1, {components}), async (view, gw) => {
    for (let i = 0; i < cases.length; i++) {
      gw.setPolicy(seatmap(20 + i, {components, machineStyle: cases[i].ms}));
      await h.nextPoll(view);
      const got = await view.page.$$eval('#layer .m', (list) => list.map((m) => [m.style.transform, m.querySelector('.pill').style.transform]));
      assert.deepEqual(got, cases[i].want, `case ${i}`);
    }
  });
});
