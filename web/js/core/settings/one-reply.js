// The settings editors' one-shot wait for the reply to one request: the first
// reply carrying the request's id goes to its handler and the wait ends. A reply
// that cannot come any more ends it too: the link closed (nothing sent on it is
// answered after that), or the runner kept silent for REPLY_WAIT_MS.
export const REPLY_WAIT_MS = 10_000;

/**
 * Listens on conn for the reply with this id; onReply(msg) gets it. Returns a
 * function that ends the wait early. opts: ms, setTimer, clearTimer (for tests).
 */
export function awaitReply(conn, id, onReply, opts = {}) {
  const setTimer = opts.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = opts.clearTimer ?? ((h) => clearTimeout(h));
  let timer = null;
  const end = () => {
    clearTimer(timer);
    conn.removeEventListener?.('json', listen);
    conn.removeEventListener?.('close', end);
  };
  function listen(ev) {
    const m = ev.detail;
    if (!m || m.id !== id || typeof m.op !== 'string') return;
    end();
    onReply?.(m);
  }
  conn.addEventListener?.('json', listen);
  conn.addEventListener?.('close', end);
  timer = setTimer(end, opts.ms ?? REPLY_WAIT_MS);
  return end;
}
