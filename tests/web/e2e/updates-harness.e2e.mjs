// The update face on tools/page-harness: the desktop's own update state and
// commands behind the app page, its feed on loopback. The page reads the
// state (every field, in the desktop's order), hears the check's events (the
// pill and the offer), and its choices reach update.json.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessSkip, holdBridge, startHarness } from './support/harness.mjs';

const skip = harnessSkip();
const NOTES = '## v1.4.0\n- a';

// The update tests' loopback server on `dir`; its port.
async function serveFeed(dir) {
  const child = spawn('python3', ['tests/client_core/update_server.py', '--dir', dir, '--log', path.join(dir, 'requests.log')],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const port = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the feed server exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', resolve);
  });
  return { port, stop: () => child.kill() };
}

test('the update state on the harness: read, checked, dismissed, snoozed', { skip }, async () => {
  const feedDir = mkdtempSync(path.join(tmpdir(), 'ombrel-feed-'));
  writeFileSync(path.join(feedDir, 'latest.json'), JSON.stringify({
    version: '1.4.0', notes: NOTES, pub_date: '2026-12-01T00:00:00Z',
    platforms: { 'linux-x86_64': { url: 'http://127.0.0.1:1/none.tar.gz', signature: 'untrusted comment: none' } },
  }));
  const feed = await serveFeed(feedDir);
  process.env.OMBREL_UPDATE_ENDPOINT = `http://127.0.0.1:${feed.port}/latest.json`;
  let h;
  try {
    h = await startHarness({ prefix: 'ombrel-updh-' });
  } finally {
    delete process.env.OMBREL_UPDATE_ENDPOINT;
  }
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  try {
    const page = await browser.newPage();
    await page.goto(h.base);
    await page.waitForFunction(() => window.__ombrelApp?.store);
    // A command as the page calls it; the answer as JSON text, keys in order.
    const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__OMBREL_SHELL__.invoke(c, a)
      .then((v) => JSON.stringify({ ok: v ?? null }), (e) => JSON.stringify({ err: String(e) })), [cmd, args]);

    const { ok: first } = JSON.parse(await invoke('update_state'));
    assert.ok(first.build && first.build !== 'unknown', first.build);
    assert.equal(await invoke('update_state'), JSON.stringify({ ok: {
      status: { kind: 'idle' }, channel: 'prod', current: '1.0.32', build: first.build, ageNotice: null,
      install: { kind: 'notInstalled' }, downloadUrl: null,
    } }));

    // The check's events reach the page: the pill and the offer once. This
    // build's copy lies in no install folder, so the offer says it cannot
    // update itself and offers no install, which could only fail.
    assert.equal(await invoke('update_check_now'), '{"ok":null}');
    await page.waitForSelector('.update-dialog .update-cant');
    assert.deepEqual(await page.$$eval('.update-dialog .update-cant p', (ps) => ps.map((p) => p.textContent)),
      ['This copy can’t update itself', 'This copy is not in an install folder (no .ombrel-install beside bin/), so there is nothing an update could replace.']);
    assert.equal(await page.$$eval('.update-dialog .update-install', (n) => n.length), 0);
    assert.equal(await page.$eval('#update-pill', (b) => b.textContent), '↻ 1.4.0');
    assert.match(await page.$eval('.update-dialog .release-notes', (n) => n.innerHTML), /v1\.4\.0<\/h\d><ul><li>a<\/li><\/ul>$/);

    // Later: the version is declined on disk, five lines, and by the next check.
    const prefs = path.join(h.dir, 'state', '.ombrel', 'update.json');
    const read = () => { try { return readFileSync(prefs, 'utf8'); } catch { return null; } };
    await page.click('.update-dialog .update-close');
    for (const end = Date.now() + 20000; read() === null && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
    assert.equal(read(), '{\n  "channel": "prod",\n  "declined": "1.4.0",\n  "age_snoozed_at": null\n}');
    assert.deepEqual((await h.calls()).filter((c) => c.cmd === 'update_dismiss').map((c) => c.args), [{ version: '1.4.0' }]);
    await invoke('update_check_now');
    await page.waitForSelector('#update-pill.update-pill--declined:not([hidden])');
    // A reload reads the declined offer: the pill in the default tone, the dialog shut.
    await page.reload();
    await page.waitForSelector('#update-pill.update-pill--declined:not([hidden])');
    await page.waitForFunction(() => window.__ombrelApp?.store);
    assert.equal(await page.$$eval('.update-dialog', (n) => n.length), 0);

    // An install asked all the same is refused before anything is fetched,
    // and the status stays the offer.
    assert.equal(await invoke('update_install', { version: '1.4.0' }),
      JSON.stringify({ err: 'this copy is not in an install folder (no .ombrel-install beside bin/)' }));
    assert.equal(JSON.parse(await invoke('update_state')).ok.status.kind, 'available');

    // The age snooze in whole seconds; a channel named otherwise is refused.
    const before = Math.floor(Date.now() / 1000);
    assert.equal(await invoke('update_age_snooze'), '{"ok":null}');
    const snoozed = JSON.parse(read()).age_snoozed_at;
    assert.ok(Number.isInteger(snoozed) && snoozed >= before && snoozed <= Math.ceil(Date.now() / 1000), String(snoozed));
    assert.equal(await invoke('update_set_channel', { channel: 'Beta' }), '{"err":"unknown channel: Beta"}');
    assert.equal(JSON.parse(read()).channel, 'prod');
  } finally {
    await browser.close();
    await h.stop();
    feed.stop();
    rmSync(feedDir, { recursive: true, force: true });
  }
});

