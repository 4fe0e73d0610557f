import { openPage } from '../serve_web.mjs';

// A stand-in for the hub behind the desktop shell's bridge, for page tests of the
// whole application: the control connection (ControlHello up, ControlEvent down)
// and runner connections (Control up and down, Event down, Stdout down). It answers
// the listing requests from a small session table, attaches with a snapshot and a
// few Stdout frames, and records every request the page sends, in order, as
// window.__hub.calls ({conn, kind, runner, op, msg}). window.__hub offers
// drop(conn), event(conn, obj), reply(conn, obj), setSessions(rid, list) and
// stdout(sid, text) for the test to drive it. Connections are numbered from 1 in
// the order the page opens them. The other desktop commands are recorded as
// window.__hub.invokes ({cmd, args}) and answered by window.__hub.answers[cmd]
// when the test sets one (else null); window.__hub.emit(name, payload) sends a
// shell event to the page's listeners. window.__hub.settings[rid] is the
// runner_settings reply's body; window.__hub.handlers[op](conn, msg, rid) takes a
// runner request instead of the table (returning false hands it back).
export function fakeHubScript(fixture) {
  const enc = new TextEncoder();
  const dec = new TextDecoder();
  const hub = {
    calls: [], conns: new Map(), next: 1, seq: new Map(), runners: fixture.runners,
    sessions: fixture.sessions ?? {}, restorable: fixture.restorable ?? {}, roots: fixture.roots ?? ['/tmp'],
    settings: fixture.settings ?? {}, handlers: {},
  };
  window.__hub = hub;
  const sidBytes = (sid) => Uint8Array.from(sid.replace(/-/g, '').match(/../g).map((h) => parseInt(h, 16)));
  const deliver = (conn, bytes) => setTimeout(() => { const c = hub.conns.get(conn); if (c && !c.closed) c.onFrame.onmessage?.(bytes); }, 0);
  const json = (conn, kind, obj) => {
    const body = enc.encode(JSON.stringify(obj));
    const f = new Uint8Array(1 + body.length);
    f[0] = kind;
    f.set(body, 1);
    deliver(conn, f);
  };
  hub.reply = (conn, obj) => json(conn, 3, obj);
  hub.event = (conn, obj) => json(conn, hub.conns.get(conn)?.kind === 'control' ? 17 : 2, obj);
  const runnerConns = (rid) => [...hub.conns].filter(([, c]) => !c.closed && c.kind === 'ws' && c.runner === rid).map(([n]) => n);
  hub.stdout = (rid, sid, text) => {
    const seq = (hub.seq.get(sid) ?? 0) + 1;
    hub.seq.set(sid, seq);
    const payload = typeof text === 'string' ? enc.encode(text) : Uint8Array.from(text);
    const f = new Uint8Array(25 + payload.length);
    f[0] = 0;
    f.set(sidBytes(sid), 1);
    new DataView(f.buffer).setBigUint64(17, BigInt(seq), false);
    f.set(payload, 25);
    for (const n of runnerConns(rid)) deliver(n, f);
  };
  hub.setSessions = (rid, list) => {
    hub.sessions[rid] = list;
    for (const n of runnerConns(rid)) hub.reply(n, { op: 'sessions', id: 'hub-0', sessions: list });
  };
  hub.drop = (conn) => {
    const c = hub.conns.get(conn);
    if (!c || c.closed) return false;
    c.closed = true;
    setTimeout(() => c.onFrame.onclose?.(), 0);
    return true;
  };
  hub.views = new Map();
  // Restorable lists held back (fixture.holdRestorable) until the test lets them go.
  hub.held = [];
  hub.release = () => { for (const fn of hub.held.splice(0)) fn(); };
  const b64 = (s) => btoa(String.fromCharCode(...enc.encode(s)));

  function onRunner(n, c, m) {
    const rid = c.runner;
    if (typeof hub.handlers[m.op] === 'function' && hub.handlers[m.op](n, m, rid) !== false) return;
    const list = hub.sessions[rid] ?? [];
    switch (m.op) {
      case 'list': hub.reply(n, { op: 'sessions', id: m.id, sessions: list }); break;
      case 'list_session_types': hub.reply(n, { op: 'session_types', id: m.id, types: fixture.types ?? [{ id: 'shell', label: 'Shell', resumable: false }] }); break;
      case 'list_dirs': hub.reply(n, { op: 'dirs', id: m.id, dirs: hub.roots, default_cwd: hub.roots[0], roots: hub.roots, settings_api: true }); break;
      case 'list_recent': hub.reply(n, { op: 'recent', id: m.id, recent: (fixture.recent ?? {})[rid] ?? [] }); break;
      case 'list_restorable': {
        const answer = () => hub.reply(n, { op: 'restorable', id: m.id, sessions: hub.restorable[rid] ?? [] });
        if (fixture.holdRestorable) hub.held.push(answer);
        else answer();
        break;
      }
      case 'bus_list': hub.reply(n, { op: 'bus_items', id: m.id, items: [] }); break;
      case 'browse_dir': {
        const path = m.path ?? hub.roots[0];
        const entries = (fixture.dirs ?? {})[path];
        if (entries) hub.reply(n, { op: 'dir_listing', id: m.id, listing: { path, entries } });
        else hub.reply(n, { op: 'error', id: m.id, message: 'path not found' });
        break;
      }
      case 'spawn': {
        const sid = `33333333-3333-4333-8333-${String(hub.next++).padStart(12, '0')}`;
        hub.reply(n, { op: 'spawned', id: m.id, session_id: sid });
        hub.setSessions(rid, [...list, { session_id: sid, state: 'idle', session_type: m.session_type, cwd: m.cwd }]);
        break;
      }
      case 'spawn_with_params': {
        const sid = `44444444-4444-4444-8444-${String(hub.next++).padStart(12, '0')}`;
        const p = Object.fromEntries(m.params ?? []);
        const target = `${p.user ? `${p.user}@` : ''}${p.host}${p.port ? `:${p.port}` : ''}`;
        hub.reply(n, { op: 'spawned', id: m.id, session_id: sid });
        hub.setSessions(rid, [...list, { session_id: sid, state: 'idle', session_type: m.session_type, cwd: '', target }]);
        break;
      }
      case 'get_runner_settings': hub.reply(n, { op: 'runner_settings', id: m.id, ...(hub.settings[rid] ?? { version: 1, browse: { roots: hub.roots } }) }); break;
      case 'attach': {
        const s = list.find((x) => x.session_id === m.session_id);
        if (!s) { hub.reply(n, { op: 'error', id: m.id, message: 'no such session' }); break; }
        const viewId = `v${n}-${m.id}`;
        const owner = [...hub.views.values()].find((v) => v.sid === m.session_id && v.owner);
        hub.views.set(viewId, { sid: m.session_id, owner: false });
        const next = (hub.seq.get(m.session_id) ?? 0) + 1;
        const since = typeof m.since_seq === 'number' ? m.since_seq : null;
        const present = [...hub.views].filter(([, v]) => v.sid === m.session_id).map(([id, v]) => ({ view_id: id, is_size_owner: v.owner }));
        const reply = { op: 'attached', id: m.id, view_id: viewId, present, effective_size: { cols: 80, rows: 24 }, cursor_visible: true, next_seq: next };
        if (since === null) reply.snapshot_b64 = b64(s.__screen ?? '$ ');
        hub.reply(n, reply);
        if (owner) break;
        break;
      }
      case 'claim_size': {
        for (const v of hub.views.values()) if (v.sid === m.session_id) v.owner = false;
        const v = hub.views.get(m.view_id);
        if (v) v.owner = true;
        const present = [...hub.views].filter(([, x]) => x.sid === m.session_id).map(([id, x]) => ({ view_id: id, is_size_owner: x.owner }));
        hub.event(n, { ev: 'presence', session_id: m.session_id, views: present, effective_size: { cols: 80, rows: 24 } });
        break;
      }
      default: break;
    }
  }

  function onFrame(n, data) {
    const c = hub.conns.get(n);
    if (!c || c.closed) return;
    const kind = data[0];
    if (kind !== 3 && kind !== 16) {
      const call = { conn: n, kind, runner: c.runner, op: null };
      // Stream frames: the sequence (an upload's chunk number) and the payload's length; input as text.
      if (data.length >= 25) {
        call.seq = Number(new DataView(data.buffer, data.byteOffset, data.length).getBigUint64(17, false));
        call.len = data.length - 25;
        if (kind === 1) call.text = dec.decode(data.subarray(25));
      }
      hub.calls.push(call);
      return;
    }
    const m = JSON.parse(dec.decode(data.subarray(1)));
    hub.calls.push({ conn: n, kind, runner: c.runner, op: m.op, msg: m });
    if (c.kind === 'control') {
      if (m.op === 'hello') hub.event(n, { ev: 'snapshot', runners: hub.runners, pending: [] });
      return;
    }
    onRunner(n, c, m);
  }

  class Channel { constructor() { this.onmessage = null; this.onclose = null; } }
  hub.invokes = [];
  hub.answers = {};
  hub.listeners = [];
  hub.emit = (name, payload) => {
    for (const l of hub.listeners.slice()) if (l.name === name) l.handler({ event: name, payload });
  };
  window.__OMBREL_SHELL__ = {
    Channel,
    listen(name, handler) {
      const l = { name, handler };
      hub.listeners.push(l);
      return Promise.resolve(() => { hub.listeners = hub.listeners.filter((x) => x !== l); });
    },
    window: { close: () => { hub.invokes.push({ cmd: 'window.close', args: {} }); return Promise.resolve(null); } },
    invoke(cmd, args) {
      if (cmd === 'ombrel_open') {
        const n = hub.next++;
        hub.conns.set(n, { kind: args.kind, runner: args.runner, role: args.role, onFrame: args.onFrame, closed: false });
        hub.calls.push({ conn: n, kind: 'open', runner: args.runner, op: `open:${args.kind}` });
        return Promise.resolve(n);
      }
      if (cmd === 'ombrel_send') {
        onFrame(args.conn, Uint8Array.from(args.data));
        return Promise.resolve(null);
      }
      if (cmd === 'ombrel_close') {
        const c = hub.conns.get(args.conn);
        if (c) c.closed = true;
        return Promise.resolve(null);
      }
      hub.invokes.push({ cmd, args });
      const answer = hub.answers[cmd];
      return answer ? Promise.resolve().then(() => answer(args)) : Promise.resolve(null);
    },
  };
}

// A page of the desktop edition whose hub is the stand-in above, serving `fixture`.
export async function openHubPage(browser, fixture) {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.addInitScript(fakeHubScript, fixture);
  return page;
}
