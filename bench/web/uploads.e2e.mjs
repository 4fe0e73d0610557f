#!/usr/bin/env node
// A 5 MiB file dropped on an agent's terminal in Chromium: the page's whole upload
// (reading the file, upload_begin, 81 paced UploadChunk frames, upload_end, the pasted
// attachment text), beside a bare loop of the same 81 frames over the same channel
// without pacing, alternating rounds. Targets: the upload ≤ 1.5 s and ≤ 1.5× the bare
// loop; at most 256 KiB plus one chunk in flight.
//
// With tools/page-harness built (OMBREL_BUILD_DIR, else build/dev) the frames cross the
// harness bridge to the real hub and runner, into a session of a stand-in `claude`
// program; without it a stand-in hub in the page answers, which measures the page's
// own share only (the output says which).
//
// usage: node bench/web/uploads.e2e.mjs [--stand-in]
import os from 'node:os';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from '../../web/node_modules/playwright-core/index.mjs';
import { openPage, ORIGIN } from '../../tests/web/e2e/serve_web.mjs';
import { fakeHubScript } from '../../tests/web/e2e/support/fake-hub.mjs';

const HARNESS = path.join(process.env.OMBREL_BUILD_DIR ?? 'build/dev', 'page-harness');
const useHarness = existsSync(HARNESS) && !process.argv.includes('--stand-in');
const ROUNDS = 5;
const SIZE = 5 * 1024 * 1024;
const HIWATER = 256 * 1024;
const FRAME_MAX = 65519;

console.log(`load average ${os.loadavg().map((x) => x.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
console.log(useHarness ? `road: ${HARNESS} (real hub and runner behind the harness bridge)` : 'road: stand-in hub in the page (page-harness not built, or --stand-in): the page\'s share only');
let failed = false;
const check = (ok, text) => { console.log(`${ok ? 'ok  ' : 'FAIL'} ${text}`); if (!ok) failed = true; };

// A stand-in agent program: answers the probes, then echoes what it is given.
const FAKE_CLAUDE = `#!/bin/sh
case "$1" in
  --version) echo "2.0.0 (Claude Code)"; exit 0 ;;
  --help) echo "Usage: claude [options] [prompt]"; exit 0 ;;
esac
exec cat
`;

async function startHarness(dir) {
  const bin = path.join(dir, 'bin');
  mkdirSync(bin);
  writeFileSync(path.join(bin, 'claude'), FAKE_CLAUDE);
  chmodSync(path.join(bin, 'claude'), 0o755);
  const child = spawn(HARNESS, ['--dir', dir], { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const base = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`page-harness exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (l) => { const m = /^ready (\S+)/.exec(l); if (m) resolve(m[1]); });
  });
  return { base, stop: async () => { child.stdin.end(); await exited; } };
}

const AGENT = '11111111-1111-4111-8111-111111111111';
const UPLOAD = 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee';

async function standInPage(browser) {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.addInitScript(fakeHubScript, {
    runners: [{ id: 'local', label: 'local' }],
    sessions: { local: [{ session_id: AGENT, state: 'idle', session_type: 'claude', cwd: '/tmp', session_name: 'agent' }] },
  });
  await page.addInitScript((up) => {
    const iv = setInterval(() => {
      const hub = window.__hub;
      if (!hub) return;
      clearInterval(iv);
      hub.handlers.upload_begin = (n, m) => { hub.uploadName = m.filename; hub.reply(n, { op: 'upload_ready', id: m.id, upload_id: up }); };
      hub.handlers.upload_end = (n, m) => hub.reply(n, { op: 'upload_done', id: m.id, path: `/tmp/ombrel-up/${hub.uploadName}` });
      // Keep the chunk frames out of the call log: the bench sends many.
      const push = hub.calls.push.bind(hub.calls);
      hub.calls.push = (c) => (c.kind === 5 ? hub.calls.length : push(c));
    }, 0);
  }, UPLOAD);
  await page.goto(`${ORIGIN}/`);
  await page.click(`.ov-row--session[data-sid="${AGENT}"]`);
  await page.waitForSelector('#stage .termhost .xterm');
  return { page, sid: AGENT };
}

async function harnessPage(browser, base, home) {
  const page = await (await browser.newContext()).newPage();
  await page.setViewportSize({ width: 1300, height: 800 });
  await page.goto(base);
  await page.waitForFunction(() => window.__ombrelApp?.conns.connFor('local')?.isOpen());
  await page.waitForSelector('#sidebar .ov-runner-card');
  const sid = await page.evaluate(async (cwd) => {
    const { mintRequestId } = await import('/js/ombrel.js');
    const conn = window.__ombrelApp.conns.connFor('local');
    const id = mintRequestId();
    return new Promise((resolve, reject) => {
      const on = (ev) => {
        const m = ev.detail;
        if (m?.id !== id) return;
        conn.removeEventListener('json', on);
        if (m.op === 'spawned') resolve(m.session_id); else reject(new Error(`spawn: ${m.message ?? m.op}`));
      };
      conn.addEventListener('json', on);
      conn.sendControl({ op: 'spawn', session_type: 'claude', cwd, id });
    });
  }, home);
  await page.waitForFunction((s) => window.__ombrelApp.store.session('local', s)?.session_type === 'claude', sid);
  await page.evaluate((s) => window.__ombrelApp.views().openTerminal('local', s), sid);
  await page.waitForSelector('#stage .termhost .xterm');
  return { page, sid };
}

