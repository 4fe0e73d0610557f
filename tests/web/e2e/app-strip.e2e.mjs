// The view strip, the card's "New session" region and the empty pane in the whole page against
// a stand-in hub, under real key and pointer input: the strip's keys and drags change the
// views, Escape closes the regions the kit opened, and the page logs no menu it cannot find.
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
const names = (page) => page.$$eval('.ws-tabs .ov-view .ov-view__name', (ns) => ns.map((n) => n.textContent));
const shown = (page) => page.evaluate(() => window.__ombrelApp.vs.workspaces[window.__ombrelApp.vs.activeWs].name ?? window.__ombrelApp.vs.workspaces[window.__ombrelApp.vs.activeWs].kind);
async function addView(page) {
  await page.click('.ws-tabs .ov-views__add');
  await page.waitForSelector('.ws-tabs .ov-view[aria-selected="true"] .ov-inline-input');
  await page.keyboard.press('Escape');
}

test('the strip\'s keys and drags change the shown view and the views\' order', async () => {
  const page = await open();
  await addView(page);
  await addView(page);
  assert.deepEqual(await names(page), ['Main', 'View 1', 'View 2']);
  assert.equal(await shown(page), 'View 2');
  // Arrow keys on the focused tab show the view they reach.
  await page.focus('.ws-tabs .ov-view[aria-selected="true"]');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => window.__ombrelApp.vs.activeWs === 1);
  assert.equal(await shown(page), 'View 1');
  await page.keyboard.press('Home');
  await page.waitForFunction(() => window.__ombrelApp.vs.activeWs === 0);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.viewId), 'direct');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => window.__ombrelApp.vs.activeWs === 2);
  // Dragging View 2 onto the left half of View 1 puts it first among the free views; the
  // shown view stays the shown view.
  const from = await page.locator('.ws-tabs .ov-view >> nth=2').locator('.ov-view__thumb').boundingBox();
  const to = await page.locator('.ws-tabs .ov-view >> nth=1').boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 - 6, from.y + from.height / 2, { steps: 3 });
  await page.mouse.move(to.x + to.width * 0.25, to.y + to.height / 2, { steps: 6 });
  await page.mouse.move(to.x + to.width * 0.25 + 1, to.y + to.height / 2);
  await page.mouse.up();
  await page.waitForFunction(() => window.__ombrelApp.vs.workspaces[1]?.name === 'View 2');
  assert.deepEqual(await names(page), ['Main', 'View 2', 'View 1']);
  assert.equal(await shown(page), 'View 2');
  const stored = await page.evaluate(() => JSON.parse(localStorage['ombrel-vs.workspaces']).workspaces.map((v) => v.name ?? v.kind));
  assert.deepEqual(stored, ['Main', 'View 2', 'View 1']);
  // A right-click on a free tab opens its menu; "Close view" asks before closing.
  await page.click('.ws-tabs .ov-view >> nth=2', { button: 'right' });
  await page.waitForSelector('.ws-tabs .ov-view >> nth=2 >> .ov-menu:popover-open');
  noPageErrors(page);
  await page.context().close();
});

test('the empty pane: its panels by keyboard, Escape, and no menu it cannot find', async () => {
  const page = await open();
  await addView(page);
  await page.waitForSelector('#stage .ws-pane .ov-emptypane');
  // The pane offers one machine: its hidden machine button still names a menu that exists.
  assert.deepEqual(page.consoleLines.filter((l) => /found no popover/.test(l.text)), []);
  await page.focus('#stage [data-ov-pane-toggle="open"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'option');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), `local\n${S1}`);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.activeElement?.dataset.ovPaneToggle === 'open');
  assert.equal(await page.$eval('#stage [data-ov-pane-panel="open"]', (p) => p.hidden), true);
  // The closed panel stays closed when the view is drawn again.
  await page.click('.ws-tabs .ov-view >> nth=0');
  await page.click('.ws-tabs .ov-view >> nth=1');
  await page.waitForSelector('#stage .ws-pane .ov-emptypane');
  assert.equal(await page.$eval('#stage [data-ov-pane-panel="open"]', (p) => p.hidden), true);
  // The new-session panel is drawn with its composer and takes the focus.
  await page.focus('#stage [data-ov-pane-toggle="new"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => {
    const p = document.querySelector('#stage [data-ov-pane-panel="new"]');
    return p && !p.hidden && p.childElementCount > 0 && p.contains(document.activeElement);
  });
  // Picking a session from the list by keyboard fills the pane.
  await page.focus('#stage [data-ov-pane-toggle="open"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'option');
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#stage .ws-pane[data-sid="${S1}"]`);
  assert.deepEqual(page.consoleLines.filter((l) => /found no popover/.test(l.text)), []);
  noPageErrors(page);
  await page.context().close();
});

test('the card\'s New session region closes on Escape and the focus goes back to its plus', async () => {
  const page = await open();
  await page.click('#sidebar .ov-rtabs__new');
  await page.waitForSelector('#sidebar .ov-rtabs-wrap--new .ov-rtabs__newregion:not([hidden])');
  const inside = await page.$('#sidebar .ov-rtabs__newregion input, #sidebar .ov-rtabs__newregion button');
  await inside.focus();
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('#sidebar .ov-rtabs-wrap--new'));
  await page.waitForFunction(() => document.activeElement?.classList.contains('ov-rtabs__new'));
  // Drawn again from the dashboard's own state: still closed.
  await page.evaluate(() => { window.__ombrelApp.dashboard().invalidate(); window.__ombrelApp.dashboard().schedule(); });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.$('#sidebar .ov-rtabs-wrap--new'), null);
  noPageErrors(page);
  await page.context().close();
});
