#!/usr/bin/env node
// Frame budgets of the whole page in Chromium, against a stand-in hub behind the shell's
// bridge. Measured in one run:
//   - a 2 s resize drag of the window (the viewport stepped as fast as the browser takes
//     it): top-bar fittings per animation frame (target: at most one) and the p95 interval
//     between animation frames (target ≤ 20 ms), beside the same drag on the same page
//     with the fitting left out, alternating drags;
//   - the favicon's pulse timer: fires while nothing waits, while a session waits, after
//     it was seen, while one waits under reduced motion, after reduced motion is asked for
//     during a pulse and after motion is allowed again during the same wait (target: fires
//     only while something waits and motion is allowed);
//   - a settings redraw on a new version with 30 session types and 10 folders, from the
//     runner's reply to the laid-out page (targets ≤ 16 ms and ≤ 2× putting the same DOM
//     in place from a <template> clone), alternating;
//   - segmented choices clicked with the mouse: handler calls per click (target: one);
//   - the Host view's thread of 200 messages: one message changing, from the event to the
//     laid-out page (targets ≤ 8 ms and ≤ 0.3× rebuilding the thread whole), alternating.
//
// usage: node bench/web/frames.e2e.mjs [drag] [favicon] [settings] [seg] [bus]   (all when none)
import os from 'node:os';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBrowser, openPage, ORIGIN } from '../../tests/web/e2e/serve_web.mjs';
import { fakeHubScript } from '../../tests/web/e2e/support/fake-hub.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const DRAG_MS = 2000;

