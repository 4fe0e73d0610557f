// Terminal pictures on the whole page: tools/kitty_picture.py's output, cut into
// three writes, paints the PNG into its placeholder cells (canvas pixels against
// the PNG's own at the cell centres) and leaves no placeholder in the text; a click
// shows it large; Ctrl+click asks the runner for the source and, refused, opens
// the picture through the desktop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { deflateSync } from 'node:zlib';
import { openBrowser, ORIGIN } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const S = '11111111-1111-4111-8111-111111111111';
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [{ session_id: S, state: 'idle', session_type: 'claude', cwd: '/tmp', session_name: 'pic' }] } };

const CRC = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
const crc32 = (buf) => { let c = 0xffffffff; for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
function png(w, h, px) {
  const chunk = (type, data) => {
    const t = Buffer.from(type);
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(Buffer.concat([t, data])));
    return Buffer.concat([len, t, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  const raw = Buffer.alloc(h * (1 + w * 3));
  for (let y = 0; y < h; y += 1) for (let x = 0; x < w; x += 1) raw.set(px(x, y), y * (1 + w * 3) + 1 + x * 3);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
const colourAt = (x, y) => (x < 40 ? (y < 20 ? [220, 30, 30] : [30, 200, 40]) : (y < 20 ? [30, 60, 220] : [240, 240, 240]));

let browser;
// The app's own origin is a secure context (the page digests its pictures there); so is this stand-in.
before(async () => { browser = await openBrowser({ args: [`--unsafely-treat-insecure-origin-as-secure=${ORIGIN}`] }); });
after(async () => { await browser?.close(); });

test('a picture painted into its cells, shown large on a click, opened through the desktop on Ctrl+click', async () => {
  const dir = mkdtempSync(path.join(tmpdir(), 'ombrel-pic-'));
  const file = path.join(dir, 'pic.png');
  writeFileSync(file, png(80, 40, colourAt));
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
  const samples = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const v = window.__ombrelApp.views().direct.term;
    const canvas = v.kittyLayer.canvas;
    const ctx = canvas.getContext('2d');
    const term = v.term;
    const cw = canvas.width / term.cols;
    const ch = canvas.height / term.rows;
    const out = [];
    for (const [c, r] of [[0, 0], [7, 0], [0, 1], [7, 1], [3, 0], [4, 1]]) {
      const d = ctx.getImageData(Math.floor((c + 0.5) * cw), Math.floor((r + 0.5) * ch), 1, 1).data;
      out.push([c, r, [d[0], d[1], d[2]]]);
    }
    resolve({ out, text: document.querySelector('#stage .xterm-rows').textContent });
  }))));
  for (const [c, r, got] of samples.out) {
    const want = colourAt(Math.floor(((c + 0.5) / 8) * 80), Math.floor(((r + 0.5) / 2) * 40));
    assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 8), `cell ${c},${r}: ${got} vs ${want}`);
  }
  assert.ok(!samples.text.includes('\u{10EEEE}'));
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
  const sent = Buffer.from(png(80, 40, colourAt));
  assert.equal(ask.sha256, createHash('sha256').update(sent).digest('hex'));
  const b64 = await page.evaluate(() => window.__hub.invokes.find((c) => c.cmd === 'open_picture').args.png);
  assert.equal(Buffer.from(b64, 'base64').subarray(1, 4).toString(), 'PNG');
  await page.context().close();
});
