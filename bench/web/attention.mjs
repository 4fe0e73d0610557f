// Attention fan-out and the notify pass over 200 sessions, beside one
// Array.prototype.filter count of the same records; the keymap's shortcutFor per
// key event. Run: node bench/web/attention.mjs
import '../../tests/web/unit/support/fallbacks.mjs';

const { SessionStore } = await import('../../web/js/store.js');
const { attentionState } = await import('../../web/js/core/attention.js');
const { initNotify } = await import('../../web/js/core/notify.js');
const { bindings, shortcutFor } = await import('../../web/js/core/keymap.js');

const store = new SessionStore();
store.initRunners([{ id: 'r' }]);
const r = store.runners.get('r');
const records = [];
for (let i = 0; i < 200; i++) {
  const s = { session_id: `s${i}`, state: i % 3 ? 'working' : 'waiting', unread: i % 3 === 0, unread_at: i % 3 ? 0 : 1000 + i, unread_age: 50000, unread_quiet: i % 9 === 0, muted: i % 7 === 0, title: `t${i}` };
  r.sessions.set(s.session_id, s);
  records.push(s);
}

function time(fn, n) {
  for (let i = 0; i < Math.min(n, 1000); i++) fn();
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) fn();
  return Number(process.hrtime.bigint() - t0) / 1e6 / n;
}

let sink = 0;
const fan = time(() => { sink += attentionState(store).count; }, 20000);
const ref = time(() => { sink += records.filter((s) => s.unread && !s.muted).length; }, 20000);
let plays = 0;
initNotify(store, { play: () => { plays += 1; } }, { every: () => {} });
const pass = time(() => store.dispatchEvent(new Event('change')), 5000);
const bound = bindings(false);
const ev = { type: 'keydown', isComposing: false, ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, key: 'X', code: 'KeyX' };
const key = time(() => { sink += shortcutFor(ev, bound, false) ? 1 : 0; }, 200000);
console.log(`attention fan-out, 200 sessions: ${(fan * 1000).toFixed(1)} µs per change (filter count: ${(ref * 1000).toFixed(1)} µs, ratio ${(fan / ref).toFixed(2)})`);
console.log(`notify pass, 200 sessions: ${(pass * 1000).toFixed(1)} µs per change`);
console.log(`shortcutFor, no match (every chord tried): ${(key * 1e6).toFixed(0)} ns per key event`);
if (sink < 0) console.log(sink, plays);
