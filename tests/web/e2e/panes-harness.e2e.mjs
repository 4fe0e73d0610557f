// Panes against the real runner through tools/page-harness: a recent
// conversation dragged onto an empty pane resumes in that pane, the session
// menu's "Reset terminal" brings a garbled screen back whole from the runner, and
// the size-owner button is inert while its pane owns the size.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessSkip, holdRunnerNews, startHarness, waitSent } from './support/harness.mjs';

const skip = harnessSkip();
const CONV = '9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d';

// A conversation in the agent's history and transcripts, and the agent itself: a
// program on the search path that says how it was started, then echoes what it reads.
function prepare(dir) {
  const project = path.join(dir, 'home', 'work', 'proj');
  mkdirSync(project, { recursive: true });
  mkdirSync(path.join(dir, 'claude', 'projects', 'proj'), { recursive: true });
  writeFileSync(path.join(dir, 'claude', 'history.jsonl'),
    `${JSON.stringify({ display: 'fix the parser', project, sessionId: CONV, timestamp: Date.now() - 60_000 })}\n`);
  writeFileSync(path.join(dir, 'claude', 'projects', 'proj', `${CONV}.jsonl`), '{}\n');
  mkdirSync(path.join(dir, 'bin'));
  writeFileSync(path.join(dir, 'bin', 'claude'), '#!/bin/sh\necho "agent started: $*"\nexec cat\n');
  chmodSync(path.join(dir, 'bin', 'claude'), 0o755);
}

// Waits until the terminal of `sel` shows every text of `has` and none of `not`.
const waitRows = (page, sel, has, not = []) => page.waitForFunction(([s, yes, no]) => {
  const text = document.querySelector(`${s} .xterm-rows`)?.textContent ?? '';
  return yes.every((x) => text.includes(x)) && !no.some((x) => text.includes(x));
}, [sel, has, not], { timeout: 20000 });

