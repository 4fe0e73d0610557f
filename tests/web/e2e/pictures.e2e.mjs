// Terminal pictures on the whole page: tools/kitty_picture.py's output, cut into
// three writes, paints the PNG into its placeholder cells (canvas pixels against
// the PNG's own at the cell centres) and leaves no placeholder in the text; a click
// shows it large; Ctrl+click asks the runner for the source and, refused, opens
// the picture through the desktop; when the session ends its pictures are let go.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openBrowser, ORIGIN } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';
import { paintedCells, quarters } from './support/pictures.mjs';

const S = '11111111-1111-4111-8111-111111111111';
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [{ session_id: S, state: 'idle', session_type: 'claude', cwd: '/tmp', session_name: 'pic' }] } };

let browser;
// The app's own origin is a secure context (the page digests its pictures there); so is this stand-in.
before(async () => { browser = await openBrowser({ args: [`--unsafely-treat-insecure-origin-as-secure=${ORIGIN}`] }); });
after(async () => { await browser?.close(); });

test('a picture painted into its cells, shown large on a click, opened through the desktop on Ctrl+click', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'ombrel-pic-'));
  const file = path.join(dir, 'pic.png');
  writeFileSync(file, quarters());
  const out = execFileSync('python3', ['tools/kitty_picture.py', file, '--cols', '8', '--rows', '2']);
  rmSync(dir, { recursive: true, force: true });
  const page = await openHubPage(browser, FIXTURE);
  await page.goto(`${ORIGIN}/`);
  await page.click(`.ov-row--session[data-sid="${S}"]`);
  await page.waitForSelector('#stage .termhost .xterm-rows');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'attach'));
  const parts = [out.subarray(0, 100), out.subarray(100, out.length - 50), out.subarray(out.length - 50)];
  for (const p of parts) await page.evaluate(([sid, bytes]) => window.__hub.stdout('local', sid, bytes), [S, [...Buffer.from('\x1b[H'), ...p].slice(p === parts[0] ? 0 : 3)]);
  await page.waitForFunction(() => {
    const v = window.__ombrelApp.views().direct.term;
    return [...v.kitty.pictures.values()].some((p) => p.bitmap);
  });
  // Canvas pixels at cell centres against the PNG's pixels there.
  const painted = await paintedCells(page);
  assert.deepEqual(painted.wrong, []);
  assert.ok(!painted.text.includes('\u{10EEEE}'));
  // A click shows it large; Escape closes it.
  const box = await page.evaluate(() => {
    const v = window.__ombrelApp.views().direct.term;
    const r = v.term.element.querySelector('.xterm-screen').getBoundingClientRect();
    return { x: r.left + (r.width / v.term.cols) * 1.5, y: r.top + (r.height / v.term.rows) * 0.5 };
  });
  await page.mouse.click(box.x, box.y);
  await page.waitForSelector('.picture-view canvas');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.picture-view', { state: 'detached' });
  // Ctrl+click: the runner is asked for the source first; refused, the desktop opens the picture.
  await page.evaluate(() => { window.__hub.handlers.open_picture_source = (n, m) => window.__hub.reply(n, { op: 'error', id: m.id, message: 'no source' }); });
  await page.keyboard.down('Control');
  await page.mouse.click(box.x, box.y);
  await page.keyboard.up('Control');
  await page.waitForFunction(() => window.__hub.invokes.some((c) => c.cmd === 'open_picture'));
  const ask = await page.evaluate(() => window.__hub.calls.find((c) => c.op === 'open_picture_source').msg);
  assert.equal(ask.session_id, S);
  assert.match(ask.sha256, /^[0-9a-f]{64}$/);
  const { createHash } = await import('node:crypto');
  const sent = quarters();
  assert.equal(ask.sha256, createHash('sha256').update(sent).digest('hex'));
  const b64 = await page.evaluate(() => window.__hub.invokes.find((c) => c.cmd === 'open_picture').args.png);
  assert.equal(Buffer.from(b64, 'base64').subarray(1, 4).toString(), 'PNG');
  // The session ends: its view closes, and its decoded pictures are not kept for a later view.
  await page.evaluate(() => window.__hub.setSessions('local', []));
  await page.waitForFunction(() => !window.__ombrelApp.views().direct.term);
  assert.deepEqual(await page.evaluate(async () => (await import('/js/kitty.js')).laidByNow()), { keys: [], bytes: 0 });
  await page.context().close();
});
