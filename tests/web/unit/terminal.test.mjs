import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../../web/package.json', import.meta.url));
const { Terminal: Headless } = require('@xterm/headless');
const T = await import('../../../web/js/terminal.js');
const { SessionStore } = await import('../../../web/js/store.js');
const { encodeStream, uuidToBytes, decodeStream } = await import('../../../web/js/ombrel.js');
const { fitDecision, resizeGate } = await import('../../../web/js/core/fit-decision.js');

const SID = '0190a4b2-7c3d-7e11-9a2b-3c4d5e6f7081';
const enc = new TextEncoder();

class FakeConn extends EventTarget {
  constructor() { super(); this.controls = []; this.stdin = []; this.resizes = []; }
  sendControl(o) { this.controls.push(o); }
  sendResize(o) { this.resizes.push(o); }
  sendStdin(sid, bytes) { this.stdin.push(new TextDecoder().decode(bytes)); }
  feed(kind, detail) { this.dispatchEvent(new CustomEvent(kind, { detail })); }
}
const host = () => ({ addEventListener() {}, removeEventListener() {}, classList: { add() {}, remove() {}, toggle() {} }, isConnected: false });
const flush = (term) => new Promise((r) => term.write('', r));
const text = (term) => {
  const b = term.buffer.active;
  const out = [];
  for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
  return out.join('\n').replace(/\n+$/, '');
};

function view(opts = {}) {
  const conn = new FakeConn();
  const store = new SessionStore();
  store.initRunners([{ id: 'local' }]);
  if (opts.type) store.apply({ op: 'sessions', sessions: [{ session_id: SID, state: 'idle', session_type: opts.type }] }, 'local');
  let id = 100;
  const v = new T.TermView(host(), conn, uuidToBytes(SID), {
    rid: 'local', store, nextId: () => ++id, Terminal: class extends Headless { constructor(o) { super({ ...o, allowProposedApi: true, cols: 40, rows: 6 }); } }, mac: false, ...opts,
  });
  return { v, conn, store };
}
const out = (seq, s) => ({ detail: decodeStream(encodeStream(0, uuidToBytes(SID), BigInt(seq), enc.encode(s))) }).detail;

test('frames 5, 6, 7 held before attached with next_seq 7: only 7 applied; equal sequence dropped', async () => {
  const { v, conn } = view({ attachId: 1 });
  for (const n of [5, 6, 7]) conn.feed('stdout', out(n, `f${n} `));
  conn.feed('stdout', decodeStream(encodeStream(0, new Uint8Array(16), 8n, enc.encode('other'))));
  conn.feed('json', { op: 'attached', id: 1, view_id: 'v', snapshot_b64: Buffer.from('snap ').toString('base64'), next_seq: 7 });
  conn.feed('stdout', out(7, 'again '));
  conn.feed('stdout', out(8, 'f8'));
  await flush(v.term);
  // Outside reference: the same bytes straight into a headless terminal.
  const ref = new Headless({ cols: 40, rows: 6, allowProposedApi: true });
  ref.write('snap f7 f8');
  await flush(ref);
  assert.equal(text(v.term), text(ref));
  assert.equal(text(v.term), 'snap f7 f8');
  assert.equal(v.lastSeq(), 8);
});

test('an error reply still flushes the hold; no last number applies everything; bad snapshot', async (t) => {
  t.mock.method(console, 'warn', () => {});
  const { v, conn } = view({ attachId: 3 });
  conn.feed('stdout', out(2, 'a'));
  conn.feed('stdout', out(1, 'b'));
  conn.feed('json', { op: 'error', id: 99 });
  assert.equal(v.lastSeq(), null);
  conn.feed('json', { op: 'error', id: 3, message: 'no' });
  await flush(v.term);
  assert.equal(text(v.term), 'a');
  v.expectAttach(4);
  conn.feed('json', { op: 'attached', id: 4, snapshot_b64: '!!not base64!!', next_seq: 2n ** 60n });
  assert.equal(v.last, 2n ** 60n - 1n);
  conn.feed('stdout', out(2n ** 60n, 'z'));
  await flush(v.term);
  assert.equal(text(v.term), 'az');
});

