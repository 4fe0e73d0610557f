// The hub keeps four small documents per user ("views", "ownlist", "runnerorder",
// "sshbook"); every window holds a copy and writes its changes back with the
// version it last took. Nothing is written before the hub's first announcement.

// Writes still unanswered that an echo is looked for among.
const SENT_KEPT = 8;

export class SyncDocs {
  constructor({ send, canSend }) {
    this.send = send;
    this.canSend = canSend;
    this.docs = new Map();
    this.suppress = 0;
    // Names whose push found the link not open yet. The desktop's hub can
    // announce the documents before the page holds the link's number, and a
    // frame sent then is dropped; these go when the link opens.
    this.held = new Set();
  }

  state(name) {
    let s = this.docs.get(name);
    if (!s) {
      // `sent`: the texts written since the version last taken, oldest first.
      s = { version: null, lastSent: '', sent: [] };
      this.docs.set(name, s);
    }
    return s;
  }

  version(name) {
    return this.docs.get(name)?.version ?? null;
  }

  push(name, wire) {
    const s = this.state(name);
    if (this.suppress > 0 || s.version === null || wire === s.lastSent) return false;
    if (!this.canSend()) {
      this.held.add(name);
      return false;
    }
    s.lastSent = wire;
    s.sent.push(wire);
    if (s.sent.length > SENT_KEPT) s.sent.shift();
    this.send({ op: 'put_workspace', name, base_version: s.version, workspace: wire });
    return true;
  }

  classify(name, version, body) {
    const s = this.state(name);
    if (s.version !== null && !(Number(version) > Number(s.version))) return 'stale';
    const text = typeof body === 'string' ? body : '';
    // An earlier write of this window coming back while a later one is on
    // its way is an echo too: taking it would undo the later change.
    if (text && (text === s.lastSent || s.sent.includes(text))) return 'echo';
    if (!text) return 'seed';
    return 'apply';
  }

  markVersion(name, version) {
    this.state(name).version = version;
  }

  /**
   * Takes the version of an echo. True when the window's text has moved on
   * since the echoed write: the later write went with the old version, so
   * the hub refuses it and the caller pushes again.
   */
  takeEcho(name, version, body) {
    const s = this.state(name);
    s.version = version;
    const at = s.sent.indexOf(body);
    s.sent = at < 0 ? [] : s.sent.slice(at + 1);
    if (body === s.lastSent) return false;
    s.lastSent = body;
    return true;
  }

  markSeed(name, version) {
    const s = this.state(name);
    s.version = version;
    s.lastSent = '';
    s.sent = [];
  }

  markApplied(name, version, wire) {
    const s = this.state(name);
    s.version = version;
    s.lastSent = wire;
    s.sent = [];
  }

  suppressed(fn) {
    this.suppress += 1;
    try {
      return fn();
    } finally {
      this.suppress -= 1;
    }
  }

  /** The names held back while the link was not open, forgotten here. */
  takeHeld() {
    const names = [...this.held];
    this.held.clear();
    return names;
  }

  clear() {
    this.docs.clear();
    this.held.clear();
  }
}

/**
 * What to do with a document that could not be taken: {freeze, v} when it parsed
 * and comes from a newer build, else {heal}.
 */
export function freezeOrHeal(parsed, ok) {
  if (ok && parsed && typeof parsed === 'object' && typeof parsed.v === 'number' && parsed.v > 1) return { freeze: true, v: parsed.v };
  return { heal: true };
}
