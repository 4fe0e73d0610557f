// Which sessions want the user, counted over every runner and handed to every
// attention sink (top-bar count, page icon, dock) on each store change.
import { contributions } from './registry.js';

/** The attention state of a store: {anyUnread, count, loud}. */
export function attentionState(store) {
  let count = 0;
  let loud = 0;
  for (const r of store.runners.values()) {
    for (const s of r.sessions.values()) {
      if (!s.unread || s.muted) continue;
      count += 1;
      if (!s.unread_quiet) loud += 1;
    }
  }
  return { anyUnread: count > 0, count, loud };
}

/** Tells every sink; one that throws is reported and the others still run. */
export function fanOut(state, sinks = contributions('attention')) {
  for (const sink of sinks) {
    try {
      sink.update(state);
    } catch (err) {
      console.error('attention sink failed', err);
    }
  }
}

export function initAttention(store) {
  const round = () => fanOut(attentionState(store));
  store.addEventListener('change', round);
  round();
  return round;
}