test('cursor hidden by the runner stays hidden when output shows it', async () => {
  const { v, conn } = view();
  v.setCursorVisible(false);
  conn.feed('stdout', out(1, 'x\x1b[?25h'));
  await flush(v.term);
  assert.equal(v.term._core.coreService.isCursorHidden, true);
  v.setCursorVisible(true);
  await flush(v.term);
  assert.equal(v.term._core.coreService.isCursorHidden, false);
});

test('key rules', () => {
  const kd = (key, mods = {}, type = 'keydown') => ({ type, key, code: mods.code ?? '', ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });
  const ctx = (over) => ({ mac: false, sessionType: 'shell', ctrlCCopies: true, altBuffer: false, ctrlCTaken: false, ...over });
  assert.equal(T.keyAction(kd('Enter', { shiftKey: true }), ctx({ sessionType: 'codex' })).send, '\x1b\r');
  assert.equal(T.keyAction(kd('Enter', { shiftKey: true }), ctx({ sessionType: 'claude' })).send, '\n');
  assert.equal(T.keyAction(kd('Enter', { shiftKey: true, ctrlKey: true }), ctx()), null);
  assert.ok(T.keyAction(kd('v', { ctrlKey: true }), ctx()).take);
  assert.equal(T.keyAction(kd('v', { ctrlKey: true }), ctx({ mac: true })), null);
  assert.ok(T.keyAction(kd('C', { ctrlKey: true, shiftKey: true }), ctx()).copy);
  assert.ok(T.keyAction(kd('с', { ctrlKey: true, shiftKey: true, code: 'KeyC' }), ctx()).copy);
  assert.ok(T.keyAction(kd('c', { metaKey: true }), ctx({ mac: true })).copy);
  assert.deepEqual(T.keyAction(kd('c', { ctrlKey: true }), ctx()), { pass: true, ctrlC: true });
  assert.deepEqual(T.keyAction(kd('c', { ctrlKey: true }), ctx({ sessionType: 'claude' })), { take: true, copy: true, ctrlC: true });
  assert.equal(T.keyAction(kd('c', { ctrlKey: true }), ctx({ sessionType: 'claude', ctrlCCopies: false })), null);
  assert.equal(T.keyAction(kd('c', { ctrlKey: true }, 'keypress'), ctx({ ctrlCTaken: false })), null);
  assert.ok(T.keyAction(kd('c', { ctrlKey: true }, 'keypress'), ctx({ ctrlCTaken: true })).take);
  assert.equal(T.keyAction(kd('PageUp', { shiftKey: true }), ctx()).scroll, 'pageUp');
  assert.equal(T.keyAction(kd('PageUp', { shiftKey: true }), ctx({ altBuffer: true })), null);
});

test('Ctrl+C in agents through the view: shell gets it, claude never', (t) => {
  t.mock.method(console, 'debug', () => {});
  T.setCtrlCCopies(true);
  const nothing = [];
  globalThis.document = new EventTarget();
  globalThis.document.addEventListener('ombrel:nothing-to-copy', () => nothing.push(1));
  const ev = { type: 'keydown', key: 'c', code: 'KeyC', ctrlKey: true, shiftKey: false, altKey: false, metaKey: false };
  assert.equal(view({ type: 'shell' }).v._key(ev), true);
  const { v } = view({ type: 'claude' });
  assert.equal(v._key(ev), false);
  assert.equal(v._key({ ...ev, type: 'keypress' }), false);
  assert.equal(nothing.length, 1);
  T.setCtrlCCopies(false);
  delete globalThis.document;
});

test('mouse reports, OSC 52 and link clicks', () => {
  const rows = [['\x1b[<0;3;4M', 'press'], ['\x1b[<0;3;4m', 'release'], ['\x1b[<32;3;4M', 'drag'], ['\x1b[<64;3;4M', null],
    ['\x1b[<2;1;1M', null], ['\x1b[M !!', 'press'], ['\x1b[M#!!', 'release'], ['\x1b[M`!!', null], ['x', null]];
  for (const [d, want] of rows) assert.equal(T.leftButtonReport(d), want, JSON.stringify(d));
  assert.equal(T.hasOsc52Set(enc.encode('\x1b]52;c;aGk=\x07')), true);
  assert.equal(T.hasOsc52Set(enc.encode('\x1b]52;c;?\x07')), false);
  assert.equal(T.hasOsc52Set(enc.encode('\x1b]52;c\x07')), false);
  const { v, conn } = view();
  v.overLink = true;
  for (const d of ['\x1b[<0;3;4M', '\x1b[<32;4;4M', '\x1b[<0;4;4m']) v._input(d);
  v._input('k');
  assert.deepEqual(conn.stdin, ['k']);
});

