// The desktop app's channel: frames travel through the shell's IPC commands
// ombrel_open / ombrel_send / ombrel_close into the hub in the same process.
import { Channel } from './channel.js';

const RETRY_MS = 500;
const URL_BASE = 'ombrel://localhost/';

function bridge() {
  return globalThis.window?.__OMBREL_SHELL__ ?? globalThis.__OMBREL_SHELL__;
}

export function invoke(cmd, args) {
  const b = bridge();
  if (!b || typeof b.invoke !== 'function') {
    return Promise.reject(new Error(`ombrel: the shell's IPC bridge is unavailable — '${cmd}' was called outside the desktop app`));
  }
  return b.invoke(cmd, args);
}

// kind, runner and role of a connection URL.
export function parseIpcUrl(url) {
  let path;
  let runner = '';
  let role = 'full';
  try {
    const u = new URL(url, URL_BASE);
    path = u.pathname;
    runner = u.searchParams.get('runner') ?? '';
    role = u.searchParams.get('role') ?? 'full';
  } catch {
    path = String(url);
  }
  return { kind: path.includes('control') ? 'control' : 'ws', runner, role };
}

export class IpcChannel extends Channel {
  constructor(url) {
    super();
    this.url = url;
    Object.assign(this, parseIpcUrl(url));
    this.conn = null;
    this.opening = false;
    this.retryTimer = null;
    this.chain = Promise.resolve();
    this.inFlight = 0;
    this.onPageHide = () => this.stop();
  }

  connect() {
    this._cancelRetry();
    const b = bridge();
    if (!b || typeof b.invoke !== 'function' || typeof b.Channel !== 'function') {
      console.error('ombrel: the IPC transport was chosen outside the desktop app (no shell bridge)', this.url);
      return;
    }
    const onFrame = new b.Channel();
    // Frames may come before ombrel_open answers; they are passed on at once.
    onFrame.onmessage = (bytes) => {
      this._emit('message', bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
    };
    this.opening = true;
    const gen = {};
    this.openGen = gen;
    onFrame.onclose = () => this._ended(gen);
    b.invoke('ombrel_open', { kind: this.kind, runner: this.runner, role: this.role, onFrame }).then((conn) => {
      if (this.openGen !== gen) return;
      this.opening = false;
      if (this.stopped) {
        Promise.resolve().then(() => b.invoke('ombrel_close', { conn })).catch(() => {});
        return;
      }
      if (gen.ended) {
        // The hub ended the link before its number arrived: the link is dead, so
        // it goes like a failed open, and the channel opens again.
        Promise.resolve().then(() => b.invoke('ombrel_close', { conn })).catch(() => {});
        console.warn('ombrel: ipc link ended while opening', this.kind, this.runner || '(control)');
        this._emit('close');
        this._scheduleRetry();
        return;
      }
      this.conn = conn;
      globalThis.window?.addEventListener?.('pagehide', this.onPageHide);
      console.info('ombrel: ipc connected', this.kind, this.runner || '(control)');
      this._emit('open');
    }, (err) => {
      if (this.openGen !== gen) return;
      this.opening = false;
      console.warn('ombrel: ipc open failed', err);
      this._emit('close');
      if (!this.stopped) this._scheduleRetry();
    });
  }

  // The hub ended this connection (the bridge's onclose): report it, let the
  // shell drop its side and open again after the usual wait.
  _ended(gen) {
    if (this.openGen !== gen) return;
    if (this.conn === null) {
      // Still opening: the answer to ombrel_open settles it.
      if (this.opening) gen.ended = true;
      return;
    }
    const conn = this.conn;
    this.conn = null;
    globalThis.window?.removeEventListener?.('pagehide', this.onPageHide);
    this._emit('close');
    invoke('ombrel_close', { conn }).catch(() => {});
    if (!this.stopped) this._scheduleRetry();
  }

  _scheduleRetry() {
    this._retryAfter(RETRY_MS);
  }

  stop() {
    this.stopped = true;
    this._cancelRetry();
    globalThis.window?.removeEventListener?.('pagehide', this.onPageHide);
    const conn = this.conn;
    this.conn = null;
    if (conn !== null) invoke('ombrel_close', { conn }).catch(() => {});
  }

  reconnectNow() {
    if (this.conn === null && !this.opening && !this.stopped) this.connect();
  }

  send(frame) {
    if (this.conn === null) return;
    const conn = this.conn;
    const len = frame.length;
    this.inFlight += len;
    const data = Array.from(frame);
    this.chain = this.chain
      .then(() => invoke('ombrel_send', { conn, data }))
      .catch((err) => console.warn('ombrel: ipc send failed', err))
      .finally(() => { this.inFlight -= len; });
  }

  bufferedAmount() { return this.inFlight; }
  isOpen() { return this.conn !== null; }
}
