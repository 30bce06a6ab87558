'use strict';
// The seat-map page's frame against the real gateway: the notice without settings, the note of a
// failed refresh, clocks and icons, and the stage fit.
const assert = require('node:assert/strict');
const {test} = require('node:test');
const h = require('./harness');
const {seatmap, machine, machines} = require('./layouts');

const withPage = h.pageRunner();

test('without settings the page shows its notice; a data answer that fails shows the grey note and recovers', async () => {
  await withPage({}, async (view, gw) => {
    const page = view.page;
    assert.equal(await page.$eval('#notice', (e) => getComputedStyle(e).display), 'block');
    assert.equal(await page.$eval('#notice', (e) => e.textContent), '暂未开通机位图功能请联系管理员开通');

    gw.setPolicy(seatmap(4, 'not an object'));
    await h.nextPoll(view);
    assert.equal(await page.$eval('#notice', (e) => getComputedStyle(e).display), 'none');
    assert.equal(await page.$eval('#layer', (e) => e.childNodes.length), 0, 'an empty stage');

    gw.setPolicy(seatmap(5, {components: [machine('A01', 0, 0)]}));
    await h.nextPoll(view);
    assert.equal(await page.$eval('#notice', (e) => getComputedStyle(e).display), 'none');
    assert.equal((await machines(page)).length, 1);

    for (const fault of [(r) => r.fulfill({status: 200, body: 'not json'}), (r) => r.abort(), (r) => r.fulfill({status: 502, body: '{}'})]) {
      await page.route('**/seatmap/data', fault);
      await h.nextPoll(view);
      assert.equal(await page.$eval('#err', (e) => getComputedStyle(e).display + ' ' + e.textContent),
        'block 数据刷新失败，稍后自动重试');
      assert.equal((await machines(page)).length, 1, 'the stage keeps its drawing');
      await page.unroute('**/seatmap/data');
      await h.nextPoll(view);
      assert.equal(await page.$eval('#err', (e) => getComputedStyle(e).display), 'none');
    }
  });
});

test('clocks tick every second in their forms; icons bob within their limits and carry the boot time', async () => {
  const layout = {components: [
    {type: 'datetime', x: 0, y: 0},
    {type: 'datetime', x: 0, y: 100, w: 400, h: 100},
    {type: 'datetime', x: 0, y: 300, w: 400, h: 100, dtStyle: 'double', preset: 'gold'},
    {type: 'datetime', x: 0, y: 500, w: 400, h: 10, dtStyle: 'double', color: '#ff0000', bold: true},
    {type: 'icon', icon: 'letter', x: 500, y: 0, float: 100},
    {type: 'icon', icon: 'letter', x: 600, y: 0, float: 0.4},
    {type: 'icon', icon: 'letter', x: 700, y: 0, float: 7.6},
    {type: 'icon', icon: 'letter', x: 800, y: 0},
  ]};
  await withPage(seatmap(1, layout), async (view) => {
    const page = view.page;
    // each clock: its lines as "text@size", the class and weight of its text
    const clocks = () => page.$$eval('#layer .dt', (list) => list.map((e) => {
      const text = e.querySelector('span');
      const parts = text.querySelector('.d') ? [text.querySelector('.d'), text.querySelector('.t')] : [text];
      return [parts.map((p) => p.textContent + '@' + p.style.fontSize).join(' | '), text.className,
        getComputedStyle(text).fontWeight];
    }));
    assert.deepEqual(await clocks(), [
      ['2026-03-05 07:08:09@20px', '', '400'],
      ['2026-03-05 07:08:09@52px', '', '400'],
      ['2026-03-05@18px | 07:08:09@40px', 'g-gold', '700'],
      ['2026-03-05@9px | 07:08:09@10px', '', '700'],
    ]);
    await page.clock.runFor(1000);
    assert.equal((await clocks())[0][0], '2026-03-05 07:08:10@20px');
    await page.clock.fastForward(3600 * 1000);  // timers due meanwhile fire once
    assert.equal((await clocks())[2][0], '2026-03-05@18px | 08:08:10@40px');

    const bobs = await page.$$eval('#layer .ico', (list) => list.map((e) => {
      const bob = e.querySelector('.bob');
      return bob ? bob.style.height : 'still';
    }));
    assert.deepEqual(bobs, ['60px', '2px', '8px', 'still']);
    const src = await page.$eval('#layer .ico img', (i) => i.getAttribute('src'));
    assert.match(src, /^\/seatmap\/builtin\/letter\.png\?v=[1-9]\d*$/);
    await page.waitForFunction(() => document.querySelector('#layer .ico img').complete);
    assert.equal(await page.$eval('#layer .ico img', (i) => i.naturalWidth), 128, 'the icon loaded');
  }, {time: new Date('2026-03-05T07:08:09+08:00')});
});

