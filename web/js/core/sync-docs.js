// The hub keeps four small documents per user ("views", "ownlist", "runnerorder",
// "sshbook"); every window holds a copy and writes its changes back with the
// version it last took. Nothing is written before the hub's first announcement.

export class SyncDocs {
  constructor({ send, canSend }) {
    this.send = send;
    this.canSend = canSend;
    this.docs = new Map();
    this.suppress = 0;
  }

  state(name) {
    let s = this.docs.get(name);
    if (!s) {
      s = { version: null, lastSent: '' };
      this.docs.set(name, s);
    }
    return s;
  }

  version(name) {
    return this.docs.get(name)?.version ?? null;
  }

  push(name, wire) {
    const s = this.state(name);
    if (this.suppress > 0 || s.version === null || !this.canSend() || wire === s.lastSent) return false;
    s.lastSent = wire;
    this.send({ op: 'put_workspace', name, base_version: s.version, workspace: wire });
    return true;
  }

  classify(name, version, body) {
    const s = this.state(name);
    if (s.version !== null && !(Number(version) > Number(s.version))) return 'stale';
    const text = typeof body === 'string' ? body : '';
    if (text && text === s.lastSent) return 'echo';
    if (!text) return 'seed';
    return 'apply';
  }

  markVersion(name, version) {
    this.state(name).version = version;
  }

  markSeed(name, version) {
    const s = this.state(name);
    s.version = version;
    s.lastSent = '';
  }

  markApplied(name, version, wire) {
    const s = this.state(name);
    s.version = version;
    s.lastSent = wire;
  }

  suppressed(fn) {
    this.suppress += 1;
    try {
      return fn();
    } finally {
      this.suppress -= 1;
    }
  }

  clear() {
    this.docs.clear();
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
