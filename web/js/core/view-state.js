// The page's view state: the views in strip order (index 0 the direct view), the
// shown one, the direct view's session, the mounted panes and what is dragged.
// Reading and writing the stored copy lives here too, so that it can be checked
// outside the page.
import { leaves, validWorkspaceViews } from './pane-tree.js';

export const STORE_KEY = 'ombrel-vs.workspaces';
export const PASSING_KINDS = new Set(['settings', 'book', 'bus']);

export function directView() {
  return { id: 'direct', name: 'Main', kind: 'direct', color: 'var(--view-direct)' };
}

export function createViewState() {
  return {
    wsPid: 1,
    workspaces: [directView()],
    activeWs: 0,
    directSess: null,
    panes: new Map(),
    focusedPaneId: null,
    paneNumById: new Map(),
    dragSession: null,
    dragPane: null,
    dragNewTile: null,
    dragRecent: null,
    dragNewAddr: null,
    dragTarget: null,
    dragRestore: null,
    directDetail: null,
    targetDetail: null,
    directFace: 'terminal',
  };
}

/** A fresh id: "p" and the counter. */
export function nextPid(state) {
  return `p${state.wsPid++}`;
}

/** The colour of a free view added now: by the free views before it, modulo 6. */
export function freeViewColour(state) {
  const before = state.workspaces.filter((v) => v.kind === 'free').length;
  return `var(--view-${(before % 6) + 1})`;
}

// A session reference as it may be kept: both ids as strings, the key when it is one.
export function cleanSess(sess) {
  if (!sess || typeof sess !== 'object' || typeof sess.rid !== 'string' || typeof sess.sid !== 'string'
    || !sess.rid || !sess.sid) return null;
  const out = { rid: sess.rid, sid: sess.sid };
  if (typeof sess.key === 'string' && sess.key) out.key = sess.key;
  return out;
}

// A split's share as stored: a finite number strictly between 0 and 1, held
// inside 0.05–0.95; anything else is an even split.
export function cleanRatio(ra) {
  if (typeof ra !== 'number' || !Number.isFinite(ra) || ra <= 0 || ra >= 1) return 0.5;
  return Math.min(0.95, Math.max(0.05, ra));
}

function cleanNode(n) {
  if (n.kind === 'split') {
    return { id: n.id, kind: 'split', dir: n.dir, a: cleanNode(n.a), b: cleanNode(n.b), ra: cleanRatio(n.ra) };
  }
  return { id: n.id, kind: 'leaf', sess: cleanSess(n.sess) };
}

function cleanView(v, index) {
  if (v.kind === 'direct') return directView();
  const free = {
    id: v.id,
    name: typeof v.name === 'string' && v.name.trim() ? v.name : `View ${index}`,
    kind: 'free',
    color: typeof v.color === 'string' && /^var\(--view-[1-6]\)$/.test(v.color) ? v.color : 'var(--view-1)',
    root: cleanNode(v.root),
  };
  return free;
}

/** Within each free view a session fills one pane only; later panes holding it are emptied. */
export function dropDuplicates(views) {
  for (const v of views) {
    if (v.kind !== 'free') continue;
    const seen = new Set();
    for (const leaf of leaves(v.root)) {
      if (!leaf.sess) continue;
      const k = `${leaf.sess.rid}\n${leaf.sess.sid}`;
      if (seen.has(k)) leaf.sess = null;
      else seen.add(k);
    }
  }
  return views;
}

// The largest numeric tail of the ids in use ("p12", "ws7").
function highestId(views) {
  let top = 0;
  const note = (id) => {
    const m = /(\d+)$/.exec(id);
    if (m) top = Math.max(top, Number(m[1]));
  };
  const walk = (n) => {
    if (!n) return;
    note(n.id);
    if (n.kind === 'split') { walk(n.a); walk(n.b); }
  };
  for (const v of views) {
    note(v.id);
    if (v.kind === 'free') walk(v.root);
  }
  return top;
}