test('backgrounds: a picture or a video from the asset route, the built-in grids, a colour, the default', async () => {
  const png = require('node:fs').readFileSync(require('node:path').join(__dirname, '..', '..', 'src', 'clientgw',
    'seatmap', 'icons', 'toliet.png'));
  const sha = require('node:crypto').createHash('sha256').update(png).digest('hex');
  const cases = [
    {bg: {type: 'asset', sha, ext: 'png'}, want: {node: 'DIV', url: `url("/seatmap/asset/${sha}")`, cls: ''}},
    {bg: {type: 'asset', sha, ext: '.MP4'}, want: {node: 'VIDEO', src: `/seatmap/asset/${sha}`, cls: ''}},
    {bg: {type: 'asset', sha: sha.slice(1) + 'g', color: '#102030'}, want: {cls: '', color: 'rgb(16, 32, 48)'}},
    {bg: {type: 'builtin', builtin: 'light'}, want: {cls: 'grid-light', color: 'rgb(232, 236, 242)'}},
    {bg: {type: 'builtin', builtin: 'night'}, want: {cls: 'grid-dark', color: 'rgb(11, 21, 48)'}},
    {bg: {color: 'rgba(1, 2, 3, 0.5)'}, want: {cls: '', color: 'rgba(1, 2, 3, 0.5)'}},
    {bg: null, want: {cls: '', color: 'rgb(11, 21, 48)'}},
  ];
  await withPage(seatmap(1, {}), async (view, gw) => {
    gw.addFile(sha, png);
    for (let i = 0; i < cases.length; i++) {
      gw.setPolicy(seatmap(100 + i, {bg: cases[i].bg}));
      await h.nextPoll(view);
      const got = await view.page.evaluate(() => {
        const bg = document.getElementById('bg'), child = bg.firstChild;
        const out = {cls: bg.className};
        if (child) {
          out.node = child.nodeName;
          if (child.nodeName === 'VIDEO') out.src = child.getAttribute('src');
          else out.url = child.style.backgroundImage;
        } else {
          const own = getComputedStyle(bg).backgroundColor;
          out.color = own === 'rgba(0, 0, 0, 0)' ? getComputedStyle(document.getElementById('stage')).backgroundColor : own;
        }
        return out;
      });
      assert.deepEqual(got, cases[i].want, `case ${i}`);
    }
    // the picture came from the gateway's asset route
    const asked = view.requests.filter((u) => u.endsWith('/seatmap/asset/' + sha));
    assert.ok(asked.length >= 1, 'the picture was asked for');
  });
});

test('the stage keeps 1920 x 1080 and fits the window, centred', async () => {
  const cases = [
    {width: 960, height: 540, rect: [0, 0, 960, 540]},
    {width: 1000, height: 1000, rect: [0, 218.75, 1000, 562.5]},
    {width: 1000, height: 300, rect: [233.33, 0, 533.33, 300]},
  ];
  await withPage(seatmap(1, {components: [machine('A01', 0, 0)]}), async (view) => {
    for (const c of cases) {
      await view.page.setViewportSize({width: c.width, height: c.height});
      await view.page.waitForFunction((w) => Math.abs(document.getElementById('stage').getBoundingClientRect().width - w) < 0.5, c.rect[2]);
      const r = await view.page.$eval('#stage', (s) => {
        const b = s.getBoundingClientRect();
        return [b.left, b.top, b.width, b.height];
      });
      r.forEach((v, i) => assert.ok(Math.abs(v - c.rect[i]) < 0.5, `${c.width}x${c.height}: ${r} wanted ${c.rect}`));
    }
  }, {width: 800, height: 600});
});

// Screenshots for a person to look at: a monitor-style and a card-style floor at 1920 x 1080.
