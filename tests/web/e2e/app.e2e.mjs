// The whole page against a stand-in hub: start-up requests and their order, the
// sidebar's card and rows, free views built, filled, split and brought back after a
// reload, the hub and runner offline marks and the re-attach after a runner link
// comes back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN, noPageErrors } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const S2 = '22222222-2222-4222-8222-222222222222';
const shell = (sid, name, extra = {}) => ({ session_id: sid, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: name, ...extra });
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [shell(S1, 'one')] } };

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open(fixture = FIXTURE, { storage } = {}) {
  const page = await openHubPage(browser, fixture);
  if (storage) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(`${ORIGIN}/`);
  return page;
}

const calls = (page) => page.evaluate(() => window.__hub.calls.map(({ conn, runner, op, msg }) => ({ conn, runner, op, msg })));
// Waits until the page has sent op at least n times.
const waitOps = (page, op, n = 1) => page.waitForFunction(([o, k]) => window.__hub.calls.filter((x) => x.op === o).length >= k, [op, n]);

test('start-up: hello, the runner link and its requests in order; the card and its rows', async () => {
  const page = await open();
  await page.waitForSelector(`.ov-row--session[data-rid="local"][data-sid="${S1}"]`);
  await waitOps(page, 'get_runner_settings');
  const got = await calls(page);
  assert.deepEqual(got.slice(0, 3).map((x) => [x.conn, x.op]), [[1, 'open:control'], [1, 'hello'], [2, 'open:ws']]);
  assert.deepEqual(got.filter((x) => x.conn === 2 && !x.op.startsWith('open')).slice(0, 7).map((x) => x.op),
    ['list', 'list_session_types', 'list_dirs', 'list_recent', 'list_restorable', 'bus_list', 'get_runner_settings']);
  assert.equal(got[2].runner, 'local');
  const card = await page.evaluate(() => {
    const c = document.querySelector('#sidebar .ov-runner-card[data-rid="local"]');
    return { host: c.querySelector('.ov-runner-card__host').textContent, tabs: [...c.querySelectorAll('.ov-rtab')].map((t) => t.id) };
  });
  assert.deepEqual(card, { host: 'This machine', tabs: ['rtab-local-running', 'rtab-local-open'] });
  // a session started elsewhere shows up in the Running list
  await page.evaluate(([a, b]) => window.__hub.setSessions('local', [a, b]), [shell(S1, 'one'), shell(S2, 'two', { state: 'working' })]);
  await page.waitForSelector(`.ov-row--session[data-sid="${S2}"]`);
  assert.equal(await page.$eval(`.ov-row--session[data-sid="${S2}"] .ov-sess-name`, (e) => e.textContent), 'two');
  assert.ok(await page.$eval('#hub-status', (e) => e.hidden));
  // Up and Down walk the rows: Down with none active takes the first, then the next
  await page.$eval('#sidebar', (sb) => sb.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', bubbles: true })));
  await page.waitForSelector(`.ov-row--session.ov-row--active[data-sid="${S1}"]`);
  await page.keyboard.press('ArrowDown');
  await page.waitForSelector(`.ov-row--session.ov-row--active[data-sid="${S2}"]`);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.sid), S2);
  await waitOps(page, 'attach', 2);
  noPageErrors(page);
  await page.context().close();
});

