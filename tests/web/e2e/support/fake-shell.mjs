// A shell bridge for the test page that answers as a tiny runner would:
// enough of list, dirs, spawn and attach for one shell session, echoing
// Stdin back as Stdout. Every frame the page sends is kept in
// window.__fake.frames (kind byte, bytes, page time) for the test to read;
// with window.__fake.redraw set, a Resize is answered by a redraw.
export function fakeShellScript({ sid, snapshot = '$ ' }) {
  const enc = new TextEncoder();
  const dec = new TextDecoder();
  const sidBytes = Uint8Array.from(sid.replace(/-/g, '').match(/../g).map((h) => parseInt(h, 16)));
  const fake = { frames: [], stdinBytes: 0, seq: 1n, channel: null };
  window.__fake = fake;
  const push = (bytes) => setTimeout(() => fake.channel?.onmessage?.(bytes), 0);
  const json = (kind, obj) => {
    const t = enc.encode(JSON.stringify(obj));
    const f = new Uint8Array(1 + t.length);
    f[0] = kind;
    f.set(t, 1);
    push(f);
  };
  const stdout = (payload) => {
    const f = new Uint8Array(25 + payload.length);
    f[0] = 0;
    f.set(sidBytes, 1);
    new DataView(f.buffer).setBigUint64(17, fake.seq, false);
    fake.seq += 1n;
    f.set(payload, 25);
    push(f);
  };
  const b64 = (s) => btoa(String.fromCharCode(...enc.encode(s)));
  function onFrame(data) {
    const kind = data[0];
    fake.frames.push({ kind, len: data.length, bytes: data, at: Date.now() });
    if (kind === 1) {
      const payload = data.subarray(25);
      fake.stdinBytes += payload.length;
      stdout(payload);
      return;
    }
    if (kind === 4 && fake.redraw) {
      stdout(enc.encode('\x1b[H\x1b[2J$ '));
      return;
    }
    if (kind !== 3) return;
    const m = JSON.parse(dec.decode(data.subarray(1)));
    const state = { session_id: sid, state: 'idle', session_type: 'shell', cwd: '/tmp', title: 'sh' };
    if (m.op === 'list') json(3, { op: 'sessions', id: m.id, sessions: [state] });
    else if (m.op === 'list_dirs') json(3, { op: 'dirs', id: m.id, dirs: ['/tmp'], default_cwd: '/tmp', roots: ['/tmp'], settings_api: true });
    else if (m.op === 'list_session_types') json(3, { op: 'session_types', id: m.id, types: [{ id: 'shell', label: 'Shell' }] });
    else if (m.op === 'spawn') json(3, { op: 'spawned', id: m.id, session_id: sid });
    else if (m.op === 'attach') {
      const view = `v${m.id}`;
      json(3, {
        op: 'attached', id: m.id, view_id: view, present: [{ view_id: view, is_size_owner: m.access !== 'ro' }],
        effective_size: { cols: 80, rows: 24 }, cursor_visible: true, snapshot_b64: b64(snapshot), next_seq: Number(fake.seq),
      });
    }
  }
  class Channel { constructor() { this.onmessage = null; this.onclose = null; } }
  window.__OMBREL_SHELL__ = {
    Channel,
    invoke(cmd, args) {
      if (cmd === 'ombrel_open') {
        fake.channel = args.onFrame;
        return Promise.resolve(1);
      }
      if (cmd === 'ombrel_send') {
        onFrame(Uint8Array.from(args.data));
        return Promise.resolve(null);
      }
      return Promise.resolve(null);
    },
  };
}
