// The page's one model of what the runners report: runners, their sessions
// and the runner-wide lists. Fed every reply and event of every runner
// connection; raises "change" when something that is drawn changed.
import { ctxFromEvent, sameCtx } from './core/context-fill.js';

export const SAME_RESTART_MS = 1500;

const str = (v) => (typeof v === 'string' ? v : '');
const bool = (v) => v === true;
const num = (v) => typeof v === 'number' && Number.isFinite(v);
const list = (v) => (Array.isArray(v) ? v : []);
const obj = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : null);

function startSession(sid) {
  return {
    session_id: sid, state: 'unknown', unreachable: false, views: 0,
    title: '', session_name: '', cwd: '', session_type: '', last_prompt: '', agent_uuid: '',
    target: '', peer_ref: '', peer_name: '', is_owner: false, eff_cols: null, eff_rows: null,
    muted: false, unread: false, unread_since: 0, unread_at: 0, unread_age: null, unread_quiet: false,
    last_ts: null, last_at: 0,
  };
}

function startRunner(r) {
  return {
    id: r.id, label: str(r.label) || r.id, addr: str(r.addr), provider_id: str(r.provider_id),
    version: str(r.version), status: 'connecting', collapsed: false, sessions: new Map(),
    commands: [], settings: null, settingsApi: false, dirs: [], default_cwd: '', roots: [],
    recent: [], restorable: [],
    // Whether a `restorable` list has come: until then an absent session may still be offered.
    restorableListed: false,
    // Offers were taken away since the last `sessions` list: sessions being restored
    // may be missing from the sessions known until the next list names them.
    offersTaken: false,
    // Whether a `sessions` list has come: until then the sessions known are not
    // all the runner has.
    listed: false,
  };
}

const same = (a, b) => a === b || JSON.stringify(a) === JSON.stringify(b);

const START = startSession('');

// Stable order by position in the user's list; the others after, as given.
export function orderRunners(runners, order, idOf = (r) => r.id) {
  const pos = new Map();
  (order ?? []).forEach((id, i) => { if (!pos.has(id)) pos.set(id, i); });
  return runners
    .map((r, i) => ({ r, i, p: pos.has(idOf(r)) ? pos.get(idOf(r)) : Infinity }))
    .sort((a, b) => (a.p - b.p) || (a.i - b.i))
    .map((x) => x.r);
}

export class SessionStore extends EventTarget {
  constructor({ now = () => Date.now(), keepPicturesOf = null } = {}) {
    super();
    this.now = now;
    this.keepPicturesOf = keepPicturesOf;
    this.runners = new Map();
    this.runnerOrder = [];
    this.pendingAttaches = new Map();
    this.viewIds = new Map();
    this.gatewayReachable = true;
  }

  _change() { this.dispatchEvent(new Event('change')); }

  initRunners(items) {
    for (const r of list(items)) {
      if (!r || typeof r.id !== 'string') continue;
      const known = this.runners.get(r.id);
      if (!known) this.runners.set(r.id, startRunner(r));
      else if (typeof r.version === 'string' && r.version !== known.version) known.version = r.version;
    }
    this._change();
  }

  _dropRunnerKeys(map, rid) {
    for (const k of [...map.keys()]) if (k.startsWith(`${rid}:`)) map.delete(k);
  }

  removeRunner(rid) {
    const known = this.runners.delete(rid);
    this._dropRunnerKeys(this.pendingAttaches, rid);
    this._dropRunnerKeys(this.viewIds, rid);
    if (known) this._change();
  }

  setRunnerStatus(rid, status) {
    const r = this.runners.get(rid);
    if (r) {
      r.status = status;
      if (status !== 'open') {
        this._dropRunnerKeys(this.pendingAttaches, rid);
        // A machine that comes back (restarted, perhaps) tells its offers again.
        r.restorableListed = false;
        for (const [sid, s] of r.sessions) {
          if (s.restart_planned !== undefined) {
            const { restart_planned: _, ...rest } = s;
            r.sessions.set(sid, rest);
          }
        }
      }
    }
    this._change();
  }

  toggleCollapsed(rid) {
    const r = this.runners.get(rid);
    if (r) r.collapsed = !r.collapsed;
    this._change();
  }

  session(rid, sid) {
    return this.runners.get(rid)?.sessions.get(sid) ?? null;
  }

  ownership(rid, sid) {
    const s = this.session(rid, sid);
    return {
      isOwner: s ? s.is_owner : false,
      effCols: s ? s.eff_cols : null,
      effRows: s ? s.eff_rows : null,
      ownerViewId: s?.owner_view_id ?? null,
    };
  }

