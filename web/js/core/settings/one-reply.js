// The settings editors' one-shot wait for the reply to one request: the first
// reply carrying the request's id goes to its handler and the wait ends, however
// long the runner takes (a refusal that comes late must still be shown and its
// fresh settings asked for). The link's close ends it too: nothing sent on it is
// answered after that.

/** Listens on conn for the reply with this id; onReply(msg) gets it. Returns a function that ends the wait early. */
export function awaitReply(conn, id, onReply) {
  const end = () => {
    conn.removeEventListener?.('json', listen);
    conn.removeEventListener?.('close', end);
  };
  function listen(ev) {
    const m = ev.detail;
    if (!m || typeof m !== 'object' || m.id !== id) return;
    end();
    onReply?.(m);
  }
  conn.addEventListener?.('json', listen);
  conn.addEventListener?.('close', end);
  return end;
}