test('views: add, pick into the empty pane, split right, and the same layout after a reload', async () => {
  const page = await open();
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  await page.click('.ws-tabs .ov-views__add');
  await page.waitForSelector('#stage .ws-pane .ov-emptypane');
  // the new view's name opens for renaming; Escape keeps it
  assert.equal(await page.$eval('.ws-tabs .ov-view[aria-selected="true"] .ov-inline-input', (i) => i.value), 'View 1');
  await page.keyboard.press('Escape');
  const strip = await page.$$eval('.ws-tabs .ov-view .ov-view__name', (ns) => ns.map((n) => n.textContent));
  assert.deepEqual(strip, ['Main', 'View 1']);
  assert.equal(await page.$$eval('#stage .ws-pane', (n) => n.length), 1);
  await page.click('#stage .ov-emptypane__open');
  await page.click(`#stage .ov-emptypane__opt[data-key="local\\a ${S1}"]`);
  await page.waitForSelector(`#stage .ws-pane[data-sid="${S1}"] .xterm-rows`);
  await page.waitForFunction(() => document.querySelector('#stage .xterm-rows')?.textContent.includes('$'));
  await page.click(`#stage .ws-pane[data-sid="${S1}"] [data-ov-pane-menu]`);
  await page.waitForSelector('#ws-session-menu .ov-menu__item');
  assert.equal(await page.$eval('#ws-session-menu .ov-menu__list', (n) => n.getAttribute('aria-label')), 'Session actions');
  const items = await page.$$eval('#ws-session-menu .ov-menu__list > li > .ov-menu__item', (ns) => ns.map((n) => n.textContent.trim()));
  assert.deepEqual(items.map((x) => x.replace('▸', '')), ['Fix display', 'Restart', 'Terminate', 'Split', 'Close pane']);
  await page.hover('#ws-session-menu .ov-menu__item--parent >> text=Split');
  await page.click('#ws-session-menu .ov-menu__sub .ov-menu__item >> text=Split right');
  await page.waitForFunction(() => document.querySelectorAll('#stage .ws-pane').length === 2);
  const panes = await page.$$eval('#stage .ws-pane', (ns) => ns.map((n) => [n.dataset.sid ?? null, !!n.querySelector('.ov-emptypane'), !!n.querySelector('.xterm-rows')]));
  assert.deepEqual(panes, [[S1, false, true], [null, true, false]]);
  const stored = await page.evaluate(() => JSON.parse(localStorage['ombrel-vs.workspaces']));
  assert.equal(stored.v, 1);
  assert.equal(stored.activeWs, 1);
  assert.equal(stored.workspaces[1].root.kind, 'split');
  assert.equal(stored.workspaces[1].root.dir, 'row');

  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#stage .ws-pane').length === 2);
  await waitOps(page, 'attach');
  const again = await page.$$eval('#stage .ws-pane', (ns) => ns.map((n) => [n.dataset.sid ?? null, !!n.querySelector('.ov-emptypane')]));
  assert.deepEqual(again, [[S1, false], [null, true]]);
  const attach = (await calls(page)).find((x) => x.op === 'attach').msg;
  assert.equal(attach.session_id, S1);
  assert.equal(attach.since_seq, null);
  assert.deepEqual([attach.label, attach.kind, attach.access], ['web', 'browser', 'rw']);
  assert.equal(typeof attach.client_tab, 'string');
  assert.equal(await page.$eval('.ws-tabs .ov-view[aria-selected="true"] .ov-view__name', (n) => n.textContent), 'View 1');
  noPageErrors(page);
  await page.context().close();
});

test('offline marks: hub badge while the control link is down; runner mark and a re-attach that loses nothing', async () => {
  const page = await open();
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  await page.click(`.ov-row--session[data-sid="${S1}"]`);
  await page.waitForFunction(() => document.querySelector('#stage .xterm-rows')?.textContent.includes('$'));
  assert.ok(await page.evaluate(() => document.body.classList.contains('drill')));
  await page.evaluate((sid) => { window.__hub.stdout('local', sid, 'line-A\r\n'); window.__hub.stdout('local', sid, 'line-B\r\n'); }, S1);
  await page.waitForFunction(() => document.querySelector('#stage .xterm-rows').textContent.includes('line-B'));

  // the control connection
  assert.ok(await page.evaluate(() => window.__hub.drop(1)));
  await page.waitForSelector('#hub-status:not([hidden])');
  const badge = await page.$eval('#hub-status', (b) => [b.textContent.trim(), b.title, b.tagName]);
  assert.deepEqual(badge, ['Hub offline', 'Can’t reach the hub — click to retry now', 'BUTTON']);
  await page.waitForSelector('#hub-status[hidden]', { state: 'attached' });
  await waitOps(page, 'hello', 2);

  // the runner connection
  const runnerConn = (await calls(page)).find((x) => x.op === 'open:ws').conn;
  await page.evaluate((n) => window.__hub.drop(n), runnerConn);
  // The mark and its reason are read together: the runner may be back a moment later.
  const reason = await page.waitForFunction(() => {
    const s = document.querySelector('#stage');
    return s.classList.contains('runner-offline') && s.dataset.offlineReason;
  });
  assert.equal(await reason.jsonValue(), 'machine offline');
  await page.evaluate((sid) => window.__hub.stdout('local', sid, 'line-C\r\n'), S1);
  await page.waitForSelector('#stage:not(.runner-offline)');
  await waitOps(page, 'attach', 2);
  const attaches = (await calls(page)).filter((x) => x.op === 'attach').map((x) => x.msg);
  assert.equal(attaches[1].since_seq, 3, 'one past the last frame the view applied');
  // frames the page missed come again on a real hub; the stand-in sends the next one
  await page.evaluate((sid) => window.__hub.stdout('local', sid, 'line-D\r\n'), S1);
  await page.waitForFunction(() => document.querySelector('#stage .xterm-rows').textContent.includes('line-D'));
  const text = await page.$eval('#stage .xterm-rows', (r) => r.textContent);
  for (const l of ['line-A', 'line-B', 'line-D']) assert.equal(text.split(l).length - 1, 1, `${l} once in ${text}`);
  noPageErrors(page);
  await page.context().close();
});

