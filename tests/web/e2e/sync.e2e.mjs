// The documents this window shares through the hub: a fresh hub gets each one
// once, the window's own write comes back as an echo, a document of a newer build
// freezes writes, a broken one is replaced, and another window's views are taken.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN, noPageErrors } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [{ session_id: S1, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: 'one' }] } };

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open() {
  const page = await openHubPage(browser, FIXTURE);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  return page;
}
const announce = (page, name, version, workspace) => page.evaluate(([n, v, w]) => window.__hub.event(1, { ev: 'workspace', name: n, version: v, workspace: w }), [name, version, workspace]);
const puts = (page) => page.evaluate(() => window.__hub.calls.filter((x) => x.op === 'put_workspace').map((x) => x.msg));

test('a fresh hub gets each document once; the echo only moves the version; a split pushes; another window\'s views are taken', async () => {
  const page = await open();
  for (const name of ['views', 'ownlist', 'runnerorder', 'sshbook']) await announce(page, name, 1, '');
  await page.waitForFunction(() => window.__hub.calls.filter((x) => x.op === 'put_workspace').length >= 3);
  let sent = await puts(page);
  assert.deepEqual(sent.map((m) => [m.name, m.base_version]), [['views', 1], ['ownlist', 1], ['sshbook', 1]], 'no runner order while it is empty');
  assert.deepEqual(JSON.parse(sent[0].workspace), { v: 1, views: [] });
  // the echo of the page's own write
  await announce(page, 'views', 2, sent[0].workspace);
  // a new view: pushed with the echoed version
  await page.click('.ws-tabs .ov-views__add');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__hub.calls.filter((x) => x.op === 'put_workspace' && x.msg.name === 'views').length >= 2);
  sent = await puts(page);
  const mine = sent.filter((m) => m.name === 'views').at(-1);
  assert.equal(mine.base_version, 2);
  assert.equal(JSON.parse(mine.workspace).views.length, 1);
  // an older announcement with another body is ignored
  await announce(page, 'views', 2, JSON.stringify({ v: 1, views: [] }));
  // another window split its view: taken, rendered, stored, not pushed back
  const theirs = { v: 1, views: [{ id: 'ws9', name: 'Theirs', kind: 'free', color: 'blue', root: { id: 'p10', kind: 'split', dir: 'row', ra: 0.5, a: { id: 'p11', kind: 'leaf', sess: { rid: 'local', sid: S1 } }, b: { id: 'p12', kind: 'leaf', sess: null } } }] };
  const before = (await puts(page)).length;
  await announce(page, 'views', 3, JSON.stringify(theirs));
  await page.waitForFunction(() => [...document.querySelectorAll('.ws-tabs .ov-view__name')].some((n) => n.textContent === 'Theirs'));
  const stored = await page.evaluate(() => JSON.parse(localStorage['ombrel-vs.workspaces']).workspaces.map((w) => w.name));
  assert.deepEqual(stored, ['Main', 'Theirs']);
  assert.equal((await puts(page)).length, before);
  noPageErrors(page);
  await page.context().close();
});

test('a newer runner order freezes its writes with the toast; a broken one is replaced', async () => {
  const page = await open();
  await page.evaluate(() => localStorage.setItem('ombrel-runnerorder', JSON.stringify({ v: 1, order: ['local'], seen: {} })));
  await page.reload();
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  await announce(page, 'runnerorder', 4, JSON.stringify({ v: 2, order: ['x'] }));
  await page.waitForConsole('ombrel: runnerorder document is from a newer build (v2) — this window will not write it');
  await page.waitForSelector('.ov-toast:has-text("These settings were saved by a newer Ombrel")');
  await page.evaluate(() => window.__ombrelApp.docs.onRunnerOrderChange(['local']));
  assert.equal(await page.evaluate(() => JSON.parse(localStorage['ombrel-runnerorder']).seen.local), undefined, 'not written while frozen');
  await announce(page, 'ownlist', 1, 'not json');
  await page.waitForConsole("ombrel: ownlist document at v1 is unreadable — replacing it with this window's state");
  await page.waitForFunction(() => window.__hub.calls.some((x) => x.op === 'put_workspace' && x.msg.name === 'ownlist'));
  const sent = await puts(page);
  assert.deepEqual(sent.map((m) => [m.name, m.base_version]), [['ownlist', 1]]);
  // a book of a newer build freezes the book: saving shows its toast
  await announce(page, 'sshbook', 1, JSON.stringify({ v: 4 }));
  const saved = await page.evaluate(async () => {
    const { capability } = await import('/js/core/registry.js');
    return capability('connection-book').save({ v: 3, targets: [{ host: 'h' }], groups: [], recent: [] });
  });
  assert.equal(saved, false);
  await page.waitForSelector('.ov-toast:has-text("SSH targets were written by a newer Ombrel")');
  noPageErrors(page);
  await page.context().close();
});

test('the machine menu moves a card down; the new order is stored and pushed', async () => {
  const page = await openHubPage(browser, { runners: [{ id: 'local', label: 'local' }, { id: 'far', label: 'far' }], sessions: { local: [], far: [] } });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="far"]');
  await announce(page, 'runnerorder', 1, '');
  const cards = () => page.$$eval('#sidebar .ov-runner-card', (ns) => ns.map((n) => n.dataset.rid));
  assert.deepEqual(await cards(), ['local', 'far']);
  await page.click('#sidebar .ov-runner-card[data-rid="local"] button[aria-label^="Actions"]');
  await page.waitForSelector('.ov-menu:popover-open .ov-menu__item');
  // The kit's menu: a labelled list of items, each with its label in the kit's label slot.
  const items = await page.$$eval('.ov-menu:popover-open .ov-menu__item', (ns) => ns.map((n) => [n.querySelector('.ov-menu__label')?.textContent, n.disabled]));
  assert.deepEqual(items, [['Move up', true], ['Move down', false]]);
  assert.equal(await page.getAttribute('.ov-menu:popover-open > .ov-menu__list[role="menu"]', 'aria-label'), 'Machine actions');
  await page.click('.ov-menu:popover-open .ov-menu__item:has-text("Move down")');
  await page.waitForFunction(() => [...document.querySelectorAll('#sidebar .ov-runner-card')].map((n) => n.dataset.rid).join() === 'far,local');
  await page.waitForFunction(() => !document.querySelector('.ov-menu:popover-open'));
  const stored = await page.evaluate(() => JSON.parse(localStorage['ombrel-runnerorder']));
  assert.deepEqual(stored.order, ['far', 'local']);
  await page.waitForFunction(() => window.__hub.calls.some((x) => x.op === 'put_workspace' && x.msg.name === 'runnerorder'));
  noPageErrors(page);
  await page.context().close();
});