/**
 * Takes a stored document into state when it is whole: v 1, a list of views whose
 * first is the direct view, every view valid once passing views are left out.
 * Anything else leaves state as it is and gives false.
 */
export function applyStoredViews(state, doc) {
  if (!doc || typeof doc !== 'object' || doc.v !== 1 || !Array.isArray(doc.workspaces)) return false;
  const views = doc.workspaces.filter((v) => !(v && PASSING_KINDS.has(v.kind)));
  if (!views.length || views[0]?.kind !== 'direct' || !validWorkspaceViews(views)) return false;
  if (views.slice(1).some((v) => v.kind === 'direct')) return false;
  const taken = dropDuplicates(views.map((v, i) => cleanView(v, i)));
  state.workspaces = taken;
  const active = Number.isInteger(doc.activeWs) ? doc.activeWs : 0;
  state.activeWs = Math.min(Math.max(0, active), taken.length - 1);
  state.directSess = cleanSess(doc.directSess);
  const stored = Number.isSafeInteger(doc.wsPid) ? doc.wsPid : 1;
  state.wsPid = Math.max(state.wsPid, stored, highestId(taken) + 1);
  return true;
}

/** Takes the free views of a hub "views" document, keeping the direct view. */
export function applyHubViews(state, doc) {
  if (!doc || typeof doc !== 'object' || doc.v !== 1 || !Array.isArray(doc.views)) return false;
  const free = doc.views.filter((v) => v && v.kind === 'free');
  if (!validWorkspaceViews(free)) return false;
  const taken = dropDuplicates(free.map((v, i) => cleanView(v, i + 1)));
  const active = state.workspaces[state.activeWs];
  // The document holds the free views only: a passing view (settings, the book, the
  // bus) opens and closes when the user asks, not when another window saves, nor
  // when the hub announces this window's own copy again after a reconnect.
  const passing = state.workspaces.filter((v) => PASSING_KINDS.has(v.kind));
  state.workspaces = [state.workspaces[0], ...passing, ...taken];
  const again = active ? state.workspaces.findIndex((v) => v.id === active.id) : -1;
  let at = again >= 0 ? again : Math.min(state.activeWs, state.workspaces.length - 1);
  if (again < 0 && PASSING_KINDS.has(state.workspaces[at]?.kind)) at = taken.length ? passing.length + 1 : 0;
  state.activeWs = at;
  state.wsPid = Math.max(state.wsPid, highestId(taken) + 1);
  return true;
}

function storedNode(n) {
  if (n.kind === 'split') return { id: n.id, kind: 'split', dir: n.dir, ra: n.ra, a: storedNode(n.a), b: storedNode(n.b) };
  return { id: n.id, kind: 'leaf', sess: n.sess ? { ...n.sess } : null };
}

/** The stored document of the views: passing views left out, the active index among the rest. */
export function storedViews(state) {
  const kept = [];
  let active = 0;
  state.workspaces.forEach((v, i) => {
    if (PASSING_KINDS.has(v.kind)) return;
    if (i === state.activeWs) active = kept.length;
    kept.push(v.kind === 'free'
      ? { id: v.id, name: v.name, kind: 'free', color: v.color, root: storedNode(v.root) }
      : { id: v.id, name: v.name, kind: v.kind, color: v.color });
  });
  return { v: 1, wsPid: state.wsPid, activeWs: active, directSess: state.directSess ? { ...state.directSess } : null, workspaces: kept };
}

export function loadViews(state, storage = globalThis.localStorage) {
  try {
    const text = storage?.getItem(STORE_KEY);
    if (!text) return false;
    return applyStoredViews(state, JSON.parse(text));
  } catch {
    return false;
  }
}

export function saveViews(state, storage = globalThis.localStorage) {
  try {
    storage?.setItem(STORE_KEY, JSON.stringify(storedViews(state)));
  } catch {
    // storage refused: the views live in memory
  }
}
