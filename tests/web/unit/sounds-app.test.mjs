import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { SessionStore } = await import('../../../web/js/store.js');
const { provide } = await import('../../../web/js/core/registry.js');
const { createSounds } = await import('../../../web/js/app/sounds.js');

class Mem {
  constructor(o = {}) { this.m = new Map(Object.entries(o)); }
  getItem(k) { return this.m.has(k) ? this.m.get(k) : null; }
  setItem(k, v) { this.m.set(k, String(v)); }
  removeItem(k) { this.m.delete(k); }
}

function make({ storage = {}, focus = false, mayAct = true } = {}) {
  const store = new SessionStore();
  store.initRunners([{ id: 'r' }]);
  const r = store.runners.get('r');
  for (const [sid, extra] of Object.entries({ a: { title: ' Alpha ' }, b: { title: 'Beta', unread: true }, c: { title: '', unread: true }, d: { title: 'Dead', unread: true, state: 'dead' }, m: { title: 'Muted', unread: true, muted: true } })) {
    r.sessions.set(sid, { session_id: sid, state: 'idle', unread: false, muted: false, ...extra });
  }
  const played = [];
  const sent = [];
  const toasts = [];
  const notified = [];
  provide('desktop-toast', { notify: (n) => { notified.push(n); return Promise.resolve(true); } });
  const mem = new Mem({ 'ombrel-notif-forced-on': '1', ...storage });
  const sounds = createSounds({
    store, storage: mem, hasFocus: () => focus, mayAct: () => mayAct, refusedViewOnly: () => toasts.push('view-only'),
    ownKey: (rid, s) => `sid:${s.session_id}`, send: (rid, msg) => sent.push(msg), showToast: (t) => toasts.push(t),
    play: (id) => played.push(id),
  });
  return { store, sounds, played, sent, toasts, notified, mem, s: (sid) => r.sessions.get(sid) };
}

test('ringing: the default sound; global switch off; in front; own silence; modes', () => {
  const cases = [
    [{}, false, 'a', ['synthetic-switch_001']],
    [{ 'ombrel-notif-sound-on': '0' }, false, 'a', []],
    [{ 'ombrel-notif-sound-when-active': '0' }, true, 'a', []],
    [{ 'ombrel-notif-sound-when-active': '0' }, false, 'a', ['synthetic-switch_001']],
    [{ 'ombrel-notif-sound-per-session': '{"sid:a":""}' }, false, 'a', []],
    [{ 'ombrel-notif-sound-per-session': '{"sid:a":"animals-crow_caw"}' }, false, 'a', ['animals-crow_caw']],
    [{ 'ombrel-notif-sound-per-session': 'not json' }, false, 'a', ['synthetic-switch_001']],
    [{ 'ombrel-notif-nosound': '{"sid:a":true}' }, false, 'a', []],
    [{}, false, 'm', []],
  ];
  for (const [storage, focus, sid, want] of cases) {
    const h = make({ storage, focus });
    h.sounds.playSessionSound('r', sid);
    assert.deepEqual(h.played, want, JSON.stringify([storage, focus, sid]));
    assert.equal(h.mem.getItem('ombrel-notif-forced-on'), null);
  }
});

test('cycling: sound → nosound → sleep → sound, mute only across sleep; globally off only explains', () => {
  const h = make();
  assert.equal(h.sounds.cycleSoundMode('r', 'a'), false);
  assert.equal(h.sounds.sessionSoundMode('r', h.s('a')), 'nosound');
  assert.equal(h.sounds.cycleSoundMode('r', 'a'), true);
  assert.deepEqual(h.sent, [{ op: 'mute', session_id: 'a', on: true }]);
  h.s('a').muted = true;
  assert.equal(h.sounds.cycleSoundMode('r', 'a'), true);
  assert.deepEqual(h.sent.at(-1), { op: 'mute', session_id: 'a', on: false });
  h.s('a').muted = false;
  assert.equal(h.sounds.sessionSoundMode('r', h.s('a')), 'sound', 'the no-sound mark is cleared');
  const off = make({ storage: { 'ombrel-notif-sound-on': '0' } });
  assert.deepEqual(off.sounds.soundChipState('r', off.s('a')), { image: null, mode: 'nosound', globallyMuted: true });
  off.sounds.cycleSoundMode('r', 'a');
  assert.match(off.toasts[0], /^Sound is off globally/);
  const ro = make({ mayAct: false });
  ro.s('a').muted = true;
  ro.sounds.cycleSoundMode('r', 'a');
  assert.deepEqual([ro.sent, ro.toasts], [[], ['view-only']]);
});

test('desktop notifications: the signalling session first, then every other waiting one; none in front or asleep', () => {
  const h = make();
  h.sounds.toastSession('r', 'a', 'waiting');
  assert.deepEqual(h.notified, [{ title: 'Ombrel Vask — waiting for you', body: '3 waiting: Alpha, Beta, A session', rid: 'r', sid: 'a' }]);
  const front = make({ focus: true });
  front.sounds.toastSession('r', 'a', 'bell');
  assert.deepEqual(front.notified, []);
  const asleep = make();
  asleep.s('a').muted = true;
  asleep.sounds.toastSession('r', 'a', 'bell');
  asleep.sounds.toastSession('r', 'a', 'cache');
  assert.deepEqual(asleep.notified, []);
});