console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
let failed = false;
const check = (ok, text) => { console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`); if (!ok) failed = true; };
const stat = (a) => {
  const s = [...a].sort((x, y) => x - y);
  return { median: s[Math.floor(s.length / 2)] ?? NaN, p95: s[Math.min(s.length - 1, Math.floor(s.length * 0.95))] ?? NaN, max: s[s.length - 1] ?? NaN, n: s.length };
};
const ms = (x) => `${x.toFixed(2)} ms`;

// The top-bar fitting module with its start left out: the page without the fitting.
const FIT_PATH = '/js/core/topbar-fit.js';
const fitSource = readFileSync(path.join(ROOT, 'web', FIT_PATH), 'utf8');
const NO_FIT = `${fitSource.replace('export function initTopbarFit(', 'function unusedInitTopbarFit(')}
export function initTopbarFit() { return () => {}; }
`;
// The fitting as it is, with the time of each fitting noted in the page.
const TIMED_FIT = fitSource.replace('  function fit() {',
  '  function fit() { const t0 = performance.now(); fitBody(); (globalThis.__fitMs ??= []).push(performance.now() - t0); }\n  function fitBody() {');
if (TIMED_FIT === fitSource) throw new Error('the fitting module changed shape; the bench cannot time it');

const SESSION = '44444444-4444-4444-8444-444444444444';
const TYPES = [
  { id: 'claude', label: 'Claude Code', program: '', args: [], resume_args: null, resumable: true, enabled: true, origin: 'builtin', program_found: true, editable: true },
  { id: 'codex', label: 'Codex CLI', program: '', args: [], resume_args: null, resumable: true, enabled: true, origin: 'builtin', program_found: true, editable: true },
  ...Array.from({ length: 28 }, (_, i) => ({
    id: `tool-${i}`, label: `Tool ${i}`, program: `/opt/tools/bin/tool-${i}`, args: ['--flag', String(i)], resume_args: i % 2 ? ['--resume'] : null,
    resumable: i % 2 === 1, enabled: i % 5 !== 0, origin: i % 3 ? 'sidecar' : 'config_toml', program_found: i % 7 !== 0, editable: true,
  })),
];
const SETTINGS = {
  version: 1,
  browse: { roots: Array.from({ length: 10 }, (_, i) => `/home/u/projects/area-${i}`), default_cwd: '/home/u/projects/area-0' },
  catalog: TYPES,
  caps: { can_set_browse_roots: true, can_system_browse: true, can_manage_types: true, can_add_custom_program: true, can_pick_program: true },
  plugins: [{ name: 'linker', enabled: true }, { name: 'media-support', enabled: false }],
  plugins_if_drawn: [{ name: 'updater', enabled: false, draws: 'restart_planned' }],
};
const FIXTURE = {
  runners: [{ id: 'local', label: 'local' }],
  sessions: { local: [{ session_id: SESSION, state: 'idle', session_type: 'claude', cwd: '/home/u', session_name: 'builder' }] },
  settings: { local: SETTINGS },
};

// The bus: one mailbox and 200 messages, half sent by the user and waiting, half answers.
const now = Date.now();
const BUS_STATE = { mailboxes: [{ id: 'mb-1', name: 'web', kind: 'claude', online: true, queued: 0 }], providers: [], asks: [], queue_max: 20 };
const HISTORY = Array.from({ length: 200 }, (_, i) => (i % 2
  ? { msg_id: `m-${i}`, from: 'mb-1', from_name: 'web', to: 'host', text: `answer ${i}: ${'the build is green and the tests pass '.repeat(1 + (i % 3))}`, at_ms: now - (200 - i) * 1000, re: `m-${i - 1}`, status: { kind: 'delivered' } }
  : { msg_id: `m-${i}`, from: 'host', to: 'mb-1', to_name: 'web', text: `question ${i}: how far along is the change?`, at_ms: now - (200 - i) * 1000, status: { kind: 'queued', expires_at_ms: now + 600_000 } }));

async function appPage(browser, { fit = true, bus = false } = {}) {
  const page = await openPage(browser, {
    record: { edition: 'ardu', transport: 'ipc' },
    override: (p) => (p === FIT_PATH ? { status: 200, contentType: 'text/javascript', body: fit ? TIMED_FIT : NO_FIT } : null),
  });
  // Interval callbacks counted by their period, from the start.
  await page.addInitScript(() => {
    const real = window.setInterval.bind(window);
    window.__intervalFires = {};
    window.setInterval = (fn, period, ...rest) => real((...a) => {
      window.__intervalFires[period] = (window.__intervalFires[period] ?? 0) + 1;
      return fn(...a);
    }, period, ...rest);
  });
  await page.addInitScript(fakeHubScript, FIXTURE);
  if (bus) {
    await page.addInitScript(([state, history]) => {
      const iv = setInterval(() => {
        if (!window.__hub) return;
        clearInterval(iv);
        window.__hub.handlers.bus_list = (n, m) => window.__hub.reply(n, { op: 'bus', id: m.id, state, history });
      }, 0);
    }, [BUS_STATE, HISTORY]);
  }
  await page.setViewportSize({ width: 1400, height: 860 });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card');
  // A frame handed to the page's runner connection at once, as the bridge hands it over.
  await page.evaluate(() => {
    window.__deliver = (kind, obj) => {
      const body = new TextEncoder().encode(JSON.stringify(obj));
      const f = new Uint8Array(1 + body.length);
      f[0] = kind;
      f.set(body, 1);
      for (const c of window.__hub.conns.values()) if (!c.closed && c.kind === 'ws' && c.runner === 'local') c.onFrame.onmessage(f);
    };
  });
  return page;
}

// ---- top-bar fitting during a window drag ------------------------------------------------------

async function drag(page) {
  await page.setViewportSize({ width: 1400, height: 860 });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.evaluate(() => {
    const bar = document.getElementById('topbar');
    const rec = { intervals: [], fits: new Map(), resizes: 0, maxMoved: 0, wrappedUnmoved: new Set(), on: true };
    window.__drag = rec;
    let last = null;
    const loop = (ts) => {
      if (!rec.on) return;
      if (last !== null) rec.intervals.push(ts - last);
      last = ts;
      requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
    globalThis.__fitMs = [];
    rec.onFit = () => {
      const key = document.timeline.currentTime;
      rec.fits.set(key, (rec.fits.get(key) ?? 0) + 1);
      const moved = bar.querySelectorAll('[data-in-menu]').length;
      rec.maxMoved = Math.max(rec.maxMoved, moved);
      // Two rows although no control went into More: the widths where that happens.
      if (!moved && !bar.hasAttribute('data-one-row')) rec.wrappedUnmoved.add(window.innerWidth);
    };
    rec.onResize = () => { rec.resizes += 1; };
    bar.addEventListener('ombrel:topbar-fitted', rec.onFit);
    window.addEventListener('resize', rec.onResize);
  });
  const t0 = Date.now();
  let steps = 0;
  // A pointer swinging the window's edge between 280 and 1400 px wide and back.
  while (Date.now() - t0 < DRAG_MS) {
    const phase = ((Date.now() - t0) / 1000) * Math.PI;
    const width = Math.round(840 + 560 * Math.cos(phase));
    await page.setViewportSize({ width, height: 860 });
    steps += 1;
  }
  const r = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const rec = window.__drag;
    rec.on = false;
    document.getElementById('topbar').removeEventListener('ombrel:topbar-fitted', rec.onFit);
    window.removeEventListener('resize', rec.onResize);
    const counts = [...rec.fits.values()];
    resolve({
      intervals: rec.intervals, fits: counts.reduce((a, b) => a + b, 0), multi: counts.filter((n) => n > 1).length,
      frames: rec.intervals.length, resizes: rec.resizes, maxMoved: rec.maxMoved, wrappedUnmoved: [...rec.wrappedUnmoved], fitMs: globalThis.__fitMs ?? [],
    });
  }))));
  return { ...r, steps };
}

async function topbarDrag(browser) {
  const withFit = await appPage(browser, { fit: true });
  const without = await appPage(browser, { fit: false });
  const blank = () => ({ fitMs: [], intervals: [], fits: 0, multi: 0, frames: 0, resizes: 0, steps: 0, maxMoved: 0, wrappedUnmoved: new Set() });
  const sum = { fit: blank(), bare: blank() };
  const add = (to, r) => {
    to.intervals.push(...r.intervals);
    to.fitMs.push(...r.fitMs);
    for (const k of ['fits', 'multi', 'frames', 'resizes', 'steps']) to[k] += r[k];
    to.maxMoved = Math.max(to.maxMoved, r.maxMoved);
    for (const w of r.wrappedUnmoved ?? []) to.wrappedUnmoved.add(w);
  };
  for (let round = 0; round < 3; round++) {
    // Each page is brought to the front for its own drag; alternate which goes first.
    const order = round % 2 ? [[without, 'bare'], [withFit, 'fit']] : [[withFit, 'fit'], [without, 'bare']];
    for (const [page, key] of order) {
      await page.bringToFront();
      add(sum[key], await drag(page));
    }
  }
  const f = stat(sum.fit.intervals);
  const b = stat(sum.bare.intervals);
  console.log(`window drag, 3 × ${DRAG_MS} ms each: with fitting ${sum.fit.steps} size steps, ${sum.fit.resizes} resize events, ${sum.fit.frames} frames, ${sum.fit.fits} fittings, up to ${sum.fit.maxMoved} controls moved; `
    + `without ${sum.bare.steps} steps, ${sum.bare.resizes} resize events, ${sum.bare.frames} frames, ${sum.bare.fits} fittings`);
  const cost = stat(sum.fit.fitMs);
  console.log(`  one fitting (measure, plan, marks) during the drag: median ${ms(cost.median)}, p95 ${ms(cost.p95)}, max ${ms(cost.max)} over ${cost.n}`);
  check(sum.fit.fits > 0 && sum.fit.multi === 0, `top-bar fittings per animation frame: at most one (${sum.fit.multi} frames with more, ${sum.fit.fits} fittings in ${sum.fit.frames} frames)`);
  check(f.p95 <= 20, `frame interval with fitting: median ${ms(f.median)}, p95 ${ms(f.p95)}, max ${ms(f.max)}; without: median ${ms(b.median)}, p95 ${ms(b.p95)}, max ${ms(b.max)}; p95 ratio ${(f.p95 / b.p95).toFixed(2)} (target p95 ≤ 20 ms)`);
  const wrapped = [...sum.fit.wrappedUnmoved].sort((a, b) => a - b);
  check(wrapped.length === 0, `top bar in two rows with no control moved into More: ${wrapped.length ? `at window widths ${wrapped[0]} to ${wrapped.at(-1)} px (${wrapped.length} widths seen)` : 'never'}`);
  await without.context().close();
  return withFit;
}

// ---- the favicon's pulse ---------------------------------------------------------------------

async function favicon(page) {
  const fires = () => page.evaluate(() => window.__intervalFires[700] ?? 0);
  const hrefs = () => page.evaluate(() => window.__hrefChanges);
  await page.evaluate(() => {
    window.__hrefChanges = 0;
    new MutationObserver((list) => { window.__hrefChanges += list.length; })
      .observe(document.getElementById('favicon'), { attributes: true, attributeFilter: ['href'] });
  });
  const unread = (on) => page.evaluate(([sid, u]) => window.__deliver(2, { ev: 'unread', session_id: sid, unread: u, unread_since: Date.now() }), [SESSION, on]);
  const span = async (what, waitMs) => {
    const f0 = await fires();
    const h0 = await hrefs();
    await page.waitForTimeout(waitMs);
    return { what, fires: (await fires()) - f0, hrefs: (await hrefs()) - h0, ms: waitMs };
  };
  const rows = [];
  rows.push(await span('nothing waits', 3000));
  await unread(true);
  await page.waitForSelector('#ombrel-badge:not([hidden])');
  rows.push(await span('a session waits', 3500));
  await unread(false);
  await page.waitForSelector('#ombrel-badge', { state: 'hidden' });
  rows.push(await span('seen again', 3000));
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await unread(true);
  await page.waitForSelector('#ombrel-badge:not([hidden])');
  rows.push(await span('waits, reduced motion', 3000));
  await unread(false);
  await page.waitForSelector('#ombrel-badge', { state: 'hidden' });
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  // Motion turned off while the icon already pulses: no attention change follows.
  await unread(true);
  await page.waitForSelector('#ombrel-badge:not([hidden])');
  await page.waitForTimeout(800);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const settled = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await settled();
  const late = await span('waits, reduced motion asked while pulsing', 3000);
  // Motion allowed again while the session still waits: the pulse comes back by itself.
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await settled();
  const back = await span('still waits, motion allowed again', 3500);
  await unread(false);
  for (const r of [...rows, late, back]) console.log(`  favicon, ${r.what}: ${r.fires} timer fires, ${r.hrefs} icon changes in ${r.ms} ms`);
  const [idle, waiting, seen, reduced] = rows;
  const pulses = (r) => r.fires >= Math.floor(r.ms / 700) - 1 && r.hrefs >= r.fires;
  check(idle.fires === 0 && seen.fires === 0 && reduced.fires === 0 && late.fires === 0 && pulses(waiting) && pulses(back),
    `favicon timer runs only while a session waits and motion is allowed (fires idle ${idle.fires}, waiting ${waiting.fires}, seen ${seen.fires}, reduced motion ${reduced.fires}, `
    + `reduced motion asked while pulsing ${late.fires}, motion allowed again ${back.fires})`);
}

// ---- the settings redraw ---------------------------------------------------------------------

async function settingsRedraw(page, item, ready) {
  await page.evaluate((it) => window.ombrelOpenSettings(it), item);
  await page.waitForSelector(ready);
  return page.evaluate(async ({ settings }) => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const panel = document.querySelector('.ov-settingsshell__panel');
    let version = window.__ombrelApp.store.runners.get('local').settings.version;
    const redraw = () => {
      version += 1;
      const before = panel.firstElementChild;
      const t = performance.now();
      window.__deliver(3, { op: 'runner_settings', id: 'hub-0', ...settings, version });
      const js = performance.now() - t;
      void document.body.offsetHeight;
      const took = performance.now() - t;
      if (panel.firstElementChild === before) throw new Error('the new version did not redraw the page');
      return [took, js];
    };
    redraw();
    const tpl = document.createElement('template');
    tpl.innerHTML = panel.innerHTML;
    const nodes = panel.querySelectorAll('*').length;
    const clone = () => {
      const t = performance.now();
      panel.replaceChildren(tpl.content.cloneNode(true));
      const js = performance.now() - t;
      void document.body.offsetHeight;
      return [performance.now() - t, js];
    };
    const real = [];
    const ref = [];
    for (let i = 0; i < 60; i++) {
      await frame();
      if (i % 2) { ref.push(clone()); await frame(); real.push(redraw()); } else { real.push(redraw()); await frame(); ref.push(clone()); }
    }
    redraw();
    return { real: real.slice(10), ref: ref.slice(10), nodes };
  }, { settings: SETTINGS });
}

async function settings(page) {
  for (const [item, ready, what] of [
    ['runner:local:types', '.set-type[data-type-id="tool-27"]', 'session types page (30 types)'],
    ['runner:local:paths', '.set-root[data-flash="root:/home/u/projects/area-9"]', 'paths page (10 folders)'],
  ]) {
    const r = await settingsRedraw(page, item, ready);
    const a = stat(r.real.map((x) => x[0]));
    const aj = stat(r.real.map((x) => x[1]));
    const b = stat(r.ref.map((x) => x[0]));
    const bj = stat(r.ref.map((x) => x[1]));
    check(a.median <= 16 && a.median <= 2 * b.median,
      `settings redraw on a new version, ${what}, ${r.nodes} elements: median ${ms(a.median)} (script ${ms(aj.median)}), p95 ${ms(a.p95)}; <template> clone: median ${ms(b.median)} (script ${ms(bj.median)}), p95 ${ms(b.p95)}; ratio ${(a.median / b.median).toFixed(2)} (targets ≤ 16 ms, ≤ 2×)`);
  }
}

async function segClicks(page) {
  await page.evaluate(() => window.ombrelOpenSettings('appearance'));
  const rows = [];
  for (const [label, values, event] of [['Theme', ['light', 'dark'], 'ombrel-theme-change'], ['Density', ['compact', 'normal'], 'ombrel-density-change']]) {
    const group = `.set-page [role="radiogroup"][aria-label="${label}"]`;
    await page.waitForSelector(group);
    await page.evaluate((ev) => {
      window.__segCalls = 0;
      window.__segKit = 0;
      window.__segCount = () => { window.__segCalls += 1; };
      window.__segKitCount = () => { window.__segKit += 1; };
      document.addEventListener(ev, window.__segCount);
      document.addEventListener('ov:segchange', window.__segKitCount, true);
    }, event);
    const clicks = 10;
    for (let i = 0; i < clicks; i++) await page.click(`${group} [data-value="${values[i % 2]}"]`);
    const r = await page.evaluate((ev) => {
      document.removeEventListener(ev, window.__segCount);
      document.removeEventListener('ov:segchange', window.__segKitCount, true);
      return { calls: window.__segCalls, kit: window.__segKit };
    }, event);
    rows.push({ label, clicks, ...r });
  }
  for (const r of rows) {
    check(r.calls === r.clicks, `segmented "${r.label}": ${r.clicks} mouse clicks, ${r.calls} handler calls, ${r.kit} kit "ov:segchange" events beside its own callback (target: one call per click)`);
  }
}

// ---- the Host view's thread ------------------------------------------------------------------

async function busThread(page) {
  await page.waitForFunction(() => !document.getElementById('bus-btn').hidden);
  await page.click('#bus-btn');
  await page.waitForSelector('.bus-view .ov-chat .ov-msg[data-msg-id="m-199"]');
  return page.evaluate(async ({ history }) => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const { chatMessages } = await import('/js/core/bus-view.js');
    const { chat } = await import('/vendor/ombrel-ui/markup.js');
    const { busStore } = window.__ombrelApp;
    const view = () => document.querySelector('.bus-view');
    const msgs = history.map((m) => ({ ...m, status: { ...m.status } }));
    let turn = 0;
    // One sent message moves between waiting and delivered.
    const change = () => {
      const m = msgs[(turn * 2) % 200];
      turn += 1;
      m.status = m.status.kind === 'queued' ? { kind: 'delivered' } : { kind: 'queued', expires_at_ms: Date.now() + 600_000 };
      const node = () => view().querySelector(`.ov-msg[data-msg-id="${m.msg_id}"] .ov-msg__status`);
      const before = node()?.textContent;
      const t = performance.now();
      window.__deliver(2, { ev: 'bus_message', message: m });
      const js = performance.now() - t;
      void document.body.offsetHeight;
      const took = performance.now() - t;
      if (node()?.textContent === before) throw new Error('the thread did not change');
      return [took, js];
    };
    // The whole thread built again from the same messages, put where the shown one is; the
    // view's own thread goes back afterwards, outside the time, so that the next change in
    // place finds the page as the view left it.
    const rebuild = () => {
      const t = performance.now();
      const r = busStore.of('local');
      const fresh = chat({ messages: chatMessages(r.history, Date.now(), r.state), onWithdraw: () => {} });
      const shown = view().querySelector('.ov-chat');
      shown.replaceWith(fresh);
      const js = performance.now() - t;
      void document.body.offsetHeight;
      const took = performance.now() - t;
      fresh.replaceWith(shown);
      void document.body.offsetHeight;
      return [took, js];
    };
    const inPlace = [];
    const whole = [];
    const nodesBefore = [...view().querySelectorAll('.ov-msg')];
    for (let i = 0; i < 60; i++) {
      await frame();
      if (i % 2) { whole.push(rebuild()); await frame(); inPlace.push(change()); } else { inPlace.push(change()); await frame(); whole.push(rebuild()); }
    }
    await frame();
    const nodesAfter = [...view().querySelectorAll('.ov-msg')];
    const kept = nodesBefore.filter((n, i) => nodesAfter[i] === n).length;
    // Where the script time goes: the message list made from the history alone, and the
    // same number of time-of-day texts made with one formatter.
    const r = busStore.of('local');
    const listMs = [];
    const fmtMs = [];
    const fmt = new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
    for (let i = 0; i < 20; i++) {
      let t = performance.now();
      chatMessages(r.history, Date.now(), r.state);
      listMs.push(performance.now() - t);
      t = performance.now();
      for (const m of r.history) fmt.format(new Date(m.at_ms));
      fmtMs.push(performance.now() - t);
    }
    const med = (a) => a.sort((x, y) => x - y)[a.length >> 1];
    return { inPlace: inPlace.slice(10), whole: whole.slice(10), shown: nodesAfter.length, kept, listMs: med(listMs), fmtMs: med(fmtMs) };
  }, { history: HISTORY });
}

// Parts to run, by name (all when none is given): drag, favicon, settings, seg, bus.
const only = new Set(process.argv.slice(2));
const runs = (name) => !only.size || only.has(name);

const browser = await openBrowser();
try {
  if (runs('drag') || runs('favicon') || runs('settings') || runs('seg')) {
    const page = runs('drag') ? await topbarDrag(browser) : await appPage(browser);
    if (runs('favicon')) await favicon(page);
    if (runs('settings')) await settings(page);
    if (runs('seg')) await segClicks(page);
    await page.context().close();
  }
  if (runs('bus')) await busBench(browser);
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);

async function busBench(browser) {
  const busPage = await appPage(browser, { bus: true });
  const r = await busThread(busPage);
  const a = stat(r.inPlace.map((x) => x[0]));
  const aj = stat(r.inPlace.map((x) => x[1]));
  const b = stat(r.whole.map((x) => x[0]));
  const bj = stat(r.whole.map((x) => x[1]));
  check(a.median <= 8 && a.median <= 0.3 * b.median,
    `Host thread of ${r.shown} messages, one changing in place: median ${ms(a.median)} (script ${ms(aj.median)}), p95 ${ms(a.p95)}; rebuilt whole: median ${ms(b.median)} (script ${ms(bj.median)}), p95 ${ms(b.p95)}; ratio ${(a.median / b.median).toFixed(2)} (targets ≤ 8 ms, ≤ 0.3×)`);
  console.log(`  message elements kept through the 60 changes in place: ${r.kept} of ${r.shown}`);
  console.log(`  of which making the 200-message list from the history: median ${ms(r.listMs)} per change (200 time-of-day texts from one Intl.DateTimeFormat: ${ms(r.fmtMs)})`);
  await busPage.context().close();
}
