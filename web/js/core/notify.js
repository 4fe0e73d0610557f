// When a session has just started to wait, rang the bell, sent a notification or
// is about to lose its prompt cache: ask the app shell to ring and to raise a
// desktop notification. A wait that began before the page saw it is news only
// while young; one gate per session keeps a burst to one signal.
import { sessionCacheStage } from './context-fill.js';

export const CACHE_CHECK_MS = 30000;
export const ALERT_FRESH_MS = 15000;
export const COALESCE_MS = 4000;
export const SAME_CACHE_MS = 60000;

export function alertIsNews(ageMs, sawStep) {
  if (sawStep) return true;
  return typeof ageMs === 'number' && ageMs >= 0 && ageMs < ALERT_FRESH_MS;
}

/** One step of the cache notice for a session: {fire, mem} (mem undefined: forget). */
export function cacheNotice(mem, stage, session) {
  const at = session?.ctx?.cacheAt;
  if (!at) return { fire: false, mem: undefined };
  const over = stage === 'late' || stage === 'expired';
  if (!mem || Math.abs(at - mem.at) >= SAME_CACHE_MS) {
    return { fire: false, mem: { at, armed: !over, spent: over } };
  }
  if (!over || mem.spent) return { fire: false, mem };
  return { fire: stage === 'late' && mem.armed && !session.muted, mem: { ...mem, spent: true } };
}

const keyOf = (rid, sid) => `${rid}\n${sid}`;

/**
 * Starts the engine on a store; returns the cache check as a function of the time.
 * opts: {now, every} stand in for the clock and the interval timer in tests.
 */
export function initNotify(store, { play, toast } = {}, opts = {}) {
  const now = opts.now ?? (() => Date.now());
  const every = opts.every ?? ((fn, ms) => setInterval(fn, ms));
  const memory = new Map();

  function fire(rid, sid, kind) {
    const key = keyOf(rid, sid);
    const mem = memory.get(key) ?? fresh(key);
    const t = now();
    if (t - mem.lastFire < COALESCE_MS) return;
    mem.lastFire = t;
    play?.(rid, sid, kind);
    if (toast) toast(rid, sid, kind);
  }

  function fresh(key) {
    const mem = { state: undefined, sawStep: false, stamp: 0, quiet: false, lastFire: -Infinity, cache: undefined };
    memory.set(key, mem);
    return mem;
  }

  function checkCache(t = now()) {
    for (const [rid, r] of store.runners) {
      for (const [sid, s] of r.sessions) {
        const key = keyOf(rid, sid);
        const mem = memory.get(key) ?? fresh(key);
        const step = cacheNotice(mem.cache, sessionCacheStage(s, t), s);
        mem.cache = step.mem;
        if (step.fire) {
          play?.(rid, sid, 'cache');
          if (toast) toast(rid, sid, 'cache');
        }
      }
    }
  }

  function onChange() {
    const present = new Set();
    const due = [];
    for (const [rid, r] of store.runners) {
      for (const [sid, s] of r.sessions) {
        const key = keyOf(rid, sid);
        present.add(key);
        const mem = memory.get(key) ?? fresh(key);
        if (s.state !== 'waiting') mem.sawStep = false;
        else if (mem.state !== undefined && mem.state !== s.state) mem.sawStep = true;
        const stamp = !s.unread ? 0 : (s.unread_at || -1);
        const quiet = stamp !== 0 && !!s.unread_quiet;
        if (stamp !== 0 && stamp !== mem.stamp && !quiet && alertIsNews(s.unread_age, mem.sawStep)) due.push([rid, sid]);
        else if (stamp !== 0 && stamp === mem.stamp && mem.quiet && !quiet) due.push([rid, sid]);
        mem.state = s.state;
        mem.stamp = stamp;
        mem.quiet = quiet;
      }
    }
    for (const key of memory.keys()) if (!present.has(key)) memory.delete(key);
    for (const [rid, sid] of due) fire(rid, sid, 'waiting');
    checkCache();
  }

  store.addEventListener('change', onChange);
  store.addEventListener('session-signal', (e) => {
    const d = e.detail ?? {};
    if (typeof d.rid === 'string' && typeof d.sid === 'string') fire(d.rid, d.sid, d.kind);
  });
  onChange();
  every(() => checkCache(), CACHE_CHECK_MS);
  return checkCache;
}

/** Clicks on desktop notifications become the document event of the same name. */
export function bridgeNativeNotificationClicks(shell = globalThis.__OMBREL_SHELL__, doc = globalThis.document) {
  if (!shell || typeof shell.listen !== 'function') return;
  try {
    Promise.resolve(shell.listen('ombrel:notification-click', (ev) => {
      doc?.dispatchEvent(new CustomEvent('ombrel:notification-click', { detail: ev?.payload ?? null }));
    })).catch(() => {});
  } catch {
    // the bridge refused: clicks stay unbridged
  }
}