// A shell's sound arbiter as a registered stand-in: every answer a promise, and
// any of them made to fail.
function arbiterOf({ muted = false, whenActive = true, others = false, may = true, fail = [] } = {}) {
  const calls = [];
  const answer = (name, v) => (...args) => {
    calls.push([name, ...args]);
    return fail.includes(name) ? Promise.reject(new Error(`${name} failed`)) : Promise.resolve(typeof v === 'function' ? v() : v);
  };
  const a = { calls, state: { muted } };
  Object.assign(a, {
    muted: answer('muted', () => a.state.muted),
    setMuted: (v) => { calls.push(['setMuted', v]); if (fail.includes('setMuted')) return Promise.reject(new Error('no')); a.state.muted = v; return Promise.resolve(); },
    whenActive: answer('whenActive', whenActive),
    setWhenActive: answer('setWhenActive', undefined),
    anyWindowFocused: answer('anyWindowFocused', others),
    mayRing: answer('mayRing', may),
  });
  return a;
}

test('with a sound arbiter: it decides the ringing; failed asks ring; the page\'s own switch is not read', async (t) => {
  t.after(() => provide('sound-arbiter', undefined));
  const warned = [];
  t.mock.method(console, 'warn', (...a) => warned.push(String(a[0])));
  const cases = [
    // [arbiter, focus, played, warning]
    [{}, false, ['synthetic-switch_001'], null],
    [{ may: false }, false, [], null],
    [{ fail: ['mayRing'] }, false, ['synthetic-switch_001'], 'ombrel: sound-arbiter failed — ringing anyway'],
    [{ whenActive: false }, true, [], null],
    [{ whenActive: false, others: true }, false, [], null],
    [{ whenActive: false, fail: ['anyWindowFocused'] }, false, ['synthetic-switch_001'], 'ombrel: cannot ask about the other windows — ringing'],
    [{ whenActive: false, fail: ['whenActive'] }, true, ['synthetic-switch_001'], 'ombrel: cannot read the sound-in-front setting — ringing'],
  ];
  for (const [opts, focus, want, warning] of cases) {
    warned.length = 0;
    provide('sound-arbiter', arbiterOf(opts));
    const h = make({ storage: { 'ombrel-notif-sound-on': '0' }, focus });
    await h.sounds.playSessionSound('r', 'a');
    assert.deepEqual(h.played, want, JSON.stringify(opts));
    assert.deepEqual(warned, warning ? [warning] : [], JSON.stringify(opts));
  }
  provide('sound-arbiter', arbiterOf());
  const asleep = make();
  asleep.s('a').muted = true;
  await asleep.sounds.playSessionSound('r', 'a');
  assert.deepEqual(asleep.played, []);
});

test('with a sound arbiter: the top bar switch reads and writes it; a failed write is toasted and read again', async (t) => {
  t.after(() => provide('sound-arbiter', undefined));
  const errors = [];
  t.mock.method(console, 'error', (...a) => errors.push(String(a[0])));
  const btn = {
    cls: new Set(), attrs: {}, title: '', listeners: [],
    classList: { toggle(c, on) { if (on) btn.cls.add(c); else btn.cls.delete(c); } },
    setAttribute(k, v) { btn.attrs[k] = v; },
    replaceChildren() {},
    addEventListener(type, fn) { if (type === 'click') btn.listeners.push(fn); },
    click() { for (const fn of btn.listeners) fn(); },
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  // The window whose focus makes the switch read the arbiter again.
  globalThis.window = new EventTarget();
  t.after(() => { delete globalThis.window; });
  const a = arbiterOf({ muted: true });
  provide('sound-arbiter', a);
  const h = make();
  h.sounds.wireSwitch(btn, null);
  await settle();
  assert.deepEqual([btn.cls.has('muted'), btn.attrs['aria-label'], h.mem.getItem('ombrel-notif-sound-on')], [true, 'Turn notification sound on', null]);
  btn.click();
  await settle();
  assert.deepEqual(a.calls.filter((c) => c[0] === 'setMuted'), [['setMuted', false]]);
  assert.equal(btn.cls.has('muted'), false);
  assert.equal(h.mem.getItem('ombrel-notif-sound-on'), null, 'the page\'s own switch is left alone');
  // Another window turned the machine's sound off: this one shows it once it gains the focus.
  a.state.muted = true;
  await settle();
  assert.equal(btn.cls.has('muted'), false);
  globalThis.window.dispatchEvent(new Event('focus'));
  await settle();
  assert.deepEqual([btn.cls.has('muted'), btn.attrs['aria-label']], [true, 'Turn notification sound on']);

  const failing = arbiterOf({ muted: false, fail: ['setMuted'] });
  provide('sound-arbiter', failing);
  const f = make();
  btn.listeners = [];
  f.sounds.wireSwitch(btn, null);
  await settle();
  btn.click();
  await settle(); await settle();
  assert.deepEqual(f.toasts, ['Could not save the sound switch']);
  assert.deepEqual(errors, ['ombrel: cannot write the machine sound switch']);
  assert.equal(btn.cls.has('muted'), false, 'read again: still on');
  assert.ok(failing.calls.filter((c) => c[0] === 'muted').length >= 2);
});
