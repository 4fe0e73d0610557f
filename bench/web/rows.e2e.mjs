#!/usr/bin/env node
// SessionRow.update of 500 rows in one animation frame (target < 8 ms per frame), beside
// rebuilding the same 500 rows with sessionRow and swapping them in (target: patching costs at
// most 0.3× the rebuild). Both run side by side in one page, alternating frame by frame. Each is
// timed twice: the script work of the frame (what the targets are about), and that work plus
// the style and layout it causes (forced at the end, reported beside it).
//
// usage: node bench/web/rows.e2e.mjs
import os from 'node:os';
import { launch, openKit, kitUrl } from '../../tests/web/lib/kit-page.mjs';

const browser = await launch();
console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
let failed = false;
const check = (ok, text) => { console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`); if (!ok) failed = true; };

try {
  const k = await openKit(browser, { viewport: { width: 600, height: 900 } });
  const r = await k.page.evaluate(async ([uiUrl, markupUrl]) => {
    const ui = await import(uiUrl);
    const m = await import(markupUrl);
    ui.stopAutoInit();
    const N = 500, FRAMES = 60;
    const STATES = ['working', 'waiting', 'idle', 'compacting', 'done', 'dead'];
    const TYPES = ['claude', 'codex', 'bash', 'zsh', 'gemini'];
    const data = (i, f) => ({
      name: `session ${i}`, type: TYPES[i % TYPES.length], state: STATES[(i + (i % 20 === f % 20 ? f : 0)) % STATES.length],
      ago: `${(i + f) % 59 + 1}m`, agoBand: ['fresh', 'day', 'week', 'old'][(i + f) % 4], active: i === f % N,
      unread: i % 7 === 0, muted: i % 11 === 0, where: `~/src/project-${i % 13}`, views: i % 5 ? [] : [{ num: 1 + (i % 3), colour: 'var(--view-1)' }],
      context: i % 3 ? null : { fraction: ((i + (i % 20 === f % 20 ? f : 0)) % 100) / 100, text: `${(i * 7) % 100} %` }, rowActions: [{ label: 'Close', icon: 'close' }], menu: 'row-menu',
    });
    const mk = () => { const box = m.el('div', { role: 'tree', class: 'ov-sidebar', style: { width: '320px' } }); document.getElementById('stage').append(box); return box; };
    const patched = mk(), rebuilt = mk();
    for (let i = 0; i < N; i++) { patched.append(m.sessionRow(data(i, 0))); rebuilt.append(m.sessionRow(data(i, 0))); }
    void document.body.offsetHeight;
    const frame = () => new Promise((res) => requestAnimationFrame(res));
    const patch = [], build = [], patchAll = [], buildAll = [];
    for (let f = 1; f <= FRAMES; f++) {
      await frame();
      let t = performance.now();
      const rows = patched.children;
      for (let i = 0; i < N; i++) m.SessionRow.update(rows[i], data(i, f));
      patch.push(performance.now() - t);
      void patched.offsetHeight;
      patchAll.push(performance.now() - t);
      await frame();
      t = performance.now();
      const fresh = [];
      for (let i = 0; i < N; i++) fresh.push(m.sessionRow(data(i, f)));
      rebuilt.replaceChildren(...fresh);
      build.push(performance.now() - t);
      void rebuilt.offsetHeight;
      buildAll.push(performance.now() - t);
    }
    const stat = (a) => { const s = [...a].sort((x, y) => x - y); return { median: s[Math.floor(s.length / 2)], p95: s[Math.floor(s.length * 0.95)], max: s[s.length - 1] }; };
    return { patch: stat(patch.slice(5)), build: stat(build.slice(5)), patchAll: stat(patchAll.slice(5)), buildAll: stat(buildAll.slice(5)) };
  }, [kitUrl('ui.js'), kitUrl('markup.js')]);
  const ratio = r.patch.median / r.build.median;
  check(r.patch.median < 8, `SessionRow.update of 500 rows per frame: median ${r.patch.median.toFixed(2)} ms, p95 ${r.patch.p95.toFixed(2)} ms, max ${r.patch.max.toFixed(2)} ms (target < 8 ms)`);
  check(ratio <= 0.3, `rebuilding the same 500 rows: median ${r.build.median.toFixed(2)} ms, p95 ${r.build.p95.toFixed(2)} ms; patch/rebuild ${ratio.toFixed(3)} (target ≤ 0.3)`);
  console.log(`info with style and layout: patch median ${r.patchAll.median.toFixed(2)} ms (p95 ${r.patchAll.p95.toFixed(2)}), rebuild median ${r.buildAll.median.toFixed(2)} ms (p95 ${r.buildAll.p95.toFixed(2)}), ratio ${(r.patchAll.median / r.buildAll.median).toFixed(3)}`);
  await k.context.close();
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
