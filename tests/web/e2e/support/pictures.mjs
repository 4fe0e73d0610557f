// A small PNG of four coloured quarters for the picture tests, and what the
// page's picture layer painted at cell centres of the direct view.
import { deflateSync } from 'node:zlib';

const CRC = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
const crc32 = (buf) => { let c = 0xffffffff; for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };

export function png(w, h, px) {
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

// The 80×40 picture the tests send, shown in 8×2 cells.
export const colourAt = (x, y) => (x < 40 ? (y < 20 ? [220, 30, 30] : [30, 200, 40]) : (y < 20 ? [30, 60, 220] : [240, 240, 240]));
export const quarters = () => png(80, 40, colourAt);

// The direct view's canvas at the centres of some of the picture's cells
// (its top left cell at `at`), each against the PNG's pixel there; the rows'
// text beside. Read after two frames, so that the last paint is in.
export async function paintedCells(page, at = { col: 0, row: 0 }) {
  const got = await page.evaluate(([col0, row0]) => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const v = window.__ombrelApp.views().direct.term;
    const canvas = v.kittyLayer.canvas;
    const ctx = canvas.getContext('2d');
    const cw = canvas.width / v.term.cols;
    const ch = canvas.height / v.term.rows;
    const out = [];
    for (const [c, r] of [[0, 0], [7, 0], [0, 1], [7, 1], [3, 0], [4, 1]]) {
      const d = ctx.getImageData(Math.floor((col0 + c + 0.5) * cw), Math.floor((row0 + r + 0.5) * ch), 1, 1).data;
      out.push([c, r, [d[0], d[1], d[2]]]);
    }
    resolve({ out, text: document.querySelector('#stage .xterm-rows').textContent });
  }))), [at.col, at.row]);
  return {
    text: got.text,
    wrong: got.out.map(([c, r, have]) => {
      const want = colourAt(Math.floor(((c + 0.5) / 8) * 80), Math.floor(((r + 0.5) / 2) * 40));
      return have.every((v, i) => Math.abs(v - want[i]) <= 8) ? null : `cell ${c},${r}: ${have} vs ${want}`;
    }).filter(Boolean),
  };
}
