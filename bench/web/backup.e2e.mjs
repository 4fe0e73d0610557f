// In Chromium: a backup of 100 keys (snapshot and JSON) beside
// JSON.stringify(Object.fromEntries(...)) of the same storage, and the wrapped
// setItem beside the plain one over 10,000 writes.
// Run: node bench/web/backup.e2e.mjs
import { openBrowser, openPage, ORIGIN } from '../../tests/web/e2e/serve_web.mjs';

const browser = await openBrowser();
try {
  const page = await openPage(browser);
  await page.goto(`${ORIGIN}/`);
  const r = await page.evaluate(async () => {
    localStorage.clear();
    for (let i = 0; i < 100; i++) localStorage.setItem(`ombrel-key-${i}`, 'x'.repeat(40 + i));
    const time = (fn, n) => { for (let i = 0; i < 50; i++) fn(); const t0 = performance.now(); for (let i = 0; i < n; i++) fn(); return (performance.now() - t0) / n; };
    const { snapshot } = await import('/js/core/webstore.js');
    let sink = 0;
    // Side by side, alternating, the best of seven rounds each (the machine is shared).
    let snap = Infinity;
    let ref = Infinity;
    for (let round = 0; round < 7; round++) {
      snap = Math.min(snap, time(() => { sink += JSON.stringify(snapshot(localStorage)).length; }, 300));
      ref = Math.min(ref, time(() => { sink += JSON.stringify(Object.fromEntries(Object.keys(localStorage).map((k) => [k, localStorage.getItem(k)]))).length; }, 300));
    }
    const plain = Storage.prototype.setItem;
    const { installBackup } = await import('/js/core/webstore.js');
    await installBackup({ storage: localStorage, save: () => null, debounceMs: 60000, win: null });
    let plainT = Infinity;
    let wrappedT = Infinity;
    for (let round = 0; round < 5; round++) {
      plainT = Math.min(plainT, time(() => plain.call(localStorage, 'ombrel-hot', String(sink++)), 10000));
      wrappedT = Math.min(wrappedT, time(() => localStorage.setItem('ombrel-hot', String(sink++)), 10000));
    }
    return { snap, ref, plainT, wrappedT };
  });
  console.log(`backup of 100 keys: ${r.snap.toFixed(3)} ms (JSON.stringify(Object.fromEntries(...)): ${r.ref.toFixed(3)} ms, ratio ${(r.snap / r.ref).toFixed(2)})`);
  console.log(`setItem over 10,000 writes: wrapped ${(r.wrappedT * 1000).toFixed(2)} µs, plain ${(r.plainT * 1000).toFixed(2)} µs, ratio ${(r.wrappedT / r.plainT).toFixed(2)}`);
} finally {
  await browser.close();
}
