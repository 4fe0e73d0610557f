// The shell's connections outside the page: what a runner's open sends and in what
// order, the control events, the inventory, settling, browse roots, spawned replies
// and what a closing link settles.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { createConnections, rootsText, connectionOrigin, SETTLE_MS } = await import('../../../web/js/app/connections.js');
const { SessionStore } = await import('../../../web/js/store.js');
const { mintRequestId } = await import('../../../web/js/ombrel.js');

class FakeConn extends EventTarget {
  constructor(url) { super(); this.url = url; this.sent = []; this.hello = 0; this.stopped = false; this.open = false; this.reconnects = 0; }
  connect() {}
  stop() { this.stopped = true; }
  reconnectNow() { this.reconnects += 1; }
  isOpen() { return this.open; }
  sendControl(o) { this.sent.push(o); }
  sendControlHello() { this.hello += 1; }
  sendControlUp(o) { this.sent.push(o); }
  fire(type, detail) { this.open = type === 'open' ? true : type === 'close' ? false : this.open; this.dispatchEvent(new CustomEvent(type, { detail })); }
}

function rig() {
  const made = [];
  const timers = new Map();
  let tid = 0;
  const seen = [];
  const store = new SessionStore();
  const c = createConnections({
    store, origin: 'ws://hub',
    makeConn: (url) => { const k = new FakeConn(url); made.push(k); return k; },
    setTimer: (fn, ms) => { timers.set(++tid, { fn, ms }); return tid; },
    clearTimer: (id) => timers.delete(id),
    hooks: {
      onRunnerJson: (rid, msg, stage) => seen.push([stage, msg.op ?? msg.ev]),
      onSpawned: (rid, msg, spawn) => seen.push(['spawned-own', msg.id, spawn]),
      onRunnerGone: (rid) => seen.push(['gone', rid]),
    },
  });
  const control = () => made.find((k) => k.url.endsWith('/control'));
  const runner = (rid) => made.filter((k) => k.url.endsWith(`runner=${encodeURIComponent(rid)}`)).at(-1);
  return { c, store, made, timers, seen, control, runner };
}

test('hello, snapshot, and what a runner link sends when it opens', () => {
  const r = rig();
  r.c.startControl();
  r.c.startControl();
  assert.equal(r.made.length, 1);
  assert.equal(r.control().url, 'ws://hub/control');
  r.control().fire('open');
  assert.equal(r.control().hello, 1);
  r.control().fire('json', { ev: 'snapshot', runners: [{ id: 'local', label: 'local' }, { id: 'a b', label: 'x' }] });
  assert.deepEqual(r.made.map((k) => k.url), ['ws://hub/control', 'ws://hub/ws?runner=local', 'ws://hub/ws?runner=a%20b']);
  assert.equal(r.store.runners.get('local').status, 'connecting');
  r.runner('local').fire('open');
  assert.equal(r.store.runners.get('local').status, 'open');
  assert.deepEqual(r.runner('local').sent.map((m) => m.op),
    ['list', 'list_session_types', 'list_dirs', 'list_recent', 'list_restorable', 'bus_list', 'get_runner_settings']);
  const ids = r.runner('local').sent.map((m) => m.id);
  assert.equal(new Set(ids).size, ids.length);
  assert.ok(r.c.isSettling('local'));
});

test('the control link says hello before anything held back for it is sent', () => {
  let ctl = null;
  let helloSeenByOpen = null;
  const c = createConnections({
    store: new SessionStore(), origin: 'ws://hub',
    makeConn: (url) => { ctl = new FakeConn(url); return ctl; },
    setTimer: () => 0, clearTimer: () => {},
    hooks: { onControlOpen: () => { helloSeenByOpen = ctl.hello; } },
  });
  c.startControl();
  ctl.fire('open');
  assert.equal(helloSeenByOpen, 1);
});

test('control events: unknown ones ignored, runners added and removed, an empty list removes all', () => {
  const r = rig();
  r.c.startControl();
  const ctl = r.control();
  ctl.fire('open');
  for (const junk of [{ ev: 'nonsense' }, { op: 'snapshot' }, { ev: 'runner_online', id: 'x' }, null, { ev: 'toString' }]) ctl.fire('json', junk);
  assert.equal(r.store.runners.size, 0);
  ctl.fire('json', { ev: 'runner_added', runner: { id: 'local', label: 'local' } });
  ctl.fire('json', { ev: 'runner_added', runner: { id: 'local', label: 'local' } });
  ctl.fire('json', { ev: 'runner_added', runner: { id: 'two', label: 'two' } });
  assert.equal(r.made.length, 3);
  ctl.fire('json', { ev: 'runner_removed', id: 'two' });
  assert.equal(r.runner('two').stopped, true);
  assert.deepEqual([...r.store.runners.keys()], ['local']);
  ctl.fire('json', { ev: 'snapshot', runners: [] });
  assert.equal(r.runner('local').stopped, true);
  assert.equal(r.store.runners.size, 0);
  assert.equal(r.c.conns.size, 0);
  assert.deepEqual(r.seen.filter((x) => x[0] === 'gone'), [['gone', 'two'], ['gone', 'local']]);
});

