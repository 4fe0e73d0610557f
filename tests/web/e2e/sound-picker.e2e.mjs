// The notification sound picker on the whole page against a stand-in hub: the default
// sound chosen at first, a picked tile previewed once and kept, the arrow keys picking as
// they move, "No sound" silent and kept across a reload, and a session's own sound from
// its detail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { openBrowser, ORIGIN, noPageErrors } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const FIXTURE = {
  runners: [{ id: 'local', label: 'local' }],
  sessions: { local: [{ session_id: S1, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: 'sh' }] },
  types: [{ id: 'shell', label: 'Shell', resumable: false }],
};
const MANIFEST = JSON.parse(await readFile(new URL('../../../web/assets/sounds/manifest.json', import.meta.url), 'utf8'));
const labelOf = (id) => MANIFEST.sounds.find((s) => s.id === id).label;

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open(page) {
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
}
async function newPage() {
  const page = await openHubPage(browser, FIXTURE);
  // Every play, by the clip's file name; the clips need not sound in a headless page.
  await page.addInitScript(() => {
    window.__plays = [];
    HTMLMediaElement.prototype.play = function spy() {
      window.__plays.push(decodeURIComponent(String(this.src).split('/').pop()));
      return Promise.resolve();
    };
  });
  return page;
}
const plays = (page) => page.evaluate(() => window.__plays);
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
// The picker's state: what its trigger names (the picker and, in its title, the chosen tile), whether its grid is open, the checked tile.
const pickerState = (page, scope) => page.$eval(`${scope} .ov-tilepicker`, (p) => ({
  trigger: ((b) => `${b.getAttribute('aria-label')}: ${b.title}`)(p.querySelector('.ov-tilepicker__trigger')),
  open: p.querySelector('.ov-popup').matches(':popover-open'),
  checked: [...p.querySelectorAll('.ov-tile[aria-checked="true"]')].map((t) => t.dataset.id),
}));

test('the default sound picker: a picked tile plays once and is kept; arrows pick as they move; No sound is silent and survives a reload', async () => {
  const page = await newPage();
  await open(page);
  await page.evaluate(() => window.ombrelOpenSettings('notifications'));
  const scope = '#stage .sound-host';
  await page.waitForSelector(`${scope} .ov-tilepicker__trigger`);
  assert.deepEqual(await pickerState(page, scope), { trigger: `Default notification sound: ${labelOf('synthetic-switch_001')}`, open: false, checked: ['synthetic-switch_001'] });
  // The grid holds "No sound" first, then every sound of the set.
  assert.deepEqual(await page.$$eval(`${scope} .ov-tile`, (ts) => ts.map((t) => t.dataset.id)), ['', ...MANIFEST.sounds.map((s) => s.id)]);

  await page.click(`${scope} .ov-tilepicker__trigger`);
  await page.waitForFunction((s) => document.querySelector(`${s} .ov-popup`).matches(':popover-open'), scope);
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.id), 'synthetic-switch_001', 'the open grid starts on the chosen tile');
  await page.click(`${scope} .ov-tile[data-id="animals-crow_caw"]`);
  await page.waitForFunction(() => document.body.textContent.includes('Default notification sound saved'));
  assert.deepEqual(await plays(page), ['animals-crow_caw.ogg']);
  assert.equal(await stored(page, 'ombrel-notif-sound'), 'animals-crow_caw');
  assert.deepEqual(await pickerState(page, scope), { trigger: `Default notification sound: ${labelOf('animals-crow_caw')}`, open: false, checked: ['animals-crow_caw'] });

  // Choosing the chosen tile again only closes the grid.
  await page.click(`${scope} .ov-tilepicker__trigger`);
  await page.click(`${scope} .ov-tile[data-id="animals-crow_caw"]`);
  await page.waitForFunction((s) => !document.querySelector(`${s} .ov-popup`).matches(':popover-open'), scope);
  assert.equal((await plays(page)).length, 1);

  // The arrow keys pick the tile they move to, and each pick is heard.
  const ids = MANIFEST.sounds.map((s) => s.id);
  const next = ids[ids.indexOf('animals-crow_caw') + 1];
  await page.click(`${scope} .ov-tilepicker__trigger`);
  await page.waitForFunction(() => document.activeElement?.dataset.id === 'animals-crow_caw');
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction((n) => localStorage.getItem('ombrel-notif-sound') === n, next);
  assert.deepEqual(await plays(page), ['animals-crow_caw.ogg', `${next}.ogg`]);

  // "No sound": nothing plays, the empty id is kept, and a reload shows it chosen.
  await page.evaluate((s) => { if (!document.querySelector(`${s} .ov-popup`).matches(':popover-open')) document.querySelector(`${s} .ov-tilepicker__trigger`).click(); }, scope);
  await page.click(`${scope} .ov-tile[data-id=""]`);
  await page.waitForFunction(() => localStorage.getItem('ombrel-notif-sound') === '');
  assert.equal((await plays(page)).length, 2);
  await open(page);
  await page.evaluate(() => window.ombrelOpenSettings('notifications'));
  await page.waitForSelector(`${scope} .ov-tilepicker__trigger`);
  assert.deepEqual(await pickerState(page, scope), { trigger: 'Default notification sound: No sound', open: false, checked: [''] });
  noPageErrors(page);
  await page.context().close();
});

