// Keys and the settings backup in the whole page: chords never reach the terminal,
// held keys repeat only what repeats, the shell's actions are deduplicated, single
// keys act only outside the terminal, and setting changes reach the desktop copy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN, noPageErrors } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const FIXTURE = {
  runners: [{ id: 'local', label: 'local' }], sessions: { local: [{ session_id: S1, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: 'one' }] },
  types: [{ id: 'shell', label: 'Shell', resumable: false, renamable: true }],
};

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open() {
  const page = await openHubPage(browser, FIXTURE);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  return page;
}
const tabs = (page) => page.$$eval('.ws-tabs .ov-view', (ns) => ns.length);
const stdinFrames = (page) => page.evaluate(() => window.__hub.calls.filter((x) => x.kind === 1).length);

test('chords in a terminal, held keys, split, the shell actions, single keys', async () => {
  const page = await open();
  await page.click(`.ov-row--session[data-sid="${S1}"]`);
  await page.waitForFunction(() => document.querySelector('#stage .xterm-rows')?.textContent.includes('$'));
  await page.focus('#stage .xterm-helper-textarea');
  await page.keyboard.press('n');
  await page.waitForFunction(() => window.__hub.calls.some((x) => x.kind === 1));
  const typed = await stdinFrames(page);
  assert.equal(await tabs(page), 1);
  await page.keyboard.press('Control+Shift+T');
  await page.waitForFunction(() => document.querySelectorAll('.ws-tabs .ov-view').length === 2);
  await page.keyboard.press('Escape');
  assert.equal(await stdinFrames(page), typed, 'the chord typed nothing');
  // a held Ctrl+Shift+T opens one view; a held Ctrl+Tab steps
  await page.evaluate(() => {
    const fire = (o) => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...o }));
    fire({ key: 'T', code: 'KeyT', ctrlKey: true, shiftKey: true });
    for (let i = 0; i < 3; i++) fire({ key: 'T', code: 'KeyT', ctrlKey: true, shiftKey: true, repeat: true });
  });
  assert.equal(await tabs(page), 3);
  await page.keyboard.press('Escape');
  const active = () => page.$eval('.ws-tabs .ov-view[aria-selected="true"] .ov-view__name', (n) => n.textContent);
  assert.equal(await active(), 'View 2');
  await page.evaluate(() => {
    for (let i = 0; i < 2; i++) document.body.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, key: 'Tab', code: 'Tab', ctrlKey: true, repeat: i > 0 }));
  });
  assert.equal(await active(), 'View 1');
  // Alt+Shift+D splits the focused pane
  await page.keyboard.press('Alt+Shift+D');
  await page.waitForFunction(() => document.querySelectorAll('#stage .ws-pane').length === 2);
  // two "pane.close" from the shell at once close one pane
  await page.evaluate(() => { window.__hub.emit('keymap:action', 'pane.close'); window.__hub.emit('keymap:action', 'pane.close'); window.__hub.emit('keymap:action', 'no.such'); });
  await page.waitForFunction(() => document.querySelectorAll('#stage .ws-pane').length === 1);
  assert.equal(await tabs(page), 3);
  // "n" on the dashboard opens the new-session tab
  await page.evaluate(() => document.activeElement?.blur());
  await page.click('.ws-tabs .ov-view >> nth=0');
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press('n');
  await page.waitForFunction(() => window.__ombrelApp.dashboard().composerOpen.get('local') === true);
  noPageErrors(page);
  await page.context().close();
});

// A web view without popovers: the kit's runtime finds no showPopover when it loads and marks
// open menus by a class, and ":popover-open" is a selector the engine does not know.
function withoutPopovers() {
  delete HTMLElement.prototype.showPopover;
  for (const proto of [Document.prototype, Element.prototype]) {
    for (const name of ['querySelector', 'querySelectorAll', 'matches', 'closest']) {
      const own = proto[name];
      if (!own) continue;
      proto[name] = function (sel, ...rest) {
        if (String(sel).includes(':popover-open')) throw new DOMException(`'${sel}' is not a valid selector.`, 'SyntaxError');
        return own.call(this, sel, ...rest);
      };
    }
  }
}

