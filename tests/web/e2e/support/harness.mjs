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
// returned `stop()` ends it (end of standard input) and removes its folder, unless
// `keep` is set here or `stop({ keep: true })` says so: for a harness started again
// over it (`dir`: the folder of an earlier one, which `prepare` does not fill again).
export async function startHarness({ args = [], bin = harnessPath(), prefix = 'ombrel-harness-', env = {}, prepare, keep: keepAll = false, dir: again } = {}) {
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
    async stop({ keep = keepAll } = {}) {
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

// Holds back what the harness sends `page` that `pick` chooses, until `release()`: a test
// forces the order of two messages that may come either way. Call it before the page loads.
// `pick` gets one of {json, asked} (a runner's JSON message, and the page's request with the
// same id, if any), {answer: cmd} (a command's answer, by the command's name) or {event} (a
// shell event's name). `held()` says how many are held.
export async function holdBridge(page, pick) {
  const held = [];
  const cmds = new Map();
  const asked = new Map();
  let holding = true;
  const what = (m) => {
    if (typeof m !== 'string') {
      const b = Buffer.from(m);
      if (b.length < 5 || b[4] !== 3) return null;
      try {
        const json = JSON.parse(dec.decode(b.subarray(5)));
        return { json, asked: json && json.id !== undefined ? asked.get(String(json.id)) ?? null : null };
      } catch { return null; }
    }
    const o = JSON.parse(m);
    if ('re' in o) return { answer: cmds.get(o.re) ?? null };
    if ('ev' in o) return { event: o.ev };
    return null;
  };
  await page.routeWebSocket(/\/__bridge\?/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      try {
        const o = JSON.parse(m);
        const inner = JSON.parse(o.msg);
        if (inner.k === 'invoke') cmds.set(o.id, inner.cmd);
        const data = inner.args?.data;
        if (inner.cmd === 'ombrel_send' && Array.isArray(data) && data[0] === 3) {
          const req = JSON.parse(dec.decode(Uint8Array.from(data.slice(1))));
          if (req?.id !== undefined) asked.set(String(req.id), req);
        }
      } catch { /* not a call of the page's */ }
      server.send(m);
    });
    server.onMessage((m) => {
      const w = holding ? what(m) : null;
      if (w && pick(w)) held.push(() => ws.send(m));
      else ws.send(m);
    });
  });
  return {
    held: () => held.length,
    release() {
      holding = false;
      for (const f of held.splice(0)) f();
    },
  };
}

// Holds back, on the page's runner link, the messages of one side of a race:
// "list" holds every message that names a session the page did not know when
// the hold began (and every sessions list), "spawned" holds the answer of a
// start, "restorable" every list of the sessions offered for restoring. window.__hold: {spawned (the new id once answered), held, known (the
// ids known at the start), release()}. Where two answers race, a test forces each order.
export const holdRunnerNews = (page, side) => page.evaluate((which) => {
  const app = window.__ombrelApp;
  const conn = app.conns.connFor('local');
  const known = new Set(app.store.runners.get('local').sessions.keys());
  const held = [];
  const dispatch = EventTarget.prototype.dispatchEvent;
  const w = { spawned: null, held, known };
  conn.dispatchEvent = (ev) => {
    const m = ev.type === 'json' ? ev.detail : null;
    if (m?.op === 'spawned') w.spawned = m.session_id;
    const names = m && m.op !== 'spawned' && (m.op === 'sessions' || (typeof m.session_id === 'string' && !known.has(m.session_id)));
    if ((which === 'list' && names) || (which !== 'list' && m?.op === which)) {
      held.push(ev);
      return true;
    }
    return dispatch.call(conn, ev);
  };
  w.release = () => {
    delete conn.dispatchEvent;
    for (const ev of held.splice(0)) dispatch.call(conn, ev);
  };
  window.__hold = w;
}, side);
