#!/usr/bin/env node
// The sidebar dashboard under load: a Dashboard over a SessionStore fed `activity` and
// `status` events of 200 sessions at 10 Hz each (4,000 events a second), in a page of the
// real style sheets. Measured in one run:
//   - renders per animation frame (target: at most one);
//   - one in-place patch of the 200 rows (target ≤ 4 ms) and one structure rebuild of the
//     200 rows (target ≤ 30 ms);
//   - the p95 interval between animation frames while fed, beside the same page with no
//     events, alternating second by second (targets: ≤ 20 ms and ≤ 1.2× the quiet page);
//   - interval timers fired while the page is idle (target: none).
//
// usage: node bench/web/dashboard.e2e.mjs
import os from 'node:os';
import { openBrowser, openPage, ORIGIN } from '../../tests/web/e2e/serve_web.mjs';

const PAGE = `<!doctype html><html lang="en"><head><meta charset="utf-8">
<link rel="stylesheet" href="/vendor/ombrel-ui/tokens.css"><link rel="stylesheet" href="/vendor/ombrel-ui/skins.css">
<link rel="stylesheet" href="/vendor/ombrel-ui/ui.css"><link rel="stylesheet" href="/styles.css"></head>
<body><div id="layout"><aside id="sidebar" class="ov-sidebar" style="width:544px;height:900px"></aside></div></body></html>`;

