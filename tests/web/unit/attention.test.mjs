import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { SessionStore } = await import('../../../web/js/store.js');
const { contribute } = await import('../../../web/js/core/registry.js');
const { initAttention, attentionState, fanOut } = await import('../../../web/js/core/attention.js');
const { osAttentionSink, rumbleCall } = await import('../../../web/js/core/attention-os.js');
const { initNotify, alertIsNews, cacheNotice, bridgeNativeNotificationClicks } = await import('../../../web/js/core/notify.js');
const { waitingToast, cacheToast } = await import('../../../web/js/core/notify-text.js');
const { nextSoundMode, soundRingsLocally, soundRingsWhere } = await import('../../../web/js/core/sound-policy.js');
const { heartbeatDriver } = await import('../../../web/js/core/heartbeat-drive.js');

function storeWith(sessions) {
  let now = 1_000_000;
  const store = new SessionStore({ now: () => now });
  store.initRunners([{ id: 'r' }]);
  const r = store.runners.get('r');
  for (const s of sessions) r.sessions.set(s.session_id, { state: 'working', unread: false, unread_at: 0, unread_age: null, unread_quiet: false, muted: false, title: '', ...s });
  return { store, r, tick: (ms) => { now += ms; return now; }, now: () => now, change: () => store.dispatchEvent(new Event('change')) };
}

test('fan-out: counts unread and unmuted, loud without quiet; a failing sink does not stop the others', () => {
  const { store } = storeWith([
    { session_id: 'a', unread: true }, { session_id: 'b', unread: true, unread_quiet: true },
    { session_id: 'c', unread: true, muted: true }, { session_id: 'd' },
  ]);
  assert.deepEqual(attentionState(store), { anyUnread: true, count: 2, loud: 1 });
  const seen = [];
  const errors = [];
  const orig = console.error;
  console.error = (...a) => errors.push(a[0]);
  try {
    fanOut({ count: 1 }, [{ update: () => { throw new Error('x'); } }, { update: (s) => seen.push(s.count) }]);
  } finally { console.error = orig; }
  assert.deepEqual([seen, errors], [[1], ['attention sink failed']]);
  const got = [];
  contribute('attention', { update: (s) => got.push(s.count) });
  initAttention(store);
  store.runners.get('r').sessions.get('b').muted = true;
  store.dispatchEvent(new Event('change'));
  assert.deepEqual(got, [2, 1]);
});

test('dock sink: first update always speaks, fresh compares the loud count, restate repeats with fresh false', () => {
  const calls = [];
  const sink = osAttentionSink((...a) => calls.push(a));
  const steps = [
    [{ count: 0, loud: 0 }, [0, false, 0]],
    [{ count: 0, loud: 0 }, null],
    [{ count: 1, loud: 1 }, [1, true, 1]],
    [{ count: 2, loud: 1 }, [2, false, 1]],
    [{ count: 2 }, [2, true, 2]],
    [{ count: 0, loud: 0 }, [0, false, 0]],
  ];
  for (const [state, want] of steps) {
    const before = calls.length;
    sink.update(state);
    assert.deepEqual(calls.length === before ? null : calls.at(-1), want, JSON.stringify(state));
  }
  sink.update({ count: 3, loud: 1 });
  sink.restate();
  assert.deepEqual(calls.at(-1), [3, false, 1]);
  // rumble: the IPC arguments; a rejection is swallowed
  const sent = [];
  rumbleCall((cmd, args) => { sent.push([cmd, args]); return Promise.reject(new Error('no')); })(1, true, 1);
  assert.deepEqual(sent, [['attention_rumble', { unread: 1, fresh: true, loud: 1 }]]);
});

test('alertIsNews table', () => {
  for (const [age, saw, want] of [[null, false, false], [null, true, true], [-1, false, false], [0, false, true], [14999, false, true], [15000, false, false], [60000, true, true]]) {
    assert.equal(alertIsNews(age, saw), want, `${age} ${saw}`);
  }
});

test('notify: the wait rules, the 4 s gate, signals, quiet turning loud, muted sessions', () => {
  const h = storeWith([{ session_id: 'old', state: 'waiting', unread: true, unread_at: 5, unread_age: 60000 }, { session_id: 'w' }, { session_id: 'm', muted: true }]);
  const fired = [];
  const toasts = [];
  initNotify(h.store, { play: (rid, sid, kind) => fired.push(`${sid}:${kind}`), toast: (rid, sid, kind) => toasts.push(`${sid}:${kind}`) }, { now: h.now, every: () => {} });
  assert.deepEqual(fired, [], 'an old wait from before the load is silent');
  const s = (id) => h.r.sessions.get(id);
  // the page saw working → waiting: fires even when the reported age is old
  Object.assign(s('w'), { state: 'waiting', unread: true, unread_at: 100, unread_age: 20000 });
  h.change();
  assert.deepEqual(fired, ['w:waiting']);
  assert.deepEqual(toasts, ['w:waiting']);
  // a bell 2 s later is inside the gate; 5 s after the first it rings
  h.tick(2000);
  h.store.dispatchEvent(new CustomEvent('session-signal', { detail: { rid: 'r', sid: 'w', kind: 'bell' } }));
  assert.equal(fired.length, 1);
  h.tick(3000);
  h.store.dispatchEvent(new CustomEvent('session-signal', { detail: { rid: 'r', sid: 'w', kind: 'bell' } }));
  assert.deepEqual(fired.at(-1), 'w:bell');
  // unread_at 0 gives the stamp -1; a quiet wait does not fire, turning loud fires once
  h.tick(5000);
  Object.assign(s('old'), { unread_at: 0, unread_age: 10, unread_quiet: true });
  h.change();
  assert.equal(fired.length, 2);
  s('old').unread_quiet = false;
  h.change();
  h.change();
  assert.deepEqual(fired.slice(2), ['old:waiting']);
  // a negative or null age without a seen step is no news
  Object.assign(s('m'), { state: 'idle', unread: true, unread_at: 7, unread_age: -5 });
  h.change();
  assert.equal(fired.length, 3);
});