  notePendingAttach(rid, sid, attachId) { this.pendingAttaches.set(`${rid}:${attachId}`, sid); }
  myViewId(rid, sid) { return this.viewIds.get(`${rid}:${sid}`) ?? null; }
  forgetViewId(rid, sid) { this.viewIds.delete(`${rid}:${sid}`); }

  setRunnerOrder(ids) {
    const next = list(ids).filter((x) => typeof x === 'string');
    if (next.length === this.runnerOrder.length && next.every((x, i) => x === this.runnerOrder[i])) return;
    this.runnerOrder = next;
    this._change();
  }

  orderedRunners() {
    return orderRunners([...this.runners.values()], this.runnerOrder);
  }

  tree() {
    return this.orderedRunners().map((runner) => {
      const groups = new Map();
      for (const s of runner.sessions.values()) {
        if (!groups.has(s.cwd)) groups.set(s.cwd, []);
        groups.get(s.cwd).push(s);
      }
      const folders = [...groups].map(([key, sessions]) => ({ key, sessions }));
      folders.sort((a, b) => {
        const la = a.key.toLowerCase();
        const lb = b.key.toLowerCase();
        if (la !== lb) return la < lb ? -1 : 1;
        return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
      });
      return { runner, folders };
    });
  }

  // The store's upsert: true when the record changed.
  _upsert(rid, sid, change) {
    const r = this.runners.get(rid);
    if (!r || typeof sid !== 'string' || !sid) return false;
    for (const k of Object.keys(change)) if (change[k] === undefined) delete change[k];
    const old = r.sessions.get(sid);
    if (old) {
      if (old.state === 'working' && 'state' in change && change.state !== 'working') change.rested_at = this.now();
      if (Object.keys(change).every((k) => same(old[k], change[k]))) return false;
    }
    r.sessions.set(sid, { ...(old ?? startSession(sid)), ...change });
    return true;
  }

  _remove(rid, sid, field) {
    const s = this.session(rid, sid);
    if (!s || !(field in s)) return false;
    const copy = { ...s };
    delete copy[field];
    this.runners.get(rid).sessions.set(sid, copy);
    return true;
  }

  _presence(rid, sid, views, eff) {
    const change = {};
    const vs = list(views).filter(obj);
    change.views = vs.length;
    const e = obj(eff);
    if (e && num(e.cols) && num(e.rows)) {
      change.eff_cols = e.cols;
      change.eff_rows = e.rows;
    }
    const mine = this.myViewId(rid, sid);
    if (mine === null) change.is_owner = false;
    else {
      const v = vs.find((x) => x.view_id === mine);
      if (v) change.is_owner = v.is_size_owner === true;
    }
    if (vs.length) change.owner_view_id = vs.find((x) => x.is_size_owner === true)?.view_id ?? null;
    return this._upsert(rid, sid, change);
  }

