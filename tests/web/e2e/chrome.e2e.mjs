// The top bar and the window's look in the whole page: the sidebar divider, the
// theme button and stored appearance, controls moving into More as the window
// narrows, the dialog stack and the context-menu guard.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, ORIGIN } from './serve_web.mjs';
import { fakeHubScript } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [{ session_id: S1, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: 'one' }] } };

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open(storage) {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.addInitScript(fakeHubScript, FIXTURE);
  if (storage) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
  }
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  return page;
}
const noErrors = (page) => assert.ok(!page.consoleLines.some((l) => l.type === 'pageerror'), JSON.stringify(page.consoleLines.filter((l) => l.type === 'pageerror')));
const sidebarW = (page) => page.evaluate(() => [getComputedStyle(document.documentElement).getPropertyValue('--sidebar-w').trim(), localStorage.getItem('ombrel-sidebar-w')]);

test('divider, theme and appearance: limits, keys, reload; theme button; stored density and skin', async () => {
  const page = await open({ 'ombrel-density': 'compact', 'ombrel-skin': 'default', 'ombrel-term-theme': 'dark' });
  assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.density, document.documentElement.hasAttribute('data-skin')]), ['compact', false]);
  const centre = () => page.$eval('#divider', (d) => { const r = d.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  let box = await centre();
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  await page.mouse.move(5, box.y, { steps: 4 });
  assert.ok(await page.$eval('#divider', (d) => d.classList.contains('dragging')));
  await page.mouse.up();
  assert.deepEqual(await sidebarW(page), ['220px', '220']);
  box = await centre();
  await page.mouse.move(box.x, box.y);
  await page.mouse.down();
  await page.mouse.move(1200, box.y, { steps: 4 });
  await page.mouse.up();
  assert.deepEqual(await sidebarW(page), ['640px', '640']);
  await page.focus('#divider');
  await page.keyboard.press('ArrowLeft');
  assert.deepEqual(await sidebarW(page), ['624px', '624']);
  await page.reload();
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  assert.deepEqual(await sidebarW(page), ['624px', '624']);

  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
  await page.click('#theme-toggle');
  assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('ombrel-theme')]), ['light', 'light']);
  // with the terminal theme "dark" the terminals stay dark under the light theme
  assert.equal(await page.evaluate(async () => (await import('/js/terminal.js')).effectiveTermTheme()), 'dark');
  // the setters: a skin not in the list changes nothing; "default" removes the attribute
  const skins = await page.evaluate(async () => {
    const { capability } = await import('/js/core/registry.js');
    const a = capability('appearance');
    const seen = [];
    document.addEventListener('ombrel-skin-change', (e) => seen.push(e.detail));
    a.setSkin('matrix');
    const one = document.documentElement.dataset.skin;
    a.setSkin('neon');
    const two = document.documentElement.dataset.skin;
    a.setSkin('default');
    return [one, two, document.documentElement.hasAttribute('data-skin'), seen];
  });
  assert.deepEqual(skins, ['matrix', 'matrix', false, ['matrix', 'default']]);
  noErrors(page);
  await page.context().close();
});

test('narrowing moves controls into More in leaving order, widening brings them back; a wide bar is one row', async () => {
  const page = await open();
  await page.setViewportSize({ width: 1400, height: 700 });
  await page.waitForSelector('#topbar[data-one-row]');
  const moved = () => page.$$eval('#topbar [data-in-menu]', (ns) => ns.map((n) => n.id));
  assert.deepEqual(await moved(), []);
  // find the width where the first control leaves
  let width = 1400;
  while (width > 200 && (await moved()).length === 0) {
    width -= 40;
    await page.setViewportSize({ width, height: 700 });
    await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true)))));
  }
  const first = await moved();
  assert.equal(first[0], 'theme-toggle', JSON.stringify(first));
  assert.equal(await page.$eval('#overflow-btn', (b) => b.closest('.overflow-wrap').hidden), false);
  await page.click('#overflow-btn');
  await page.waitForSelector('#overflow-menu [data-menu-for="theme-toggle"]');
  await page.click('#overflow-menu [data-menu-for="theme-toggle"]');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  await page.setViewportSize({ width: 1400, height: 700 });
  await page.waitForFunction(() => document.querySelectorAll('#topbar [data-in-menu]').length === 0);
  await page.waitForSelector('#topbar[data-one-row]');
  noErrors(page);
  await page.context().close();
});

test('dialogs: a danger confirmation starts on Cancel; Escape closes only the top dialog; the context-menu guard', async () => {
  const page = await open();
  await page.evaluate(async () => {
    const { openConfirm } = await import('/js/core/confirm.js');
    const { openDialog } = await import('/js/core/dialog.js');
    window.__closed = [];
    openDialog({ title: 'Below', body: 'b', escape: true, onClose: () => window.__closed.push('below') });
    openConfirm({ title: 'Remove?', message: 'sure', confirmText: 'Remove', danger: true, onCancel: () => window.__closed.push('confirm') });
  });
  assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), 'Cancel');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__closed.length === 1);
  assert.deepEqual(await page.evaluate(() => [window.__closed, document.querySelectorAll('dialog.ov-modal[open]').length]), [['confirm'], 1]);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__closed.length === 2);
  // a must-decide dialog ignores Escape and comes back when closed by the system
  await page.evaluate(async () => {
    const { openDialog } = await import('/js/core/dialog.js');
    const d = openDialog({ title: 'Decide', body: 'x', escape: true, mustDecide: true });
    window.__decide = d.el;
    d.el.addEventListener('close', () => { window.__closedBySystem = true; }, { once: true });
    d.el.close();
  });
  await page.waitForFunction(() => window.__closedBySystem && window.__decide.open);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.querySelectorAll('dialog.ov-modal[open]').length), 1);
  await page.evaluate(() => document.querySelector('dialog.ov-modal[open]').remove());
  const guard = await page.evaluate(() => {
    const host = document.createElement('div');
    host.className = 'termhost';
    const input = document.createElement('input');
    document.body.append(host, input);
    const fire = (n) => { const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true }); n.dispatchEvent(e); return e.defaultPrevented; };
    return [fire(host), fire(input), !!document.querySelector('#ws-session-menu:popover-open')];
  });
  assert.deepEqual(guard, [true, false, false]);
  noErrors(page);
  await page.context().close();
});
