// The terminal road on its own: one runner connection to "local", one shell
// session (or the one ?session= names) in a TermView in #term; ?access=ro
// attaches read-only.
import { provide, capability } from '/js/core/registry.js';
import { IpcChannel } from '/js/transport/ipc.js';
import { WsConn } from '/js/ws.js';
import { SessionStore } from '/js/store.js';
import { TermView } from '/js/terminal.js';
import { mintRequestId, ownsRequestId, uuidToBytes } from '/js/ombrel.js';
import { reattachTermView, sinceOf } from '/js/core/reattach.js';
import { termFontReady } from '/js/term-font.js';

const RID = 'local';
const params = new URLSearchParams(location.search);
const access = params.get('access') === 'ro' ? 'ro' : 'rw';
let sid = params.get('session') || null;

function tabIdentity() {
  try {
    let tab = sessionStorage.getItem('ombrel-client-tab');
    if (!tab) {
      tab = crypto.randomUUID();
      sessionStorage.setItem('ombrel-client-tab', tab);
    }
    const load = (parseInt(sessionStorage.getItem('ombrel-client-load') ?? '0', 10) || 0) + 1;
    sessionStorage.setItem('ombrel-client-load', String(load));
    return { client_tab: tab, client_load: load };
  } catch {
    return { client_tab: crypto.randomUUID(), client_load: 1 };
  }
}

const tab = tabIdentity();
if (!capability('transport')) provide('transport', (url) => new IpcChannel(url));
const store = new SessionStore();
store.initRunners([{ id: RID, label: RID }]);
const conn = new WsConn('/ws?runner=local');
const host = document.getElementById('term');
let view = null;
let spawnId = null;

function ask(op, extra = {}) {
  const id = mintRequestId();
  conn.sendControl({ op, id, ...extra });
  return id;
}

function syncMode() {
  if (!view || !sid) return;
  const o = store.ownership(RID, sid);
  view.setMode(o.isOwner ? 'owner' : 'observer', o.effCols, o.effRows);
  if (view.needsInitialFit()) view.refit();
}

function mount() {
  host.dataset.sessionId = sid;
  const id = mintRequestId();
  store.notePendingAttach(RID, sid, id);
  view = new TermView(host, conn, uuidToBytes(sid), {
    rid: RID, store, nextId: mintRequestId, attachId: id, readOnly: access === 'ro',
  });
  conn.sendControl({
    op: 'attach', id, session_id: sid, since_seq: null, label: 'web', kind: 'browser', access,
    client_tab: tab.client_tab, client_load: tab.client_load,
  });
  window.__termView = view;
  view.focus();
}

conn.addEventListener('json', (ev) => {
  const m = ev.detail;
  store.apply(m, RID);
  if (m.op === 'dirs' && !sid && spawnId === null) {
    spawnId = ask('spawn', { session_type: 'shell', cwd: m.default_cwd || '' });
  } else if (m.op === 'spawned') {
    ask('list');
    if (ownsRequestId(m.id) && m.id === spawnId && !view) {
      sid = m.session_id;
      mount();
    }
  } else if (m.op === 'error' && m.id === spawnId) {
    console.error('ombrel: spawn failed', m.message);
  } else if (m.op === 'attached' && view && typeof m.cursor_visible === 'boolean') {
    view.setCursorVisible(m.cursor_visible);
  } else if (m.ev === 'cursor_visibility' && m.session_id === sid && view) {
    view.setCursorVisible(m.visible !== false);
  }
  if (m.op === 'attached') syncMode();
});
store.addEventListener('change', syncMode);

conn.addEventListener('open', () => {
  store.setRunnerStatus(RID, 'open');
  ask('list');
  ask('list_session_types');
  ask('list_dirs');
  if (view) reattachTermView(conn, store, tab, RID, sid, view, sinceOf(view), access);
  else if (sid) mount();
});
conn.addEventListener('close', () => store.setRunnerStatus(RID, 'closed'));
window.addEventListener('pagehide', () => view?.detach());

await termFontReady();
conn.connect();