async function measure(page, sid) {
  return page.evaluate(async ({ sid, rounds, size }) => {
    const { mintRequestId, uuidToBytes, UPLOAD_CHUNK_MAX } = await import('/js/ombrel.js');
    const conn = window.__ombrelApp.conns.connFor('local');
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 131) & 0xff;
    let rec = null;
    const sendUpload = conn.sendUpload.bind(conn);
    const sendControl = conn.sendControl.bind(conn);
    // The page's own sends, watched: when begin and end leave, each chunk and what is then in flight.
    conn.sendUpload = (...a) => {
      sendUpload(...a);
      if (rec) { rec.chunks += 1; rec.inFlight = Math.max(rec.inFlight, conn.bufferedAmount()); }
    };
    conn.sendControl = (o) => {
      if (rec && o?.op === 'upload_begin') rec.begin = performance.now();
      sendControl(o);
    };
    conn.addEventListener('json', (ev) => { if (rec && ev.detail?.op === 'upload_done') rec.done = performance.now(); });
    new MutationObserver((list) => {
      for (const m of list) for (const n of m.removedNodes) if (rec && n.classList?.contains('upload-overlay')) { rec.end = performance.now(); rec.resolve(); }
    }).observe(document.body, { childList: true, subtree: true });
    const toasts = [];
    new MutationObserver(() => {
      for (const n of document.querySelectorAll('.ov-toast')) if (!toasts.includes(n.textContent)) toasts.push(n.textContent);
    }).observe(document.body, { childList: true, subtree: true });

    // The whole upload as a drop on the terminal makes it.
    const real = async () => {
      const finished = new Promise((resolve) => { rec = { chunks: 0, inFlight: 0, resolve }; });
      const dt = new DataTransfer();
      dt.items.add(new File([bytes], 'x.pdf', { type: 'application/pdf' }));
      const target = document.querySelector('#stage .termhost .xterm-screen') ?? document.querySelector('#stage .termhost');
      const t0 = performance.now();
      target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      await finished;
      const r = rec;
      rec = null;
      return { total: r.end - t0, wire: r.done - r.begin, chunks: r.chunks, inFlight: r.inFlight };
    };

    // The same frames, sent in one loop with nothing waited for between them.
    const ask = (req) => new Promise((resolve, reject) => {
      const id = mintRequestId();
      const on = (ev) => {
        const m = ev.detail;
        if (m?.id !== id) return;
        conn.removeEventListener('json', on);
        if (m.op === 'error') reject(new Error(m.message)); else resolve(m);
      };
      conn.addEventListener('json', on);
      sendControl({ ...req, id });
    });
    const bare = async () => {
      const t0 = performance.now();
      const ready = await ask({ op: 'upload_begin', session_id: sid, filename: 'bare.pdf', total_len: size });
      const up = uuidToBytes(ready.upload_id);
      let n = 0;
      let peak = 0;
      for (let at = 0; at < size; at += UPLOAD_CHUNK_MAX, n += 1) {
        sendUpload(up, BigInt(n), bytes.subarray(at, Math.min(size, at + UPLOAD_CHUNK_MAX)));
        peak = Math.max(peak, conn.bufferedAmount());
      }
      await ask({ op: 'upload_end', upload_id: ready.upload_id });
      return { total: performance.now() - t0, chunks: n, inFlight: peak };
    };

    const reals = [];
    const bares = [];
    for (let i = 0; i < rounds; i++) {
      if (i % 2) { bares.push(await bare()); reals.push(await real()); } else { reals.push(await real()); bares.push(await bare()); }
    }
    return { reals, bares, toasts };
  }, { sid, rounds: ROUNDS, size: SIZE });
}

const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const ms = (x) => `${x.toFixed(0)} ms`;

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
const dir = useHarness ? mkdtempSync(path.join(os.tmpdir(), 'ombrel-bench-up-')) : null;
let harness = null;
try {
  let page;
  let sid;
  if (useHarness) {
    harness = await startHarness(dir);
    ({ page, sid } = await harnessPage(browser, harness.base, path.join(dir, 'home')));
  } else {
    ({ page, sid } = await standInPage(browser));
  }
  const r = await measure(page, sid);
  const real = median(r.reals.map((x) => x.total));
  const wire = median(r.reals.map((x) => x.wire));
  const bare = median(r.bares.map((x) => x.total));
  const inFlight = Math.max(...r.reals.map((x) => x.inFlight));
  const chunks = r.reals.map((x) => x.chunks);
  console.log(`rounds: ${ROUNDS} each, alternating; upload totals ${r.reals.map((x) => ms(x.total)).join(', ')}; bare loops ${r.bares.map((x) => ms(x.total)).join(', ')}`);
  if (r.toasts.length) console.log(`toasts seen: ${r.toasts.join(' | ')}`);
  check(chunks.every((n) => n === 81), `chunk frames per upload: ${[...new Set(chunks)].join(', ')} (81 expected)`);
  check(real <= 1500 && real <= 1.5 * bare,
    `5 MiB upload, drop to pasted text: median ${ms(real)} (upload_begin to upload_done ${ms(wire)}); bare loop of the same 81 frames: median ${ms(bare)}; ratio ${(real / bare).toFixed(2)} (targets ≤ 1500 ms, ≤ 1.5×)`);
  check(inFlight <= HIWATER + FRAME_MAX,
    `most bytes in flight during the upload: ${inFlight} (target ≤ ${HIWATER} + one chunk frame = ${HIWATER + FRAME_MAX}); unpaced loop peaked at ${Math.max(...r.bares.map((x) => x.inFlight))}`);
  if (useHarness) {
    const pasted = await page.waitForFunction(() => document.querySelector('#stage .xterm-rows')?.textContent.includes("[Attachment 'x.pdf' Path:"), null, { timeout: 10_000 }).then(() => true, () => false);
    check(pasted, 'the attachment text reached the agent\'s terminal through the runner');
  }
} finally {
  await browser.close();
  await harness?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
