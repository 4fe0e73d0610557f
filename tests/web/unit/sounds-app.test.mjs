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