test('a program may set the clipboard but never read it (OSC 52)', async () => {
  assert.equal(await T.writeOnlyClipboard.readText('c'), '');
  globalThis.self ??= globalThis;
  globalThis.ClipboardAddon = require('@xterm/addon-clipboard');
  const written = [];
  globalThis.navigator ??= {};
  Object.defineProperty(globalThis.navigator, 'clipboard', {
    configurable: true, value: { writeText: async (t) => { written.push(t); }, readText: async () => 'secret' },
  });
  try {
    const { v, conn } = view();
    conn.feed('stdout', out(1, '\x1b]52;c;?\x07'));
    conn.feed('stdout', out(2, '\x1b]52;c;aGk=\x07'));
    await flush(v.term);
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(conn.stdin, []);
    assert.deepEqual(written, ['hi']);
  } finally {
    delete globalThis.ClipboardAddon;
    delete globalThis.navigator.clipboard;
  }
});

// Every cell as "char/fg/bold", the cursor last: what a reader of the screen sees.
const cells = (term) => {
  const b = term.buffer.active;
  const out = [];
  for (let y = 0; y < b.length; y++) {
    const line = b.getLine(y);
    for (let x = 0; x < term.cols; x++) {
      const c = line.getCell(x);
      out.push(`${c.getChars()}/${c.getFgColor()}/${c.isBold()}`);
    }
  }
  out.push(`cursor ${b.cursorX},${b.cursorY}`);
  return out.join(' ');
};

test('output gathered while the terminal is busy keeps every byte and its order, sequences cut anywhere', async () => {
  const whole = 'a\x1b[1;31mred\x1b[0m é€😀\r\n\x1b]0;t\x07\x1b[2;3Hq\x1b[38;5;202mx\x1b[m\x1b[?25l\x1b[?25h'
    + '\x1b]52;c;?\x07end\r\n' + 'line\r\n'.repeat(8) + '\x1b[1;1H\x1b[Ktop';
  const bytes = enc.encode(whole);
  const ref = new Headless({ cols: 40, rows: 6, allowProposedApi: true });
  ref.write(bytes);
  await flush(ref);
  // One byte per frame, then cuts of every length; frames given in bursts
  // and with turns of the event loop between them, so that many arrive
  // while a write is being parsed and sequences are cut across writes.
  for (const size of [1, 2, 3, 5, 7, 11, 64]) {
    const { v, conn } = view();
    let seq = 0;
    for (let off = 0; off < bytes.length; off += size) {
      const piece = bytes.subarray(off, off + size);
      conn.feed('stdout', decodeStream(encodeStream(0, uuidToBytes(SID), BigInt(++seq), piece)));
      if (seq % 6 === 0) await new Promise((r) => setTimeout(r, 0));
    }
    await flush(v.term);
    assert.equal(cells(v.term), cells(ref), `pieces of ${size}`);
  }
});