test('hub exposure: base version 0 before any event, switches as booleans, subscribers told', () => {
  const r = rig();
  const got = [];
  const off = r.c.exposure.subscribe((m) => got.push(m));
  r.c.exposure.set({ advertise: true });
  assert.equal(r.made.length, 0, 'nothing to send on without a control connection');
  r.c.startControl();
  r.control().fire('open');
  r.c.exposure.set({ advertise: true });
  assert.deepEqual(r.control().sent.at(-1), { op: 'set_hub_exposure', base_version: 0, advertise: true });
  r.control().fire('json', { ev: 'hub_exposure', version: 4, allow_remote_runners: 1, advertise: true, persisted: false, hub_key: 7 });
  assert.deepEqual(r.c.exposure.get(), { version: 4, allow_remote_runners: false, advertise: true, persisted: false });
  r.control().fire('json', { ev: 'hub_exposure_rejected', reason: 'no' });
  off();
  r.control().fire('close');
  assert.deepEqual(got.map((m) => m.type), ['status', 'applied', 'rejected']);
  assert.equal(r.c.exposure.status(), 'closed');
});

test('consumers in order; settling ends with both lists or after 8 s', () => {
  const r = rig();
  r.c.runnerAdded({ id: 'local', label: 'local' });
  r.runner('local').fire('open');
  r.runner('local').fire('json', { op: 'sessions', sessions: [] });
  assert.deepEqual(r.seen.map((x) => x[0]), ['pictures', 'listings', 'bus', 'uploads', 'attached', 'cursor']);
  assert.ok(r.c.isSettling('local'));
  r.runner('local').fire('json', { op: 'restorable', sessions: [] });
  assert.equal(r.c.isSettling('local'), false);
  r.runner('local').fire('close');
  r.runner('local').fire('open');
  assert.ok(r.c.isSettling('local'));
  const timer = [...r.timers.values()].at(-1);
  assert.equal(timer.ms, SETTLE_MS);
  timer.fn();
  assert.equal(r.c.isSettling('local'), false);
});

test('browse roots: the first reply sends nothing, the same roots nothing, changed roots one list_dirs', () => {
  const r = rig();
  r.c.runnerAdded({ id: 'local' });
  const k = r.runner('local');
  k.fire('open');
  const dirs = () => k.sent.filter((m) => m.op === 'list_dirs').length;
  const before = dirs();
  k.fire('json', { op: 'runner_settings', browse: { roots: ['/a'] } });
  k.fire('json', { op: 'runner_settings', browse: { roots: ['/a'] } });
  assert.equal(dirs(), before);
  k.fire('json', { op: 'runner_settings', browse: { roots: ['/a', '/b'] } });
  assert.equal(dirs(), before + 1);
  k.fire('json', { op: 'runner_settings' });
  assert.equal(dirs(), before + 2);
  assert.equal(rootsText({}), '[]');
});

test('spawned: every one refreshes the list; only this tab\'s own goes on', () => {
  const r = rig();
  r.c.runnerAdded({ id: 'local' });
  const k = r.runner('local');
  k.fire('open');
  const lists = () => k.sent.filter((m) => m.op === 'list').length;
  const n = lists();
  k.fire('json', { op: 'spawned', id: 'othertab-7', session_id: 's' });
  assert.equal(lists(), n + 1);
  assert.equal(r.seen.filter((x) => x[0] === 'spawned-own').length, 0);
  const mine = mintRequestId();
  const spawn = { onSpawned() {} };
  r.c.pendingSpawns.set(`local#${mine}`, spawn);
  k.fire('json', { op: 'spawned', id: mine, session_id: 's' });
  assert.equal(lists(), n + 2);
  assert.deepEqual(r.seen.filter((x) => x[0] === 'spawned-own'), [['spawned-own', mine, spawn]]);
  assert.equal(r.c.pendingSpawns.size, 0);
});