test('stored views: a document not led by the direct view is ignored, a doubled session empties its second pane', async () => {
  const leaf = (id, sid) => ({ id, kind: 'leaf', sess: sid ? { rid: 'local', sid } : null });
  const bad = { v: 1, activeWs: 0, wsPid: 5, workspaces: [{ id: 'ws1', kind: 'free', name: 'X', root: leaf('p1', S1) }, { id: 'direct', kind: 'direct' }] };
  let page = await open(FIXTURE, { storage: { 'ombrel-vs.workspaces': JSON.stringify(bad) } });
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  assert.deepEqual(await page.$$eval('.ws-tabs .ov-view', (ns) => ns.map((n) => n.dataset.viewId)), ['direct']);
  await page.context().close();

  const doubled = {
    v: 1, activeWs: 1, wsPid: 9, workspaces: [{ id: 'direct', kind: 'direct' },
      { id: 'ws2', kind: 'free', name: 'Two', color: 'var(--view-2)', root: { id: 'p3', kind: 'split', dir: 'col', ra: 7, a: leaf('p4', S1), b: leaf('p5', S1) } }],
  };
  page = await open(FIXTURE, { storage: { 'ombrel-vs.workspaces': JSON.stringify(doubled) } });
  await page.waitForFunction(() => document.querySelectorAll('#stage .ws-pane').length === 2);
  await page.waitForSelector(`#stage .ws-pane[data-sid="${S1}"] .xterm-rows`);
  const panes = await page.$$eval('#stage .ws-pane', (ns) => ns.map((n) => n.dataset.sid ?? null));
  assert.deepEqual(panes, [S1, null]);
  const stored = await page.evaluate(() => JSON.parse(localStorage['ombrel-vs.workspaces']));
  assert.equal(stored.workspaces[1].root.ra, 0.5);
  noPageErrors(page);
  await page.context().close();
});

test('control and runner edge cases in the page: empty inventory, a foreign spawned, unknown events', async () => {
  const page = await open();
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  const before = (await calls(page)).length;
  await page.evaluate(() => {
    window.__hub.event(1, { ev: 'no_such_event', runners: [] });
    const runner = [...window.__hub.conns].find(([, c]) => c.kind === 'ws')[0];
    window.__hub.reply(runner, { op: 'spawned', id: 'someone-else-1', session_id: 'x' });
  });
  await waitOps(page, 'list', 2);
  assert.equal(await page.$$eval('#stage .xterm-rows', (n) => n.length), 0, 'nothing opened');
  assert.equal((await calls(page)).slice(before).filter((x) => x.op === 'attach').length, 0);
  await page.evaluate(() => window.__hub.event(1, { ev: 'snapshot', runners: [] }));
  await page.waitForFunction(() => document.querySelector('#sidebar').textContent.includes('No machines configured.'));
  assert.equal(await page.evaluate(() => window.__ombrelApp.conns.conns.size), 0);
  noPageErrors(page);
  await page.context().close();
});

