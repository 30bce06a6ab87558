'use strict';
// The ES5 check of the seat-map page, and that the check itself catches what old browsers refuse.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {test} = require('node:test');
const {problems} = require('./es5_check');

const PAGE = path.join(__dirname, '..', '..', 'src', 'clientgw', 'seatmap', 'seatmap.html');

test('the page is ES5 and loads nothing from outside', () => {
  assert.deepEqual(problems(fs.readFileSync(PAGE, 'utf8')), []);
});

test('the check refuses later syntax and outside resources', () => {
  const cases = [
    ['<script>let a = 1;</script>', /not ES5/],
    ['<script>var f = () => 1;</script>', /not ES5/],
    ['<script>var s = `x`;</script>', /not ES5/],
    ['<script>var o = {a, b};</script>', /not ES5/],
    ['<script>class A {}</script>', /not ES5/],
    ['<script>var a = 1;</script>\n<script>const b = 2;</script>', /line 2: not ES5/],
    ['<script src="/x.js"></script>', /script from outside/],
    ['<script></script><img src="http://192.0.2.1/a.png">', /outside resource/],
    ['<script></script><link href="x.css" rel="stylesheet">', /outside resource/],
    ['<style>@import "x.css";</style><script></script>', /style loads from outside/],
    ['<style>a{background:url(//192.0.2.1/x)}</style><script></script>', /style loads from outside/],
    ['<p>no script</p>', /no inline script/],
  ];
  for (const [html, wanted] of cases) {
    const found = problems(html);
    assert.equal(found.length, 1, `${html}: ${found}`);
    assert.match(found[0], wanted, html);
  }
});
