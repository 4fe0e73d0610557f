// The hub's control connection and one wire connection per listed runner: what
// is sent when one opens, who hears its replies and in what order, what is
// settled when one closes, and the waiting-request tables that a close settles.
import { WsConn } from '../ws.js';
import { mintRequestId, ownsRequestId } from '../ombrel.js';
import { dispatchControlEvent, exposureFrom } from '../core/control-dispatch.js';
import { t } from '../core/i18n.js';

export const SETTLE_MS = 8000;

/** The start of every connection URL: the configured base, else this page's host. */
export function connectionOrigin(config, loc = globalThis.location) {
  if (config?.wsBase) return config.wsBase.replace(/\/+$/, '');
  const secure = loc?.protocol === 'https:';
  return `${secure ? 'wss' : 'ws'}://${loc?.host ?? 'localhost'}`;
}

/** Whether a reply carries a request id that a waiting entry can be keyed by. */
export const hasId = (msg) => (typeof msg?.id === 'number' && Number.isFinite(msg.id)) || (typeof msg?.id === 'string' && msg.id !== '');

/** The JSON text of a runner_settings reply's browse roots (an empty list when absent). */
export function rootsText(msg) {
  const roots = msg?.browse && Array.isArray(msg.browse.roots) ? msg.browse.roots : [];
  return JSON.stringify(roots);
}

/**
 * deps: store, origin, hooks {onControlOpen, onControlClose, onRunnerOpen(rid),
 * onRunnerClose(rid), onRunnerGone(rid), onRunnerJson(rid, msg) (the consumers
 * this module does not own, called in their turn), onSpawned(rid, msg),
 * onWorkspace(msg), onChange()}; setTimer/clearTimer for tests.
 */