  apply(msg, rid) {
    if (!msg || typeof msg !== 'object') return false;
    const r = this.runners.get(rid);
    const sid = msg.session_id;
    let changed = false;
    if (typeof msg.ev === 'string') {
      switch (msg.ev) {
        case 'status': {
          changed = this._upsert(rid, sid, {
            state: typeof msg.state === 'string' ? msg.state : 'unknown',
            starting: bool(msg.starting),
            unreachable: typeof msg.actor === 'string' && msg.actor.startsWith('gateway:'),
          });
          if (msg.state !== 'dead' && msg.state !== 'failed') changed = this._remove(rid, sid, 'exit_code') || changed;
          break;
        }
        case 'title': changed = this._upsert(rid, sid, { title: str(msg.title) }); break;
        case 'exit':
          changed = this._upsert(rid, sid, { state: 'dead', unreachable: false, exit_code: num(msg.code) ? msg.code : undefined });
          break;
        case 'presence': changed = this._presence(rid, sid, msg.views, msg.effective_size); break;
        case 'resize_applied': {
          const e = obj(msg.effective_size);
          if (e) changed = this._upsert(rid, sid, { eff_cols: num(e.cols) ? e.cols : undefined, eff_rows: num(e.rows) ? e.rows : undefined });
          break;
        }
        case 'mute': changed = this._upsert(rid, sid, { muted: bool(msg.muted) }); break;
        case 'unread': changed = this._unread(rid, sid, msg); break;
        case 'activity': changed = this._activity(rid, sid, msg); break;
        case 'context': {
          const s = this.session(rid, sid);
          const ctx = ctxFromEvent(msg, this.now());
          if (s && ctx && !sameCtx(s.ctx, ctx)) changed = this._upsert(rid, sid, { ctx });
          break;
        }
        case 'bell':
        case 'notify':
          this.dispatchEvent(new CustomEvent('session-signal', {
            detail: { rid, sid, kind: msg.ev, text: msg.ev === 'notify' ? str(msg.text) : '' },
          }));
          return true;
        default: return false;
      }
      if (changed) this._change();
      return true;
    }
    switch (msg.op) {
      case 'attached': {
        const key = `${rid}:${msg.id}`;
        if (!this.pendingAttaches.has(key)) return true;
        const asid = this.pendingAttaches.get(key);
        this.pendingAttaches.delete(key);
        if (msg.view_id !== undefined && msg.view_id !== null) this.viewIds.set(`${rid}:${asid}`, msg.view_id);
        if (this._presence(rid, asid, msg.present, msg.effective_size)) this._change();
        return true;
      }
      case 'error':
        this.pendingAttaches.delete(`${rid}:${msg.id}`);
        return false;
      case 'sessions':
        if (!r) return true;
        r.offersTaken = false;
        if (!r.listed) {
          r.listed = true;
          this._rebuild(r, list(msg.sessions));
          this._change();
        } else if (this._rebuild(r, list(msg.sessions))) this._change();
        return true;
      case 'session_types':
        if (r) r.commands = list(msg.types);
        this._change();
        return true;
      case 'runner_settings':
        if (r) {
          r.settings = {
            version: num(msg.version) ? msg.version : 0,
            browse: obj(msg.browse),
            catalog: list(msg.catalog),
            caps: obj(msg.caps),
            bus: obj(msg.bus),
            plugins: list(msg.plugins),
            plugins_if_drawn: list(msg.plugins_if_drawn),
            agents: list(msg.agents),
          };
        }
        this._change();
        return true;
      case 'restorable':
        if (r) {
          const next = list(msg.sessions);
          const ids = new Set(next.map((o) => o?.session_id));
          if (r.restorable.some((o) => !ids.has(o?.session_id))) r.offersTaken = true;
          r.restorable = next;
          r.restorableListed = true;
        }
        this._change();
        return true;
      case 'dirs':
        if (r) {
          r.dirs = list(msg.dirs);
          r.default_cwd = str(msg.default_cwd);
          r.roots = list(msg.roots);
          r.settingsApi = msg.settings_api === true;
        }
        this._change();
        return true;
      case 'recent':
        if (r) r.recent = list(msg.recent);
        this._change();
        return true;
      default:
        return false;
    }
  }

  _unread(rid, sid, msg) {
    const pageNow = this.now();
    const on = msg.unread === true;
    const at = on && num(msg.unread_since) ? msg.unread_since : 0;
    let since = at;
    let age = null;
    if (at !== 0 && num(msg.now_ms)) {
      since = at - (msg.now_ms - pageNow);
      age = msg.now_ms - at;
    }
    const s = this.session(rid, sid);
    if (at !== 0 && s && s.unread && s.unread_at === at) {
      since = s.unread_since;
      age = s.unread_age;
    }
    return this._upsert(rid, sid, {
      unread: on, unread_since: since, unread_at: at, unread_age: age, unread_quiet: on && msg.quiet === true,
    });
  }

  _activity(rid, sid, msg) {
    const at = num(msg.last_ts) ? msg.last_ts : 0;
    let ts = at === 0 ? null : at;
    if (ts !== null && num(msg.now_ms)) ts -= msg.now_ms - this.now();
    const s = this.session(rid, sid);
    if (s && s.last_at === at) ts = s.last_ts;
    return this._upsert(rid, sid, { last_ts: ts, last_at: at });
  }

