// Common base of the transport channels: whole frames in and out, events
// "open", "close" and "message" (detail: the frame's bytes).

export const RECONNECT_START_MS = 500;
export const RECONNECT_CAP_MS = 5000;

export function nextBackoff(delay) {
  return Math.min(delay * 2, RECONNECT_CAP_MS);
}

let tlsHook = null;

export function onTlsHandshakeFail(fn) {
  tlsHook = fn;
}

export function fireTlsHandshakeFail(url) {
  if (tlsHook) tlsHook(url);
}

export class Channel extends EventTarget {
  connect() { throw new Error('Channel.connect() is abstract'); }
  stop() {}
  reconnectNow() {}
  send(_frame) {}
  bufferedAmount() { return 0; }
  isOpen() { return false; }

  _emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  // One pending reconnect at a time; a stopped channel never reconnects.
  _retryAfter(ms) {
    this._cancelRetry();
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (!this.stopped) this.connect();
    }, ms);
  }

  _cancelRetry() {
    if (this.retryTimer != null) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
    }
  }
}
