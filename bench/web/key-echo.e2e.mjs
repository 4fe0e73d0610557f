// Key echo in Chromium on tools/page-harness (real hub, runner and pseudo-terminal):
// from a key's keydown in the page (the event's time stamp) to its echo in the
// terminal's buffer, for letters typed one at a time into `cat` in a shell
// (target: p99 ≤ 20 ms). Where the time goes, per key: keydown to the Stdin frame
// leaving on the shell's bridge, to the next frame arriving from it, to the echo
// parsed into the buffer. Typed twice, in Chromium as it comes and with its hold
// of the page's tasks after input off (see below).
//   OMBREL_BUILD_DIR=build/release node bench/web/key-echo.e2e.mjs   [KEYS=300] [GAP_MS=30]
//   [TERMINAL_JS=file: served as /js/terminal.js, to compare another version]
import os from 'node:os';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessPath, harnessSkip, startHarness } from '../../tests/web/e2e/support/harness.mjs';
import { openTermPage } from './term-page.mjs';

const bin = harnessPath('build/release');
const why = harnessSkip(bin);
if (why) { console.log(`skipped: ${why}`); process.exit(0); }
const KEYS = Number(process.env.KEYS ?? 300);
const GAP_MS = Number(process.env.GAP_MS ?? 30);
// Letters only, a line feed every LINE keys (not measured) to keep the line short.
const LINE = 40;

// In the page before anything loads: when a frame leaves on the bridge and when
// one arrives from it.
function instrument() {
  window.__wire = { sentAt: 0, arrivedAt: 0 };
  const Real = window.WebSocket;
  const send = Real.prototype.send;
  Real.prototype.send = function (data) {
    if (typeof data === 'string' && data.includes('ombrel_send')) window.__wire.sentAt = performance.now();
    return send.call(this, data);
  };
  window.WebSocket = function (...args) {
    const ws = new Real(...args);
    ws.addEventListener('message', (e) => {
      if (typeof e.data !== 'string' && window.__wire.arrivedAt === 0) window.__wire.arrivedAt = performance.now();
    });
    return ws;
  };
  window.WebSocket.prototype = Real.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
}

const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };
const fmt = (xs) => `p50 ${pct(xs, 0.5).toFixed(1)} / p90 ${pct(xs, 0.9).toFixed(1)} / p99 ${pct(xs, 0.99).toFixed(1)} / max ${Math.max(...xs).toFixed(1)} ms`;

console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores; harness ${bin}`);
const h = await startHarness({ bin, args: ['--pages', 'tests/web/pages'], prefix: 'ombrel-bench-keys-' });

// Types the keys into a fresh page of a fresh browser and returns each key's parts.
async function typeKeys(extraArgs) {
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), ...extraArgs] });
  try {
    const page = await openTermPage(browser);
    await page.addInitScript(instrument);
    await page.goto(h.url('/__test/term.html'));
    await page.waitForFunction(() => window.__termView && window.__termView.holdId === null, null, { timeout: 30000 });
    await page.waitForFunction(() => window.__termView.term.buffer.active.getLine(0)?.translateToString(true).includes('$'), null, { timeout: 30000 });
    // `cat` echoes nothing itself while a line is typed: the echo is the terminal's.
    await page.evaluate(() => window.__termView.term.input('exec cat\r'));
    await page.waitForFunction(() => {
      const b = window.__termView.term.buffer.active;
      return b.getLine(b.baseY + b.cursorY - 1)?.translateToString(true).endsWith('exec cat');
    }, null, { timeout: 30000 });
    await page.evaluate(() => {
      const term = window.__termView.term;
      const k = { at: null, want: '', line: '', parts: [] };
      window.__keys = k;
      // The key's time is the event's own (taken when the browser made it).
      window.addEventListener('keydown', (ev) => {
        if (ev.key.length !== 1) return;
        k.at = ev.timeStamp;
        k.want = k.line + ev.key;
        window.__wire.sentAt = 0;
        window.__wire.arrivedAt = 0;
      }, true);
      const look = () => {
        if (k.at === null) return;
        const b = term.buffer.active;
        if (b.getLine(b.baseY + b.cursorY)?.translateToString(true) !== k.want) return;
        const now = performance.now();
        const w = window.__wire;
        k.parts.push({ total: now - k.at, toSend: w.sentAt - k.at, wire: w.arrivedAt - w.sentAt, toBuffer: now - w.arrivedAt });
        k.line = k.want;
        k.at = null;
      };
      term.onWriteParsed(look);
    });
    const letters = 'abcdefghijklmnopqrstuvwxyz';
    for (let i = 0; i < KEYS; i++) {
      if (i > 0 && i % LINE === 0) {
        await page.keyboard.press('Enter');
        await page.waitForFunction(() => {
          const b = window.__termView.term.buffer.active;
          return b.getLine(b.baseY + b.cursorY)?.translateToString(true) === '';
        }, null, { timeout: 10000 });
        await page.evaluate(() => { window.__keys.line = ''; });
      }
      await page.keyboard.press(letters[i % letters.length]);
      await page.waitForFunction(() => window.__keys.at === null, null, { timeout: 10000, polling: 'raf' });
      await new Promise((r) => setTimeout(r, GAP_MS * (0.5 + Math.random())));
    }
    return await page.evaluate(() => window.__keys.parts);
  } finally {
    await browser.close();
  }
}

const report = (parts) => {
  console.log(`${parts.length} keys typed into cat, keydown to echo in the buffer: ${fmt(parts.map((p) => p.total))} (target p99 ≤ 20 ms)`);
  console.log(`  keydown to the Stdin frame on the bridge: ${fmt(parts.map((p) => p.toSend))}`);
  console.log(`  the bridge, runner and hub (frame out to frame in): ${fmt(parts.map((p) => p.wire))}`);
  console.log(`  frame in to the echo in the buffer: ${fmt(parts.map((p) => p.toBuffer))}`);
};

try {
  console.log('Chromium as it comes:');
  report(await typeKeys([]));
  // After a key, Chromium holds the page thread's other tasks (the arrival of
  // the echo among them) until it has drawn its next frame, which adds up to a
  // frame's interval to "frame out to frame in"; the desktop's web view has no
  // such hold. The same keys with that hold off:
  console.log('Chromium without its hold of tasks after input (--disable-features=DeferRendererTasksAfterInput):');
  report(await typeKeys(['--disable-features=DeferRendererTasksAfterInput']));
} finally {
  await h.stop();
}
