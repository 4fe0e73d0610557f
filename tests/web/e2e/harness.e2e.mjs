// The shell's script bridge in Chromium on tools/page-harness: the page reaches
// the real hub and runner through window.__OMBREL_SHELL__, the IPC transport
// reconnects when the hub ends its connection, the command table answers with
// its own texts, and shell events go both ways.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

const CHROMIUM = '/usr/bin/chromium';
const HARNESS = path.join(process.env.OMBREL_BUILD_DIR ?? 'build/dev', 'page-harness');
const skip = !existsSync(HARNESS) ? `no ${HARNESS} (the page harness is not built)`
  : !existsSync(CHROMIUM) ? `no ${CHROMIUM}` : false;

async function startHarness(dir) {
  const child = spawn(HARNESS, ['--dir', dir, '--pages', 'tests/web/pages'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const base = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`page-harness exited with ${code}`)));
    lines.on('line', (l) => { const m = /^ready (\S+)/.exec(l); if (m) resolve(m[1]); });
  });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  return { base, stop: () => { child.stdin.end(); return exited; } };
}

const post = (base, where, body) => fetch(new URL(where, base), { method: 'POST', body }).then(async (r) => [r.status, await r.text()]);
const calls = (base) => fetch(new URL('/__harness/calls', base)).then((r) => r.json());

// In the page: helpers to open a connection through the bridge and wait for a
// frame whose JSON text holds every given part.
const PAGE_HELPERS = () => {
  const enc = new TextEncoder();
  const dec = new TextDecoder();
  window.__t = {
    async open(kind, runner, role) {
      const ch = new window.__OMBREL_SHELL__.Channel();
      const got = [];
      ch.onmessage = (bytes) => got.push(bytes);
      ch.closes = 0;
      ch.onclose = () => { ch.closes += 1; };
      const conn = await window.__OMBREL_SHELL__.invoke('ombrel_open', { kind, runner, role, onFrame: ch });
      return { conn, ch, got };
    },
    send(conn, kind, text) {
      return window.__OMBREL_SHELL__.invoke('ombrel_send', { conn, data: [kind, ...enc.encode(text)] });
    },
    async frame(got, kind, parts, ms = 20000) {
      const end = Date.now() + ms;
      for (;;) {
        const hit = got.find((f) => f[0] === kind && parts.every((p) => dec.decode(f.subarray(1)).includes(p)));
        if (hit) return dec.decode(hit.subarray(1));
        if (Date.now() > end) return null;
        await new Promise((r) => setTimeout(r, 10));
      }
    },
    failure: (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) })),
  };
};

