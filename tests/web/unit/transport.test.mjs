import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { IpcChannel, parseIpcUrl, invoke } = await import('../../../web/js/transport/ipc.js');
const { SocketChannel } = await import('../../../web/js/transport/socket.js');
const { nextBackoff, RECONNECT_START_MS } = await import('../../../web/js/transport/channel.js');
const registry = await import('../../../web/js/core/registry.js');
const { WsConn, splitUtf8, STDIN_CHUNK_MAX } = await import('../../../web/js/ws.js');
const { OP, encodeStream, encodeJson, decodeStream } = await import('../../../web/js/ombrel.js');

const quiet = (t) => { for (const k of ['info', 'warn', 'error', 'debug']) t.mock.method(console, k, () => {}); };

// A fake shell bridge: records calls; ombrel_open answers when the test says.
function fakeShell() {
  const calls = [];
  const shell = {
    calls,
    opens: [],
    sendGate: null,
    Channel: class { constructor() { this.onmessage = null; this.onclose = null; } },
    invoke(cmd, args) {
      calls.push([cmd, args]);
      if (cmd === 'ombrel_open') return new Promise((resolve, reject) => shell.opens.push({ resolve, reject, args }));
      if (cmd === 'ombrel_send' && shell.sendGate) return shell.sendGate(args);
      return Promise.resolve(null);
    },
  };
  globalThis.window = new EventTarget();
  globalThis.window.__OMBREL_SHELL__ = shell;
  return shell;
}
const tick = () => new Promise((r) => setImmediate(r));

test('IPC URL table', () => {
  const rows = [
    ['/control', { kind: 'control', runner: '', role: 'full' }],
    ['ws://h/control', { kind: 'control', runner: '', role: 'full' }],
    ['/ws?runner=local', { kind: 'ws', runner: 'local', role: 'full' }],
    ['ombrel://localhost/ws?runner=r%201&role=ro', { kind: 'ws', runner: 'r 1', role: 'ro' }],
    ['http://[bad', { kind: 'ws', runner: '', role: 'full' }],
  ];
  for (const [url, want] of rows) assert.deepEqual(parseIpcUrl(url), want, url);
});

test('invoke without the bridge fails', async () => {
  delete globalThis.window;
  await assert.rejects(invoke('ombrel_open', {}), /bridge is unavailable.*outside the desktop app/);
});

