// The terminal view in Chromium with real xterm.js, behind a stand-in shell
// bridge: typing, a large paste cut into frames, read-only views, Shift+Enter.
// The same page against the real runner is term.e2e.mjs (needs page-harness).
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { startStaticPage } from './support/static-page.mjs';
import { fakeShellScript } from './support/fake-shell.mjs';

const CHROMIUM = '/usr/bin/chromium';
const SID = '0190a4b2-7c3d-7e11-9a2b-3c4d5e6f7081';

test('terminal view in Chromium', { skip: !existsSync(CHROMIUM) && `no ${CHROMIUM}` }, async (t) => {
  const site = await startStaticPage();
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  t.after(async () => { await browser.close(); await site.close(); });
  const context = await browser.newContext();
  await context.addInitScript(fakeShellScript, { sid: SID });
  const page = await context.newPage();
  const consoleLines = [];
  const errors = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  const rows = () => page.locator('.xterm-rows').innerText();
  const frames = (kind) => page.evaluate((k) => window.__fake.frames.filter((f) => f.kind === k).map((f) => f.len), kind);

  await page.goto(`${site.base}__test/term.html`);
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('$'));
  assert.deepEqual(errors, []);
  assert.ok(consoleLines.some((l) => l.startsWith('ombrel: ipc connected ws local')), consoleLines.join('\n'));
  assert.equal(await page.getAttribute('#term', 'data-session-id'), SID);
  // The size owner fits the grid to the host and tells the runner once.
  await page.waitForFunction(() => window.__fake.frames.some((f) => f.kind === 4));
  const resize = await page.evaluate(() => JSON.parse(new TextDecoder().decode(window.__fake.frames.find((f) => f.kind === 4).bytes.subarray(1))));
  assert.equal(resize.mode, 'hard');
  assert.match(resize.view_id, /^v\d+$/);
  assert.ok(resize.cols > 80 && resize.rows > 24, JSON.stringify(resize));

  await t.test('typing goes out as Stdin and comes back', async () => {
    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.type('echo hi-42');
    await page.waitForFunction(() => document.querySelector('.xterm-rows').textContent.includes('echo hi-42'));
    assert.ok((await rows()).includes('$ echo hi-42'));
  });

  await t.test('a 200 KB paste arrives whole, in frames of at most 65,519 bytes', async () => {
    const before = await page.evaluate(() => window.__fake.stdinBytes);
    const n = await frames(1).then((f) => f.length);
    await page.evaluate(() => {
      const line = `${'x'.repeat(79)}\n`;
      const text = Array.from({ length: 2560 }, (_, i) => line.replace(/^x{6}/, String(i).padStart(6, '0'))).join('');
      const dt = new DataTransfer();
      dt.setData('text/plain', text);
      document.querySelector('.xterm-helper-textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction((b) => window.__fake.stdinBytes >= b + 204800, before);
    const sizes = (await frames(1)).slice(n);
    assert.ok(sizes.length >= 4 && sizes.every((s) => s <= 65519), String(sizes));
    const sent = await page.evaluate((k) => {
      const d = new TextDecoder();
      return window.__fake.frames.filter((f) => f.kind === 1).slice(k).map((f) => d.decode(f.bytes.subarray(25))).join('');
    }, n);
    const lines = sent.split('\r').filter(Boolean);
    assert.equal(lines.length, 2560);
    assert.ok(lines.every((l, i) => l === String(i).padStart(6, '0') + 'x'.repeat(73)));
  });

  await t.test("another tab's spawned: list sent, no terminal opened", async () => {
    const lists = () => page.evaluate(() => window.__fake.frames.filter((f) => f.kind === 3
      && JSON.parse(new TextDecoder().decode(f.bytes.subarray(1))).op === 'list').length);
    const n = await lists();
    await page.evaluate(() => {
      const t = new TextEncoder().encode(JSON.stringify({ op: 'spawned', id: 7 * 2 ** 32 + 1, session_id: '11111111-2222-4333-8444-555555555555' }));
      const f = new Uint8Array(1 + t.length);
      f[0] = 3;
      f.set(t, 1);
      window.__fake.channel.onmessage(f);
    });
    await page.waitForFunction((k) => window.__fake.frames.filter((f) => f.kind === 3
      && JSON.parse(new TextDecoder().decode(f.bytes.subarray(1))).op === 'list').length > k, n);
    assert.equal(await page.getAttribute('#term', 'data-session-id'), SID);
    assert.equal(await page.locator('.xterm').count(), 1);
  });

  await t.test('Shift+Enter sends LF in a shell session', async () => {
    const n = (await frames(1)).length;
    await page.keyboard.press('Shift+Enter');
    await page.waitForFunction((k) => window.__fake.frames.filter((f) => f.kind === 1).length > k, n);
    const last = await page.evaluate(() => Array.from(window.__fake.frames.filter((f) => f.kind === 1).at(-1).bytes.subarray(25)));
    assert.deepEqual(last, [10]);
  });

  await t.test('a 2 s window drag sends at most one Resize per round', async () => {
    for (const redraw of [false, true]) {
      // The fake clock belongs to the browser context: one of its own.
      const dragContext = await browser.newContext();
      await dragContext.addInitScript(fakeShellScript, { sid: SID });
      const drag = await dragContext.newPage();
      await drag.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
      await drag.goto(`${site.base}__test/term.html?session=${SID}`);
      await drag.evaluate((r) => { window.__fake.redraw = r; }, redraw);
      await drag.clock.runFor(1000);
      await drag.waitForFunction(() => window.__fake.frames.some((f) => f.kind === 4));
      await drag.clock.pauseAt(new Date('2026-01-01T00:01:00Z'));
      const before = await drag.evaluate(() => window.__fake.frames.filter((f) => f.kind === 4).length);
      for (let i = 0; i < 125; i++) {
        await drag.evaluate((w) => { document.getElementById('term').style.width = `${w}px`; }, 500 + i * 3);
        await drag.clock.runFor(16);
      }
      const sent = await drag.evaluate(() => window.__fake.frames.filter((f) => f.kind === 4).length) - before;
      // 120 ms after the session's redraw, 200 ms without output.
      assert.ok(sent >= 5 && sent <= Math.floor(2000 / (redraw ? 120 : 200)) + 1, `redraw ${redraw}: ${sent} Resize frames`);
      await dragContext.close();
    }
  });

  await t.test('a read-only view sends no Stdin, seen or Resize', async () => {
    const ro = await context.newPage();
    await ro.goto(`${site.base}__test/term.html?session=${SID}&access=ro`);
    await ro.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('$'));
    await ro.setViewportSize({ width: 700, height: 400 });
    await ro.locator('.xterm-screen').click();
    await ro.keyboard.type('echo ro');
    await ro.keyboard.press('Enter');
    await ro.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    const kinds = await ro.evaluate(() => window.__fake.frames.map((f) => [f.kind, f.kind === 3 ? JSON.parse(new TextDecoder().decode(f.bytes.subarray(1))).op : '']));
    assert.ok(!kinds.some(([k, op]) => k === 1 || k === 4 || op === 'seen'), JSON.stringify(kinds));
    assert.ok(kinds.some(([, op]) => op === 'attach'));
    assert.ok(!(await ro.locator('.xterm-rows').innerText()).includes('echo ro'));
    await ro.close();
  });
});
