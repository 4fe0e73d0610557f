// The sidebar against the real runner and hub on tools/page-harness: the own
// order of a card's sessions (by start, oldest first) kept across reloads, also
// with a split on screen, and the user's own order with a view's pane kept across
// a restart of the app and a "Resume all"; Up and Down walking the rows;
// one machine's card with its settings button and no menu button, the settings
// it opens and their grants; a session detail's own-sound picker; the attach
// log's line for an attach.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessSkip, holdRunnerNews, startHarness } from './support/harness.mjs';

const skip = harnessSkip();
const CARD = '#sidebar .ov-runner-card[data-rid="local"]';
const rowSids = (page) => page.$$eval(`${CARD} .ov-row--session[data-sid]`, (rs) => rs.map((r) => r.dataset.sid));
const activeSid = (page) => page.$eval(`${CARD}`, (c) => c.querySelector('.ov-row--session.ov-row--active')?.dataset.sid ?? null);

async function ready(page) {
  await page.waitForSelector(CARD);
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.status === 'open'
    && !window.__ombrelApp.conns.isSettling('local'));
}

// Starts a shell from the page (shown nowhere) and waits until the sidebar lists it.
async function startShell(page, cwd) {
  const before = await rowSids(page);
  await page.evaluate((c) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', c, () => {}), cwd);
  const sid = await (await page.waitForFunction((b) => [...document.querySelectorAll('#sidebar .ov-runner-card[data-rid="local"] .ov-row--session[data-sid]')]
    .map((r) => r.dataset.sid).find((s) => !b.includes(s)), before, { timeout: 20000 })).jsonValue();
  return sid;
}

test('the sidebar on the harness', { skip }, async (t) => {
  const h = await startHarness({ prefix: 'ombrel-sidebar-' });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(async () => { await browser.close(); await h.stop(); });
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 800 } })).newPage();
  const errors = [];
  const lines = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => lines.push(m));
  await page.goto(h.base);
  await ready(page);
  const work = path.join(h.dir, 'home', 'work');
  mkdirSync(work, { recursive: true });
  const sids = [];

  await t.test('own list: three shells in the order they started, the same after reloads', async () => {
    for (let i = 0; i < 3; i++) sids.push(await startShell(page, work));
    assert.deepEqual(await rowSids(page), sids);
    for (let i = 0; i < 2; i++) {
      await page.reload();
      await ready(page);
      await page.waitForFunction((n) => document.querySelectorAll('#sidebar .ov-runner-card[data-rid="local"] .ov-row--session[data-sid]').length === n, sids.length);
      assert.deepEqual(await rowSids(page), sids, `after reload ${i + 1}`);
    }
  });

  await t.test('a split across reloads: the order stays; the focus is the first pane\'s (it is not stored) and the highlighted row follows it', async () => {
    await page.evaluate(() => window.__ombrelApp.views().addView());
    await page.keyboard.press('Escape');
    await page.click(`${CARD} .ov-row--session[data-sid="${sids[0]}"] .ov-sess-name`);
    await page.waitForSelector(`#stage .ws-pane[data-sid="${sids[0]}"]`);
    const first = await page.$eval(`#stage .ws-pane[data-sid="${sids[0]}"]`, (p) => p.dataset.paneId);
    await page.evaluate((id) => window.__ombrelApp.views().splitNode(id, 'row'), first);
    await page.click(`${CARD} .ov-row--session[data-sid="${sids[1]}"] .ov-sess-name`);
    await page.waitForSelector(`#stage .ws-pane[data-sid="${sids[1]}"]`);
    const focusedIs = (sid, timeout = 10000) => page.waitForFunction((s) => {
      const { vs } = window.__ombrelApp;
      return vs.panes.get(vs.focusedPaneId)?.sid === s
        && document.querySelector('#sidebar .ov-row--session.ov-row--active')?.dataset.sid === s;
    }, sid, { timeout });
    await focusedIs(sids[1]);
    for (let i = 0; i < 2; i++) {
      await page.reload();
      await ready(page);
      await page.waitForSelector(`#stage .ws-pane[data-sid="${sids[1]}"]`);
      await page.waitForSelector(`#stage .ws-pane[data-sid="${sids[0]}"]`);
      await focusedIs(sids[0]);
      assert.deepEqual(await rowSids(page), sids, `after reload ${i + 1}`);
    }
    // the view goes, and the direct view with it shows what the sidebar opens next
    await page.evaluate(() => window.__ombrelApp.views().removeView(window.__ombrelApp.vs.workspaces.find((v) => v.kind === 'free').id));
    await page.waitForSelector('#stage .ws-pane[data-sid]', { state: 'detached' });
  });

  await t.test('Up and Down walk the rows: one step from the active row, clamped at the ends', async () => {
    await page.click(`${CARD} .ov-row--session[data-sid="${sids[0]}"] .ov-sess-name`);
    await page.waitForFunction((s) => document.querySelector('#sidebar .ov-row--session.ov-row--active')?.dataset.sid === s, sids[0]);
    await page.focus(`${CARD} .ov-row--session[data-sid="${sids[0]}"]`);
    const walk = [];
    for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowUp']) {
      await page.keyboard.press(key);
      walk.push(await page.evaluate(() => [document.querySelector('#sidebar .ov-row--session.ov-row--active')?.dataset.sid,
        document.activeElement?.closest?.('.ov-row--session')?.dataset.sid]));
    }
    const [a, b, c] = sids;
    assert.deepEqual(walk, [[b, b], [c, c], [c, c], [b, b], [a, a], [a, a]]);
    await page.waitForSelector(`#stage .ws-direct[data-sid="${a}"]`);
  });

  await t.test('a row dragged over a row draws the reorder line there; carried on over the pane, the line goes', async () => {
    const marks = () => page.$$eval('#sidebar .ov-row--reorder-before, #sidebar .ov-row--reorder-after', (rs) => rs.map((r) => [r.dataset.sid, r.classList.contains('ov-row--reorder-before') ? 'before' : 'after']));
    const from = await page.locator(`${CARD} .ov-row--session[data-sid="${sids[2]}"]`).boundingBox();
    const to = await page.locator(`${CARD} .ov-row--session[data-sid="${sids[0]}"]`).boundingBox();
    const pane = await page.locator('#stage .ws-direct').boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x + to.width / 2, to.y + 4, { steps: 5 });
    // The browser gives a drag's moves at its own pace: move a pixel at a time until the line shows.
    for (let i = 0; i < 20 && (await marks()).length === 0; i++) await page.mouse.move(to.x + to.width / 2, to.y + 4 + (i % 2));
    assert.deepEqual(await marks(), [[sids[0], 'before']]);
    await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2, { steps: 5 });
    for (let i = 0; i < 20 && (await marks()).length; i++) await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2 + (i % 2));
    assert.deepEqual(await marks(), [], 'no line stays under the row passed last');
    // Released back over the card's head: nothing moves.
    const head = await page.locator(`${CARD} .ov-runner-card__host`).boundingBox();
    await page.mouse.move(head.x + 4, head.y + head.height / 2, { steps: 5 });
    await page.mouse.up();
    assert.deepEqual(await rowSids(page), sids);
  });

  await t.test('one machine: a settings button that opens its settings, no menu button; the grants as the runner sets them', async () => {
    assert.equal(await page.$$eval(`${CARD} button[aria-label^="Actions — "]`, (bs) => bs.length), 0);
    await page.click(`${CARD} button[aria-label="Settings — This machine"]`);
    await page.waitForSelector('#stage .set-page[data-item="runner:local"] .set-grant');
    const caps = await page.evaluate(() => window.__ombrelApp.store.runners.get('local').settings.caps);
    const chips = await page.$$eval('#stage .set-grant', (cs) => cs.map((c) => [c.textContent, c.classList.contains('on'), c.title]));
    const on = (cap) => caps[cap] === true;
    const title = (desc, cap) => `${desc}${on(cap) ? ' — allowed' : ' — not allowed'}`;
    assert.deepEqual(chips, [
      ['Set folders', on('can_set_browse_roots'), title('edit the folder roots offered for new sessions', 'can_set_browse_roots')],
      ['Browse the whole disk', on('can_system_browse'), title('browse the runner disk beyond the allowed roots', 'can_system_browse')],
      ['Manage session types', on('can_manage_types'), title('add / edit / enable / disable session types', 'can_manage_types')],
      ['Add a program', on('can_pick_program'), title('pick a program off the runner disk to add as a command', 'can_pick_program')],
    ]);
    await page.click('#settings-btn');
    await page.waitForSelector('#stage .set-page', { state: 'detached' });
  });

  await t.test('a session\'s own sound: the picker offers sounds only, no "none" tile', async () => {
    await page.evaluate((s) => window.__ombrelApp.views().openSessionDetail('local', s), sids[0]);
    await page.click('#stage .detail-area .ov-settingsshell__item[data-id="notifications"]');
    await page.click('#stage .detail-area [role="switch"][aria-label="Override sound"]');
    // the tiles are in the picker's pop-up, opened from its trigger
    await page.click('#stage .detail-area .sound-host .ov-tilepicker__trigger');
    await page.waitForSelector('#stage .detail-area .sound-host .ov-tile');
    const tiles = await page.$$eval('#stage .detail-area .sound-host .ov-tile', (ts) => ts.map((x) => x.dataset.id));
    assert.ok(tiles.length > 1, tiles.join());
    assert.ok(!tiles.includes(''), 'no none tile');
  });

  await t.test('the attach log: opening a session writes attach.send with its id\'s first 8 characters', async () => {
    await page.evaluate(() => localStorage.setItem('ombrel.attachlog', '1'));
    await page.reload();
    await ready(page);
    lines.length = 0;
    await page.click(`${CARD} .ov-row--session[data-sid="${sids[2]}"] .ov-sess-name`);
    await page.waitForSelector(`#stage .ws-direct[data-sid="${sids[2]}"]`);
    const sends = [];
    for (const m of lines) {
      const [head, , data] = m.args();
      const text = head ? String(await head.jsonValue()) : '';
      if (/^%c\[attach \d+ms\] attach\.send$/.test(text)) sends.push(await data.jsonValue());
    }
    assert.deepEqual(sends.at(-1), { sid: sids[2].slice(0, 8), src: 'openTerminal' });
    await page.evaluate(() => localStorage.removeItem('ombrel.attachlog'));
  });

  assert.deepEqual(errors, []);
});