console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
let failed = false;
const check = (ok, text) => { console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`); if (!ok) failed = true; };

const browser = await openBrowser();
try {
  const page = await openPage(browser, {
    record: { edition: 'ardu', transport: 'ipc' },
    override: (p) => (p === '/__bench.html' ? { status: 200, contentType: 'text/html', body: PAGE } : null),
  });
  // Count interval callbacks from the start, before any module sets one.
  await page.addInitScript(() => {
    const real = window.setInterval.bind(window);
    window.__intervalFires = 0;
    window.setInterval = (fn, ms, ...rest) => real((...a) => { window.__intervalFires += 1; return fn(...a); }, ms, ...rest);
  });
  await page.setViewportSize({ width: 1200, height: 900 });
  await page.goto(`${ORIGIN}/__bench.html`);
  const r = await page.evaluate(async () => {
    const ui = await import('/vendor/ombrel-ui/ui.js');
    ui.stopAutoInit();
    const { SessionStore } = await import('/js/store.js');
    const { Dashboard } = await import('/js/dashboard.js');
    const N = 200;
    const sid = (i) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    const store = new SessionStore();
    store.initRunners([{ id: 'local', label: 'local' }]);
    store.setRunnerStatus('local', 'open');
    store.apply({ op: 'sessions', sessions: Array.from({ length: N }, (_, i) => ({
      session_id: sid(i), state: 'working', session_type: i % 3 ? 'claude' : 'shell', cwd: `/home/u/src/p${i % 17}`, session_name: `session ${i}`,
    })) }, 'local');
    const sidebar = document.getElementById('sidebar');
    let frameNo = 0;
    const counting = () => { frameNo += 1; requestAnimationFrame(counting); };
    requestAnimationFrame(counting);
    const dash = new Dashboard(sidebar, store, { onOpen() {}, onSessionContextMenu() {}, onClose() {}, onStart() {} });
    const renderFrames = new Map();
    const patchMs = [];
    const realRender = dash.render.bind(dash);
    dash.render = () => {
      renderFrames.set(frameNo, (renderFrames.get(frameNo) ?? 0) + 1);
      const before = dash.rebuilds;
      const t = performance.now();
      realRender();
      const ms = performance.now() - t;
      if (dash.rebuilds === before) patchMs.push(ms);
    };
    dash.render();
    const frame = () => new Promise((res) => requestAnimationFrame(res));
    await frame();

    // Structure rebuilds of the 200 rows, forced.
    const rebuildMs = [];
    for (let i = 0; i < 25; i++) {
      await frame();
      dash.invalidate();
      const t = performance.now();
      realRender();
      rebuildMs.push(performance.now() - t);
    }
    patchMs.length = 0;
    renderFrames.clear();

    // Feeding: every 10 ms a tenth of the sessions gets an activity and a status event,
    // so each session gets both at 10 Hz.
    let tick = 0;
    let events = 0;
    const feed = () => {
      const now = Date.now();
      for (let k = 0; k < N / 10; k++) {
        const i = (tick % 10) * (N / 10) + k;
        store.apply({ ev: 'activity', session_id: sid(i), last_ts: now - (i * 977) % 600000, now_ms: now }, 'local');
        const turn = Math.floor(tick / 10) + i;
        store.apply({ ev: 'status', session_id: sid(i), state: turn % 23 === 0 ? 'waiting' : turn % 29 === 0 ? 'idle' : 'working' }, 'local');
        events += 2;
      }
      tick += 1;
    };
    const intervals = async (ms, fed) => {
      const out = [];
      const end = performance.now() + ms;
      let last = await frame();
      const timer = fed ? setInterval(feed, 10) : null;
      while (performance.now() < end) {
        const now = await frame();
        out.push(now - last);
        last = now;
      }
      if (timer) clearInterval(timer);
      return out;
    };
    const quiet = [];
    const fed = [];
    for (let round = 0; round < 4; round++) {
      quiet.push(...await intervals(1000, false));
      fed.push(...await intervals(1000, true));
    }
    const multi = [...renderFrames.values()].filter((n) => n > 1).length;

    // Idle: every session at rest and nothing fed for 3 s; no interval timer may fire.
    for (let i = 0; i < N; i++) store.apply({ ev: 'status', session_id: sid(i), state: 'done' }, 'local');
    await frame();
    await frame();
    const firesBefore = window.__intervalFires;
    await new Promise((res) => setTimeout(res, 3000));
    const idleFires = window.__intervalFires - firesBefore;

    const stat = (a) => { const s = [...a].sort((x, y) => x - y); return { median: s[Math.floor(s.length / 2)], p95: s[Math.floor(s.length * 0.95)], max: s[s.length - 1], n: s.length }; };
    return {
      rebuild: stat(rebuildMs.slice(5)), patch: stat(patchMs), quiet: stat(quiet), fed: stat(fed),
      renders: [...renderFrames.values()].reduce((a, b) => a + b, 0), multi, events, idleFires,
      rows: sidebar.querySelectorAll('.ov-row--session').length,
    };
  });
  console.log(`${r.rows} rows, ${r.events} events fed, ${r.renders} renders`);
  check(r.multi === 0, `renders per animation frame: at most one (${r.multi} frames with more)`);
  check(r.patch.p95 <= 4, `in-place patch of 200 rows: median ${r.patch.median.toFixed(2)} ms, p95 ${r.patch.p95.toFixed(2)} ms, max ${r.patch.max.toFixed(2)} ms over ${r.patch.n} renders (target ≤ 4 ms)`);
  check(r.rebuild.median <= 30, `structure rebuild of 200 rows: median ${r.rebuild.median.toFixed(2)} ms, p95 ${r.rebuild.p95.toFixed(2)} ms (target ≤ 30 ms)`);
  const ratio = r.fed.p95 / r.quiet.p95;
  check(r.fed.p95 <= 20 && ratio <= 1.2,
    `frame interval fed: median ${r.fed.median.toFixed(2)} ms, p95 ${r.fed.p95.toFixed(2)} ms; quiet: median ${r.quiet.median.toFixed(2)} ms, p95 ${r.quiet.p95.toFixed(2)} ms; ratio ${ratio.toFixed(2)} (targets ≤ 20 ms, ≤ 1.2×)`);
  check(r.idleFires === 0, `interval timers fired in 3 s idle: ${r.idleFires} (target 0)`);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