test('a flood reaches the terminal as at most one write per animation frame, every byte in order', async () => {
  // Animation frames the test runs by hand.
  const frames = [];
  globalThis.requestAnimationFrame = (fn) => frames.push(fn);
  globalThis.cancelAnimationFrame = (i) => { frames[i - 1] = null; };
  const nextFrame = () => { const fns = frames.splice(0); for (const fn of fns) fn?.(); };
  try {
    const whole = `${'\x1b[1;32mok\x1b[0m line é€😀\r\n'.repeat(30)}\x1b]52;c;aGk=\x07\x1b[1;1Htop`;
    const bytes = enc.encode(whole);
    const ref = new Headless({ cols: 40, rows: 6, allowProposedApi: true });
    ref.write(bytes);
    ref.write('\x1b[?25l');
    await flush(ref);
    const seen = [];
    globalThis.document = new EventTarget();
    globalThis.document.addEventListener('ombrel:clipboard-set', () => seen.push(1));
    const { v, conn } = view();
    const writes = [];
    const raw = v._rawWrite;
    v._rawWrite = (data, done) => { writes.push(data.length); raw(data, done); };
    let seq = 0;
    let perFrame = [];
    const cut = 7;
    for (let off = 0; off < bytes.length; off += cut) {
      conn.feed('stdout', decodeStream(encodeStream(0, uuidToBytes(SID), BigInt(++seq), bytes.subarray(off, off + cut))));
      // the terminal parses between arrivals, a frame comes every few
      await new Promise((r) => setTimeout(r, 0));
      if (seq % 10 === 0) {
        perFrame.push(writes.length);
        nextFrame();
      }
      // another write (the cursor switch) goes after the output before it
      if (seq === 40) v.setCursorVisible(false);
    }
    nextFrame();
    await flush(v.term);
    perFrame = perFrame.map((n, i) => n - (perFrame[i - 1] ?? 0));
    // (the frame with the cursor switch: the output before it, then the rest)
    assert.ok(perFrame.every((n, i) => n <= (i === 4 ? 2 : 1)), `writes per frame ${perFrame}`);
    assert.equal(cells(v.term), cells(ref));
    assert.equal(seen.length, 1);
    v.dispose();
  } finally {
    delete globalThis.requestAnimationFrame;
    delete globalThis.cancelAnimationFrame;
    delete globalThis.document;
  }
});

test('OSC 52 cut across arrivals: a set is seen once, a read request never', async () => {
  const seen = [];
  globalThis.document = new EventTarget();
  globalThis.document.addEventListener('ombrel:clipboard-set', () => seen.push(1));
  try {
    const cases = [
      [['\x1b]5', '2;c;a', 'Gk=\x07'], 1],
      [['x\x1b', ']52;', 'c', ';', 'aGk=\x07y'], 1],
      [['\x1b]52;c;', 'aGk=\x07', '\x1b]52;c;aGk=\x07'], 2],
      [['\x1b]52;c;', '?\x07'], 0],
      [['\x1b]5', '3;c;aGk=\x07'], 0],
      [['\x1b]52;c;aGk=\x07', 'z'.repeat(200), ';b'], 1],
    ];
    for (const [pieces, want] of cases) {
      seen.length = 0;
      const { v, conn } = view();
      let seq = 0;
      for (const p of pieces) {
        conn.feed('stdout', out(++seq, p));
        // each piece in a write of its own
        await flush(v.term);
      }
      assert.equal(seen.length, want, JSON.stringify(pieces));
    }
  } finally {
    delete globalThis.document;
  }
});

test('the OSC probe shows an OSC only when one payload holds it whole, however payloads are gathered', async () => {
  const { scanOsc } = await import('../../../web/js/oscdebug.js');
  const whole = 'a\x1b]133;D;0\x07b\x1b]7;/tmp\x1b\\c';
  const oscs = [{ text: '133;D;0', from: 1, to: 11 }, { text: '7;/tmp', from: 12, to: 22 }];
  for (let cut = 0; cut <= whole.length; cut += 1) {
    const want = oscs.filter((o) => cut <= o.from || cut >= o.to).map((o) => o.text);
    for (const burst of [false, true]) {
      const { v, conn } = view();
      const shown = [];
      v.oscPanel = { feed: (bytes) => shown.push(...scanOsc(bytes).map((o) => o.text)), dispose() {} };
      // In a burst both pieces arrive while the terminal parses the write before them.
      conn.feed('stdout', out(1, 'x'));
      if (!burst) await flush(v.term);
      conn.feed('stdout', out(2, whole.slice(0, cut)));
      if (!burst) await flush(v.term);
      conn.feed('stdout', out(3, whole.slice(cut)));
      await flush(v.term);
      assert.deepEqual(shown, want, `cut at ${cut}${burst ? ', one burst' : ''}`);
      v.dispose();
    }
  }
});

test('read-only view sends no input, seen or resize', () => {
  const { v, conn, store } = view({ readOnly: true });
  store.apply({ ev: 'unread', session_id: SID, unread: true, unread_since: 5 }, 'local');
  v._input('ls\r');
  v.typeText('x');
  v._seen();
  v.setMode('owner', 80, 24);
  v.adopt();
  assert.deepEqual([conn.stdin, conn.controls, conn.resizes], [[], [], []]);
  const w = view();
  w.store.apply({ ev: 'unread', session_id: SID, unread: true, unread_since: 5 }, 'local');
  w.v._seen();
  assert.equal(w.conn.controls[0].op, 'seen');
});

