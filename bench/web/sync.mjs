// Reading a 500-machine connection book beside JSON.parse plus structuredClone of
// the same text, and moveRunnerOrder over 300 ids. Run: node bench/web/sync.mjs
import '../../tests/web/unit/support/fallbacks.mjs';

const { readBook } = await import('../../web/js/core/sshbook.js');
const { moveRunnerOrder } = await import('../../web/js/core/runner-order.js');

const groups = Array.from({ length: 50 }, (_, i) => ({ id: `g${i}`, name: `Group ${i}`, ...(i % 5 ? { parent: `g${i - (i % 5)}` } : {}) }));
const targets = Array.from({ length: 500 }, (_, i) => ({ host: `host-${i}.example`, user: `u${i % 13}`, port: 2200 + (i % 50), name: `Machine ${i}`, group: `g${i % 50}`, screens: [{ n: 1, name: 'main' }, { n: 2 }] }));
const text = JSON.stringify({ v: 3, groups, targets, recent: targets.slice(0, 10).map((m) => `${m.user}@${m.host}:${m.port}`), recentMax: 10 });

function time(fn, n) {
  for (let i = 0; i < Math.min(n, 200); i++) fn();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) fn();
  return Number(process.hrtime.bigint() - t0) / 1e6 / n;
}

let sink = 0;
const book = time(() => { sink += readBook(JSON.parse(text)).book.targets.length; }, 500);
const ref = time(() => { sink += structuredClone(JSON.parse(text)).targets.length; }, 500);
const order = { v: 1, order: Array.from({ length: 300 }, (_, i) => `r${i}`), seen: Object.fromEntries(Array.from({ length: 300 }, (_, i) => [`r${i}`, i])) };
const shown = order.order.filter((_, i) => i % 3 === 0).reverse();
const move = time(() => { sink += moveRunnerOrder(order, shown, 1e12).order.length; }, 2000);
console.log(`read a 500-machine book: ${book.toFixed(3)} ms (JSON.parse + structuredClone: ${ref.toFixed(3)} ms, ratio ${(book / ref).toFixed(2)})`);
console.log(`moveRunnerOrder, 300 ids, 100 shown: ${move.toFixed(3)} ms`);
if (sink < 0) console.log(sink);
