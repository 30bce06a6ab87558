'use strict';
// What the access tests share: a policy with the access code in force, and the overlay as the page
// shows it.

const CODE = '482913';
// A layout of one machine behind the code; `access` adds to or replaces the access settings.
function policy(access) {
  return {seatmap: {rev: 1, layout: {components: [{type: 'machine', hostname: 'A01', x: 0, y: 0}]},
    access: {enabled: true, code: CODE, rev: 1, ...access}}};
}

// What the overlay shows.
async function overlay(page) {
  return page.evaluate(() => {
    const gate = document.getElementById('gate');
    const shown = (e) => getComputedStyle(e).display !== 'none';
    return {
      shown: shown(gate),
      title: gate.querySelector('.gt').textContent,
      text: gate.querySelector('.gx').textContent,
      input: shown(document.getElementById('code')),
      message: gate.querySelector('.gm').textContent,
      value: document.getElementById('code').value,
    };
  });
}

// How many unlock requests the page sent.
const unlocks = (view) => view.requests.filter((u) => u.endsWith('/seatmap/unlock')).length;

// Types a code key by key and waits for the unlock answer.
async function typeCode(view, code) {
  const answer = view.page.waitForResponse((r) => r.url().endsWith('/seatmap/unlock'));
  await view.page.locator('#code').pressSequentially(code);
  return answer;
}

module.exports = {CODE, policy, overlay, unlocks, typeCode};