test('the page harness carries the bridge to the real hub and runner', { skip }, async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'ombrel-harness-e2e-'));
  const harness = await startHarness(dir);
  const { chromium } = await import('../../../web/node_modules/playwright-core/index.mjs');
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  t.after(async () => {
    await browser.close();
    assert.equal(await harness.stop(), 0, 'the harness quits with 0 when its input ends');
    rmSync(dir, { recursive: true, force: true });
  });
  const page = await browser.newPage();
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  page.on('pageerror', (e) => consoleLines.push(`pageerror ${e}`));
  await page.goto(new URL('/__test/blank.html', harness.base).href);
  await page.waitForFunction(() => typeof window.__OMBREL_SHELL__?.invoke === 'function');
  await page.evaluate(PAGE_HELPERS);

  await t.test('connections before the page opens any: control 1 with the snapshot, runner 2 with sessions', async () => {
    const r = await page.evaluate(async () => {
      const c = await window.__t.open('control', '', '');
      await window.__t.send(c.conn, 0x10, '{"op":"hello"}');
      const snapshot = await window.__t.frame(c.got, 0x11, ['"snapshot"', '"local"']);
      const w = await window.__t.open('ws', 'local', 'full');
      await window.__t.send(w.conn, 0x03, '{"op":"list","id":7}');
      const sessions = await window.__t.frame(w.got, 0x03, ['"sessions"']);
      return { control: c.conn, runner: w.conn, snapshot, sessions };
    });
    assert.equal(r.control, 1);
    assert.equal(r.runner, 2);
    assert.ok(r.snapshot, 'the control snapshot names the runner "local"');
    assert.ok(r.sessions, 'list brings sessions');
    const seen = await calls(harness.base);
    const opens = seen.filter((c) => c.cmd === 'ombrel_open').map((c) => c.args);
    assert.deepEqual(opens.slice(0, 2), [
      { kind: 'control', onFrame: '__CHANNEL__:1', role: '', runner: '' },
      { kind: 'ws', onFrame: '__CHANNEL__:2', role: 'full', runner: 'local' },
    ]);
    const sent = seen.find((c) => c.cmd === 'ombrel_send');
    assert.deepEqual(sent.args.data, [0x10, ...Buffer.from('{"op":"hello"}')]);
  });

  await t.test('the IPC transport reopens after the hub drops its connection', async () => {
    const first = await page.evaluate(async () => {
      const { IpcChannel } = await import('/js/transport/ipc.js');
      const ch = new IpcChannel('/control');
      window.__ipc = { ch, opens: [], closes: 0, snapshots: 0 };
      ch.addEventListener('open', () => {
        window.__ipc.opens.push(ch.conn);
        ch.send(new Uint8Array([0x10, ...new TextEncoder().encode('{"op":"hello"}')]));
      });
      ch.addEventListener('close', () => { window.__ipc.closes += 1; });
      ch.addEventListener('message', (e) => {
        if (e.detail[0] === 0x11 && new TextDecoder().decode(e.detail).includes('"snapshot"')) window.__ipc.snapshots += 1;
      });
      ch.connect();
      return new Promise((resolve) => ch.addEventListener('open', () => resolve(ch.conn), { once: true }));
    });
    await page.waitForFunction(() => window.__ipc.snapshots === 1);
    assert.deepEqual(await post(harness.base, `/__harness/drop?conn=${first}`), [200, '{"dropped":true}']);
    await page.waitForFunction(() => window.__ipc.opens.length === 2 && window.__ipc.snapshots === 2, null, { timeout: 20000 });
    const state = await page.evaluate(() => ({ opens: window.__ipc.opens, closes: window.__ipc.closes }));
    assert.equal(state.closes, 1);
    assert.ok(state.opens[1] > first, JSON.stringify(state));
    // the transport let go of the dropped number itself
    assert.ok((await calls(harness.base)).some((c) => c.cmd === 'ombrel_close' && c.args.conn === first));
    await page.evaluate(() => window.__ipc.ch.stop());
  });

  await t.test('drop: numbers that are not connection numbers', async () => {
    for (const conn of ['-1', '1.5', '4294967296', '0x2', '']) {
      const [status] = await post(harness.base, `/__harness/drop?conn=${conn}`);
      assert.equal(status, 400, conn);
    }
    assert.deepEqual(await post(harness.base, '/__harness/drop?conn=4294967295'), [200, '{"dropped":false}']);
  });

  await t.test('the command table: its own texts, and switches that reach the store', async () => {
    const r = await page.evaluate(async () => {
      const { invoke } = window.__OMBREL_SHELL__;
      const f = window.__t.failure;
      return {
        diag: await invoke('diag_set', { key: 'hub.debug_log', on: true }),
        legal: await f(invoke('open_legal', { which: 'LICENSE' })),
        license: await f(invoke('open_legal', { which: 'license' })),
        big: await f(invoke('webstore_save', { json: 'x'.repeat(4194305) })),
        unknown: await f(invoke('no_such_command', {})),
        prefs: await invoke('attention_prefs'),
        toast: await f(invoke('notify_session', { title: 't', body: 'b', rid: 'r', sid: 's' })),
        byte: await f(invoke('ombrel_send', { conn: 1, data: [256] })),
        closeTwice: [await invoke('ombrel_close', { conn: 99 }), await invoke('ombrel_close', { conn: 99 })],
        caseKey: await f(invoke('diag_set', { key: 'HUB.debug_log', on: true })),
      };
    });
    assert.deepEqual(r.diag.map((s) => [s.key, s.on]), [
      ['hub.debug_log', true], ['runner.attach_log', false], ['runner.state_log', false],
      ['runner.osc_log', false], ['runner.raw_dump', false], ['runner.debug_log', false],
    ]);
    assert.deepEqual(Object.keys(r.diag[0]), ['key', 'group', 'on', 'forced_by']);
    assert.equal(readFileSync(path.join(dir, 'state/.ombrel/store/diag/hub.debug_log'), 'utf8'), '1\n');
    assert.deepEqual(r.legal, { err: 'unknown legal file: LICENSE' });
    assert.deepEqual(r.license, { ok: null });
    assert.deepEqual(r.big, { err: 'backup too large (4194305 bytes)' });
    assert.deepEqual(r.unknown, { err: 'command no_such_command not found' });
    assert.deepEqual(r.prefs, { notify: true, badge: true, bounce: 'once' });
    assert.deepEqual(r.toast, { err: 'state not managed for field `AppHandle` on command `notify_session`' });
    assert.match(r.byte.err, /data/);
    assert.deepEqual(r.closeTwice, [null, null]);
    assert.deepEqual(r.caseKey, { err: 'unknown developer switch HUB.debug_log' });
    // the opener recorded the legal file instead of launching it
    const opened = (await calls(harness.base)).filter((c) => c.cmd === 'opener.openPath').map((c) => c.args.path);
    assert.equal(opened.length, 1);
    assert.match(opened[0], /resources\/LICENSE\.txt$/);
  });

  await t.test('shell events reach listeners; page events reach the shell', async () => {
    await page.evaluate(async () => {
      window.__events = [];
      window.__unlisten = await window.__OMBREL_SHELL__.listen('ombrel:test', (e) => window.__events.push(e));
    });
    assert.deepEqual(await post(harness.base, '/__harness/emit?event=ombrel%3Atest', '{"n":1}'), [200, '{"pages":1}']);
    await page.waitForFunction(() => window.__events.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__events), [{ event: 'ombrel:test', payload: { n: 1 } }]);
    await page.evaluate(() => window.__unlisten());
    await post(harness.base, '/__harness/emit?event=ombrel%3Atest', '');
    // messages arrive in order: once a later event is in, the earlier one was handled
    await page.evaluate(() => window.__OMBREL_SHELL__.listen('ombrel:barrier', () => { window.__barrier = true; }));
    await post(harness.base, '/__harness/emit?event=ombrel%3Abarrier', '');
    await page.waitForFunction(() => window.__barrier === true);
    await page.evaluate(() => window.__OMBREL_SHELL__.emit('page:said', { a: [1, 2] }));
    const said = (await calls(harness.base)).filter((c) => c.cmd === 'emit');
    assert.deepEqual(said, [{ cmd: 'emit', args: { event: 'page:said', payload: { a: [1, 2] } } }]);
    assert.equal(await page.evaluate(() => window.__events.length), 1, 'the unlistened handler got nothing');
    assert.equal((await post(harness.base, '/__harness/emit', '{}'))[0], 400);
  });

  // The desktop hands frames over as base64 text: the bridge decodes them with
  // the engine's own decoder where it has one, with its own loop otherwise.
  await t.test('base64 frames reach a channel byte for byte, with and without the engine\'s decoder', async () => {
    const deliverAll = () => {
      const S = window.__OMBREL_SHELL__;
      const ch = new S.Channel();
      const got = [];
      let closes = 0;
      ch.onmessage = (bytes) => got.push({ array: bytes instanceof Uint8Array, bytes: Array.from(bytes) });
      ch.onclose = () => { closes += 1; };
      const every = Uint8Array.from({ length: 256 * 3 + 1 }, (_, i) => (i * 7) & 255);
      const b64 = (u) => btoa(String.fromCharCode(...u));
      // whole groups of three bytes, one left over, two left over, none at all
      S.__deliver([[ch.id, b64(every.subarray(0, 768))], [ch.id, b64(every)], [ch.id, b64(every.subarray(0, 2))],
        [ch.id, ''], [ch.id, null]]);
      return { got, closes, engine: typeof Uint8Array.fromBase64 === 'function', every: Array.from(every) };
    };
    const without = await browser.newPage();
    await without.addInitScript(() => { delete Uint8Array.fromBase64; });
    await without.goto(new URL('/__test/blank.html', harness.base).href);
    await without.waitForFunction(() => typeof window.__OMBREL_SHELL__?.invoke === 'function');
    const runs = [await page.evaluate(deliverAll), await without.evaluate(deliverAll)];
    await without.close();
    assert.deepEqual(runs.map((r) => r.engine), [true, false], 'Chromium has the decoder; the second page had it taken away');
    for (const r of runs) {
      assert.deepEqual(r.got.map((f) => f.array), [true, true, true, true]);
      assert.deepEqual(r.got.map((f) => f.bytes), [r.every.slice(0, 768), r.every, r.every.slice(0, 2), []]);
      assert.equal(r.closes, 1);
    }
  });

  await t.test('the app page gets the desktop record, the policy and the bridge', async () => {
    const app = await browser.newPage();
    const res = await app.goto(harness.base);
    assert.match(res.headers()['content-security-policy'], /script-src 'self' 'wasm-unsafe-eval' 'sha256-/);
    const facts = await app.evaluate(() => ({
      record: window.__OMBREL__,
      shell: Object.keys(window.__OMBREL_SHELL__),
      window: Object.keys(window.__OMBREL_SHELL__.window),
    }));
    assert.deepEqual(facts.record, { edition: 'ardu', transport: 'ipc' });
    assert.deepEqual(facts.shell, ['invoke', 'Channel', 'listen', 'emit', 'window', 'opener', 'notification']);
    assert.deepEqual(facts.window, ['setFocus', 'close', 'isFullscreen', 'isMaximized', 'minimize', 'maximize',
      'unmaximize', 'toggleMaximize', 'startDragging']);
    const webstore = await app.evaluate(async () => {
      const r = await fetch('/__ombrel/webstore');
      return [r.status, r.headers.get('content-type'), r.headers.get('cache-control'), await r.text()];
    });
    // The edition pack sends its first backup as the page starts: the copy is
    // still empty, or it is that backup.
    assert.deepEqual(webstore.slice(0, 3), [200, 'application/json', 'no-store']);
    const saves = (await calls(harness.base)).filter((c) => c.cmd === 'webstore_save').map((c) => c.args.json);
    assert.ok(webstore[3] === '{}' || saves.includes(webstore[3]), webstore[3]);
    await app.close();
  });

  assert.ok(!consoleLines.some((l) => l.startsWith('pageerror')), consoleLines.join('\n'));
});
