// tools/page-harness for page tests and benchmarks: start it in a temporary
// folder, read what the page asked of the shell (GET /__harness/calls), and the
// JSON messages the page sent through ombrel_send, decoded.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from '../../../../web/node_modules/playwright-core/index.mjs';

export const CHROMIUM = '/usr/bin/chromium';
export const harnessPath = (fallback = 'build/dev') => path.join(process.env.OMBREL_BUILD_DIR ?? fallback, 'page-harness');
export const harnessSkip = (bin = harnessPath()) => (!existsSync(bin) ? `no ${bin} (the page harness is not built)`
  : !existsSync(CHROMIUM) ? `no ${CHROMIUM}` : false);

const dec = new TextDecoder();

// Starts the harness; `args` are extra command-line arguments, `env` extra
// environment variables, `prepare(dir)` fills its folder before it starts. The
// returned `stop()` ends it (end of standard input) and removes its folder;
// `stop({ keep: true })` leaves the folder, for a harness started again over it
// (`dir`: the folder of an earlier one, which `prepare` does not fill again).
export async function startHarness({ args = [], bin = harnessPath(), prefix = 'ombrel-harness-', env = {}, prepare, dir: again } = {}) {
  const dir = again ?? mkdtempSync(path.join(tmpdir(), prefix));
  if (!again) prepare?.(dir);
  const child = spawn(bin, ['--dir', dir, ...args], { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, ...env } });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const base = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`page-harness exited with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (l) => { const m = /^ready (\S+)/.exec(l); if (m) resolve(m[1]); });
  });
  const url = (where) => new URL(where, base).href;
  return {
    base, dir, url,
    calls: async () => (await fetch(url('/__harness/calls'))).json(),
    drop: async (conn) => (await fetch(url(`/__harness/drop?conn=${conn}`), { method: 'POST' })).json(),
    // A shell event to every page; how many pages it reached.
    emit: async (event, payload) => (await fetch(url(`/__harness/emit?event=${encodeURIComponent(event)}`),
      { method: 'POST', body: JSON.stringify(payload) })).json(),
    // Every JSON message the page sent, oldest first: {conn, kind, msg}.
    async sent() {
      const out = [];
      for (const c of await this.calls()) {
        if (c.cmd !== 'ombrel_send' || !Array.isArray(c.args?.data)) continue;
        const [kind, ...rest] = c.args.data;
        if (kind !== 3 && kind !== 16) continue;
        try { out.push({ conn: c.args.conn, kind, msg: JSON.parse(dec.decode(Uint8Array.from(rest))) }); } catch { /* not JSON */ }
      }
      return out;
    },
    async stop({ keep = false } = {}) {
      child.stdin.end();
      await exited;
      if (!keep) rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The app in Chromium against a harness started with `options` (as startHarness takes them), once
// the local runner's card is drawn and its link is open and settled: {h, browser, page, errors}.
// The test's `t.after` closes the browser and stops the harness.
export async function openApp(t, { viewport = { width: 1400, height: 800 }, ...options } = {}) {
  const h = await startHarness(options);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(async () => { await browser.close(); await h.stop(); });
  const page = await (await browser.newContext({ viewport })).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(h.base);
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.status === 'open' && !window.__ombrelApp.conns.isSettling('local'));
  return { h, browser, page, errors };
}

// Waits until `pred` holds over the sent messages, then gives them.
export async function waitSent(h, pred, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await h.sent();
    if (pred(got)) return got;
    if (Date.now() > end) throw new Error(`waited ${ms} ms; sent: ${got.map((x) => x.msg.op).join(' ')}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The first file under `dir` whose path `pred` takes, depth first; null when none.
export function findFile(dir, pred) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isFile() && pred(p)) return p;
    if (e.isDirectory()) { const f = findFile(p, pred); if (f) return f; }
  }
  return null;
}

// The harness runner's runner-settings.json, read back.
export const runnerSettings = (h) => JSON.parse(readFileSync(findFile(path.join(h.dir, 'state'), (p) => path.basename(p) === 'runner-settings.json'), 'utf8'));
