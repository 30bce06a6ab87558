'use strict';
// Layout and reading helpers of the seat-map page tests.

function seatmap(rev, layout, extra = {}) {
  return {seatmap: {rev, layout, ...extra}};
}

const machine = (hostname, x, y, more = {}) => ({type: 'machine', hostname, x, y, ...more});

// What the page shows of each machine: its label, its state and its game (null: no pill).
function machines(page) {
  return page.$$eval('#layer .m', (list) => list.map((e) => {
    const pill = e.querySelector('.pill');
    return {
      name: e.querySelector('.nm').textContent,
      on: / on$/.test(e.className),
      game: pill.style.display === 'none' ? null : pill.textContent,
    };
  }));
}

module.exports = {seatmap, machine, machines};
