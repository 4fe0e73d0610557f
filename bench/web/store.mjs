// Session store speed: 100,000 mixed events over 200 sessions through
// apply (target: at least 200,000 per second), and an unchanged sessions
// list raising no "change".
//   node bench/web/store.mjs
import { register } from 'node:module';

register(new URL('../../tests/web/unit/support/fallback-hooks.mjs', import.meta.url));
const { SessionStore } = await import('../../web/js/store.js');

const SESSIONS = 200;
const EVENTS = 100_000;
const ids = Array.from({ length: SESSIONS }, (_, i) => `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`);
const list = ids.map((session_id, i) => ({
  session_id, state: i % 3 ? 'idle' : 'working', title: `t${i}`, cwd: `/w/${i % 17}`, session_type: i % 2 ? 'claude' : 'shell',
  restart_planned: i % 50 === 0 ? { in_ms: 60000, why: 'plugins' } : undefined,
}));

function events(listEvery) {
  const out = [];
  let now = 1_000_000;
  for (let i = 0; i < EVENTS; i++) {
    const session_id = ids[i % SESSIONS];
    now += 3;
    switch (i % 8) {
      case 0: out.push({ ev: 'status', session_id, state: i % 16 ? 'working' : 'idle', actor: 'runner' }); break;
      case 1: out.push({ ev: 'activity', session_id, last_ts: now - 10, now_ms: now }); break;
      case 2: out.push({ ev: 'unread', session_id, unread: i % 3 === 0, unread_since: now - 100, now_ms: now }); break;
      case 3: out.push({ ev: 'context', session_id, used_tokens: 1000 + i, window_tokens: 200000, at: now, now_ms: now }); break;
      case 4: out.push({ ev: 'presence', session_id, views: [{ view_id: 'a', is_size_owner: true }], effective_size: { cols: 80 + (i % 5), rows: 24 } }); break;
      case 5: out.push({ ev: 'title', session_id, title: `title ${i % 7}` }); break;
      case 6: out.push({ ev: 'resize_applied', session_id, effective_size: { cols: 100, rows: 30 } }); break;
      default: out.push(i % listEvery === 7 ? { op: 'sessions', id: i, sessions: list } : { ev: 'mute', session_id, muted: i % 3 === 0 }); break;
    }
  }
  return out;
}

function run(listEvery) {
  const evs = events(listEvery);
  let best = Infinity;
  for (let round = 0; round < 6; round++) {
    const store = new SessionStore();
    let changes = 0;
    store.addEventListener('change', () => { changes += 1; });
    store.initRunners([{ id: 'local' }]);
    store.apply({ op: 'sessions', sessions: list }, 'local');
    const t0 = process.hrtime.bigint();
    for (const e of evs) store.apply(e, 'local');
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    if (round > 0) best = Math.min(best, s);
    if (changes < 0) console.log(changes);
  }
  return EVENTS / best;
}

// Mostly events, and now and then the runner's whole list of 200 sessions
// (the page asks for it on open, after spawns and restores): one event in
// 100 is a list here, far more often than a page sees one; the second line
// makes every 8th event a list, a stress case.
for (const every of [100, 8]) {
  const rate = run(every);
  console.log(`apply: ${Math.round(rate).toLocaleString('en')} per second (100,000 events over ${SESSIONS} sessions, every ${every}th a 200-session list; target ≥ 200,000)`);
}

const store = new SessionStore();
store.initRunners([{ id: 'local' }]);
store.apply({ op: 'sessions', sessions: list }, 'local');
let raised = 0;
store.addEventListener('change', () => raised++);
const again = structuredClone(list.map((s) => ({ ...s, starting: true })));
store.apply({ op: 'sessions', sessions: again }, 'local');
console.log(`an unchanged sessions list (only "starting" differs) raised ${raised} "change"`);
if (raised !== 0) process.exitCode = 1;
