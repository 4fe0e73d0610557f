// Tells the kit's shared animation clock whether anything on the page moves.
import { displayState } from './session-state.js';
import { cacheMarkBlinks } from './context-fill.js';

export const BEAT_CHECK_MS = 30000;

export function anyMoving(store, now = Date.now()) {
  let blink = false;
  for (const r of store.runners.values()) {
    if (r.status === 'connecting') return true;
    for (const s of r.sessions.values()) {
      const shown = displayState(s);
      if (shown === 'working' || shown === 'compacting') return true;
      if (s.unread && !s.muted) return true;
      if (!blink && cacheMarkBlinks(r, s, now)) blink = true;
    }
  }
  return blink;
}

/** A drive function: apply runs only when the answer changed (always the first time). */
export function heartbeatDriver(apply, now = () => Date.now()) {
  let last;
  let first = true;
  return (store) => {
    const moving = anyMoving(store, now());
    if (!first && moving === last) return;
    first = false;
    last = moving;
    apply(moving);
  };
}

export function driveHeartbeatFrom(store, apply, every = (fn, ms) => setInterval(fn, ms)) {
  const drive = heartbeatDriver(apply);
  store.addEventListener('change', () => drive(store));
  drive(store);
  every(() => drive(store), BEAT_CHECK_MS);
  return drive;
}