test('a pane finds its session again by key; a session that is gone is cleared only once the runner settled', async () => {
  const S3 = '33333333-3333-4333-8333-333333333333';
  const SX = '44444444-4444-4444-8444-444444444444';
  const leaf = (id, sess) => ({ id, kind: 'leaf', sess });
  const doc = {
    v: 1, activeWs: 1, wsPid: 9, workspaces: [{ id: 'direct', kind: 'direct' },
      { id: 'ws2', kind: 'free', name: 'Two', color: 'var(--view-2)', root: { id: 'p3', kind: 'split', dir: 'row', ra: 0.5,
        a: leaf('p4', { rid: 'local', sid: S1, key: 'local~conv-1' }), b: leaf('p5', { rid: 'local', sid: SX }) } }],
  };
  const fixture = { ...FIXTURE, holdRestorable: true, sessions: { local: [shell(S3, 'back', { agent_uuid: 'conv-1' })] } };
  const page = await open(fixture, { storage: { 'ombrel-vs.workspaces': JSON.stringify(doc) } });
  await page.waitForSelector(`#stage .ws-pane[data-sid="${S3}"] .xterm-rows`);
  // the session list arrived, the restorable list not yet: the gone session keeps its pane
  assert.deepEqual(await page.$$eval('#stage .ws-pane', (ns) => ns.map((n) => n.dataset.sid ?? null)), [S3, SX]);
  await page.evaluate(() => window.__hub.release());
  await page.waitForFunction(() => [...document.querySelectorAll('#stage .ws-pane')].filter((n) => n.dataset.sid).length === 1);
  assert.deepEqual(await page.$$eval('#stage .ws-pane', (ns) => ns.map((n) => n.dataset.sid ?? null)), [S3, null]);
  const stored = await page.evaluate(() => JSON.parse(localStorage['ombrel-vs.workspaces']).workspaces[1].root);
  assert.deepEqual([stored.a.sess, stored.b.sess], [{ rid: 'local', sid: S3, key: 'local~conv-1' }, null]);
  noPageErrors(page);
  await page.context().close();
});

test('session actions: terminate asks first and sends kill; an ended session offers Close, never Restart or Terminate', async () => {
  const fixture = { ...FIXTURE, sessions: { local: [shell(S1, 'one'), shell(S2, 'gone', { state: 'dead' })] } };
  const page = await open(fixture);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  await page.click(`.ov-row--session[data-sid="${S1}"] .ov-sess-name`, { button: 'right' });
  await page.waitForSelector('#ws-session-menu .ov-menu__item');
  const live = await page.$$eval('#ws-session-menu .ov-menu__list > li > .ov-menu__item', (ns) => ns.map((n) => n.textContent.replace('▸', '').trim()));
  assert.deepEqual(live, ['Settings', 'Fix display', 'Restart', 'Terminate']);
  await page.click('#ws-session-menu .ov-menu__item >> text=Terminate');
  await page.waitForSelector('dialog.ov-modal[open]');
  const dlg = await page.$eval('dialog.ov-modal[open]', (d) => [d.querySelector('.ov-modal__title').textContent, d.querySelector('.ov-modal__body').textContent,
    [...d.querySelectorAll('.ov-modal__foot button')].map((b) => b.textContent.trim())]);
  assert.deepEqual(dlg, ['Terminate session?', 'The agent stops and its terminal closes. Unsaved work is lost.', ['Cancel', 'Terminate']]);
  await page.click('dialog.ov-modal[open] .ov-modal__foot button >> text=Terminate');
  await waitOps(page, 'kill');
  assert.equal((await calls(page)).find((x) => x.op === 'kill').msg.session_id, S1);

  // An ended session's row has no actions button, so a right click on it opens no menu;
  // its pane head's menu offers what is left to do.
  await page.click(`.ov-row--session[data-sid="${S2}"] .ov-sess-name`);
  await page.click(`#stage .ws-direct[data-sid="${S2}"] [data-ov-pane-menu]`);
  await page.waitForFunction(() => document.querySelector('#ws-session-menu')?.textContent.includes('Close'));
  const dead = await page.$$eval('#ws-session-menu .ov-menu__list > li > .ov-menu__item', (ns) => ns.map((n) => n.textContent.replace('▸', '').trim()));
  // (its terminal is on screen, so "Fix display" holds "Reset terminal")
  assert.deepEqual(dead, ['Settings', 'Fix display', 'Close']);
  noPageErrors(page);
  await page.context().close();
});

