// Opening and watching sessions in the whole page on tools/page-harness (real hub,
// runner and pseudo-terminals), each beside its reference in the same run:
//  1. a click on the composer's start to the first prompt painted (target ≤ 300 ms
//     and ≤ 2× the time from the page's spawn request to the session's first
//     screen bytes arriving, both taken in the page: the attach reply's
//     snapshot carries the first prompt, so that reply counts as well as a
//     Stdout frame);
//  2. attaching a session that holds a full screen and 1,000 lines of history, a
//     click on its row to the last line painted (target ≤ 150 ms);
//  3. four sessions printing `seq 1 N` in four panes of a free view against four
//     plain xterm.js terminals of the same build and size fed the same bytes in
//     the same page (target ≥ 0.8× its speed), with the p95 frame interval of
//     both (target ≤ 33 ms).
//   OMBREL_BUILD_DIR=build/release node bench/web/sessions.e2e.mjs   [SEQ_N=2000000]
import os from 'node:os';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessPath, harnessSkip, startHarness } from '../../tests/web/e2e/support/harness.mjs';

const bin = harnessPath('build/release');
const why = harnessSkip(bin);
if (why) { console.log(`skipped: ${why}`); process.exit(0); }
const N = Number(process.env.SEQ_N ?? 2000000);
const ROUNDS = 5;

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const p95 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * 0.95))]; };
const ms = (x) => `${x.toFixed(1)} ms`;
console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores; harness ${bin}`);
let failed = false;
const check = (ok, text) => { console.log(`${ok ? 'ok  ' : 'MISS'} ${text}`); if (!ok) failed = true; };

// In the page before anything loads: timestamps of the spawn request leaving
// for the shell's bridge and of the first Stdout frame arriving after it, and of
// an attach request and its reply.
function instrument() {
  window.__road = { spawnAt: null, firstStdoutAt: null, attachAt: null, attachedAt: null };
  // '{"op":"spawn"' and '{"op":"attach"' as the byte lists the bridge carries
  const opBytes = (op) => `[3,${[...new TextEncoder().encode(`{"op":"${op}"`)].join(',')}`;
  const SPAWN = opBytes('spawn');
  const ATTACH = opBytes('attach');
  const dec = new TextDecoder();
  const Real = window.WebSocket;
  const send = Real.prototype.send;
  Real.prototype.send = function (data) {
    if (typeof data === 'string' && data.includes(SPAWN)) { window.__road.spawnAt = performance.now(); window.__road.firstStdoutAt = null; }
    if (typeof data === 'string' && data.includes(ATTACH)) { window.__road.attachAt = performance.now(); window.__road.attachedAt = null; }
    return send.call(this, data);
  };
  window.WebSocket = function (...args) {
    const ws = new Real(...args);
    ws.addEventListener('message', (e) => {
      if (typeof e.data === 'string') return;
      const kind = new Uint8Array(e.data, 4, 1)[0];
      if (kind === 3 && window.__road.attachAt != null && window.__road.attachedAt == null
        && dec.decode(new Uint8Array(e.data, 5)).includes('"attached"')) window.__road.attachedAt = performance.now();
      if (window.__road.spawnAt == null || window.__road.firstStdoutAt != null) return;
      // The screen's first bytes: a Stdout frame, or the attach reply's snapshot
      // (a session attached after its start gets its prompt that way).
      if (kind === 0 || (kind === 3 && dec.decode(new Uint8Array(e.data, 5)).includes('"attached"'))) window.__road.firstStdoutAt = performance.now();
    });
    return ws;
  };
  window.WebSocket.prototype = Real.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
}

const h = await startHarness({ bin, prefix: 'ombrel-bench-sessions-' });
const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
try {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log(`page error: ${e}`));
  await page.addInitScript(instrument);
  await page.goto(h.base);
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');

  // 1. Start to prompt.
  const start = [];
  const road = [];
  for (let i = 0; i < ROUNDS; i++) {
    await page.click('#sidebar .ov-runner-card[data-rid="local"] .ov-rtabs__new');
    await page.waitForSelector('.ov-newcomp');
    if (!(await page.$('.ov-newcomp [data-cmd="shell"]'))) await page.click('.ov-newcomp .ov-seg__opt >> text=Shell');
    // a start needs a folder: the picker's first row (the home folder)
    if (!(await page.$('.ov-newcomp [data-cmd="shell"][data-cwd]'))) {
      await page.click('.ov-newcomp [data-cmd="shell"] .ov-sess-pick');
      await page.waitForSelector('.folder-pick-pop .ov-fpick__row');
      await page.focus('.folder-pick-pop .ov-fpick__row');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.ov-newcomp [data-cmd="shell"][data-cwd]');
    }
    const r = await page.evaluate(async () => {
      const before = document.querySelector('#stage .ws-direct')?.dataset.sid ?? null;
      const t0 = performance.now();
      document.querySelector('.ov-newcomp [data-cmd="shell"] .ov-sess-newgo').click();
      for (;;) {
        const paintAt = await new Promise((res) => requestAnimationFrame(res));
        const pane = document.querySelector('#stage .ws-direct');
        if (pane && pane.dataset.sid !== before && pane.querySelector('.xterm-rows')?.textContent.includes('$')) {
          return { click: paintAt - t0, road: window.__road.firstStdoutAt - window.__road.spawnAt };
        }
        if (paintAt - t0 > 30000) throw new Error(`no prompt within 30 s: ${JSON.stringify(window.__road)}`);
      }
    });
    console.log(`  start ${i + 1}: ${r.click.toFixed(0)} ms, spawn to Stdout ${r.road.toFixed(0)} ms`);
    start.push(r.click);
    road.push(r.road);
  }
  const s1 = median(start);
  const r1 = median(road);
  console.log(`start to first prompt: median ${ms(s1)} (${start.map((x) => x.toFixed(0)).join(', ')}); spawn request to the screen's first frame (attach snapshot or Stdout): median ${ms(r1)} (${road.map((x) => x.toFixed(0)).join(', ')})`);
  check(s1 <= 300, `start to prompt ${ms(s1)} ≤ 300 ms`);
  check(s1 <= 2 * r1, `start to prompt ${(s1 / r1).toFixed(2)}× spawn-to-first-frame (≤ 2×)`);

  // 2. Attach of a full screen and 1,000 lines of history. The last started
  // session prints them; fresh pages then open it.
  const full = await page.$eval('#stage .ws-direct', (p) => p.dataset.sid);
  const rows = await page.$eval('#stage .xterm-rows', (r) => r.children.length);
  const last = 1000 + rows;
  await page.click('#stage .xterm');
  await page.keyboard.type(`seq 1 ${last}`);
  await page.keyboard.press('Enter');
  await page.waitForFunction((n) => [...document.querySelectorAll('#stage .xterm-rows > div')].some((d) => d.textContent.trim() === String(n)), last, { timeout: 60000 });
  const attach = [];
  for (let i = 0; i < ROUNDS; i++) {
    const other = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
    const p = await other.newPage();
    await p.addInitScript(instrument);
    await p.goto(h.base);
    await p.waitForSelector(`.ov-row--session[data-sid="${full}"] .ov-sess-name`);
    attach.push(await p.evaluate(async ([sid, n]) => {
      // the terminal face is fetched once per page; attaching is what is timed
      await document.fonts.load('13px "Cascadia Mono"');
      const t0 = performance.now();
      document.querySelector(`.ov-row--session[data-sid="${sid}"] .ov-sess-name`).click();
      for (;;) {
        const at = await new Promise((res) => requestAnimationFrame(res));
        if ([...document.querySelectorAll('#stage .xterm-rows > div')].some((d) => d.textContent.trim() === String(n))) {
          return { paint: at - t0, sent: window.__road.attachAt - t0, reply: window.__road.attachedAt - window.__road.attachAt };
        }
        if (at - t0 > 30000) throw new Error('the last line never showed');
      }
    }, [full, last]));
    await other.close();
  }
  const a2 = median(attach.map((x) => x.paint));
  console.log(`attach of ${rows} rows and 1,000 lines of history to first paint: median ${ms(a2)} (${attach.map((x) => x.paint.toFixed(0)).join(', ')}); `
    + `click to the attach request: median ${ms(median(attach.map((x) => x.sent)))}; the attach request to its reply with the snapshot: median ${ms(median(attach.map((x) => x.reply)))} (${attach.map((x) => x.reply.toFixed(0)).join(', ')})`);
  check(a2 <= 150, `attach ${ms(a2)} ≤ 150 ms`);

  // 3. Four panes printing seq 1 N, then the same bytes into plain terminals.
  try {
    const sids = (await page.$$eval('#sidebar .ov-row--session[data-rid="local"][data-sid]', (ns) => ns.map((n) => n.dataset.sid))).slice(0, 4);
    const leaf = (id, sid) => ({ id, kind: 'leaf', sess: { rid: 'local', sid } });
    const split = (id, dir, a, b) => ({ id, kind: 'split', dir, ra: 0.5, a, b });
    const doc = {
      v: 1, wsPid: 20, activeWs: 1, directSess: null,
      workspaces: [{ id: 'direct', name: 'Main', kind: 'direct', color: 'var(--view-direct)' },
        { id: 'p1', name: 'Four', kind: 'free', color: 'var(--view-1)',
          root: split('p2', 'row', split('p3', 'col', leaf('p4', sids[0]), leaf('p5', sids[1])), split('p6', 'col', leaf('p7', sids[2]), leaf('p8', sids[3]))) }],
    };
    // A fresh page given the four panes as a stored views document (the
    // hub's synced copy would replace one seeded in local storage at start).
    await context.close();
    const four = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
    const fp = await four.newPage();
    fp.on('pageerror', (e) => console.log(`page error: ${e}`));
    await fp.goto(h.base);
    await fp.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');
    await fp.evaluate(async (d) => {
      const { applyStoredViews } = await import('/js/core/view-state.js');
      applyStoredViews(window.__ombrelApp.vs, d);
      window.__ombrelApp.views().renderWorkspaces();
    }, doc);
    await fp.waitForFunction(() => document.querySelectorAll('#stage .ws-pane .xterm-rows').length === 4
      && [...document.querySelectorAll('#stage .ws-pane .xterm-rows')].every((r) => r.textContent.includes('$')), undefined, { timeout: 30000 });
    for (let i = 0; i < 4; i++) {
      await fp.click(`#stage .ws-pane[data-sid="${sids[i]}"] .xterm`);
      await fp.keyboard.type('clear');
      await fp.keyboard.press('Enter');
      await fp.keyboard.type(`seq 1 ${N}`);
    }
    const app = await fp.evaluate(async ([sids, n]) => {
      const frames = [];
      let prev = performance.now();
      let going = true;
      const tick = (t) => { frames.push(t - prev); prev = t; if (going) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      const doneIn = (sid) => [...document.querySelectorAll(`#stage .ws-pane[data-sid="${sid}"] .xterm-rows > div`)].some((d) => d.textContent.trim() === String(n));
      const enter = (sid) => {
        const ta = document.querySelector(`#stage .ws-pane[data-sid="${sid}"] .xterm-helper-textarea`);
        ta.focus();
        ta.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 13, bubbles: true }));
      };
      const t0 = performance.now();
      for (const s of sids) enter(s);
      for (;;) {
        await new Promise((res) => setTimeout(res, 20));
        if (sids.every(doneIn)) break;
        if (performance.now() - t0 > 600000) return { error: 'timed out' };
      }
      going = false;
      return { ms: performance.now() - t0, frames: frames.slice(1) };
    }, [sids, N]);
    if (app.error) throw new Error(app.error);
    const ref = await fp.evaluate(async (n) => {
      const { TERM_FONT_FAMILY } = await import('/js/term-font.js');
      const boxes = [...document.querySelectorAll('#stage .ws-pane .xterm')].map((x) => x.parentElement.getBoundingClientRect());
      const terms = boxes.map((b) => {
        const host = document.createElement('div');
        Object.assign(host.style, { position: 'fixed', left: `${b.left}px`, top: `${b.top}px`, width: `${b.width}px`, height: `${b.height}px`, zIndex: 9999, background: '#000' });
        document.body.append(host);
        const term = new window.Terminal({ scrollback: 1000, fontFamily: TERM_FONT_FAMILY, fontSize: 13, allowProposedApi: true });
        term.open(host);
        return term;
      });
      // The bytes a shell sends for `seq 1 n`: each number and CR LF, cut as the
      // runner cuts its output (at most 65,494 bytes a frame).
      const enc = new TextEncoder();
      const chunks = [];
      let part = '';
      for (let i = 1; i <= n; i++) {
        part += `${i}\r\n`;
        if (part.length >= 65000) { chunks.push(enc.encode(part)); part = ''; }
      }
      if (part) chunks.push(enc.encode(part));
      const frames = [];
      let prev = performance.now();
      let going = true;
      const tick = (t) => { frames.push(t - prev); prev = t; if (going) requestAnimationFrame(tick); };
      requestAnimationFrame(tick);
      const t0 = performance.now();
      await Promise.all(terms.map((term) => new Promise((res) => {
        chunks.forEach((c, i) => term.write(c, i === chunks.length - 1 ? res : undefined));
      })));
      await new Promise((res) => requestAnimationFrame(res));
      going = false;
      const took = performance.now() - t0;
      const bytes = chunks.reduce((s, c) => s + c.length, 0);
      return { ms: took, frames: frames.slice(1), bytes };
    }, N);
    const ratio = ref.ms / app.ms;
    console.log(`four panes, seq 1 ${N} each (${(ref.bytes / 1048576).toFixed(1)} MiB each): app ${ms(app.ms)}, plain xterm.js ${ms(ref.ms)}: ${ratio.toFixed(2)}× its speed`);
    console.log(`frame interval p95: app ${ms(p95(app.frames))} (${app.frames.length} frames), plain ${ms(p95(ref.frames))} (${ref.frames.length} frames)`);
    check(ratio >= 0.8, `four panes at ${ratio.toFixed(2)}× plain xterm.js (≥ 0.8×)`);
    check(p95(app.frames) <= 33, `app p95 frame interval ${ms(p95(app.frames))} ≤ 33 ms`);
  } catch (e) {
    check(false, `four panes not measured: ${e.message.split('\n')[0]}`);
  }
} finally {
  await browser.close();
  await h.stop();
}
process.exit(failed ? 1 : 0);