// Developer mode and the update dialog's states on the harness: the states come as
// the desktop emits them, the switches are the desktop's own store.
test('the harness: the dialog\'s states as emitted; developer mode and its switches', { skip }, async () => {
  const h = await startHarness({ prefix: 'ombrel-devh-' });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(h.base);
    await page.waitForSelector('#sidebar .ov-runner-card');
    const { ok: base } = JSON.parse(await page.evaluate(() => window.__OMBREL_SHELL__.invoke('update_state').then((v) => JSON.stringify({ ok: v }))));
    const emit = async (status, extra = {}) => assert.deepEqual(await h.emit('ombrel://update', { ...base, ...extra, status }), { pages: 1 });

    await emit({ kind: 'downloading', version: '1.2.3', downloaded: 1000, total: 4000 });
    await page.waitForSelector('.update-dialog[open] .update-bar');
    await page.evaluate(() => {
      window.__closes = 0;
      document.querySelector('.update-dialog').addEventListener('close', () => { window.__closes += 1; });
    });
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    assert.deepEqual(await page.evaluate(() => [window.__closes, document.querySelectorAll('.update-dialog[open]').length]), [0, 1]);
    await emit({ kind: 'failed', error: 'signature mismatch' });
    await page.waitForSelector('.update-dialog .ov-modal__title >> text=Update failed');
    assert.ok((await page.$eval('.update-dialog .ov-modal__body', (n) => n.textContent)).includes('signature mismatch'));
    await page.click('.update-dialog .update-close');
    await page.waitForSelector('.update-dialog', { state: 'detached' });
    await emit({ kind: 'available', version: '1.2.4', notes: null, declined: false }, { install: { kind: 'readOnly' } });
    await page.waitForSelector('.update-dialog .update-cant');
    assert.equal(await page.$$eval('.update-dialog .update-install', (n) => n.length), 0);
    // Escape, and a click beside the dialog, are Later: the offer is declined.
    const dismissed = async () => (await h.calls()).filter((c) => c.cmd === 'update_dismiss').map((c) => c.args.version);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.update-dialog', { state: 'detached' });
    for (const end = Date.now() + 20000; (await dismissed()).length < 1 && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(await dismissed(), ['1.2.4']);
    await emit({ kind: 'available', version: '1.2.5', notes: null, declined: false });
    await page.waitForSelector('.update-dialog[open] .ov-modal__title >> text=Update available — 1.2.5');
    await page.mouse.click(5, 5);
    await page.waitForSelector('.update-dialog', { state: 'detached' });
    for (const end = Date.now() + 20000; (await dismissed()).length < 2 && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(await dismissed(), ['1.2.4', '1.2.5']);

    // About: every value a chip of the kit; Version and Source revision take clicks.
    await page.evaluate(() => window.ombrelOpenSettings('about'));
    await page.waitForSelector('.about-version');
    assert.deepEqual(await page.$$eval('.about-chip', (ns) => ns.map((n) => [n.tagName, n.classList.contains('ov-chip'), n.textContent])),
      [['BUTTON', true, base.current], ['BUTTON', true, base.build], ['SPAN', true, 'Stable']]);
    // Ten Ctrl+Shift clicks on the Version chip.
    for (let i = 0; i < 10; i += 1) await page.click('.about-version', { modifiers: ['Control', 'Shift'] });
    await page.waitForSelector('.ov-settingsshell__item[data-id="developer"]');
    await page.click('.ov-settingsshell__item[data-id="updates"]');
    await page.waitForSelector('.ov-seg [data-value="test"]');
    await page.waitForSelector('.ov-seg [data-value="dev"]');
    // "Detailed hub log": the desktop's switch, written to its store.
    await page.click('.ov-settingsshell__item[data-id="developer"]');
    await page.waitForSelector('[role="switch"][data-key="hub.debug_log"][aria-checked="false"]');
    await page.click('[role="switch"][data-key="hub.debug_log"]');
    await page.waitForSelector('[role="switch"][data-key="hub.debug_log"][aria-checked="true"]');
    assert.deepEqual((await h.calls()).filter((c) => c.cmd === 'diag_set').map((c) => c.args), [{ key: 'hub.debug_log', on: true }]);
    assert.equal(readFileSync(path.join(h.dir, 'state/.ombrel/store/diag/hub.debug_log'), 'utf8'), '1\n');
    // Čeština: stored, and the page comes back in Czech.
    await Promise.all([page.waitForNavigation(), page.selectOption('.dev-locale', 'cs')]);
    assert.equal(await page.evaluate(() => localStorage.getItem('ombrel.locale')), 'cs');
    await page.waitForSelector('#sidebar .ov-runner-card');
    await page.evaluate(() => window.ombrelOpenSettings('developer'));
    await page.waitForSelector('.dev-leave >> text=Opustit vývojářský režim');
    await page.waitForSelector('[role="switch"][data-key="hub.debug_log"][aria-checked="true"]');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await h.stop();
  }
});

test('the harness: an update event heard before the answer to the first read is not undone by that answer', { skip }, async () => {
  const h = await startHarness({ prefix: 'ombrel-updord-' });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  try {
    const page = await browser.newPage();
    const hold = await holdBridge(page, (w) => w.answer === 'update_state');
    await page.goto(h.base);
    await page.waitForSelector('#sidebar .ov-runner-card');
    for (const end = Date.now() + 20000; hold.held() === 0 && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
    assert.equal(hold.held(), 1);
    // The read was answered (idle, held back); then the desktop publishes an offer.
    const base = { status: { kind: 'available', version: '1.9.0', notes: null, declined: false }, channel: 'prod', current: '1.0.32', build: 'x', ageNotice: null, install: { kind: 'notInstalled' }, downloadUrl: null };
    assert.deepEqual(await h.emit('ombrel://update', base), { pages: 1 });
    await page.waitForSelector('#update-pill:not([hidden])');
    hold.release();
    // A command answered after the held one: the held answer has been taken by then.
    await page.evaluate(() => window.__OMBREL_SHELL__.invoke('update_state'));
    assert.equal(await page.$eval('#update-pill', (b) => [b.hidden, b.textContent].join(' ')), 'false ↻ 1.9.0');
    assert.equal(await page.$$eval('.update-dialog[open]', (n) => n.length), 1);
  } finally {
    await browser.close();
    await h.stop();
  }
});

test('the harness: a download of unknown size moves the bar\'s segment on the page\'s clock, and stands full with reduced motion', { skip }, async () => {
  const h = await startHarness({ prefix: 'ombrel-spinh-' });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  try {
    const page = await browser.newPage();
    await page.goto(h.base);
    await page.waitForSelector('#sidebar .ov-runner-card');
    const { ok: base } = JSON.parse(await page.evaluate(() => window.__OMBREL_SHELL__.invoke('update_state').then((v) => JSON.stringify({ ok: v }))));
    assert.deepEqual(await h.emit('ombrel://update', { ...base, status: { kind: 'downloading', version: '1.2.3', downloaded: 1000 } }), { pages: 1 });
    await page.waitForSelector('.update-dialog[open] .update-bar--indeterminate');
    // Where the segment stands inside the bar as the clock turns: three places at least.
    await page.waitForFunction(() => {
      const bar = document.querySelector('.update-dialog .update-bar');
      const b = bar.getBoundingClientRect();
      const s = bar.firstElementChild.getBoundingClientRect();
      if (s.right > b.left && s.left < b.right) (window.__places ??= new Set()).add(Math.round(s.left - b.left));
      return window.__places?.size >= 3;
    });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const still = await page.$eval('.update-dialog .update-bar', (bar) => {
      const s = getComputedStyle(bar.firstElementChild);
      return [bar.firstElementChild.getBoundingClientRect().width === bar.getBoundingClientRect().width, s.opacity];
    });
    assert.deepEqual(still, [true, '0.5']);
    assert.equal(await page.evaluate(async () => (await import('/js/motion-clock.js')).clockState().running), false);
  } finally {
    await browser.close();
    await h.stop();
  }
});
