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
import { CHROMIUM, harnessSkip, startHarness } from './support/harness.mjs';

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
      install: { kind: 'ok' }, downloadUrl: null,
    } }));

    // The check's events reach the page: the pill and the offer once.
    assert.equal(await invoke('update_check_now'), '{"ok":null}');
    await page.waitForSelector('.update-dialog .update-install');
    assert.equal(await page.$eval('#update-pill', (b) => b.textContent), '↻ 1.4.0');
    assert.match(await page.$eval('.update-dialog .release-notes', (n) => n.innerHTML), /v1\.4\.0<\/h\d><ul><li>a<\/li><\/ul>$/);

    // Later: the version is declined on disk, five lines, and by the next check.
    const prefs = path.join(h.dir, 'state', '.ombrel', 'update.json');
    const read = () => { try { return readFileSync(prefs, 'utf8'); } catch { return null; } };
    await page.click('.update-dialog .update-later');
    for (const end = Date.now() + 20000; read() === null && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
    assert.equal(read(), '{\n  "channel": "prod",\n  "declined": "1.4.0",\n  "age_snoozed_at": null\n}');
    await invoke('update_check_now');
    await page.waitForSelector('#update-pill.update-pill--declined:not([hidden])');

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