test('a view disposed before its reply detaches when the reply comes, within 10 s', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const { v, conn } = view({ attachId: 7 });
  v.dispose();
  assert.equal(conn.controls.length, 0);
  conn.feed('json', { op: 'attached', id: 7, view_id: 'v7' });
  assert.deepEqual(conn.controls.map((c) => [c.op, c.view_id]), [['detach', 'v7']]);
  const late = view({ attachId: 8 });
  late.v.dispose();
  t.mock.timers.tick(10000);
  late.conn.feed('json', { op: 'attached', id: 8, view_id: 'v8' });
  assert.equal(late.conn.controls.length, 0);
});

// The session's screen, 8 rows: 1 to 5, a blank row, "rA" and the prompt, the
// way the runner writes it (absolute moves where a row is skipped).
const SNAP8 = '\x1b[?25h\x1b[m\x1b[H\x1b[J1\r\n2\r\n3\r\n4\r\n5\x1b[7;1HrA\r\n$ ';

test('a snapshot is written at the size it was taken at, and the view fits to its own once it is parsed', async () => {
  const frames = [];
  let v = null;
  globalThis.requestAnimationFrame = (fn) => frames.push(fn);
  globalThis.cancelAnimationFrame = (i) => { frames[i - 1] = null; };
  try {
    // The shell's own listener comes first and takes the size at once (the
    // session had no owner), as the page does with an `attached` reply.
    const conn = new FakeConn();
    conn.addEventListener('json', (e) => { if (e.detail.op === 'attached') v.adopt(); });
    const store = new SessionStore();
    store.initRunners([{ id: 'local' }]);
    const events = [];
    v = new T.TermView({ ...host(), isConnected: true }, conn, uuidToBytes(SID), {
      rid: 'local', store, nextId: () => 1, attachId: 1, mac: false,
      Terminal: class extends Headless {
        constructor(o) { super({ ...o, allowProposedApi: true, cols: 40, rows: 4 }); }
        resize(c, r) { events.push(`resize ${c}x${r}`); super.resize(c, r); }
        write(data, done) { if (data.length) events.push(`write ${this.cols}x${this.rows}`); super.write(data, done); }
      },
    });
    // The pane has room for 4 rows.
    v.fit = { proposeDimensions: () => ({ cols: 40, rows: 4 }) };
    conn.feed('stdout', out(3, '\r\n$ x'));
    conn.feed('json', { op: 'attached', id: 1, view_id: 'v1', effective_size: { cols: 40, rows: 8 }, snapshot_b64: Buffer.from(SNAP8).toString('base64'), next_seq: 3 });
    await flush(v.term);
    await new Promise((r) => setImmediate(r));
    // Outside reference: the same screen made at 8 rows, then made 4 rows high.
    const ref = new Headless({ cols: 40, rows: 8, allowProposedApi: true });
    ref.write(`${SNAP8}\r\n$ x`);
    await flush(ref);
    ref.resize(40, 4);
    assert.equal(text(v.term), text(ref));
    assert.equal(text(v.term), '1\n2\n3\n4\n5\n\nrA\n$ \n$ x');
    assert.deepEqual([v.term.buffer.active.cursorY, v.term.buffer.active.cursorX], [3, 3]);
    assert.deepEqual(events, ['resize 40x8', 'write 40x8', 'write 40x8', 'resize 40x4']);
    assert.deepEqual(conn.resizes.map((r) => [r.cols, r.rows]), [[40, 4]]);
  } finally {
    v?.dispose();
    delete globalThis.requestAnimationFrame;
    delete globalThis.cancelAnimationFrame;
  }
});