test('ok and error answers: each consumer sees them in order; a waiting spawn of that id is settled', () => {
  const cases = [
    // [answer, what the waiting spawn (id 7) was told, whether it still waits]
    [{ op: 'ok', id: 7 }, [], false],
    [{ op: 'error', id: 7, message: 'no such program' }, ['no such program'], false],
    [{ op: 'error', id: 7 }, ['spawn failed'], false],
    [{ op: 'error', id: 7, message: '' }, ['spawn failed'], false],
    [{ op: 'error', id: '7', message: 'by text' }, ['by text'], false],
    [{ op: 'ok', id: 8 }, [], true],
    [{ op: 'error', id: 8, message: 'not ours' }, [], true],
    [{ op: 'error', message: 'no id' }, [], true],
  ];
  for (const [answer, told, waits] of cases) {
    const r = rig();
    r.c.runnerAdded({ id: 'local' });
    r.c.runnerAdded({ id: 'other' });
    r.runner('local').fire('open');
    const got = [];
    r.c.pendingSpawns.set('local#7', { onError: (m) => got.push(m) });
    r.c.pendingSpawns.set('other#7', { onError: (m) => got.push(`other: ${m}`) });
    r.seen.length = 0;
    r.runner('local').fire('json', answer);
    const label = JSON.stringify(answer);
    assert.deepEqual(r.seen.map((x) => x.join(' ')), ['pictures', 'listings', 'bus', 'uploads', 'attached', 'cursor'].map((st) => `${st} ${answer.op}`), label);
    assert.deepEqual(got, told, label);
    assert.deepEqual([...r.c.pendingSpawns.keys()], waits ? ['local#7', 'other#7'] : ['other#7'], label);
    assert.equal(r.runner('local').sent.filter((m) => m.op === 'list').length, 1, `${label} asks for no list`);
  }
});

test('a waiting bus request: ok and bus_sent answer it, error refuses it, after the bus store saw the reply', () => {
  const cases = [
    // [reply, what the request (id 3 of local) was told, whether it still waits]
    [{ op: 'ok', id: 3 }, 'resolved ok', false],
    [{ op: 'bus_sent', id: 3, message: { msg_id: 'm-1' } }, 'resolved bus_sent', false],
    [{ op: 'bus_sent', id: '3' }, 'resolved bus_sent', false],
    [{ op: 'error', id: 3, message: 'no such mailbox' }, 'rejected no such mailbox', false],
    [{ op: 'error', id: 3 }, 'rejected failed', false],
    [{ op: 'ok', id: 4 }, null, true],
    [{ op: 'error', id: 4, message: 'not ours' }, null, true],
    [{ op: 'bus', id: 3 }, null, true],
  ];
  for (const [reply, told, waits] of cases) {
    const r = rig();
    r.c.runnerAdded({ id: 'local' });
    r.c.runnerAdded({ id: 'other' });
    r.runner('local').fire('open');
    const got = [];
    // What the consumers had seen of the reply when the request was settled.
    const stages = () => r.seen.filter((x) => x[1] === reply.op).map((x) => x[0]).join(' ');
    r.c.pendingBus.set('local:3', {
      resolve: (m) => got.push([`resolved ${m.op}`, stages()]),
      reject: (e) => got.push([`rejected ${e.message}`, stages()]),
    });
    r.c.pendingBus.set('other:3', { resolve: () => got.push(['other']), reject: () => got.push(['other']) });
    r.seen.length = 0;
    r.runner('local').fire('json', reply);
    const label = JSON.stringify(reply);
    assert.deepEqual(got, told ? [[told, 'pictures listings bus']] : [], label);
    assert.deepEqual([...r.c.pendingBus.keys()], waits ? ['local:3', 'other:3'] : ['other:3'], label);
  }
});

test('a closing link settles its own waiting entries at once and leaves other runners\' alone', async () => {
  const r = rig();
  r.c.runnerAdded({ id: 'local' });
  r.c.runnerAdded({ id: 'other' });
  r.runner('local').fire('open');
  const got = [];
  r.c.pendingSpawns.set('local#1', { onError: (m) => got.push(['spawn', m]) });
  r.c.pendingSpawns.set('other#1', { onError: (m) => got.push(['other', m]) });
  r.c.pendingUploads.set('local:2', { reject: (e) => got.push(['upload', e.message]) });
  r.c.pendingBus.set('local:3', { reject: (e) => got.push(['bus', e.message]) });
  r.c.pictureSourceAsks.set('local:4', (ok) => got.push(['picture', ok]));
  r.c.pictureSourceAsks.set('local:5', null);
  r.runner('local').fire('close');
  assert.deepEqual(got, [['upload', 'connection lost'], ['picture', false], ['bus', 'The machine is not connected.'], ['spawn', 'connection lost']]);
  assert.equal(r.store.runners.get('local').status, 'closed');
  assert.deepEqual([...r.c.pendingSpawns.keys()], ['other#1']);
  r.c.reconnectAll();
  assert.deepEqual(r.made.map((k) => k.reconnects), [1, 1]);
});

test('connection origin', () => {
  assert.equal(connectionOrigin({ wsBase: 'wss://h:1/' }), 'wss://h:1');
  assert.equal(connectionOrigin({ wsBase: '' }, { protocol: 'https:', host: 'a:2' }), 'wss://a:2');
  assert.equal(connectionOrigin({}, { protocol: 'http:', host: 'a' }), 'ws://a');
});
