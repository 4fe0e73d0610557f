// The whole application page on tools/page-harness, against the real hub,
// runner and pseudo-terminals: start-up requests in order, starting a shell
// from the card's composer and typing in it, the session menu's Terminate, a
// second page as an observer, the narrow window's drill, and both offline
// marks with a re-attach that loses and doubles nothing.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessSkip, startHarness, waitSent } from './support/harness.mjs';

const skip = harnessSkip();
const ops = (got, conn) => got.filter((x) => conn === undefined || x.conn === conn).map((x) => x.msg.op);
const countOp = (got, op) => got.filter((x) => x.msg.op === op).length;

const rowsText = (page) => page.$eval('#stage .xterm-rows', (r) => r.textContent);
const waitRows = (page, needle, times = 1) => page.waitForFunction(([n, k]) => {
  const t = document.querySelector('#stage .xterm-rows')?.textContent ?? '';
  return t.split(n).length - 1 >= k;
}, [needle, times], { timeout: 20000 });

function watch(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return errors;
}

async function openApp(browser, h, viewport = { width: 1400, height: 800 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = watch(page);
  await page.goto(h.base);
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');
  return { page, errors };
}

// Starts a shell from the card's composer in `folder`, chosen with the folder
// picker; gives the new session's id once the direct view shows it.
async function startShellIn(page, h, folder, { background = false } = {}) {
  const before = countOp(await h.sent(), 'spawn');
  await page.click('#sidebar .ov-runner-card[data-rid="local"] .ov-rtabs__new');
  await page.waitForSelector('.ov-newcomp');
  if (!(await page.$('.ov-newcomp [data-cmd="shell"]'))) await page.click('.ov-newcomp .ov-seg__opt >> text=Shell');
  await page.waitForSelector('.ov-newcomp [data-cmd="shell"]');
  await page.click('.ov-newcomp [data-cmd="shell"] .ov-sess-pick');
  const parent = path.dirname(folder);
  await page.waitForSelector(`.folder-pick-pop .ov-fpick__row[data-path="${parent}"]`);
  await page.focus(`.folder-pick-pop .ov-fpick__row[data-path="${parent}"]`);
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector(`.folder-pick-pop .ov-fpick__row[data-path="${folder}"]`);
  await page.focus(`.folder-pick-pop .ov-fpick__row[data-path="${folder}"]`);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`.ov-newcomp [data-cmd="shell"][data-cwd="${folder}"]`);
  await page.click('.ov-newcomp [data-cmd="shell"] .ov-sess-newgo', background ? { modifiers: ['Control'] } : {});
  const got = await waitSent(h, (g) => countOp(g, 'spawn') > before);
  return got.filter((x) => x.msg.op === 'spawn').at(-1).msg;
}