test('a session\'s own sound: the override starts from the default, a picked tile is kept under the session\'s key, and switching it off forgets it', async () => {
  const page = await newPage();
  await open(page);
  await page.evaluate(() => window.__ombrelApp.views().addView());
  await page.waitForSelector('#stage .ws-pane--empty');
  await page.click(`.ov-row--session[data-sid="${S1}"] .ov-sess-name`);
  const pane = `#stage .ws-pane[data-sid="${S1}"]`;
  await page.waitForSelector(`${pane} .xterm-rows`);
  await page.click(`${pane} .ov-pane__actions button[aria-label="Detail & settings"]`);
  await page.click(`${pane} .detail-area .ov-settingsshell__item[data-id="notifications"]`);
  const own = () => page.evaluate(() => JSON.parse(localStorage.getItem('ombrel-notif-sound-per-session') ?? '{}'));
  const override = `${pane} .detail-area [role="switch"][aria-label="Override sound"]`;
  await page.click(override);
  const scope = `${pane} .detail-area .sound-host`;
  await page.waitForSelector(`${scope} .ov-tilepicker__trigger`);
  assert.deepEqual(await own(), { [`sid:${S1}`]: 'synthetic-switch_001' });
  assert.deepEqual((await pickerState(page, scope)).checked, ['synthetic-switch_001']);
  // sounds only here: the none tile belongs to the default's picker
  assert.equal(await page.$$eval(`${scope} .ov-tile[data-id=""]`, (ts) => ts.length), 0);
  assert.ok(await page.$$eval(`${scope} .ov-tile`, (ts) => ts.length) > 1);

  await page.click(`${scope} .ov-tilepicker__trigger`);
  await page.click(`${scope} .ov-tile[data-id="animals-crow_caw"]`);
  await page.waitForFunction((k) => JSON.parse(localStorage.getItem('ombrel-notif-sound-per-session') ?? '{}')[k] === 'animals-crow_caw', `sid:${S1}`);
  assert.deepEqual(await plays(page), ['animals-crow_caw.ogg']);
  assert.equal(await stored(page, 'ombrel-notif-sound'), null, 'the default sound is left alone');
  // The panel drawn again shows the session's own choice.
  await page.waitForFunction((sc) => document.querySelector(`${sc} .ov-tile[aria-checked="true"]`)?.dataset.id === 'animals-crow_caw', scope);

  await page.click(override);
  await page.waitForSelector(`${scope}`, { state: 'detached' });
  assert.deepEqual(await own(), {});
  noPageErrors(page);
  await page.context().close();
});
