#!/usr/bin/env node
// The shared "views" document during a long split-resize drag in Chromium: a 60 s
// mouse drag of a split's divider, moving in bursts with idle gaps of 100 ms to 1.5 s
// between them, against a stand-in hub that echoes every write with the next version.
// Targets: at most one push per idle gap of 250 ms or more (plus the one after the
// release), and a push only when the document's text changed (no push repeats the
// text before it; a nudge away and back within 250 ms pushes nothing).
//
// usage: node bench/web/sync.e2e.mjs [seconds]
import os from 'node:os';
import { openBrowser, openPage, ORIGIN } from '../../tests/web/e2e/serve_web.mjs';
import { fakeHubScript } from '../../tests/web/e2e/support/fake-hub.mjs';

const SECONDS = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 60;
const S1 = '11111111-1111-4111-8111-111111111111';
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [{ session_id: S1, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: 'one' }] } };
const SPLIT = { v: 1, views: [{ id: 'ws9', name: 'Split', kind: 'free', color: 'blue', root: { id: 'p10', kind: 'split', dir: 'row', ra: 0.5, a: { id: 'p11', kind: 'leaf', sess: { rid: 'local', sid: S1 } }, b: { id: 'p12', kind: 'leaf', sess: null } } }] };
// Idle gaps between bursts, in turn; none near the 250 ms save delay.
const GAPS = [100, 400, 180, 800, 100, 1500, 180, 400];
const BURST_MS = 1200;

console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
let failed = false;
const check = (ok, text) => { console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`); if (!ok) failed = true; };

const browser = await openBrowser();
try {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.addInitScript(fakeHubScript, FIXTURE);
  // The hub's answer to every write: the announcement of the next version with that text.
  await page.addInitScript(() => {
    const iv = setInterval(() => {
      const hub = window.__hub;
      if (!hub) return;
      clearInterval(iv);
      hub.versions = {};
      hub.puts = [];
      const push = hub.calls.push.bind(hub.calls);
      hub.calls.push = (c) => {
        if (c.op === 'put_workspace') {
          const m = c.msg;
          hub.puts.push({ at: performance.now(), name: m.name, text: m.workspace });
          hub.versions[m.name] = (hub.versions[m.name] ?? m.base_version) + 1;
          hub.event(c.conn, { ev: 'workspace', name: m.name, version: hub.versions[m.name], workspace: m.workspace });
        }
        return push(c);
      };
    }, 0);
  });
  await page.setViewportSize({ width: 1400, height: 860 });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  const announce = (name, version, workspace) => page.evaluate(([n, v, w]) => {
    window.__hub.versions[n] = v;
    window.__hub.event(1, { ev: 'workspace', name: n, version: v, workspace: w });
  }, [name, version, workspace]);
  for (const name of ['ownlist', 'runnerorder', 'sshbook']) await announce(name, 1, '');
  // Another window's split view, taken by this one.
  await announce('views', 5, JSON.stringify(SPLIT));
  await page.waitForFunction(() => [...document.querySelectorAll('.ws-tabs .ov-view__name')].some((n) => n.textContent === 'Split'));
  await page.click('.ws-tabs .ov-view__name:text-is("Split")');
  const divider = page.locator('#stage .ov-split__divider').first();
  await divider.waitFor();
  await page.waitForTimeout(500);
  const views = () => page.evaluate(() => window.__hub.puts.filter((p) => p.name === 'views'));
  const before = (await views()).length;

  const box = await divider.boundingBox();
  const split = await page.locator('#stage [data-split-id]').first().boundingBox();
  const y = box.y + box.height / 2;
  let x = box.x + box.width / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  const t0 = Date.now();
  const gaps = [];
  let moves = 0;
  let burst = 0;
  while (Date.now() - t0 < SECONDS * 1000) {
    const end = Date.now() + BURST_MS;
    while (Date.now() < end) {
      const phase = (Date.now() - t0) / 700;
      x = split.x + split.width * (0.5 + 0.3 * Math.sin(phase));
      await page.mouse.move(x, y);
      moves += 1;
      await page.waitForTimeout(8);
    }
    const gap = GAPS[burst % GAPS.length];
    burst += 1;
    const g0 = Date.now();
    await page.waitForTimeout(gap);
    gaps.push(Date.now() - g0);
  }
  await page.mouse.up();
  await page.waitForTimeout(600);
  const during = (await views()).slice(before);
  const long = gaps.filter((g) => g >= 250).length;
  let repeats = 0;
  for (let i = 1; i < during.length; i++) if (during[i].text === during[i - 1].text) repeats += 1;
  console.log(`drag of ${SECONDS} s: ${moves} mouse moves in ${burst} bursts, ${gaps.length} idle gaps (${long} of 250 ms or more, the others ${gaps.filter((g) => g < 250).map((g) => g).slice(0, 6).join(', ')}… ms)`);
  check(during.length >= 1 && during.length <= long + 1,
    `"views" pushes during the drag and after the release: ${during.length} (target ≤ ${long} idle gaps ≥ 250 ms + 1 for the release)`);
  check(repeats === 0, `pushes that repeat the text before them: ${repeats}`);

  // A nudge away and back within the save delay: the text does not change, nothing goes.
  const n0 = (await views()).length;
  await page.evaluate(() => {
    window.__resizes = 0;
    document.getElementById('stage').addEventListener('ov:paneresize', () => { window.__resizes += 1; });
  });
  await divider.focus();
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowRight');
  await page.waitForTimeout(800);
  const nudged = (await views()).length - n0;
  const resizes = await page.evaluate(() => window.__resizes);
  const same = await page.evaluate(() => {
    const p = window.__hub.puts.filter((q) => q.name === 'views');
    return p.length ? JSON.parse(p.at(-1).text).views[0].root.ra : null;
  });
  check(resizes === 2 && nudged === 0, `a nudge away and back within 250 ms (${resizes} split resizes): ${nudged} pushes (target 0; last pushed ratio ${same})`);
  await page.context().close();
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
