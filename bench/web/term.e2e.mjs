// Terminal output speed in Chromium: 32 MiB of terminal output through the
// connection (WsConn) and the terminal view (TermView), against the same bytes
// written straight to the same terminal's write() in the same page (target: at least
// 0.9×), and the Resize frames of a 2 s simulated drag of its host (target ≤
// 2000/120 + 1). Without tools/page-harness the frames come from a stand-in shell
// bridge in the page, which measures the page's own share of the road.
//   node bench/web/term.e2e.mjs
import { existsSync } from 'node:fs';
import path from 'node:path';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { startStaticPage } from '../../tests/web/e2e/support/static-page.mjs';
import { fakeShellScript } from '../../tests/web/e2e/support/fake-shell.mjs';

const SID = '0190a4b2-7c3d-7e11-9a2b-3c4d5e6f7081';
const harness = path.join(process.env.OMBREL_BUILD_DIR ?? 'build/release', 'page-harness');
if (existsSync(harness)) console.log(`note: ${harness} exists; this bench still uses the stand-in bridge (runner-fed mode to come)`);

const site = await startStaticPage();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
const context = await browser.newContext({ viewport: { width: 1000, height: 600 } });
await context.addInitScript(fakeShellScript, { sid: SID });
const page = await context.newPage();
await page.goto(`${site.base}__test/term.html?session=${SID}`);
await page.waitForFunction(() => window.__termView && window.__termView.holdId === null);

const result = await page.evaluate(async ({ sid, mib }) => {
  // Recorded-looking output: coloured listings, progress lines, plain text.
  const enc = new TextEncoder();
  const lines = [];
  for (let i = 0; i < 2000; i++) {
    lines.push(`\x1b[1;34mdir-${i}\x1b[0m  \x1b[32mfile-${i}.txt\x1b[0m  ${'lorem ipsum dolor sit amet '.repeat(2)}\r\n`);
    if (i % 10 === 0) lines.push(`\r\x1b[K[${'#'.repeat(i % 40)}${' '.repeat(40 - (i % 40))}] ${i}%`);
  }
  const block = enc.encode(lines.join(''));
  const total = mib * 1024 * 1024;
  const CHUNK = 16 * 1024;
  const chunks = [];
  for (let off = 0; off < total; off += CHUNK) {
    const start = off % (block.length - CHUNK);
    chunks.push(block.subarray(start, start + CHUNK));
  }
  const sidBytes = Uint8Array.from(sid.replace(/-/g, '').match(/../g).map((h) => parseInt(h, 16)));
  const frames = chunks.map((c, i) => {
    const f = new Uint8Array(25 + c.length);
    f[0] = 0;
    f.set(sidBytes, 1);
    new DataView(f.buffer).setBigUint64(17, BigInt(window.__fake.seq) + BigInt(i), false);
    f.set(c, 25);
    return f;
  });
  const view = window.__termView;
  const drain = (term) => new Promise((r) => term.write('', r));

  // Through the connection and the view (the channel hands each frame over
  // as the bridge would), against the same chunks written straight to the
  // view's own terminal (same size, same add-ons); four times each, the best.
  let seq = BigInt(window.__fake.seq);
  const restamp = () => {
    for (const f of frames) { new DataView(f.buffer).setBigUint64(17, seq, false); seq += 1n; }
  };
  let road = Infinity;
  let straight = Infinity;
  const viaRoad = async () => {
    restamp();
    const t0 = performance.now();
    for (const f of frames) window.__fake.channel.onmessage(f);
    await drain(view.term);
    road = Math.min(road, performance.now() - t0);
  };
  const viaWrite = async () => {
    const t1 = performance.now();
    for (const c of chunks) view.term.write(c);
    await drain(view.term);
    straight = Math.min(straight, performance.now() - t1);
  };
  // Alternate the order so that neither side always runs on a warmer page.
  for (let round = 0; round < 4; round++) {
    if (round % 2) { await viaWrite(); await viaRoad(); } else { await viaRoad(); await viaWrite(); }
  }
  return { road, straight, bytes: total };
}, { sid: SID, mib: 32 });

// Resize frames while the terminal's host is dragged through new sizes every animation
// frame for 2 s (target: at most 2000/120 + 1, one per 120 ms round and the last size).
const drag = await page.evaluate(async () => {
  const host = document.getElementById('term');
  const frames = () => window.__fake.frames.filter((f) => f.kind === 4).length;
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  await new Promise((r) => setTimeout(r, 1000));
  const before = frames();
  const t0 = performance.now();
  let steps = 0;
  while (performance.now() - t0 < 2000) {
    const t = (performance.now() - t0) / 1000;
    host.style.width = `${Math.round(900 - 300 * Math.abs(Math.sin(t * Math.PI)))}px`;
    host.style.height = `${Math.round(500 - 150 * Math.abs(Math.sin(t * Math.PI * 0.7)))}px`;
    steps += 1;
    await frame();
  }
  const during = frames() - before;
  await new Promise((r) => setTimeout(r, 1500));
  return { steps, during, total: frames() - before };
});

const mibs = (ms) => (result.bytes / 2 ** 20) / (ms / 1000);
console.log(`WsConn + TermView: ${mibs(result.road).toFixed(1)} MiB/s (${result.road.toFixed(0)} ms for 32 MiB)`);
console.log(`term.write straight: ${mibs(result.straight).toFixed(1)} MiB/s (${result.straight.toFixed(0)} ms)`);
console.log(`ratio ${(result.straight / result.road).toFixed(2)}× (target ≥ 0.9×)`);
console.log(`2 s resize drag, ${drag.steps} host sizes: ${drag.during} Resize frames during it, ${drag.total} with the settling (target ≤ ${Math.floor(2000 / 120 + 1)})`);
await browser.close();
await site.close();
