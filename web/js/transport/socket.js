// WebSocket channel of the browser editions: one socket at a time, binary
// frames, reconnect with capped exponential back-off and jitter.
import {
  Channel, RECONNECT_START_MS, RECONNECT_CAP_MS, nextBackoff, fireTlsHandshakeFail,
} from './channel.js';

export class SocketChannel extends Channel {
  constructor(url) {
    super();
    this.url = url;
    this.ws = null;
    this.backoff = RECONNECT_START_MS;
    this.retryTimer = null;
  }

  connect() {
    this._cancelRetry();
    let opened = false;
    const ws = new WebSocket(this.url, 'ombrel.v1');
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      opened = true;
      this.backoff = RECONNECT_START_MS;
      console.info('ombrel: ws connected', this.url);
      this._emit('open');
    };
    ws.onerror = () => {
      console.error('ombrel: ws error — connection failed (see the Network panel for the cause)', this.url);
    };
    ws.onmessage = (ev) => {
      this._emit('message', ev.data instanceof ArrayBuffer ? new Uint8Array(ev.data) : ev.data);
    };
    ws.onclose = (ev) => {
      if (this.ws === ws) this.ws = null;
      this._emit('close');
      if (this.stopped) return;
      if (!opened) {
        const hint = String(this.url).startsWith('wss:')
          ? ' — if the hub has a new self-signed certificate, open its address and accept it again' : '';
        console.error(`ombrel: ws failed to connect (code ${ev.code}${ev.reason ? `, ${ev.reason}` : ''})${hint}`, this.url);
        if (ev.code === 1015) fireTlsHandshakeFail(this.url);
      }
      const delay = Math.min(this.backoff, RECONNECT_CAP_MS) * (0.5 + Math.random() * 0.5);
      this.backoff = nextBackoff(this.backoff);
      console.info(`ombrel: ws closed, reconnecting in ~${Math.round(delay)}ms`, this.url);
      this._retryAfter(delay);
    };
  }

  stop() {
    this.stopped = true;
    this._cancelRetry();
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onopen = ws.onerror = ws.onmessage = ws.onclose = null;
      try { ws.close(); } catch { /* already gone */ }
    }
  }

  reconnectNow() {
    if (this.ws && (this.ws.readyState === 0 || this.ws.readyState === 1)) return;
    this.backoff = RECONNECT_START_MS;
    this.connect();
  }

  send(frame) {
    if (this.ws && this.ws.readyState === 1) this.ws.send(frame);
  }

  bufferedAmount() { return this.ws ? this.ws.bufferedAmount : 0; }
  isOpen() { return !!this.ws && this.ws.readyState === 1; }
}