  // The fields a sessions list gives, from entry e (old: the record before).
  _listed(e, old, now) {
    let restartPlanned;
    const rp = obj(e.restart_planned);
    if (rp && num(rp.in_ms)) {
      const why = str(rp.why);
      const dueAt = now + Math.max(0, rp.in_ms);
      const prev = old?.restart_planned;
      restartPlanned = prev && prev.why === why && Math.abs(prev.due_at - dueAt) <= SAME_RESTART_MS
        ? prev : { why, due_at: dueAt };
    }
    let restartedBy;
    const rb = obj(e.restarted_by_runner);
    if (rb && num(rb.at_ms)) {
      const why = str(rb.why);
      const prev = old?.restarted_by_runner;
      restartedBy = prev && prev.why === why && prev.at_ms === rb.at_ms ? prev : { why, at_ms: rb.at_ms };
    }
    return {
      session_id: e.session_id,
      state: typeof e.state === 'string' ? e.state : 'unknown',
      starting: bool(e.starting),
      compacting: bool(e.compacting),
      plugins_outdated: bool(e.plugins_outdated),
      restart_recommended: bool(e.restart_recommended),
      restarting: bool(e.restarting),
      mail_off: bool(e.mail_off),
      mail: typeof e.mail === 'boolean' ? e.mail : null,
      compact_at: Number.isInteger(e.compact_at) ? e.compact_at : null,
      session_name: str(e.session_name),
      cwd: str(e.cwd),
      session_type: str(e.session_type),
      last_prompt: str(e.last_prompt),
      peer_ref: str(e.peer_ref),
      peer_name: str(e.peer_name),
      title: typeof e.title === 'string' ? e.title : (old ? old.title : ''),
      agent_uuid: typeof e.agent_uuid === 'string' ? e.agent_uuid : (old ? old.agent_uuid : ''),
      target: typeof e.target === 'string' ? e.target : (old ? old.target : ''),
      restart_planned: restartPlanned,
      restarted_by_runner: restartedBy,
    };
  }

  _rebuild(runner, items) {
    const now = this.now();
    const prev = runner.sessions;
    const listed = [];
    const seen = new Set();
    let differs = false;
    for (const e of items) {
      if (!obj(e) || typeof e.session_id !== 'string' || !e.session_id) continue;
      const old = prev.get(e.session_id);
      const l = this._listed(e, old, now);
      listed.push({ e, old, l });
      seen.add(e.session_id);
      if (!differs && (!old || !listedSame(old, l))) differs = true;
    }
    // Every list, also one that changes nothing here: pictures laid by for a session
    // this record never held (a view closed after its session left) go too.
    this.keepPicturesOf?.(runner.id, seen);
    if (!differs && seen.size === prev.size) return false;
    const next = new Map();
    for (const { e, old, l } of listed) {
      const keep = old ?? START;
      const rec = {
        session_id: l.session_id, state: l.state, unreachable: keep.unreachable, views: keep.views,
        title: l.title, session_name: l.session_name, cwd: l.cwd, session_type: l.session_type,
        last_prompt: l.last_prompt, agent_uuid: l.agent_uuid, target: l.target, peer_ref: l.peer_ref,
        peer_name: l.peer_name, is_owner: keep.is_owner, eff_cols: keep.eff_cols, eff_rows: keep.eff_rows,
        muted: keep.muted, unread: keep.unread, unread_since: keep.unread_since, unread_at: keep.unread_at,
        unread_age: keep.unread_age, unread_quiet: keep.unread_quiet, last_ts: keep.last_ts, last_at: keep.last_at,
        starting: l.starting, compacting: l.compacting, plugins_outdated: l.plugins_outdated,
        restart_recommended: l.restart_recommended, restarting: l.restarting, mail_off: l.mail_off, mail: l.mail,
        compact_at: l.compact_at, restart_planned: l.restart_planned, restarted_by_runner: l.restarted_by_runner,
        owner_view_id: old ? old.owner_view_id : undefined,
        ctx: old?.ctx && (typeof e.agent_uuid !== 'string' || !e.agent_uuid || e.agent_uuid === old.agent_uuid) ? old.ctx : undefined,
        rested_at: old?.state === 'working' && typeof e.state === 'string' && e.state !== 'working' ? now : old?.rested_at,
        exit_code: old && num(old.exit_code) && (e.state === 'dead' || e.state === 'failed') ? old.exit_code : undefined,
      };
      next.set(e.session_id, rec);
    }
    runner.sessions = next;
    return true;
  }
}

// Whether a list entry leaves a record as it is: only these fields count
// (not `starting`), compared exactly.
function listedSame(o, l) {
  return o.state === l.state && o.title === l.title && o.session_name === l.session_name && o.cwd === l.cwd
    && o.session_type === l.session_type && o.last_prompt === l.last_prompt && o.agent_uuid === l.agent_uuid
    && o.target === l.target && o.plugins_outdated === l.plugins_outdated
    && o.restart_recommended === l.restart_recommended && o.restarting === l.restarting && o.peer_ref === l.peer_ref
    && o.peer_name === l.peer_name && o.mail === l.mail && o.mail_off === l.mail_off && o.compact_at === l.compact_at
    && o.compacting === l.compacting && o.restart_planned === l.restart_planned
    && o.restarted_by_runner === l.restarted_by_runner;
}