test('fit and resize decisions: rounds 600/120/200 ms', () => {
  assert.equal(fitDecision({ mode: 'observer', proposed: { cols: 80, rows: 24 } }), null);
  assert.equal(fitDecision({ mode: 'owner', proposed: { cols: 0, rows: 24 } }), null);
  assert.equal(fitDecision({ mode: 'owner', proposed: { cols: 80, rows: 24 }, pending: { cols: 80, rows: 24 }, grid: { cols: 80, rows: 24 } }), null);
  assert.deepEqual(fitDecision({ mode: 'owner', proposed: { cols: 80, rows: 24 }, pending: { cols: -1, rows: -1 }, grid: { cols: 80, rows: 24 }, force: true }), { cols: 80, rows: 24, fit: false, send: true });
  const w = { cols: 100, rows: 30 };
  assert.deepEqual(resizeGate({ now: 100, roundAt: 0, lastOutputAt: null, wanted: w, sent: null }), { send: false, wakeIn: 100 });
  assert.deepEqual(resizeGate({ now: 100, roundAt: 0, lastOutputAt: 50, wanted: w, sent: null }), { send: false, wakeIn: 70 });
  assert.deepEqual(resizeGate({ now: 500, roundAt: 0, lastOutputAt: 499, wanted: w, sent: null }), { send: false, wakeIn: 100 });
  assert.deepEqual(resizeGate({ now: 600, roundAt: 0, lastOutputAt: 599, wanted: w, sent: null }), { send: true });
  assert.deepEqual(resizeGate({ now: 600, roundAt: 0, lastOutputAt: 599, wanted: w, sent: w }), { send: false });
  assert.deepEqual(resizeGate({ now: 1, roundAt: 0, wanted: w, sent: w, forced: true }), { send: true });
  assert.deepEqual(resizeGate({ now: 1, roundAt: 0, wanted: null }), { send: false });
});

test('terminal mode and theme', () => {
  T.setTerminalMode('weird');
  assert.equal(T.effectiveTermTheme(), 'dark');
  T.setTerminalMode('light');
  assert.equal(T.termTheme(T.effectiveTermTheme()).selectionBackground, '#00697a1f');
  T.setTerminalMode('app');
  assert.equal(T.effectiveTermTheme(), 'dark');
});

test('reattach: detach the old view, then attach with since and the tab identity', async () => {
  const { reattachTermView, resetTermView, sinceOf } = await import('../../../web/js/core/reattach.js');
  const { v, conn, store } = view({ attachId: 1 });
  conn.feed('json', { op: 'attached', id: 1, snapshot_b64: '', next_seq: 10 });
  store.notePendingAttach('local', SID, 1);
  store.apply({ op: 'attached', id: 1, view_id: 'old', present: [] }, 'local');
  const tab = { client_tab: 'tab-uuid', client_load: 2 };
  const id = reattachTermView(conn, store, tab, 'local', SID, v, sinceOf(v), 'rw');
  assert.equal(sinceOf(v), 10);
  assert.deepEqual(conn.controls.map((c) => c.op), ['detach', 'attach']);
  assert.equal(conn.controls[0].view_id, 'old');
  const { id: _, ...attach } = conn.controls[1];
  assert.deepEqual(attach, { op: 'attach', session_id: SID, since_seq: 10, label: 'web', kind: 'browser', access: 'rw', client_tab: 'tab-uuid', client_load: 2 });
  assert.equal(v.holdId, id);
  assert.equal(store.myViewId('local', SID), null);
  resetTermView(conn, store, tab, 'local', SID, v, 'ro');
  assert.equal(v.lastSeq(), null);
  assert.deepEqual([conn.controls.at(-1).since_seq, conn.controls.at(-1).access], [null, 'ro']);
  assert.equal(conn.controls.length, 3); // no view id known: the attach in flight is detached once answered
  conn.feed('json', { op: 'attached', id, view_id: 'mid' });
  assert.deepEqual([conn.controls.at(-1).op, conn.controls.at(-1).view_id], ['detach', 'mid']);
});

test('keys typed before the attach is answered are sent once it is, in order; after an error they are not', () => {
  const { v, conn } = view({ attachId: 5 });
  v.typeText('echo ');
  v.typeText('at-once\r');
  assert.deepEqual(conn.stdin, []);
  conn.feed('json', { op: 'attached', id: 5, view_id: 'v', next_seq: 1 });
  assert.deepEqual(conn.stdin, ['echo ', 'at-once\r']);
  v.typeText('x');
  assert.deepEqual(conn.stdin, ['echo ', 'at-once\r', 'x']);
  v.expectAttach(6);
  v.typeText('lost');
  conn.feed('json', { op: 'error', id: 6, message: 'no' });
  assert.deepEqual(conn.stdin, ['echo ', 'at-once\r', 'x']);
});
