'use strict';
// Screenshots of the seat-map page for a person to look at (their paths are printed).
const assert = require('node:assert/strict');
const {test} = require('node:test');
const h = require('./harness');
const {seatmap, machine} = require('./layouts');

const withPage = h.pageRunner();

function floor(style) {
  const components = [
    {type: 'text', text: '一楼大厅 · 电竞区', x: 80, y: 40, fontSize: 44, bold: true},
    {type: 'datetime', x: 1380, y: 30, w: 460, h: 110, dtStyle: 'double', preset: 'aurora'},
    {type: 'stats', x: 80, y: 130, w: 520, h: 96, builtin: style === 'monitor' ? 'monitor' : 'card'},
    {type: 'leaderboard', x: 1460, y: 200, w: 380, h: 440, opacity: 0.85},
    {type: 'leaderboard', x: 80, y: 960, w: 1300, style: 'bar'},
    {type: 'icon', icon: 'toliet', x: 1480, y: 700, w: 72, h: 72},
    {type: 'icon', icon: 'smoke', x: 1580, y: 700, w: 72, h: 72},
    {type: 'icon', icon: 'staircase', x: 1680, y: 700, w: 72, h: 72},
    {type: 'icon', icon: 'myPositon', x: 1760, y: 800, w: 80, h: 80, float: 8},
    {type: 'text', text: '禁止吸烟 · 安全出口在右侧', x: 1460, y: 900, fontSize: 22, color: '#ffcf5c'},
  ];
  const w = style === 'monitor' ? 120 : 110, hgt = style === 'monitor' ? 92 : 80;
  for (let row = 0; row < 6; row++) {
    for (let col = 0; col < 10; col++) {
      const n = row * 10 + col + 1;
      components.push(machine(`A${n < 10 ? '0' + n : n}`, 80 + col * (w + 16) + (col >= 5 ? 40 : 0), 270 + row * (hgt + 22)));
    }
  }
  return {
    bg: {type: 'builtin', builtin: 'dark'},
    machineStyle: {builtin: style, w, h: hgt, radius: 10, name: {fontSize: 20}, game: {fontSize: 13}},
    components,
  };
}

for (const style of ['monitor', 'card']) {
  test(`screenshot of a ${style}-style floor at 1920 x 1080`, async () => {
    await withPage(seatmap(1, floor(style)), async (view, gw) => {
      const games = ['英雄联盟', 'CS2', '永劫无间', 'Dota 2', '原神', '绝地求生'];
      for (let n = 1; n <= 60; n++) {
        if (n % 4 === 0) continue;
        await gw.snap(`A${n < 10 ? '0' + n : n}`, n % 7 === 0 ? '' : games[n % games.length]);
      }
      await h.nextPoll(view);
      await view.page.evaluate(() => document.fonts && document.fonts.ready);
      const file = await h.screenshot(view.page, `seatmap-${style}-1920x1080.png`);
      assert.ok(require('node:fs').statSync(file).size > 10000);
    });
  });
}
