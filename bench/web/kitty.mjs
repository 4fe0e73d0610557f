// The picture filter beside @xterm/headless writing the same bytes: 64 MiB of plain
// output (the fast path, which must not copy), and output with placeholders; the
// long-address search over a 200-column window of 8 rows. Run: node bench/web/kitty.mjs
import { createRequire } from 'node:module';
import { KittyStream, DIACRITICS, PLACEHOLDER } from '../../web/js/kitty.js';
import { longAddressesOnRow } from '../../web/js/core/long-address.js';

const require = createRequire(import.meta.url);
const { Terminal } = require('../../web/node_modules/@xterm/headless/lib-headless/xterm-headless.js');
const enc = new TextEncoder();
const MiB = 1024 * 1024;

function chunks(text, total) {
  const one = enc.encode(text);
  const out = [];
  for (let n = 0; n < total; n += one.length) out.push(one);
  return out;
}
async function writeAll(payloads) {
  const t = new Terminal({ cols: 200, rows: 50, scrollback: 1000, allowProposedApi: true });
  const t0 = performance.now();
  // Written with flow control, as the terminal view's output is.
  for (let i = 0; i < payloads.length; i += 32) {
    for (let k = i; k < Math.min(payloads.length, i + 32) - 1; k += 1) t.write(payloads[k]);
    await new Promise((r) => t.write(payloads[Math.min(payloads.length, i + 32) - 1], r));
  }
  const ms = performance.now() - t0;
  t.dispose();
  return ms;
}
function filterAll(payloads) {
  const s = new KittyStream();
  const heap0 = process.memoryUsage().heapUsed;
  const t0 = performance.now();
  let same = 0;
  for (const p of payloads) if (s.filter(p) === p) same += 1;
  return { ms: performance.now() - t0, same, heapGrowth: process.memoryUsage().heapUsed - heap0 };
}

const line = `${'plain output \x1b[32mwith colour\x1b[0m and text '.repeat(3)}\r\n`;
const plain = chunks(line.repeat(200), 64 * MiB);
const plainFilter = filterAll(plain);
const plainWrite = await writeAll(plain);
console.log(`plain 64 MiB: filter ${plainFilter.ms.toFixed(1)} ms (${plainFilter.same}/${plain.length} passed uncopied, heap +${(plainFilter.heapGrowth / MiB).toFixed(2)} MiB), headless write ${plainWrite.toFixed(0)} ms, ratio ${((plainFilter.ms / plainWrite) * 100).toFixed(2)} %`);

const ph = String.fromCodePoint(PLACEHOLDER);
const cells = Array.from({ length: 40 }, (_, c) => ph + String.fromCodePoint(DIACRITICS[0]) + String.fromCodePoint(DIACRITICS[c])).join('');
const pic = chunks(`\x1b[38;2;0;0;7m${cells}\x1b[39m text after\r\n`.repeat(50), 16 * MiB);
const picFilter = filterAll(pic);
const picWrite = await writeAll(pic);
console.log(`placeholders 16 MiB: filter ${picFilter.ms.toFixed(1)} ms, headless write ${picWrite.toFixed(0)} ms, ratio ${((picFilter.ms / picWrite) * 100).toFixed(1)} %`);

const url = `https://example.com/${'abcdefghij'.repeat(150)}`;
const rows = [];
let at = 0;
for (let y = 0; y < 8; y += 1) {
  const lead = y === 0 ? 'see ' : '    ';
  const take = 200 - lead.length;
  const text = (lead + url.slice(at, at + take)).padEnd(200, ' ');
  at += take;
  const cs = [...text];
  rows.push({ cells: cs, wrapped: false, inks: cs.map(() => undefined) });
}
const read = (y) => rows[y] ?? null;
let found = 0;
const n = 2000;
const t0 = performance.now();
for (let i = 0; i < n; i += 1) found += longAddressesOnRow(read, 7).length;
console.log(`long-address search, 200 columns × 8 rows: ${((performance.now() - t0) / n).toFixed(3)} ms per row (found ${found / n})`);
