'use strict';
// The access overlay of the seat-map page end to end against the real gateway's code, ticket and
// failure limit.
const assert = require('node:assert/strict');
const {test} = require('node:test');
const h = require('./harness');
const {CODE, policy, overlay, unlocks, typeCode} = require('./gate');

const withPage = h.pageRunner();

test('the code overlay: input rules, a wrong code, the right one with its cookie, a reload and a new access rev', async () => {
  await withPage(policy({}), async (view, gw) => {
    const page = view.page;
    assert.deepEqual(await overlay(page), {shown: true, title: '机位图访问验证', text: '请输入 6 位访问码', input: true,
      message: '', value: ''});
    assert.equal(await page.$$eval('#layer .m', (l) => l.length), 0, 'nothing is drawn before the code');

    // only ASCII digits are kept; five of them and Enter send nothing
    await page.locator('#code').pressSequentially('4a8２2 9');
    assert.equal((await overlay(page)).value, '4829');
    await page.locator('#code').pressSequentially('1');
    await page.locator('#code').press('Enter');
    assert.equal((await overlay(page)).message, '请输入 6 位数字访问码');
    await page.click('#go');
    assert.equal(unlocks(view), 0);

    // the sixth digit sends at once; a wrong code clears the input
    let r = await typeCode(view, '0');
    assert.equal(r.status(), 401);
    await page.waitForFunction(() => !document.getElementById('go').disabled);
    assert.deepEqual(await overlay(page), {shown: true, title: '机位图访问验证', text: '请输入 6 位访问码', input: true,
      message: '访问码不正确，请重试', value: ''});
    assert.equal(unlocks(view), 1);

    const before = await h.done(page);
    r = await typeCode(view, CODE);
    assert.equal(r.status(), 200);
    await page.waitForFunction((n) => window.__done >= n + 2, before);  // the unlock, then the data
    assert.equal((await overlay(page)).shown, false);
    assert.equal(await page.$$eval('#layer .m', (l) => l.length), 1);
    const cookies = await view.context.cookies();
    assert.deepEqual(cookies.map((c) => [c.name, c.httpOnly, c.path, c.sameSite]), [['ly_sm_ticket', true, '/seatmap', 'Lax']]);
    assert.equal(await page.evaluate(() => document.cookie), '', 'the ticket is out of reach of scripts');

    await h.load(view);
    assert.equal((await overlay(page)).shown, false, 'the ticket survives a reload');
    assert.equal(await page.$$eval('#layer .m', (l) => l.length), 1);

    gw.setPolicy(policy({rev: 2}));
    await h.nextPoll(view);
    assert.equal((await overlay(page)).shown, true, 'a new access rev asks for the code again');
  });
});

test('an address outside the allow-list sees the blocked text and no input', async () => {
  await withPage(policy({ipMode: 'whitelist', allowIps: ['192.0.2.0/24']}), async (view) => {
    assert.deepEqual(await overlay(view.page), {shown: true, title: '机位图访问验证',
      text: '当前设备不在允许的内网范围，请联系管理员', input: false, message: '', value: ''});
  });
});