test('the application on the harness', { skip }, async (t) => {
  const h = await startHarness({ prefix: 'ombrel-approad-' });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(async () => { await browser.close(); await h.stop(); });
  const work = path.join(h.dir, 'home', 'work');
  mkdirSync(path.join(work, 'proj'), { recursive: true });

  const { page, errors } = await openApp(browser, h);
  let sid;
  let sid2;

  await t.test('start-up: hello, then the runner link and its requests in order', async () => {
    const got = await waitSent(h, (g) => g.some((x) => x.msg.op === 'get_runner_settings'));
    assert.equal(got[0].msg.op, 'hello');
    assert.equal(got[0].kind, 16);
    const runnerConn = got.find((x) => x.msg.op === 'list').conn;
    assert.notEqual(runnerConn, got[0].conn);
    assert.deepEqual(ops(got, runnerConn).slice(0, 7),
      ['list', 'list_session_types', 'list_dirs', 'list_recent', 'list_restorable', 'bus_list', 'get_runner_settings']);
    const opens = (await h.calls()).filter((c) => c.cmd === 'ombrel_open').map((c) => [c.args.kind, c.args.runner || null]);
    assert.deepEqual(opens.slice(0, 2), [['control', null], ['ws', 'local']]);
    assert.ok(await page.$eval('#hub-status', (e) => e.hidden));
  });

  await t.test('composer: a shell started in a folder from the picker opens, claims the size and runs', async () => {
    const spawn = await startShellIn(page, h, work);
    assert.deepEqual([spawn.session_type, spawn.cwd], ['shell', work]);
    await page.waitForSelector('#stage .ws-direct[data-sid]');
    sid = await page.$eval('#stage .ws-direct', (p) => p.dataset.sid);
    const got = await waitSent(h, (g) => g.some((x) => x.msg.op === 'claim_size' && x.msg.session_id === sid));
    const attach = got.find((x) => x.msg.op === 'attach' && x.msg.session_id === sid).msg;
    assert.equal(attach.since_seq, null);
    assert.deepEqual([attach.label, attach.kind, attach.access], ['web', 'browser', 'rw']);
    assert.equal(typeof attach.client_tab, 'string');
    assert.equal(typeof attach.client_load, 'number');
    assert.equal(countOp(got, 'claim_size'), 1);
    await waitRows(page, '$ ');
    await page.click('#stage .xterm');
    await page.keyboard.type('echo hi-$((6*7))');
    await page.keyboard.press('Enter');
    await waitRows(page, 'hi-42');
    // the session is in the card's Running list
    await page.waitForSelector(`.ov-row--session[data-rid="local"][data-sid="${sid}"]`);
  });

  await t.test('Ctrl on a start keeps the direct view on the shown session', async () => {
    await page.click('#stage .xterm');
    const spawn = await startShellIn(page, h, path.join(work, 'proj'), { background: true });
    assert.equal(spawn.cwd, path.join(work, 'proj'));
    await page.waitForFunction((s) => [...document.querySelectorAll('.ov-row--session[data-rid="local"][data-sid]')].some((r) => r.dataset.sid !== s), sid);
    sid2 = await page.$$eval('.ov-row--session[data-rid="local"][data-sid]', (rs, s) => rs.map((r) => r.dataset.sid).find((x) => x !== s), sid);
    assert.equal(await page.$eval('#stage .ws-direct', (p) => p.dataset.sid), sid);
  });

  await t.test('a second page opening the same session is an observer: no claim_size', async () => {
    const claims = countOp(await h.sent(), 'claim_size');
    const other = await openApp(browser, h);
    await other.page.click(`.ov-row--session[data-sid="${sid}"] .ov-sess-name`);
    await waitSent(h, (g) => g.filter((x) => x.msg.op === 'attach' && x.msg.session_id === sid).length >= 2);
    await waitRows(other.page, 'hi-42');
    assert.equal(countOp(await h.sent(), 'claim_size'), claims);
    assert.deepEqual(other.errors, []);
    await other.page.context().close();
  });

  await t.test('a 760-pixel window drills into the session and "← dashboard" comes back', async () => {
    const narrow = await openApp(browser, h, { width: 760, height: 700 });
    const p = narrow.page;
    assert.ok(await p.$eval('#sidebar', (s) => getComputedStyle(s).display !== 'none'));
    await p.click(`.ov-row--session[data-sid="${sid}"] .ov-sess-name`);
    await p.waitForFunction(() => document.body.classList.contains('drill'));
    assert.equal(await p.$eval('#sidebar', (s) => getComputedStyle(s).display), 'none');
    assert.equal(await p.$eval('#back', (b) => [getComputedStyle(b).display !== 'none', b.textContent].join()), 'true,← dashboard');
    await p.click('#back');
    await p.waitForFunction(() => !document.body.classList.contains('drill'));
    assert.notEqual(await p.$eval('#sidebar', (s) => getComputedStyle(s).display), 'none');
    assert.deepEqual(narrow.errors, []);
    await p.context().close();
  });

  await t.test('offline marks: the hub badge while control is down; the runner mark and a re-attach', async () => {
    const before = (await h.sent()).length;
    const fresh = await openApp(browser, h);
    const p = fresh.page;
    await p.click(`.ov-row--session[data-sid="${sid}"] .ov-sess-name`);
    await p.waitForSelector(`#stage .ws-direct[data-sid="${sid}"]`);
    await waitRows(p, 'hi-42');
    const mine = (await waitSent(h, (g) => g.slice(before).some((x) => x.msg.op === 'attach'))).slice(before);
    const control = mine.find((x) => x.msg.op === 'hello').conn;
    // connection numbers grow: this page's runner link came after its control link
    const runner = mine.find((x) => x.msg.op === 'list' && x.conn > control).conn;
    const hellos = countOp(await h.sent(), 'hello');
    // The badge's dot pulses once as it shows: a watcher notes it however short the pulse.
    await p.evaluate(() => {
      window.__pulsed = false;
      new MutationObserver(() => { if (document.querySelector('#hub-status:not([hidden]) .ov-conn.ov-conn--pulse')) window.__pulsed = true; })
        .observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class', 'hidden'] });
    });
    assert.deepEqual(await h.drop(control), { dropped: true });
    await p.waitForSelector('#hub-status:not([hidden])');
    assert.deepEqual(await p.$eval('#hub-status', (b) => [b.textContent.trim(), b.title, b.tagName, b.classList.contains('ov-badge--button'), b.classList.contains('ov-badge--dead')]),
      ['Hub offline', 'Can’t reach the hub — click to retry now', 'BUTTON', true, true]);
    await p.waitForFunction(() => window.__pulsed);
    await p.waitForSelector('#hub-status[hidden]', { state: 'attached', timeout: 20000 });
    await waitSent(h, (g) => countOp(g, 'hello') > hellos);

    const attaches = countOp(await h.sent(), 'attach');
    assert.deepEqual(await h.drop(runner), { dropped: true });
    const reason = await p.waitForFunction(() => {
      const s = document.querySelector('#stage');
      return s.classList.contains('runner-offline') && s.dataset.offlineReason;
    });
    assert.equal(await reason.jsonValue(), 'machine offline');
    await p.waitForSelector('#stage:not(.runner-offline)', { timeout: 20000 });
    const again = await waitSent(h, (g) => countOp(g, 'attach') > attaches);
    const last = again.filter((x) => x.msg.op === 'attach').at(-1).msg;
    assert.equal(last.session_id, sid);
    assert.equal(typeof last.since_seq, 'number');
    await p.click('#stage .xterm');
    await p.keyboard.type('echo back-$((2*3))');
    await p.keyboard.press('Enter');
    await waitRows(p, 'back-6');
    const text = await rowsText(p);
    for (const once of ['hi-42', 'back-6']) assert.equal(text.split(once).length - 1, 1, `${once} once: ${text}`);
    assert.deepEqual(fresh.errors, []);
    await p.context().close();
  });

  await t.test('views: add, pick a running session into the empty pane, split right; a reload re-attaches', async () => {
    await page.click('.ws-tabs .ov-views__add');
    await page.waitForSelector('#stage .ws-pane .ov-emptypane');
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.$$eval('.ws-tabs .ov-view .ov-view__name', (ns) => ns.map((n) => n.textContent)), ['Main', 'View 1']);
    await page.click('#stage .ov-emptypane__open');
    await page.click(`#stage .ov-emptypane__opt[data-key="local\\a ${sid2}"]`);
    await page.waitForFunction((s) => document.querySelector(`#stage .ws-pane[data-sid="${s}"] .xterm-rows`)?.textContent.includes('$'), sid2);
    await page.click(`#stage .ws-pane[data-sid="${sid2}"] [data-ov-pane-menu]`);
    await page.waitForSelector('#ws-session-menu .ov-menu__item');
    await page.hover('#ws-session-menu .ov-menu__item--parent >> text=Split');
    await page.click('#ws-session-menu .ov-menu__sub .ov-menu__item >> text=Split right');
    await page.waitForFunction(() => document.querySelectorAll('#stage .ws-pane').length === 2);
    const attaches = countOp(await h.sent(), 'attach');
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#stage .ws-pane').length === 2);
    assert.deepEqual(await page.$$eval('#stage .ws-pane', (ns) => ns.map((n) => [n.dataset.sid ?? null, !!n.querySelector('.ov-emptypane')])),
      [[sid2, false], [null, true]]);
    await waitSent(h, (g) => g.filter((x) => x.msg.op === 'attach').length > attaches
      && g.filter((x) => x.msg.op === 'attach').at(-1).msg.session_id === sid2);
    await page.waitForFunction((s) => document.querySelector(`#stage .ws-pane[data-sid="${s}"] .xterm-rows`)?.textContent.includes('$'), sid2);
  });

  await t.test('session menu: Terminate asks, sends kill; a killed shell goes; one that ended offers Close, never Restart or Terminate', async () => {
    await page.click(`.ov-row--session[data-sid="${sid}"] .ov-sess-name`, { button: 'right' });
    await page.waitForSelector('#ws-session-menu .ov-menu__item');
    assert.equal(await page.$eval('#ws-session-menu .ov-menu__list', (n) => n.getAttribute('aria-label')), 'Session actions');
    await page.click('#ws-session-menu .ov-menu__item >> text=Terminate');
    await page.waitForSelector('dialog.ov-modal[open]');
    const dlg = await page.$eval('dialog.ov-modal[open]', (d) => [d.querySelector('.ov-modal__title').textContent,
      d.querySelector('.ov-modal__body').textContent, [...d.querySelectorAll('.ov-modal__foot button')].map((b) => b.textContent.trim())]);
    assert.deepEqual(dlg, ['Terminate session?', 'The agent stops and its terminal closes. Unsaved work is lost.', ['Cancel', 'Terminate']]);
    await page.click('dialog.ov-modal[open] .ov-modal__foot button >> text=Terminate');
    const got = await waitSent(h, (g) => g.some((x) => x.msg.op === 'kill'));
    assert.equal(got.find((x) => x.msg.op === 'kill').msg.session_id, sid);
    // the runner forgets a killed shell
    await page.waitForSelector(`.ov-row--session[data-sid="${sid}"]`, { state: 'detached', timeout: 20000 });
    // a shell that ended by itself stays, and its menu has no Restart or Terminate
    await page.click(`#stage .ws-pane[data-sid="${sid2}"] .xterm`);
    await page.keyboard.type('exit');
    await page.keyboard.press('Enter');
    await page.waitForFunction((s) => window.__ombrelApp.store.session('local', s)?.state === 'dead', sid2, { timeout: 20000 });
    // Its row has no actions button (a right click there opens nothing): the pane head's menu.
    await page.click(`#stage .ws-pane[data-sid="${sid2}"] [data-ov-pane-menu]`);
    await page.waitForFunction(() => document.querySelector('#ws-session-menu')?.textContent.includes('Close'), undefined, { timeout: 20000 });
    const items = await page.$$eval('#ws-session-menu .ov-menu__list > li > .ov-menu__item', (ns) => ns.map((n) => n.textContent.replace('▸', '').trim()));
    assert.ok(items.includes('Close'), items.join());
    assert.ok(!items.includes('Restart') && !items.includes('Terminate'), items.join());
  });

  assert.deepEqual(errors, []);
});
