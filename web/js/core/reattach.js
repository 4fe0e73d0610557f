// Attaching a terminal view again after its connection came back or after a
// reset: drop this tab's previous view of the session, then attach anew.
import { mintRequestId } from '../ombrel.js';

export function reattachTermView(conn, store, tab, rid, sid, view, since, access) {
  const viewId = store.myViewId(rid, sid);
  if (viewId !== null) {
    conn.sendControl({ op: 'detach', id: mintRequestId(), session_id: sid, view_id: viewId });
    store.forgetViewId(rid, sid);
  } else {
    view.dropPendingAttach();
  }
  const id = mintRequestId();
  store.notePendingAttach(rid, sid, id);
  view.expectAttach(id);
  conn.sendControl({
    op: 'attach', id, session_id: sid, since_seq: since ?? null, label: 'web', kind: 'browser',
    access: access === 'ro' ? 'ro' : 'rw', client_tab: tab.client_tab, client_load: tab.client_load,
  });
  return id;
}

export function resetTermView(conn, store, tab, rid, sid, view, access) {
  view.resetScreen();
  return reattachTermView(conn, store, tab, rid, sid, view, null, access);
}

// The since of a view that comes back: one past the last frame it applied.
export function sinceOf(view) {
  const last = view.lastSeq();
  return last === null ? null : last + 1;
}
