'use strict';
// The access overlay's refusals end to end against the real gateway: the failure limit, an unlock
// refused for the address and one that gets no answer.
const assert = require('node:assert/strict');
const {test} = require('node:test');
const h = require('./harness');
const {CODE, policy, overlay, typeCode} = require('./gate');

const withPage = h.pageRunner();

test('ten wrong codes bring the too-many text, and the input is cleared', async () => {
  await withPage(policy({}), async (view) => {
    for (let i = 1; i <= 11; i++) {
      const r = await typeCode(view, String(100000 + i));
      await view.page.waitForFunction(() => !document.getElementById('go').disabled);
      const o = await overlay(view.page);
      assert.equal(r.status(), i <= 10 ? 401 : 429, `try ${i}`);
      assert.equal(o.message, i <= 10 ? '访问码不正确，请重试' : '尝试次数过多，请 5 分钟后再试', `try ${i}`);
      assert.equal(o.value, '');
    }
    // the right code during the block is refused as well
    const r = await typeCode(view, CODE);
    assert.equal(r.status(), 429);
  });
});

test('an unlock refused for the address switches to the blocked text; one that gets no answer says so', async () => {
  await withPage(policy({}), async (view, gw) => {
    const page = view.page;
    await page.route('**/seatmap/unlock', (r) => r.abort());
    await typeCode(view, CODE).catch(() => {});
    await page.waitForFunction(() => document.querySelector('#gate .gm').textContent !== '');
    assert.equal((await overlay(page)).message, '网络异常，请重试');
    await page.unroute('**/seatmap/unlock');

    gw.setPolicy(policy({ipMode: 'whitelist', allowIps: ['192.0.2.0/24']}));
    await page.locator('#code').fill('');
    const r = await typeCode(view, CODE);
    assert.equal(r.status(), 401);
    await page.waitForFunction(() => !document.getElementById('go').disabled);
    const o = await overlay(page);
    assert.deepEqual([o.text, o.input], ['当前设备不在允许的内网范围，请联系管理员', false]);
  });
});
