// Terminal output speed in Chromium on tools/page-harness (real hub, runner and
// pseudo-terminal): MIB of terminal output printed by `cat` in a shell, through the
// runner, the hub, the shell bridge, the connection (WsConn) and the terminal view
// (TermView), against the same bytes written straight to the same terminal's
// write() in the same page (target: at least 0.9×), for each workload: recorded-
// looking output, and tools/gen_workload.py's plain text, SGR log and TUI repaints;
// and the Resize frames that leave the page during a 2 s simulated drag of the
// terminal's host (target ≤ 2000/120 + 1). Beside them, what bounds any road
// through the harness, whose bridge to the page is a WebSocket (ws-ceiling.mjs):
// the same bytes over a bare WebSocket to a page with xterm.js alone, counted
// only, and written into its terminal message by message, against term.write of
// them in that page.
//   OMBREL_BUILD_DIR=build/release node bench/web/term.e2e.mjs   [MIB=32] [ROUNDS=3]
//   [WORKLOADS=recorded,plain,log,tui] [TERMINAL_JS=file: served as /js/terminal.js, to
//   compare another version of the terminal view in the same sitting]
import os from 'node:os';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { readFileSync, writeFileSync } from 'node:fs';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessPath, harnessSkip, startHarness } from '../../tests/web/e2e/support/harness.mjs';
import { openTermPage } from './term-page.mjs';
import { wsCeiling } from './ws-ceiling.mjs';

const ROUNDS_JS = readFileSync(new URL('./term-rounds.js', import.meta.url), 'utf8');

const bin = harnessPath('build/release');
const why = harnessSkip(bin);
if (why) { console.log(`skipped: ${why}`); process.exit(0); }
const MIB = Number(process.env.MIB ?? 32);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const WORKLOADS = (process.env.WORKLOADS ?? 'recorded,plain,log,tui').split(',');

// Coloured listings, progress lines redrawn in place and plain text, repeated to
// the size; no line feed without its carriage return, so that the pseudo-terminal
// (output processing off while it prints) passes the bytes unchanged.
function recorded(bytes) {
  const lines = [];
  for (let i = 0; i < 2000; i++) {
    lines.push(`\x1b[1;34mdir-${i}\x1b[0m  \x1b[32mfile-${i}.txt\x1b[0m  ${'lorem ipsum dolor sit amet '.repeat(2)}\r\n`);
    if (i % 10 === 0) lines.push(`\r\x1b[K[${'#'.repeat(i % 40)}${' '.repeat(40 - (i % 40))}] ${i}%`);
  }
  const block = Buffer.from(lines.join(''));
  const out = Buffer.alloc(bytes);
  for (let off = 0; off < bytes; off += block.length) block.copy(out, off, 0, Math.min(block.length, bytes - off));
  return out;
}

console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores; harness ${bin}`);
const h = await startHarness({ bin, args: ['--pages', 'tests/web/pages'], prefix: 'ombrel-bench-term-' });
// Each workload's file, for the shell's `cat` and for the page's straight write.
const files = {};
for (const name of WORKLOADS) {
  const file = path.join(h.dir, `${name}.out`);
  if (name === 'recorded') writeFileSync(file, recorded(MIB * 2 ** 20));
  else execFileSync('python3', [path.join(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), '../../tools/gen_workload.py'), name, String(MIB), file]);
  files[name] = file;
}
const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
try {
  const page = await openTermPage(browser);
  // The reference bytes reach the page as one plain download.
  await page.route('**/__bench/*.out', (r) => {
    const name = new URL(r.request().url()).pathname.split('/').pop().replace(/\.out$/, '');
    return r.fulfill({ status: 200, contentType: 'application/octet-stream', body: readFileSync(files[name]) });
  });
  await page.goto(h.url('/__test/term.html'));
  await page.waitForFunction(() => window.__termView && window.__termView.holdId === null, null, { timeout: 30000 });
  // the shell's prompt, so that the first command is not typed into its start-up
  await page.waitForFunction(() => window.__termView.term.buffer.active.getLine(0)?.translateToString(true).includes('$'), null, { timeout: 30000 });

  const results = {};
  let marks = 0;
  for (const name of WORKLOADS) {
  // (the bytes reach the page as one plain download)
  results[name] = await page.evaluate(`(async () => {
    const bytes = new Uint8Array(await (await fetch('/__bench/${name}.out')).arrayBuffer());
    return (${ROUNDS_JS})(window.__termView.term, bytes, ${JSON.stringify(files[name])}, ${ROUNDS}, ${marks});
  })()`);
  marks += ROUNDS;
  }

  // Resize frames while the terminal's host is dragged through new sizes every
  // animation frame for 2 s, counted from the harness's record of what the page sent.
  // Only the size's owner sends them: the page claims the size first.
  await page.evaluate(() => {
    const v = window.__termView;
    v.conn.sendControl({ op: 'claim_size', id: v.nextId(), session_id: v.sidStr, view_id: v.store.myViewId('local', v.sidStr) });
  });
  await page.waitForFunction(() => window.__termView.store.ownership('local', window.__termView.sidStr).isOwner, null, { timeout: 30000 });
  const resizes = async () => (await h.calls()).filter((c) => c.cmd === 'ombrel_send' && c.args?.data?.[0] === 4).length;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 1000)));
  const before = await resizes();
  const steps = await page.evaluate(async () => {
    const host = document.getElementById('term');
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const t0 = performance.now();
    let n = 0;
    while (performance.now() - t0 < 2000) {
      const t = (performance.now() - t0) / 1000;
      host.style.width = `${Math.round(900 - 300 * Math.abs(Math.sin(t * Math.PI)))}px`;
      host.style.height = `${Math.round(500 - 150 * Math.abs(Math.sin(t * Math.PI * 0.7)))}px`;
      n += 1;
      await frame();
    }
    return n;
  });
  const during = (await resizes()) - before;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 1500)));
  const total = (await resizes()) - before;

  // In 32 KiB messages, about the size of the harness's frames on this road.
  const bare = {};
  for (const name of WORKLOADS) bare[name] = await wsCeiling(browser, { data: readFileSync(files[name]), rounds: ROUNDS });

  const best = (xs) => Math.min(...xs);
  const list = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
  for (const [name, result] of Object.entries(results)) {
    const mibs = (ms) => (result.bytes / 2 ** 20) / (ms / 1000);
    console.log(`${name}: ${MIB} MiB through runner, hub, bridge, WsConn and TermView: best ${mibs(best(result.road)).toFixed(1)} MiB/s (${list(result.road)} ms)`);
    console.log(`${name}: term.write straight in the same page: best ${mibs(best(result.straight)).toFixed(1)} MiB/s (${list(result.straight)} ms)`);
    console.log(`${name}: ratio ${(best(result.straight) / best(result.road)).toFixed(2)}× (target ≥ 0.9×)`);
    const b = bare[name];
    console.log(`${name}: bare WebSocket, 32 KiB messages, to a page with xterm.js alone: counted only best `
      + `${mibs(best(b.count)).toFixed(1)} MiB/s (${list(b.count)} ms); written as they come best `
      + `${mibs(best(b.write)).toFixed(1)} MiB/s (${list(b.write)} ms); term.write there best `
      + `${mibs(best(b.straight)).toFixed(1)} MiB/s (${list(b.straight)} ms); ratio ${(best(b.straight) / best(b.write)).toFixed(2)}×`);
  }
  console.log(`2 s resize drag, ${steps} host sizes: ${during} Resize frames during it, ${total} with the settling (target ≤ ${Math.floor(2000 / 120 + 1)})`);
} finally {
  await browser.close();
  await h.stop();
}
