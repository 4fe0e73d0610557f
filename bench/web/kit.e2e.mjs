#!/usr/bin/env node
// The design kit's runtime in Chromium: hydrating 1,000 rows (target < 20 ms, beside the same
// rows' plain querySelectorAll walk as the reference), and the heartbeat's timers (at most one;
// none while nothing animates, the page is hidden or reduced motion is asked for; a beat that
// changes nothing writes no attribute).
//
// usage: node bench/web/kit.e2e.mjs
import { launch, openKit, kitUrl } from '../../tests/web/lib/kit-page.mjs';

const browser = await launch();
console.log(`load average ${(await import('node:os')).loadavg().map((x) => x.toFixed(1)).join(' ')} on ${(await import('node:os')).cpus().length} cores`);
let failed = false;
const check = (ok, text) => { console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`); if (!ok) failed = true; };

// Counts the page's live interval timers.
const COUNT_TIMERS = () => {
  const live = new Set();
  const si = window.setInterval, ci = window.clearInterval;
  window.setInterval = (...a) => { const id = si(...a); live.add(id); return id; };
  window.clearInterval = (id) => { live.delete(id); return ci(id); };
  window.__intervals = () => live.size;
};

try {
  // Hydration.
  {
    const k = await openKit(browser);
    await k.page.addInitScript(COUNT_TIMERS);
    const r = await k.page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      ui.stopAutoInit();
      const rowsOf = (i) => m.el('div', { role: 'treeitem', class: 'ov-row', data: { key: `r${i}` }, tabindex: '-1' },
        m.state(i % 3 ? 'idle' : 'working'),
        m.el('span', { class: 'ov-sess-name', data: { ovEdit: true }, text: `session ${i}` }),
        // An icon button as the kit builds them: its tooltip says what its label says.
        m.el('button', { 'aria-label': `Options of session ${i}`, data: { ovTip: `Options of session ${i}`, ovMenu: 'row-menu' }, text: '⋯' }),
        m.el('button', { data: { ovSwitch: true }, 'aria-checked': 'false', text: 'mute' }));
      document.body.append(m.menu([{ label: 'Rename' }, { label: 'Close' }], { id: 'row-menu' }));
      const times = [], refs = [];
      for (let run = 0; run < 11; run++) {
        const tree = m.el('div', { role: 'tree', class: 'ov-ftree' });
        for (let i = 0; i < 1000; i++) tree.append(rowsOf(i));
        document.body.append(tree);
        let t = performance.now();
        let n = 0;
        for (const sel of ['[role="tree"]', '[data-ov-edit]', '[data-ov-tip]', '[data-ov-menu]', '[data-ov-switch]', '.ov-ftree']) n += tree.querySelectorAll(sel).length;
        refs.push(performance.now() - t);
        t = performance.now();
        const attached = ui.hydrate(tree);
        times.push(performance.now() - t);
        if (ui.hydrate(tree) !== 0 || attached < 4000) throw new Error(`attached ${attached}`);
        tree.remove();
      }
      times.sort((a, b) => a - b); refs.sort((a, b) => a - b);
      return { median: times[5], best: times[0], worst: times[10], ref: refs[5] };
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    check(r.median < 20, `hydrating 1,000 rows (4 behaviours each + the tree): median ${r.median.toFixed(2)} ms, best ${r.best.toFixed(2)} ms, worst ${r.worst.toFixed(2)} ms (target < 20 ms); reference walk of the same selectors ${r.ref.toFixed(2)} ms`);
    await k.context.close();
  }

  // Heartbeat timers.
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const k = await openKit(browser, { reducedMotion, path: '/__test/kit.html' });
    await k.page.addInitScript(COUNT_TIMERS);
    await k.page.reload();
    const r = await k.page.evaluate(async ([uiUrl, markupUrl]) => {
      const ui = await import(uiUrl);
      const m = await import(markupUrl);
      const frame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
      await frame();
      const out = { idle: window.__intervals() };
      const box = m.el('div');
      for (let i = 0; i < 1000; i++) box.append(m.state(i % 2 ? 'working' : 'waiting'));
      document.body.append(box);
      await frame();
      out.animating = window.__intervals();
      // A hidden page stops the beat.
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
      out.hidden = window.__intervals();
      delete document.visibilityState;
      document.dispatchEvent(new Event('visibilitychange'));
      out.visible = window.__intervals();
      // Attribute writes over 40 beats: only changes are written.
      const writes = [];
      const mo = new MutationObserver((rs) => { for (const r of rs) writes.push([r.attributeName, r.oldValue, document.documentElement.getAttribute(r.attributeName)]); });
      mo.observe(document.documentElement, { attributes: true, attributeOldValue: true });
      await new Promise((res) => setTimeout(res, 125 * 40));
      mo.disconnect();
      out.writes = writes.length;
      out.sameValueWrites = writes.filter(([, o, n]) => o === n).length;
      box.remove();
      await frame();
      out.after = window.__intervals();
      return out;
    }, [kitUrl('ui.js'), kitUrl('markup.js')]);
    if (reducedMotion === 'reduce') {
      check(r.animating === 0 && r.writes === 0, `reduced motion: ${r.animating} heartbeat timers with 1,000 animated chips, ${r.writes} attribute writes`);
    } else {
      check(r.idle === 0, `nothing animated: ${r.idle} timers`);
      check(r.animating === 1, `1,000 animated chips: ${r.animating} timer`);
      check(r.hidden === 0 && r.visible === 1, `page hidden: ${r.hidden} timers; visible again: ${r.visible}`);
      check(r.sameValueWrites === 0, `40 beats: ${r.writes} attribute writes, ${r.sameValueWrites} of them unchanged values`);
      check(r.after === 0, `animated chips removed: ${r.after} timers`);
    }
    await k.context.close();
  }
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
