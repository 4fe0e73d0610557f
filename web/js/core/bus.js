// The page's copy of every runner's message bus, as the runners report it, and the
// small formatting rules the bus views share.
export const LEVELS = ['lo', 'norm', 'hi', 'urg'];
export const CEILING = 'norm';
export const HOST = 'host';
export const BUS = 'bus';
export const HISTORY_MAX = 200;
export const DENIED_MAX = 200;

/** Replaces the entry with the same msg_id, or appends and keeps the last 200. */
export function upsert(list, message) {
  const i = list.findIndex((m) => m?.msg_id === message?.msg_id);
  if (i >= 0) list[i] = message;
  else {
    list.push(message);
    while (list.length > HISTORY_MAX) list.shift();
  }
  return list;
}

export function nameOf(state, id) {
  if (id === HOST || id === BUS) return id;
  const mbs = state?.mailboxes ?? [];
  const mb = mbs.find((m) => m?.id === id);
  if (mb) return mbs.some((m) => m !== mb && m?.name === mb.name) ? `${mb.name} · ${mb.id}` : String(mb.name ?? id);
  const pv = (state?.providers ?? []).find((p) => p?.id === id);
  return pv ? String(pv.name ?? id) : String(id ?? '');
}

export function waitText(from, to) {
  const ms = Math.max(0, Number(to) - Number(from));
  if (ms < 3_600_000) return `${Math.max(1, Math.ceil(ms / 60_000))} min`;
  return `${Math.round(ms / 3_600_000)} h`;
}

export function hoursBetween(from, to) {
  const ms = Number(to) - Number(from);
  if (!(ms > 0)) return 0;
  return Math.max(1, Math.round(ms / 3_600_000));
}

const blank = () => ({ available: null, state: null, history: [], denied: [], asked: new Set() });

export class BusStore extends EventTarget {
  constructor() {
    super();
    this.runners = new Map();
    this.listings = new Map();
  }

  of(rid) {
    let r = this.runners.get(rid);
    if (!r) { r = blank(); this.runners.set(rid, r); }
    return r;
  }

  listed(rid, id) {
    if (!this.listings.has(rid)) this.listings.set(rid, new Set());
    this.listings.get(rid).add(id);
  }

  forget(rid) {
    this.runners.delete(rid);
    this.listings.delete(rid);
    this.dispatchEvent(new Event('change'));
  }

  apply(msg, rid) {
    if (!msg || typeof msg !== 'object') return false;
    const waiting = this.listings.get(rid);
    let changed = false;
    if (msg.op === 'bus') {
      waiting?.delete(msg.id);
      const r = this.of(rid);
      r.available = true;
      r.state = msg.state && typeof msg.state === 'object' ? msg.state : null;
      r.history = (Array.isArray(msg.history) ? msg.history : []).slice(-HISTORY_MAX);
      changed = true;
    } else if (msg.op === 'error' && waiting?.has(msg.id)) {
      waiting.delete(msg.id);
      this.of(rid).available = false;
      changed = true;
    } else if (msg.ev === 'bus_state' && msg.state && typeof msg.state === 'object') {
      const r = this.of(rid);
      r.available = true;
      r.state = msg.state;
      changed = true;
    } else if (msg.ev === 'bus_message' && msg.message && typeof msg.message === 'object') {
      const r = this.of(rid);
      r.available = true;
      upsert(r.history, msg.message);
      changed = true;
    } else if (msg.ev === 'bus_denied' && msg.denied && typeof msg.denied === 'object') {
      const r = this.of(rid);
      r.available = true;
      r.denied.push(msg.denied);
      while (r.denied.length > DENIED_MAX) r.denied.shift();
      changed = true;
    }
    if (changed) this.dispatchEvent(new Event('change'));
    return changed;
  }

  withBus() {
    return [...this.runners].filter(([, r]) => r.available === true).map(([rid]) => rid);
  }

  takeNewAsks() {
    const out = [];
    for (const [rid, r] of this.runners) {
      const asks = Array.isArray(r.state?.asks) ? r.state.asks : [];
      const ids = new Set(asks.map((a) => a?.ask_id));
      for (const id of [...r.asked]) if (!ids.has(id)) r.asked.delete(id);
      for (const a of asks) {
        if (!a || r.asked.has(a.ask_id)) continue;
        r.asked.add(a.ask_id);
        out.push([rid, a]);
      }
    }
    return out;
  }

  stillAsks(rid, askId) {
    return (this.runners.get(rid)?.state?.asks ?? []).some((a) => a?.ask_id === askId);
  }
}

/** A status message as shown: a JSON status object read out, else the text itself. */
export function statusText(text, L = {}) {
  const raw = String(text ?? '');
  const s = raw.trim();
  if (!s.startsWith('{') || !s.endsWith('}')) return raw;
  let o;
  try { o = JSON.parse(s); } catch { return raw; }
  if (!o || typeof o !== 'object' || Array.isArray(o) || !('model' in o || 'context_used' in o || 'doing' in o)) return raw;
  const k = (n) => (typeof n === 'number' && Number.isFinite(n) ? (n >= 1000 ? `${Math.round(n / 1000)}k` : String(n)) : '?');
  const ctx = o.context_used === undefined && o.context_max === undefined ? ''
    : (L.context ?? '{used} / {max} tokens').replace('{used}', k(o.context_used)).replace('{max}', k(o.context_max));
  const parts = [o.model, ctx, o.session, o.doing].filter((p) => typeof p === 'string' && p !== '');
  return parts.length ? parts.join(' · ') : raw;
}