test('open, frames before the answer, ordered sends and bytes in flight', async (t) => {
  quiet(t);
  const shell = fakeShell();
  const ch = new IpcChannel('/ws?runner=local');
  const got = [];
  ch.addEventListener('message', (e) => got.push([...e.detail]));
  let opened = 0;
  ch.addEventListener('open', () => opened++);
  ch.connect();
  ch.send(new Uint8Array([1])); // before the number: dropped
  const open = shell.opens[0];
  assert.deepEqual({ ...open.args, onFrame: undefined }, { kind: 'ws', runner: 'local', role: 'full', onFrame: undefined });
  open.args.onFrame.onmessage(new Uint8Array([0, 9]));
  assert.deepEqual(got, [[0, 9]]);
  open.resolve(7);
  await tick();
  assert.equal(opened, 1);
  assert.ok(ch.isOpen());
  assert.ok(console.info.mock.calls.some((c) => c.arguments.join(' ') === 'ombrel: ipc connected ws local'));
  const releases = [];
  shell.sendGate = () => new Promise((r) => releases.push(r));
  let sum = 0;
  for (let i = 1; i <= 10; i++) { ch.send(new Uint8Array(i).fill(i)); sum += i; }
  assert.equal(ch.bufferedAmount(), sum);
  for (let i = 0; i < 10; i++) {
    while (releases.length <= i) await tick();
    releases[i]();
    await tick();
    sum -= i + 1;
    assert.equal(ch.bufferedAmount(), sum);
  }
  const sends = shell.calls.filter(([c]) => c === 'ombrel_send').map(([, a]) => a);
  assert.deepEqual(sends.map((a) => a.data.length), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
  assert.ok(sends.every((a) => a.conn === 7 && Array.isArray(a.data)));
  ch.stop();
  assert.deepEqual(shell.calls.at(-1), ['ombrel_close', { conn: 7 }]);
});

test('a failed open retries every 500 ms flat until stop()', async (t) => {
  quiet(t);
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const shell = fakeShell();
  const ch = new IpcChannel('/control');
  let closes = 0;
  ch.addEventListener('close', () => closes++);
  ch.connect();
  for (let round = 1; round <= 4; round++) {
    shell.opens.at(-1).reject('hub not ready');
    await tick();
    assert.equal(closes, round);
    t.mock.timers.tick(499);
    assert.equal(shell.opens.length, round);
    t.mock.timers.tick(1);
    assert.equal(shell.opens.length, round + 1);
  }
  shell.opens.at(-1).reject('no');
  await tick();
  ch.stop();
  t.mock.timers.tick(5000);
  assert.equal(shell.opens.length, 5);
});

test('reconnectNow while opening opens nothing; stop while opening closes what arrives', async (t) => {
  quiet(t);
  const shell = fakeShell();
  const ch = new IpcChannel('/ws?runner=local');
  ch.connect();
  ch.reconnectNow();
  assert.equal(shell.opens.length, 1);
  ch.stop();
  shell.opens[0].resolve(3);
  await tick(); await tick();
  assert.ok(!ch.isOpen());
  assert.deepEqual(shell.calls.at(-1), ['ombrel_close', { conn: 3 }]);
});

test('the hub ending the connection: close, ombrel_close, open again after 500 ms', async (t) => {
  quiet(t);
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const shell = fakeShell();
  const ch = new IpcChannel('/ws?runner=local');
  const events = [];
  ch.addEventListener('open', () => events.push('open'));
  ch.addEventListener('close', () => events.push('close'));
  ch.connect();
  shell.opens[0].resolve(5);
  await tick();
  shell.opens[0].args.onFrame.onclose();
  assert.deepEqual(events, ['open', 'close']);
  assert.ok(!ch.isOpen());
  await tick();
  assert.ok(shell.calls.some(([c, a]) => c === 'ombrel_close' && a.conn === 5));
  t.mock.timers.tick(500);
  assert.equal(shell.opens.length, 2);
  shell.opens[1].resolve(6);
  await tick();
  assert.deepEqual(events, ['open', 'close', 'open']);
  shell.opens[0].args.onFrame.onclose(); // a stale channel's notice changes nothing
  assert.ok(ch.isOpen());
});

test('the hub ending the connection before ombrel_open answers: no open, the link closed, opened again', async (t) => {
  quiet(t);
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const shell = fakeShell();
  const ch = new IpcChannel('/control');
  const events = [];
  ch.addEventListener('open', () => events.push('open'));
  ch.addEventListener('close', () => events.push('close'));
  ch.connect();
  shell.opens[0].args.onFrame.onclose();
  shell.opens[0].resolve(7);
  await tick(); await tick();
  assert.deepEqual(events, ['close']);
  assert.ok(!ch.isOpen());
  assert.ok(shell.calls.some(([c, a]) => c === 'ombrel_close' && a.conn === 7));
  t.mock.timers.tick(500);
  assert.equal(shell.opens.length, 2);
  shell.opens[1].resolve(8);
  await tick();
  assert.deepEqual(events, ['close', 'open']);
  assert.ok(ch.isOpen());
});

test('socket back-off 500, 1000, 2000, 4000, 5000 ms × [0.5, 1], reset on open', async (t) => {
  quiet(t);
  t.mock.timers.enable({ apis: ['setTimeout'] });
  assert.deepEqual([500, 1000, 2000, 4000, 5000].map(nextBackoff), [1000, 2000, 4000, 5000, 5000]);
  const sockets = [];
  globalThis.WebSocket = class { constructor(url, proto) { this.url = url; this.proto = proto; this.readyState = 0; sockets.push(this); } close() {} };
  const delays = [];
  for (const factor of [0, 0.999999]) {
    sockets.length = 0;
    t.mock.method(Math, 'random', () => factor);
    const ch = new SocketChannel('wss://hub.example/ws?runner=a');
    ch.connect();
    const seen = [];
    for (const base of [500, 1000, 2000, 4000, 5000, 5000]) {
      const s = sockets.at(-1);
      s.readyState = 3;
      s.onclose({ code: 1006, reason: '' });
      const want = base * (0.5 + factor * 0.5);
      const before = sockets.length;
      t.mock.timers.tick(Math.ceil(want) - 1);
      assert.equal(sockets.length, before);
      t.mock.timers.tick(1);
      assert.equal(sockets.length, before + 1);
      seen.push(base);
    }
    sockets.at(-1).readyState = 1;
    sockets.at(-1).onopen();
    assert.equal(ch.backoff, RECONNECT_START_MS);
    assert.equal(sockets.at(-1).proto, 'ombrel.v1');
    ch.stop();
    delays.push(seen);
  }
  assert.ok(console.error.mock.calls.some((c) => String(c.arguments[0]).includes('self-signed')));
});

test('WsConn: decoding rules, undecodable frames, kinds that raise nothing', async (t) => {
  quiet(t);
  let chan;
  registry.provide('transport', (url) => { chan = new EventTarget(); chan.url = url; chan.sent = []; chan.send = (f) => chan.sent.push(f); return chan; });
  const conn = new WsConn('/ws?runner=local');
  const seen = [];
  for (const k of ['stdout', 'graphics', 'json']) conn.addEventListener(k, (e) => seen.push([k, e.detail]));
  const feed = (bytes) => chan.dispatchEvent(new CustomEvent('message', { detail: bytes }));
  const sid = new Uint8Array(16).fill(7);
  feed(new Uint8Array(24));
  assert.equal(seen.length, 0);
  assert.equal(console.warn.mock.calls[0].arguments[0], 'ombrel: dropped undecodable frame');
  feed(encodeStream(0, sid, 2n ** 60n));
  assert.equal(seen[0][0], 'stdout');
  assert.equal(seen[0][1].payload.length, 0);
  assert.equal(seen[0][1].seq, 2n ** 60n);
  feed(encodeStream(6, sid, 0n, new Uint8Array([1])));
  assert.equal(seen[1][0], 'graphics');
  feed(new Uint8Array([3, ...new TextEncoder().encode('null')]));
  feed(new Uint8Array([2, ...new TextEncoder().encode('{bad')]));
  assert.equal(console.warn.mock.calls.length, 2);
  for (const kind of [1, 4, 5, 16, 99]) feed(encodeJson(kind, { op: 'x' }));
  feed(new Uint8Array(0));
  assert.equal(seen.length, 2);
  feed(encodeJson(17, { ev: 'workspace' }));
  assert.deepEqual(seen[2], ['json', { ev: 'workspace' }]);
  conn.sendControlHello();
  assert.deepEqual([...chan.sent[0]], [16, ...new TextEncoder().encode('{"op":"hello"}')]);
});

test('WsConn: no transport capability', () => {
  registry.provide('transport', undefined);
  assert.throws(() => new WsConn('/control'), /no transport capability registered — boot must load an edition pack first/);
});

test('Stdin larger than one frame splits at UTF-8 boundaries, in order', () => {
  const text = 'a'.repeat(65493) + 'ž€😀'.repeat(40000);
  const bytes = new TextEncoder().encode(text);
  const parts = splitUtf8(bytes);
  assert.ok(parts.length > 2 && parts.every((p) => p.length <= STDIN_CHUNK_MAX && p.length > 0));
  assert.equal(STDIN_CHUNK_MAX, 65494);
  const dec = new TextDecoder('utf-8', { fatal: true });
  assert.equal(parts.map((p) => dec.decode(p)).join(''), text);
  let chan;
  registry.provide('transport', () => { chan = new EventTarget(); chan.sent = []; chan.send = (f) => chan.sent.push(f); return chan; });
  const conn = new WsConn('/ws?runner=local');
  const sid = new Uint8Array(16).fill(1);
  conn.sendStdin(sid, bytes);
  const frames = chan.sent.map(decodeStream);
  assert.ok(frames.every((f) => f.op === OP.Stdin && f.seq === 0n && f.payload.length + 25 <= 65519));
  assert.equal(Buffer.concat(frames.map((f) => f.payload)).toString(), text);
});
