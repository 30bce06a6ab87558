'use strict';
// The ES5 check: every inline script of the seat-map page parses as ECMAScript 5 (old TV browsers),
// and the page loads nothing from outside (no src or href attribute, no url() but the asset route).
//
//     node es5_check.js [PAGE]    (default: src/clientgw/seatmap/seatmap.html)
const fs = require('fs');
const path = require('path');
const acorn = require('acorn');

const page = process.argv[2] || path.join(__dirname, '..', '..', 'src', 'clientgw', 'seatmap', 'seatmap.html');

function scripts(html) {
  const found = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;
  let m;
  while ((m = re.exec(html)) !== null) {
    const line = html.slice(0, m.index).split('\n').length;
    found.push({attrs: m[1], code: m[2], line});
  }
  return found;
}

function problems(html) {
  const out = [];
  const list = scripts(html);
  if (list.length === 0) out.push('no inline script found');
  for (const s of list) {
    if (/\bsrc\s*=/i.test(s.attrs)) out.push(`line ${s.line}: a script from outside`);
    try {
      acorn.parse(s.code, {ecmaVersion: 5, sourceType: 'script'});
    } catch (e) {
      // acorn counts lines from the script's start
      const line = e.loc ? s.line + e.loc.line - 1 : s.line;
      out.push(`line ${line}: not ES5: ${e.message}`);
    }
  }
  const tags = html.replace(/<script\b[\s\S]*?<\/script>/gi, '');
  const attr = /<[a-z]+\b[^>]*\b(src|href|srcset|poster|action)\s*=/gi;
  let m;
  while ((m = attr.exec(tags)) !== null) out.push(`an outside resource in the markup: ${m[0]}`);
  if (/@import|url\(\s*['"]?(https?:)?\/\//i.test(html)) out.push('a style loads from outside');
  return out;
}

if (require.main === module) {
  const found = problems(fs.readFileSync(page, 'utf8'));
  for (const p of found) console.error(`${path.relative(process.cwd(), page)}: ${p}`);
  if (found.length) process.exit(1);
  console.log(`es5 check: ${path.relative(process.cwd(), page)} ok`);
}

module.exports = {problems};