test('panes on the harness', { skip }, async (t) => {
  // (the agent's folder joins the search path the harness starts with)
  const env = {};
  const h = await startHarness({
    prefix: 'ombrel-panes-', env,
    prepare: (dir) => { prepare(dir); env.PATH = `${path.join(dir, 'bin')}:${process.env.PATH}`; },
  });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(async () => { await browser.close(); await h.stop(); });
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 800 } })).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(h.base);
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.status === 'open');

  await t.test('a recent conversation dropped on an empty pane resumes in that pane', async () => {
    await page.click('.ws-tabs .ov-views__add');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#stage .ws-pane .ov-emptypane');
    await page.evaluate(() => window.__ombrelApp.dashboard().openTab('local', 'open'));
    if (await page.$('#sidebar .ov-open__kinds')) await page.click('#sidebar .ov-open__kinds [data-value="agent"]');
    const row = `#sidebar [data-kind="recent"][data-recent-id="${CONV}"] .ov-sess-name`;
    await page.waitForSelector(row);
    await page.dragAndDrop(row, '#stage .ws-pane');
    const got = await waitSent(h, (g) => g.some((x) => x.msg.op === 'resume'));
    const resume = got.find((x) => x.msg.op === 'resume').msg;
    assert.deepEqual([resume.session_type, resume.prior_session_id, resume.cwd], ['claude', CONV, path.join(h.dir, 'home', 'work', 'proj')]);
    await page.waitForSelector('#stage .ws-pane[data-sid] .xterm-rows');
    assert.equal(await page.$$eval('#stage .ws-pane', (n) => n.length), 1);
    await waitRows(page, '#stage .ws-pane[data-sid]', ['agent started:', CONV]);
    const sid = await page.$eval('#stage .ws-pane[data-sid]', (n) => n.dataset.sid);
    assert.equal(await page.evaluate((s) => window.__ombrelApp.store.session('local', s)?.session_type, sid), 'claude');
  });

  await t.test('"Reset terminal" brings a garbled screen back whole, and claims the size again', async () => {
    const work = path.join(h.dir, 'home', 'work');
    await page.click('.ws-tabs .ov-view--direct');
    const sid = await page.evaluate((cwd) => new Promise((resolve) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', cwd, (s) => {
      window.__ombrelApp.views().openTerminal('local', s);
      resolve(s);
    })), work);
    const sel = `#stage .ws-direct[data-sid="${sid}"]`;
    await page.waitForSelector(`${sel} .xterm-rows`);
    await waitRows(page, sel, ['$']);
    await page.keyboard.type('echo MARK-$((6*7))\n');
    await waitRows(page, sel, ['MARK-42']);
    const claims = async () => (await h.sent()).filter((x) => x.msg.op === 'claim_size' && x.msg.session_id === sid).map((x) => x.msg.view_id);
    const before = await claims();
    // The page's own screen garbled, as stray output does, and enough of it
    // to push lines up into the terminal's history.
    await page.evaluate(() => new Promise((r) => window.__ombrelApp.views().direct.term.term.write(`\x1b[2J\x1b[H${'GARBAGE\r\n'.repeat(80)}`, r)));
    await waitRows(page, sel, ['GARBAGE'], ['MARK-42']);
    await page.click(`${sel} [data-ov-pane-menu]`);
    await page.hover('#ws-session-menu .ov-menu__item--parent >> text=Fix display');
    await page.click('#ws-session-menu .ov-menu__sub .ov-menu__item >> text=Reset terminal');
    // The session's screen again, and nothing of the garble left in the
    // history above it: the snapshot alone would redraw the screen but add
    // the session's history below what the terminal already held.
    await waitRows(page, sel, ['MARK-42'], ['GARBAGE']);
    const history = await page.evaluate(() => {
      const b = window.__ombrelApp.views().direct.term.term.buffer.active;
      return Array.from({ length: b.length }, (_, i) => b.getLine(i)?.translateToString(true) ?? '').join('\n');
    });
    assert.ok(!history.includes('GARBAGE'), history);
    const got = await waitSent(h, (g) => g.filter((x) => x.msg.op === 'claim_size' && x.msg.session_id === sid).length > before.length);
    const after = got.filter((x) => x.msg.op === 'claim_size' && x.msg.session_id === sid).map((x) => x.msg.view_id);
    assert.notEqual(after.at(-1), before.at(-1));
    assert.ok(got.some((x) => x.msg.op === 'detach' && x.msg.session_id === sid));
  });

  await t.test('the size-owner button of a pane that owns the size is out of the keyboard\'s reach', async () => {
    const adopt = '#stage .ws-direct .ov-pane__adopt';
    await page.waitForSelector(`${adopt}.ov-pane-act--owns`);
    // Back from the pane's menu button, Shift+Tab goes past it.
    await page.focus('#stage .ws-direct .ov-pane__menu');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.$eval(adopt, (b) => document.activeElement === b), false);
    assert.ok(await page.evaluate(() => document.activeElement && document.activeElement !== document.body), 'the focus went on to another control');
    assert.equal(await page.$eval(adopt, (b) => { b.focus(); return document.activeElement === b; }), false);
  });

  await t.test('pressing the size-owner button in a second window claims the size; the keys then go to its terminal', async () => {
    const sid = await page.evaluate(() => window.__ombrelApp.views().direct.current.sid);
    const other = await (await browser.newContext({ viewport: { width: 1200, height: 700 } })).newPage();
    other.on('pageerror', (e) => errors.push(String(e)));
    await other.goto(h.base);
    await other.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');
    await other.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.status === 'open');
    await other.evaluate((s) => window.__ombrelApp.views().openTerminal('local', s), sid);
    const sel = `#stage .ws-direct[data-sid="${sid}"]`;
    await other.waitForSelector(`${sel} .ov-pane__adopt:not(.ov-pane-act--owns)`);
    await other.click(`${sel} .ov-pane__adopt`);
    await other.waitForSelector(`${sel} .ov-pane__adopt.ov-pane-act--owns`);
    assert.equal(await other.$eval(`${sel} .ov-pane__adopt`, (b) => b.inert), true);
    await other.keyboard.type('echo TYPED-$((6*9))\n');
    await waitRows(other, sel, ['TYPED-54']);
    await other.context().close();
  });

  await t.test('a session started into an empty pane is drawn starting, never "not running", until the sessions list names it', async () => {
    await page.click('.ws-tabs .ov-views__add');
    await page.keyboard.press('Escape');
    const paneId = await (await page.waitForSelector('#stage .ws-pane.ws-pane--empty')).getAttribute('data-pane-id');
    // An empty pane has no size to adopt; its menu is the pane's.
    assert.deepEqual(await page.$eval('#stage .ws-pane.ws-pane--empty', (n) => [n.querySelector('.ov-pane__adopt').hidden,
      n.querySelector('.ov-pane__menu').getAttribute('aria-label')]), [true, 'Session actions (empty)']);
    // Whatever is drawn meanwhile: a pane of the new session as not running is a fault.
    await page.evaluate(() => {
      window.__notLive = [];
      new MutationObserver(() => {
        for (const n of document.querySelectorAll('#stage .ws-pane[data-sid] .pane-notlive')) window.__notLive.push(n.textContent);
      }).observe(document.getElementById('stage'), { childList: true, subtree: true });
    });
    await holdRunnerNews(page, 'list');
    await page.evaluate(([cwd, id]) => window.__ombrelApp.requests.onNew('local', 'shell', cwd, null, id), [path.join(h.dir, 'home', 'work'), paneId]);
    const sid = await (await page.waitForFunction(() => window.__hold.spawned, null, { timeout: 20000 })).jsonValue();
    const sel = `#stage .ws-pane[data-pane-id="${paneId}"][data-sid="${sid}"]`;
    await page.waitForSelector(sel);
    // Its attach's answer may come meanwhile and tell of the session, not of its state.
    await page.waitForFunction(() => window.__ombrelApp.store.session('local', window.__hold.spawned));
    await page.evaluate(() => window.__ombrelApp.views().onStoreChange());
    assert.deepEqual(await page.$eval(sel, (n) => [n.dataset.state, !!n.querySelector('.pane-notlive'), !!n.querySelector('.termhost')]), ['starting', false, true]);
    await page.evaluate(() => window.__hold.release());
    await waitRows(page, sel, ['$']);
    await page.waitForFunction((s) => document.querySelector(s)?.dataset.state !== 'starting', sel);
    assert.deepEqual(await page.evaluate(() => window.__notLive), []);
  });

  assert.deepEqual(errors, []);
});
