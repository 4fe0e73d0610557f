// The whole app page on tools/page-harness: every module loads under the shell's
// policy (the asset table's script hashes), the edition pack sends the settings
// backup through the real command table, and the desktop copy reads it back.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessSkip, startHarness } from './support/harness.mjs';

const skip = harnessSkip();

test('the app page on the harness: modules load, the backup is saved and read back', { skip }, async () => {
  const h = await startHarness({ prefix: 'ombrel-apph-' });
  const base = h.base;
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  try {
    const page = await browser.newPage();
    const lines = [];
    page.on('console', (m) => lines.push(`${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => lines.push(`pageerror: ${e}`));
    await page.goto(base);
    await page.waitForFunction(() => window.__ombrelApp?.store);
    await page.waitForSelector('#sidebar .ov-runner-card');
    assert.ok(!lines.some((l) => /pageerror|Content Security Policy|Refused/.test(l)), lines.join('\n'));
    await page.evaluate(() => localStorage.setItem('ombrel-theme', 'light'));
    // The harness records the page's calls; poll them until the change has been saved.
    const saves = async () => (await h.calls()).filter((c) => c.cmd === 'webstore_save');
    let calls = await saves();
    while (!calls.some((c) => JSON.parse(c.args.json)['ombrel-theme'] === 'light')) {
      await new Promise((r) => setTimeout(r, 50));
      calls = await saves();
    }
    const last = JSON.parse(calls.at(-1).args.json);
    assert.equal(last['ombrel-theme'], 'light');
    const copy = await page.evaluate(async () => (await fetch('/__ombrel/webstore')).json());
    assert.deepEqual(copy, last);
    assert.equal(copy['ombrel-webstore-gen'], await page.evaluate(() => localStorage.getItem('ombrel-webstore-gen')));
  } finally {
    await browser.close();
    await h.stop();
  }
});