// The app quit and started again over the same data folder: the shells come back as offers to
// restore, under new session ids once restored; the user's own order of them and the view
// pane that held one are the user's data and must come back with them.
test('the own list and a view\'s pane across a restart of the app', { skip }, async (t) => {
  let h = await startHarness({ prefix: 'ombrel-sidebar-again-', keep: true });
  const dir = h.dir;
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(async () => {
    await browser.close();
    await h.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  const errors = [];
  const open = async (init) => {
    const page = await (await browser.newContext({ viewport: { width: 1400, height: 800 } })).newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    if (init) await page.addInitScript(init);
    await page.goto(h.base);
    await ready(page);
    return page;
  };
  let page = await open();
  // Three shells, each in a folder of its own, so that they can be told apart after the restart.
  const names = ['one', 'two', 'three'];
  const sids = [];
  for (const n of names) {
    mkdirSync(path.join(dir, 'home', 'work', n), { recursive: true });
    sids.push(await startShell(page, path.join(dir, 'home', 'work', n)));
  }
  // The user's own order: the third dragged before the first.
  const row = (sid) => `${CARD} .ov-row--session[data-sid="${sid}"]`;
  await page.dragAndDrop(`${row(sids[2])} .ov-sess-name`, row(sids[0]), { targetPosition: { x: 10, y: 3 } });
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('#sidebar .ov-runner-card[data-rid="local"] .ov-row--session[data-sid]')]
    .map((r) => r.dataset.sid)) === JSON.stringify(want), [sids[2], sids[0], sids[1]]);
  // A view whose one pane holds the second shell.
  await page.evaluate(() => window.__ombrelApp.views().addView());
  await page.keyboard.press('Escape');
  await page.click(`${row(sids[1])} .ov-sess-name`);
  await page.waitForSelector(`#stage .ws-pane[data-sid="${sids[1]}"] .xterm-rows`);
  // The hub holds both documents as they are now before the app quits.
  const folderOrder = async (p) => p.evaluate(() => {
    const { store } = window.__ombrelApp;
    return [...document.querySelectorAll('#sidebar .ov-runner-card[data-rid="local"] .ov-row--session[data-sid]')]
      .map((r) => store.session('local', r.dataset.sid)?.cwd.split('/').at(-1));
  });
  assert.deepEqual(await folderOrder(page), ['three', 'one', 'two']);
  // The app quits once the hub holds the documents as they are now, and starts again.
  const again = async () => {
    await page.waitForFunction(() => ['views', 'ownlist'].every((n) => {
      const d = window.__ombrelApp.docs.sync.docs.get(n);
      return d && d.version !== null && d.sent.length === 0 && d.lastSent;
    }) && window.__ombrelApp.docs.sync.docs.get('ownlist').lastSent.split('local~').length === 4, null, { timeout: 20000 });
    await page.context().close();
    await h.stop();
    h = await startHarness({ dir, keep: true });
    page = await open();
    await page.waitForFunction(() => document.querySelectorAll('#sidebar .ov-runner-card[data-rid="local"] [data-kind="restore"][data-sid]').length === 3);
    await page.click('.ws-tabs .ov-view--free');
  };
  const views = (p) => p.evaluate(() => requestAnimationFrame(() => new Promise((r) => requestAnimationFrame(r))));
  let held = sids[1];
  // Resuming them all, the offers go before the sessions list names the sessions, or after it.
  for (const late of ['list', 'restorable']) {
    await again();
    // The view's pane offers its session's restore, and can be closed.
    const pane = `#stage .ws-pane[data-sid="${held}"]`;
    await page.waitForSelector(`${pane} .pane-notlive`);
    assert.deepEqual(await page.$eval(pane, (p) => [
      p.querySelector('.pane-notlive__head')?.textContent, !!p.querySelector('.pane-notlive__restore .ov-sess-newgo'),
      [...p.querySelectorAll('.pane-notlive button')].filter((b) => b.textContent.trim() === 'Close').map((b) => b.title), p.querySelector('.ov-pane__adopt').hidden,
    ]), ['Resume this session', true, ['Close pane'], true]);
    if (late === 'list') {
      // A view-only user is told the session is not running, and may close the pane (not
      // done here: the views are the user's, shared by both windows).
      const ro = await open(() => {
        import('/js/core/registry.js').then((r) => r.provide('identity', () => ({ access: () => 'ro', viewOnly: () => true, ready: () => Promise.resolve() })));
      });
      await ro.click('.ws-tabs .ov-view--free');
      await ro.waitForSelector(`${pane} .pane-notlive`);
      assert.deepEqual(await ro.$eval(pane, (p) => [p.querySelector('.pane-notlive__line')?.textContent.includes(' — session not running · '),
        [...p.querySelectorAll('.pane-notlive button')].map((b) => [b.textContent.trim(), b.title])]), [true, [['Close', 'Close pane']]]);
      await ro.context().close();
    }
    await holdRunnerNews(page, late);
    await page.click(`${CARD} .ov-restore__head button >> text=/Resume all/`);
    if (late === 'list') {
      await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local').restorable.length === 0 && window.__hold.held.length > 0, null, { timeout: 20000 });
    } else {
      await page.waitForFunction(() => [...window.__ombrelApp.store.runners.get('local').sessions.values()].filter((s) => s.agent_uuid).length === 3
        && window.__hold.held.length > 0, null, { timeout: 20000 });
    }
    await views(page);
    await page.evaluate(() => window.__hold.release());
    await page.waitForFunction(() => !document.querySelector('#sidebar [data-kind="restore"]')
      && document.querySelectorAll('#sidebar .ov-runner-card[data-rid="local"] .ov-row--session[data-sid]').length === 3
      && [...window.__ombrelApp.store.runners.get('local').sessions.values()].every((s) => s.agent_uuid), null, { timeout: 20000 });
    await views(page);
    assert.deepEqual(await folderOrder(page), ['three', 'one', 'two'], `the offers ${late === 'list' ? 'before' : 'after'} the sessions list`);
    // The pane holds the second shell again, under its new id.
    const now = await (await page.waitForFunction(() => {
      const p = document.querySelector('#stage .ws-pane[data-sid]');
      return p?.querySelector('.xterm-rows') ? p.dataset.sid : null;
    }, null, { timeout: 20000 })).jsonValue();
    assert.notEqual(now, held);
    assert.equal(await page.evaluate((s) => window.__ombrelApp.store.session('local', s)?.cwd.split('/').at(-1), now), 'two');
    held = now;
  }
  assert.deepEqual(errors, []);
});
