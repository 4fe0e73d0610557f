// The direct view against the real runner through tools/page-harness: a
// restart from the pane's menu keeps the new session in the direct view
// whichever of its start's answer and the sessions list naming it comes
// first; an ended session's notice in the direct view, whose "Restart" brings
// the session back there; the read-only mark of a view-only user.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessSkip, holdRunnerNews as hold, startHarness } from './support/harness.mjs';

const skip = harnessSkip();
const DIRECT = '#stage .ws-direct';

// Waits until the terminal of `sel` shows every text of `has`.
const waitRows = (page, sel, has) => page.waitForFunction(([s, yes]) => {
  const text = document.querySelector(`${s} .xterm-rows`)?.textContent ?? '';
  return yes.every((x) => text.includes(x));
}, [sel, has], { timeout: 20000 });

async function open(browser, h, errors, init) {
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 800 } })).newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  if (init) await page.addInitScript(init);
  await page.goto(h.base);
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.status === 'open'
    && !window.__ombrelApp.conns.isSettling('local'));
  return page;
}

// A shell started in `cwd` and shown in the direct view, its prompt drawn.
async function shellInDirect(page, cwd) {
  const sid = await page.evaluate((c) => new Promise((resolve) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', c, (s) => {
    window.__ombrelApp.views().openTerminal('local', s);
    resolve(s);
  })), cwd);
  await page.waitForSelector(`${DIRECT}[data-sid="${sid}"] .xterm-rows`);
  await waitRows(page, `${DIRECT}[data-sid="${sid}"]`, ['$']);
  return sid;
}

// Waits until the views have followed the store's changes so far (they follow
// once per animation frame); with `recent`, first asks the runner for its recent
// conversations, news that changes the store, and waits for that change too.
const storeChanged = (page, recent = false) => page.evaluate((ask) => new Promise((resolve) => {
  const followed = () => requestAnimationFrame(() => requestAnimationFrame(resolve));
  if (!ask) return followed();
  window.__ombrelApp.store.addEventListener('change', followed, { once: true });
  window.__ombrelApp.conns.send('local', { op: 'list_recent' });
}), recent);

// The pane menu's "Restart" of the direct view, confirmed.
async function restartFromMenu(page) {
  await page.click(`${DIRECT} [data-ov-pane-menu]`);
  await page.click('#ws-session-menu .ov-menu__item >> text=Restart');
  await page.click('dialog[open] button >> text=Restart');
}

test('the direct view on the harness', { skip }, async (t) => {
  const h = await startHarness({ prefix: 'ombrel-direct-' });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(async () => { await browser.close(); await h.stop(); });
  const errors = [];
  const work = path.join(h.dir, 'home', 'work');
  mkdirSync(work, { recursive: true });
  const page = await open(browser, h, errors);

  for (const late of ['list', 'spawned']) {
    await t.test(`a restart from the pane's menu shows the new session in the direct view (${late === 'list' ? 'the sessions list' : 'the start\'s answer'} comes last)`, async () => {
      const old = await shellInDirect(page, work);
      await hold(page, late);
      await restartFromMenu(page);
      if (late === 'list') {
        // The answer is in; other news changes the store before the list that names the session.
        await page.waitForFunction(() => window.__hold.spawned, null, { timeout: 20000 });
        await storeChanged(page, true);
        assert.ok(await page.evaluate(() => window.__hold.held.some((ev) => ev.detail?.op === 'sessions')), 'the sessions list is held');
      } else {
        // The list names the new session while its start's answer waits.
        await page.waitForFunction(() => window.__hold.held.length > 0
          && [...window.__ombrelApp.store.runners.get('local').sessions.keys()].some((k) => !window.__hold.known.has(k)), null, { timeout: 20000 });
        await storeChanged(page);
      }
      await page.evaluate(() => window.__hold.release());
      const sid = await (await page.waitForFunction(() => window.__hold.spawned)).jsonValue();
      assert.notEqual(sid, old);
      const sel = `${DIRECT}[data-sid="${sid}"]`;
      await page.waitForSelector(`${sel} .xterm-rows`, { timeout: 20000 });
      await waitRows(page, sel, ['$']);
      await page.keyboard.type('echo AGAIN-$((6*7))\n');
      await waitRows(page, sel, ['AGAIN-42']);
      assert.equal(await page.evaluate(() => window.__ombrelApp.vs.directSess?.sid), sid);
      assert.equal(await page.$('#stage .empty'), null);
    });
  }

  await t.test('an ended session in the direct view shows its ended notice; its "Restart" brings it back there', async () => {
    const old = await shellInDirect(page, work);
    const sel = `${DIRECT}[data-sid="${old}"]`;
    await page.keyboard.type('exit 3\n');
    const notice = `${sel} .pane-body-wrap > .ended-notice`;
    await page.waitForSelector(notice, { timeout: 20000 });
    assert.deepEqual(await page.$eval(notice, (n) => [n.querySelector('.ov-notice__title')?.textContent, n.textContent.includes('It ended with exit code 3.'),
      [...n.querySelectorAll('button')].map((b) => b.textContent.trim())]), ['Session ended', true, ['Restart', 'Close']]);
    await page.click(`${notice} button >> text=Restart`);
    const sid = await (await page.waitForFunction((o) => {
      const s = window.__ombrelApp.vs.directSess?.sid;
      return s && s !== o && document.querySelector(`#stage .ws-direct[data-sid="${s}"] .xterm-rows`) ? s : null;
    }, old, { timeout: 20000 })).jsonValue();
    await waitRows(page, `${DIRECT}[data-sid="${sid}"]`, ['$']);
    assert.equal(await page.$(`${DIRECT} .ended-notice`), null);
  });

  await t.test('a view-only user sees "Read-only" in the direct pane\'s head and in a live tile\'s actions', async () => {
    const sid = await page.evaluate(() => window.__ombrelApp.vs.directSess.sid);
    const ro = await open(browser, h, errors, () => {
      import('/js/core/registry.js').then((r) => r.provide('identity', () => ({ access: () => 'ro', viewOnly: () => true, ready: () => Promise.resolve() })));
    });
    await ro.evaluate((s) => window.__ombrelApp.views().openTerminal('local', s), sid);
    const mark = (root) => ro.$eval(`${root} .ov-pane__actions .term-ro-badge`, (b) => [b.textContent.trim(), b.dataset.ovTip]);
    const want = ['Read-only', 'This terminal is read-only: you see its output, but cannot type into it or change its size.'];
    await ro.waitForSelector(`${DIRECT}[data-sid="${sid}"] .xterm-rows`);
    assert.deepEqual(await mark(DIRECT), want);
    // The head is drawn again with every change of the session; the mark stays.
    await ro.evaluate((s) => window.__ombrelApp.views().onStoreChange(), sid);
    assert.deepEqual(await mark(DIRECT), want);
    await ro.click('.ws-tabs .ov-views__add');
    await ro.keyboard.press('Escape');
    await ro.evaluate((s) => window.__ombrelApp.views().openTerminal('local', s), sid);
    await ro.waitForSelector(`#stage .ws-pane[data-sid="${sid}"] .xterm-rows`);
    assert.deepEqual(await mark(`#stage .ws-pane[data-sid="${sid}"]`), want);
    await ro.context().close();
  });

  assert.deepEqual(errors, []);
});