test('cache notice: armed windows fire once on turning late; 59 s keeps the window, 60 s opens a new one', () => {
  const sess = (cacheAt, muted = false) => ({ ctx: { cacheAt }, muted });
  let mem;
  const step = (stage, s) => { const r = cacheNotice(mem, stage, s); mem = r.mem; return r.fire; };
  assert.equal(step(null, sess(1000)), false);
  assert.deepEqual(mem, { at: 1000, armed: true, spent: false });
  assert.equal(step('soon', sess(1000)), false);
  assert.equal(step('late', sess(1000 + 59000)), true, 'same window');
  assert.equal(step('late', sess(1000)), false, 'spent');
  assert.equal(step('late', sess(1000 + 60000)), false, 'a new window first seen late never fires');
  assert.deepEqual(mem, { at: 61000, armed: false, spent: true });
  assert.equal(step(null, { ctx: {} }), false);
  assert.equal(mem, undefined);
  mem = undefined;
  step(null, sess(5, true));
  assert.equal(step('late', sess(5, true)), false, 'muted');
});

test('texts: one, three, six names; unnamed; placeholders without values stay', () => {
  assert.deepEqual(waitingToast(['x']), { title: 'Ombrel Vask — waiting for you', body: 'x finished and is waiting.' });
  assert.equal(waitingToast([]).body, 'A session finished and is waiting.');
  assert.equal(waitingToast(['a', 'b', 'c']).body, '3 waiting: a, b, c');
  assert.equal(waitingToast(['a', 'b', 'c', 'd', 'e', 'f']).body, '6 waiting: a, b, c, d +2');
  assert.equal(waitingToast(['<b>x</b>', '']).body, '2 waiting: <b>x</b>, A session');
  assert.deepEqual(cacheToast('', 3), { title: 'Ombrel Vask — prompt cache about to expire', body: 'A session: the cache expires in 3 min. Continue, or compact.' });
  // the Czech count of 3 is "few", which the catalogue leaves to its "other" form
  assert.equal(new Intl.PluralRules('cs').select(3), 'few');
});

test('sound modes', () => {
  assert.deepEqual(['sound', 'nosound', 'sleep'].map((m) => nextSoundMode(m)), ['nosound', 'sleep', 'sound']);
  assert.deepEqual(['sound', 'nosound', 'sleep'].map((m) => nextSoundMode(m, false)), ['nosound', 'sound', 'sleep']);
  assert.deepEqual([['sleep', true], ['nosound', true], ['sound', true], ['sound', false]].map(([m, g]) => soundRingsLocally(m, g)), [false, false, true, false]);
  assert.deepEqual([[true, true], [false, true], [false, false]].map(([w, a]) => soundRingsWhere(w, a)), [true, false, true]);
});

test('heartbeat: apply only on a change, the first call always', () => {
  const h = storeWith([{ session_id: 'a', state: 'idle' }]);
  h.r.status = 'open';
  const got = [];
  const drive = heartbeatDriver((v) => got.push(v));
  drive(h.store);
  drive(h.store);
  h.r.sessions.get('a').state = 'working';
  drive(h.store);
  drive(h.store);
  h.r.sessions.get('a').state = 'idle';
  h.r.sessions.get('a').unread = true;
  drive(h.store);
  h.r.sessions.get('a').muted = true;
  drive(h.store);
  assert.deepEqual(got, [false, true, false]);
});

test('notification clicks become a document event; no bridge, nothing', async () => {
  const target = new EventTarget();
  const got = [];
  target.addEventListener('ombrel:notification-click', (e) => got.push(e.detail));
  let handler;
  bridgeNativeNotificationClicks({ listen: (name, fn) => { assert.equal(name, 'ombrel:notification-click'); handler = fn; return Promise.resolve(() => {}); } }, target);
  handler({ payload: { rid: 'r', sid: 's' } });
  assert.deepEqual(got, [{ rid: 'r', sid: 's' }]);
  bridgeNativeNotificationClicks(undefined, target);
});