for (const popovers of [true, false]) {
  test(`with the session actions menu open, chords, the shell's actions and single keys do nothing; its entries act (${popovers ? 'popovers' : 'no popovers'})`, async () => {
    const page = await openHubPage(browser, FIXTURE);
    if (!popovers) await page.addInitScript(withoutPopovers);
    await page.goto(`${ORIGIN}/`);
    const row = `.ov-row--session[data-sid="${S1}"]`;
    await page.waitForSelector(row);
    await page.click(row, { button: 'right' });
    await page.waitForSelector('#ws-session-menu .ov-menu__item');
    assert.equal(await page.evaluate(() => document.getElementById('ws-session-menu').classList.contains('ov-menu--open')), !popovers);
    const start = await tabs(page);
    await page.keyboard.press('Control+Shift+T');
    await page.evaluate(() => window.__hub.emit('keymap:action', 'tab.new'));
    await page.keyboard.press('n');
    assert.equal(await tabs(page), start);
    assert.equal(await page.evaluate(() => window.__ombrelApp.dashboard().composerOpen.get('local') === true), false);
    // closed again, the same keys act
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#ws-session-menu.ov-menu--open') && ![...document.querySelectorAll('#ws-session-menu')].some((m) => { try { return m.matches(':popover-open'); } catch { return false; } }));
    await page.keyboard.press('Control+Shift+T');
    await page.waitForFunction((n) => document.querySelectorAll('.ws-tabs .ov-view').length === n + 1, start);
    // an entry of the menu closes it and does what it says
    await page.click(row, { button: 'right' });
    await page.click('#ws-session-menu .ov-menu__item >> text=Rename…');
    await page.waitForSelector(`${row} .ov-rename-input`);
    assert.equal(await page.$('#ws-session-menu'), null);
    noPageErrors(page);
    await page.context().close();
  });
}

test('backup: ten quick changes give one save, the generation rises, the transient key never travels', async () => {
  const page = await open();
  await page.waitForFunction(() => window.__hub.invokes.some((x) => x.cmd === 'webstore_save'));
  const saves = () => page.evaluate(() => window.__hub.invokes.filter((x) => x.cmd === 'webstore_save').map((x) => JSON.parse(x.args.json)));
  const before = (await saves()).length;
  await page.evaluate(() => {
    localStorage.setItem('ombrel.devreload', '1');
    for (let i = 0; i < 10; i++) localStorage.setItem('ombrel-test-key', String(i));
  });
  await page.waitForFunction((n) => window.__hub.invokes.filter((x) => x.cmd === 'webstore_save').length > n, before);
  const all = await saves();
  const last = all.at(-1);
  assert.equal(all.length, before + 1);
  assert.equal(last['ombrel-test-key'], '9');
  assert.equal(last['ombrel.devreload'], undefined);
  assert.equal(last['ombrel-webstore-gen'], String(Number(all.at(-2)['ombrel-webstore-gen']) + 1));
  assert.equal(await page.evaluate(() => localStorage.getItem('ombrel-webstore-gen')), last['ombrel-webstore-gen']);
  // a refused save: false, retried with the next change
  await page.evaluate(() => { window.__hub.answers.webstore_save = () => { throw new Error('backup too large (4194305 bytes)'); }; localStorage.setItem('ombrel-test-key', 'big'); });
  await page.waitForFunction((n) => window.__hub.invokes.filter((x) => x.cmd === 'webstore_save').length > n, all.length);
  await page.evaluate(() => { delete window.__hub.answers.webstore_save; localStorage.setItem('ombrel-other', 'x'); });
  await page.waitForFunction((n) => window.__hub.invokes.filter((x) => x.cmd === 'webstore_save').length > n + 1, all.length);
  const retried = (await saves()).at(-1);
  assert.deepEqual([retried['ombrel-test-key'], retried['ombrel-other']], ['big', 'x']);
  noPageErrors(page);
  await page.context().close();
});
