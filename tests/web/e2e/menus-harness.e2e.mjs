// The app's own menus against the real runner and hub on tools/page-harness, with real
// pointer moves: the session actions menu's icons are 16 px, its "Fix display" sub-list opens
// beside it and its "Redraw" asks the runner to redraw; the pane menu's "Split" splits the pane.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { harnessSkip, openApp, waitSent } from './support/harness.mjs';

const skip = harnessSkip();
const CARD = '#sidebar .ov-runner-card[data-rid="local"]';

const box = (page, sel) => page.locator(sel).boundingBox();
async function pointAt(page, sel) {
  const b = await box(page, sel);
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 5 });
}
// Points at the branch of `menu` labelled `branch`, then at its item `item`, and clicks it;
// gives where the sub-list stood against the menu.
async function pickFromBranch(page, menu, branch, item) {
  const parent = `${menu} .ov-menu__item--parent:has-text("${branch}")`;
  const sub = `${menu} .ov-menu__branch:has(> .ov-menu__item--parent:has-text("${branch}")) > .ov-menu__sub`;
  assert.equal(await page.locator(sub).isHidden(), true, 'the sub-list is hidden until its branch opens');
  await pointAt(page, parent);
  await page.locator(sub).waitFor({ state: 'visible' });
  const [m, s] = [await box(page, menu), await box(page, sub)];
  await pointAt(page, `${sub} .ov-menu__item:has-text("${item}")`);
  await page.mouse.down();
  await page.mouse.up();
  return { beside: s.x >= m.x + m.width - 1 || s.x + s.width <= m.x + 1 };
}

test('menus of the app on the harness', { skip }, async (t) => {
  const { h, page, errors } = await openApp(t, { prefix: 'ombrel-menus-' });
  const work = path.join(h.dir, 'home', 'work');
  mkdirSync(work, { recursive: true });
  const sid = await page.evaluate((cwd) => new Promise((resolve) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', cwd, resolve)), work);
  const row = `${CARD} .ov-row--session[data-sid="${sid}"]`;
  await page.waitForSelector(row);

  await t.test('the session actions menu: "Fix display" opens beside the menu and "Redraw" redraws', async () => {
    await pointAt(page, row);
    await page.click(`${row} .sess-menu`);
    await page.waitForFunction(() => document.getElementById('ws-session-menu')?.matches(':popover-open'));
    // Its icons are drawn at 16 px, every one of them.
    const sizes = await page.$$eval('#ws-session-menu .ov-menu__item > .ov-icon', (ns) => ns.map((n) => [n.getAttribute('width'), n.getAttribute('height')]));
    assert.ok(sizes.length >= 3, JSON.stringify(sizes));
    assert.deepEqual(sizes.filter(([w, ht]) => w !== '16' || ht !== '16'), []);
    const { beside } = await pickFromBranch(page, '#ws-session-menu', 'Fix display', 'Redraw');
    assert.ok(beside, 'the sub-list stands beside the menu, not inside it');
    await waitSent(h, (got) => got.some((x) => x.msg.op === 'redraw' && x.msg.session_id === sid));
    await page.waitForSelector('#ws-session-menu', { state: 'detached' });
  });

  await t.test('the pane menu: "Split" → "Split right" splits the pane', async () => {
    await page.evaluate(() => window.__ombrelApp.views().addView());
    await page.keyboard.press('Escape');
    await page.click(`${row} .ov-sess-name`);
    const pane = `#stage .ws-pane[data-sid="${sid}"]`;
    await page.waitForSelector(pane);
    await page.click(`${pane} [data-ov-pane-menu]`);
    await page.waitForFunction(() => document.getElementById('ws-session-menu')?.matches(':popover-open'));
    await pickFromBranch(page, '#ws-session-menu', 'Split', 'Split right');
    await page.waitForFunction(() => document.querySelectorAll('#stage .ws-pane').length === 2);
  });

  assert.deepEqual(errors, []);
});