test('"Resume all" with no pane to refill: the card\'s Running tab takes the keyboard when the Restore tab goes', async () => {
  const fixture = { ...FIXTURE, restorable: { local: [{ session_id: S2, name: 'old', cwd: '/home/u/proj' }] } };
  const page = await open(fixture);
  await page.waitForSelector('#rtab-local-restore[aria-selected="true"]');
  await page.click('.ov-restore__head button >> text=Resume all');
  await waitOps(page, 'restore_sessions');
  assert.deepEqual((await calls(page)).find((x) => x.op === 'restore_sessions').msg.session_ids, [S2]);
  // The hub's answer: the offer is taken, the Restore tab and its button go.
  await page.evaluate(() => {
    window.__hub.restorable.local = [];
    const runner = [...window.__hub.conns].find(([, c]) => c.kind === 'ws' && !c.closed)[0];
    window.__hub.reply(runner, { op: 'restorable', id: 'hub-1', sessions: [] });
  });
  await page.waitForSelector('#rtab-local-restore', { state: 'detached' });
  await page.waitForFunction(() => document.activeElement?.id === 'rtab-local-running');
  noPageErrors(page);
  await page.context().close();
});

test('restorable sessions open the card on Restore; after Dismiss all it falls back to Running', async () => {
  const fixture = { ...FIXTURE, restorable: { local: [{ session_id: S2, name: '  old  ', cwd: '/home/u/proj', refused: 'folder gone' }] } };
  const page = await open(fixture);
  await page.waitForSelector('#rtab-local-restore[aria-selected="true"]');
  const row = await page.$eval('.ov-row--resume[data-kind="restore"]', (r) => [r.dataset.sid, r.dataset.restore, r.dataset.refused, r.querySelector('.ov-sess-name').textContent, r.title]);
  assert.deepEqual(row, [S2, '1', '1', 'old', 'Not resumed: folder gone']);
  await page.click('.ov-restore__head button >> text=Dismiss all');
  await waitOps(page, 'restore_sessions');
  assert.deepEqual((await calls(page)).find((x) => x.op === 'restore_sessions').msg.session_ids, []);
  await page.evaluate(() => {
    window.__hub.restorable.local = [];
    const runner = [...window.__hub.conns].find(([, c]) => c.kind === 'ws' && !c.closed)[0];
    window.__hub.reply(runner, { op: 'restorable', id: 'hub-1', sessions: [] });
  });
  await page.waitForSelector('#rtab-local-running[aria-selected="true"]');
  assert.equal(await page.$('#rtab-local-restore'), null);
  noPageErrors(page);
  await page.context().close();
});

test('drops: a sidebar session onto an empty pane fills it; a pane onto its own edge splits and leaves an empty half', async () => {
  const page = await open();
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  await page.click('.ws-tabs .ov-views__add');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#stage .ws-pane .ov-emptypane');
  await page.dragAndDrop(`.ov-row--session[data-sid="${S1}"] .ov-sess-name`, '#stage .ws-pane');
  await page.waitForSelector(`#stage .ws-pane[data-sid="${S1}"] .xterm-rows`);
  const pane = await page.$(`#stage .ws-pane[data-sid="${S1}"]`);
  const box = await pane.boundingBox();
  await page.dragAndDrop(`#stage .ws-pane[data-sid="${S1}"] .ov-pane__name`, `#stage .ws-pane[data-sid="${S1}"]`,
    { targetPosition: { x: box.width - 4, y: box.height / 2 } });
  await page.waitForFunction(() => document.querySelectorAll('#stage .ws-pane').length === 2);
  assert.deepEqual(await page.$$eval('#stage .ws-pane', (ns) => ns.map((n) => n.dataset.sid ?? null)), [null, S1]);
  const root = await page.evaluate(() => JSON.parse(localStorage['ombrel-vs.workspaces']).workspaces[1].root);
  assert.equal(root.dir, 'row');
  noPageErrors(page);
  await page.context().close();
});