export function createConnections(deps) {
  const { store, hooks = {} } = deps;
  const setTimer = deps.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = deps.clearTimer ?? ((id) => clearTimeout(id));
  const makeConn = deps.makeConn ?? ((url) => new WsConn(url));
  const call = (name, ...args) => { try { return hooks[name]?.(...args); } catch (err) { console.error(`ombrel: ${name} failed`, err); return undefined; } };

  const conns = new Map();
  const pendingSpawns = new Map();
  const pendingBus = new Map();
  const pendingUploads = new Map();
  const pictureSourceAsks = new Map();
  const pendingClaim = new Map();
  const settingsRoots = new Map();
  const runnersSettling = new Map();
  const exposureSubs = new Set();
  let hubExposure = null;
  let controlConn = null;
  let controlStarted = false;

  const tell = (msg) => { for (const fn of [...exposureSubs]) { try { fn(msg); } catch (err) { console.error('ombrel: exposure subscriber', err); } } };

  function send(rid, obj) {
    const entry = conns.get(rid);
    if (!entry) return null;
    const id = obj.id ?? entry.nextId();
    entry.conn.sendControl({ ...obj, id });
    return id;
  }

  function stopSettling(rid) {
    const s = runnersSettling.get(rid);
    if (!s) return;
    clearTimer(s.timer);
    runnersSettling.delete(rid);
    // Panes held while the runner settled may be cleared now.
    call('onSettled', rid);
    call('onChange');
  }

  function startSettling(rid) {
    const old = runnersSettling.get(rid);
    if (old) clearTimer(old.timer);
    const entry = { sessions: false, restorable: false, timer: null };
    entry.timer = setTimer(() => { if (runnersSettling.get(rid) === entry) stopSettling(rid); }, SETTLE_MS);
    runnersSettling.set(rid, entry);
  }

  function noteSettled(rid, which) {
    const s = runnersSettling.get(rid);
    if (!s) return;
    s[which] = true;
    if (s.sessions && s.restorable) stopSettling(rid);
  }

  // Every entry of this runner in a table keyed "rid" + sep + id.
  function takeEntries(map, rid, sep) {
    const out = [];
    for (const [k, v] of [...map]) {
      if (k.startsWith(`${rid}${sep}`)) {
        map.delete(k);
        out.push(v);
      }
    }
    return out;
  }

  function onRunnerJson(rid, msg) {
    call('onRunnerJson', rid, msg, 'pictures');
    store.apply(msg, rid);
    call('onRunnerJson', rid, msg, 'listings');
    if (msg.op === 'runner_settings') {
      const text = rootsText(msg);
      const before = settingsRoots.get(rid);
      settingsRoots.set(rid, text);
      if (before !== undefined && before !== text) send(rid, { op: 'list_dirs' });
    }
    // The page's ids are numbers and the runner echoes them as it got them: an
    // answer settles its entry by id, whatever the id's JSON type.
    if ((msg.op === 'error' || msg.op === 'ok') && hasId(msg)) {
      const spawn = pendingSpawns.get(`${rid}#${msg.id}`);
      if (spawn) {
        pendingSpawns.delete(`${rid}#${msg.id}`);
        if (msg.op === 'error') spawn.onError?.(typeof msg.message === 'string' && msg.message ? msg.message : 'spawn failed');
      }
    }
    call('onRunnerJson', rid, msg, 'bus');
    // A waiting bus request: `ok` and `bus_sent` answer it, `error` refuses it.
    if ((msg.op === 'ok' || msg.op === 'bus_sent' || msg.op === 'error') && hasId(msg)) {
      const w = pendingBus.get(`${rid}:${msg.id}`);
      if (w) {
        pendingBus.delete(`${rid}:${msg.id}`);
        if (msg.op === 'error') w.reject?.(new Error((typeof msg.message === 'string' && msg.message) || 'failed'));
        else w.resolve?.(msg);
      }
    }
    call('onRunnerJson', rid, msg, 'uploads');
    call('onRunnerJson', rid, msg, 'attached');
    call('onRunnerJson', rid, msg, 'cursor');
    if (msg.op === 'sessions') noteSettled(rid, 'sessions');
    if (msg.op === 'restorable') noteSettled(rid, 'restorable');
    if (msg.op === 'spawned') {
      send(rid, { op: 'list' });
      if (ownsRequestId(msg.id)) {
        const spawn = pendingSpawns.get(`${rid}#${msg.id}`) ?? null;
        pendingSpawns.delete(`${rid}#${msg.id}`);
        call('onSpawned', rid, msg, spawn);
      }
    }
  }

  function onRunnerOpen(rid) {
    startSettling(rid);
    store.setRunnerStatus(rid, 'open');
    for (const op of ['list', 'list_session_types', 'list_dirs', 'list_recent', 'list_restorable']) send(rid, { op });
    call('onChange');
    const busId = mintRequestId();
    call('onBusListing', rid, busId);
    send(rid, { op: 'bus_list', id: busId });
    send(rid, { op: 'get_runner_settings' });
    call('onRunnerOpen', rid);
  }

  function onRunnerClose(rid) {
    store.setRunnerStatus(rid, 'closed');
    call('onDropListings', rid);
    for (const u of takeEntries(pendingUploads, rid, ':')) u.reject?.(new Error('connection lost'));
    for (const ask of takeEntries(pictureSourceAsks, rid, ':')) { if (typeof ask === 'function') ask(false); }
    dropBus(rid);
    for (const s of takeEntries(pendingSpawns, rid, '#')) s.onError?.('connection lost');
    call('onRunnerClose', rid);
  }

  // The runner's bus goes with its connection: waiting requests fail, its bus is forgotten.
  function dropBus(rid) {
    for (const b of takeEntries(pendingBus, rid, ':')) b.reject?.(new Error(t('bus.notConnected', undefined, 'The machine is not connected.')));
    call('onBusForget', rid);
  }

  function connectRunner(rid) {
    if (conns.has(rid)) return;
    const conn = makeConn(`${deps.origin}/ws?runner=${encodeURIComponent(rid)}`);
    const entry = { conn, nextId: mintRequestId };
    conns.set(rid, entry);
    conn.addEventListener('open', () => { if (conns.get(rid) === entry) onRunnerOpen(rid); });
    conn.addEventListener('close', () => { if (conns.get(rid) === entry) onRunnerClose(rid); });
    conn.addEventListener('json', (ev) => { if (conns.get(rid) === entry) onRunnerJson(rid, ev.detail); });
    conn.connect();
  }

  function disconnectRunner(rid) {
    const entry = conns.get(rid);
    if (entry) {
      conns.delete(rid);
      entry.conn.stop();
    }
    settingsRoots.delete(rid);
    const s = runnersSettling.get(rid);
    if (s) { clearTimer(s.timer); runnersSettling.delete(rid); }
    call('onDropListings', rid);
    // A stopped connection says nothing more: what its close would settle is settled here.
    dropBus(rid);
    call('onRunnerGone', rid);
    store.removeRunner(rid);
  }

  function applyInventory(runners) {
    const list = (Array.isArray(runners) ? runners : []).filter((r) => r && typeof r.id === 'string' && r.id);
    store.initRunners(list);
    for (const r of list) if (!conns.has(r.id)) connectRunner(r.id);
    const keep = new Set(list.map((r) => r.id));
    for (const rid of [...conns.keys()]) if (!keep.has(rid)) disconnectRunner(rid);
    // runners the store still knows without a listing or a connection go too
    for (const rid of [...store.runners.keys()]) if (!keep.has(rid)) disconnectRunner(rid);
  }

  function runnerAdded(runner) {
    if (!runner || typeof runner.id !== 'string' || !runner.id) return;
    store.initRunners([runner]);
    if (!conns.has(runner.id)) connectRunner(runner.id);
  }

  const controlHandlers = {
    snapshot: (m) => {
      store.gatewayReachable = true;
      applyInventory(m.runners);
      call('onPending', m.pending);
      call('onOffline');
    },
    runner_added: (m) => runnerAdded(m.runner),
    runner_removed: (m) => { if (typeof m.id === 'string') disconnectRunner(m.id); },
    runner_online: () => {},
    runner_offline: () => {},
    pending_added: (m) => call('onPending', m.pending),
    pending_resolved: (m) => call('onPendingResolved', m.req_id),
    workspace: (m) => {
      const name = typeof m.name === 'string' ? m.name : 'views';
      if (['views', 'ownlist', 'runnerorder', 'sshbook'].includes(name)) call('onWorkspace', name, m.version, m.workspace);
    },
    hub_exposure: (m) => {
      hubExposure = exposureFrom(m);
      tell({ type: 'applied', state: hubExposure });
    },
    hub_exposure_rejected: (m) => tell({ type: 'rejected', reason: m.reason }),
  };

  function startControl() {
    if (controlStarted) return;
    controlStarted = true;
    controlConn = makeConn(`${deps.origin}/control`);
    controlConn.addEventListener('open', () => {
      store.gatewayReachable = true;
      // The hello opens the link's conversation: documents held back while the
      // link was down go only after it.
      controlConn.sendControlHello();
      call('onControlOpen');
      tell({ type: 'status' });
    });
    controlConn.addEventListener('close', () => {
      store.gatewayReachable = false;
      call('onControlClose');
      tell({ type: 'status' });
    });
    controlConn.addEventListener('json', (ev) => dispatchControlEvent(ev.detail, controlHandlers));
    controlConn.connect();
  }

  function reconnectAll() {
    if (controlStarted) controlConn?.reconnectNow();
    for (const { conn } of conns.values()) conn.reconnectNow();
  }

  const exposure = {
    get: () => hubExposure,
    status: () => (store.gatewayReachable ? 'open' : 'closed'),
    canSend: () => controlConn !== null,
    set(patch) {
      if (!controlConn) return;
      controlConn.sendControlUp({ op: 'set_hub_exposure', base_version: hubExposure?.version ?? 0, ...(patch ?? {}) });
    },
    subscribe(fn) {
      exposureSubs.add(fn);
      return () => exposureSubs.delete(fn);
    },
  };

  return {
    conns, pendingSpawns, pendingBus, pendingUploads, pictureSourceAsks, pendingClaim, runnersSettling, settingsRoots,
    connFor: (rid) => conns.get(rid)?.conn ?? null,
    isSettling: (rid) => runnersSettling.has(rid),
    send, startControl, reconnectAll, applyInventory, runnerAdded, disconnectRunner, connectRunner,
    controlHandlers, exposure,
    controlConn: () => controlConn,
    // Test access to the ordered consumer chain.
    _onRunnerJson: onRunnerJson,
  };
}
