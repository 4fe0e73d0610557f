// The sidebar: one card per runner with its sessions, the conversations that can be
// resumed and the sessions offered for restoring. It never sends a request: every
// action goes out through a handler of the application shell. Store changes are
// drawn at most once per animation frame; the cards are rebuilt only when what
// they are made of changes, otherwise rows are patched in place so that focus,
// drags and open menus survive.
import {
  el, runnerPanel, RunnerPanel, runnerOrder, runnerOrderItem, runnerTabs, RunnerTabs, sessionRow, SessionRow, resumeRow, patchRowAge, updateSessionViews, button, seg, newSessionRow, screenRadio, icon, ftree, soundChip,
  chip, iconButton,
} from '../vendor/ombrel-ui/markup.js';
import { t, tn } from './core/i18n.js';
import { runnerOrderLabels } from './core/runner-order.js';
import { relTime } from './group.js';
import { baseName, shortenPath } from './format.js';
import { displayState, stateMeaning, isExited, isStartable, rowLabels } from './core/session-state.js';
import { restartMarkOpts, plannedRestart, countEachSecond } from './core/restart-mark.js';
import { addressOf, screenKey, targetKey } from './core/sshbook.js';
import { visibleRecent, loadShowExpired, saveShowExpired, isExpiredRecent } from './core/recent-expired.js';
import { patchRowContext, sessionMeterOpts } from './core/context-fill.js';
import { notePlace, restorePlace, placeLost, keepPlace, INTENT_MS } from './core/keyboard-place.js';

export const AGE_REFRESH_MS = 30_000;
const HOUR = 3_600_000;
// The composer's screens 1 to 9 are named by letters.
const SCREEN_LETTERS = [...'ABCDEFGHI'];

// The start button of a resume-style row: named for what it does, and its click caught
// before the row's own (capture) and kept from it, so it starts instead of selecting.
function wireRowGo(node, label, onGo) {
  const go = node.querySelector('.ov-sess-newgo');
  if (!go) return;
  go.title = label;
  go.setAttribute('aria-label', label);
  go.addEventListener('click', (e) => { e.stopPropagation(); e.stopImmediatePropagation(); onGo(e); }, true);
}

/** The band of an age: fresh under an hour, day, week, else old (no time: old). */
/** The age's tooltip: the full local date and time of `lastTs`; empty without a time. */
export const ageTitle = (lastTs) => (typeof lastTs === 'number' && lastTs > 0 ? new Date(lastTs).toLocaleString() : '');

// A small ghost icon button of a card's or list's head; its icon is drawn at 15 px.
function headIconButton(o) {
  const b = button({ iconOnly: true, variant: 'ghost', size: 'sm', ...o });
  b.querySelector('.ov-icon')?.replaceWith(icon({ name: o.icon, size: 15 }));
  return b;
}

// The words of a runner's connection states, for its card's dot and the empty pane's machine menu.
const connLabels = () => ({
  open: t('machine.conn.open', undefined, 'connected'), connecting: t('machine.conn.connecting', undefined, 'connecting'),
  closed: t('machine.conn.closed', undefined, 'not reachable'), unknown: t('machine.conn.unknown', undefined, 'connection unknown'),
});
// A layout switch: its knob stands 24 px further on per stop (the style sheet draws it).
function knob(group, stops, at) {
  group.classList.add('ov-layout-switch');
  group.style.setProperty('--ov-knob-span', `${(stops - 1) * 24}px`);
  group.style.setProperty('--ov-knob', `${Math.max(0, at) * 24}px`);
}

// The age fields of a recent or restore row.
const resumeAge = (lastTs, now) => ({
  ago: typeof lastTs === 'number' ? relTime(lastTs, now) : '', agoBand: ageBand(lastTs, now), agoTitle: ageTitle(lastTs),
});

export function ageBand(lastTs, now) {
  if (typeof lastTs !== 'number' || !(lastTs > 0)) return 'old';
  const h = (now - lastTs) / HOUR;
  if (h < 1) return 'fresh';
  if (h < 24) return 'day';
  if (h < 168) return 'week';
  return 'old';
}

/** A session stays in Running unless unreachable or of no known state. */
export function staysInRunning(s) {
  return !!s && !s.unreachable && typeof s.state === 'string' && s.state !== 'unknown' && s.state !== '';
}

/** Keys sorted by their index in order; unknown keys last, in their given order. */
export function ownOrdered(items, order, keyOf) {
  const pos = new Map((order ?? []).map((k, i) => [k, i]));
  return items.map((it, i) => ({ it, i, p: pos.has(keyOf(it)) ? pos.get(keyOf(it)) : Infinity }))
    .sort((a, b) => {
      const d = a.p - b.p;
      return (Number.isNaN(d) ? 0 : d) || (a.i - b.i);
    })
    .map((x) => x.it);
}

/**
 * The own order to store, given the stored one and the keys drawn (in the order
 * drawn). Sessions that may come back (`keepAbsent`: the runner offers sessions
 * to restore, has not said yet, or is restoring some) keep their places while
 * absent: after the app starts again its sessions are offered before they run,
 * and a restored one finds its place by its key. Otherwise the order is the
 * keys drawn.
 */
export function ownOrderKept(stored, drawn, keepAbsent) {
  if (!keepAbsent) return drawn;
  const known = new Set(stored);
  return [...stored, ...drawn.filter((k) => !known.has(k))];
}

/** Last activity descending, a missing time counting as 0. */
export function byTime(sessions) {
  return [...sessions].sort((a, b) => (b.last_ts ?? 0) - (a.last_ts ?? 0));
}

/**
 * Where a dragged row lands, or null when the drop would not move it: the dragged
 * key before or after the target key (by the pointer's half).
 */
export function dropMark(keys, dragged, target, lowerHalf) {
  const from = keys.indexOf(dragged);
  const to = keys.indexOf(target);
  if (from < 0 || to < 0 || from === to) return null;
  if (!lowerHalf && to === from + 1) return null;
  if (lowerHalf && to === from - 1) return null;
  return lowerHalf ? 'after' : 'before';
}

export function moveKey(keys, dragged, target, where) {
  const out = keys.filter((k) => k !== dragged);
  const at = out.indexOf(target);
  if (at < 0) return keys.slice();
  out.splice(where === 'after' ? at + 1 : at, 0, dragged);
  return out;
}

const LAYOUTS = ['list', 'time', 'folder'];

/** The pseudo-runner the book view draws the connection book under. */
export const BOOK_RID = '__book__';

/** A folder key as the tree files it: "/" separators, no trailing "/", "/" for empty. */
export function normFolderKey(key) {
  let k = String(key ?? '').replace(/\\/g, '/');
  while (k.endsWith('/')) k = k.slice(0, -1);
  return k === '' ? '/' : k;
}

const VIRTUAL_NAMES = {
  '@new': () => t('connections.sectionNew', undefined, 'New'),
  '@recent': () => t('connections.toggle.recent', undefined, 'Recently used'),
  '@stored': () => t('connections.title', undefined, 'Connections'),
};

/**
 * Rows filed by folder as a tree: each node's parent is the longest other key that is
 * a prefix of it followed by "/"; siblings sorted by key; nodes with no rows below
 * them left out unless keepEmpty (else the roots are added as nodes). Nodes:
 * {key, name, rows, children}; a node is named by its label, else at the top by the
 * virtual name or the path's last 2 segments, nested by its path below its parent.
 */
export function folderTree(entries, { roots = [], keepEmpty = false, labels = {} } = {}) {
  const nodes = new Map();
  const get = (k) => {
    if (!nodes.has(k)) nodes.set(k, { key: k, rows: [], children: [] });
    return nodes.get(k);
  };
  for (const e of entries ?? []) get(normFolderKey(e.key)).rows.push(...(e.rows ?? []));
  if (!keepEmpty) for (const r of roots ?? []) if (typeof r === 'string') get(normFolderKey(r));
  const keys = [...nodes.keys()];
  const under = (k, o) => (o === '/' ? k !== '/' && k.startsWith('/') : k.startsWith(`${o}/`));
  const top = [];
  for (const k of keys) {
    let parent = null;
    for (const o of keys) if (o !== k && under(k, o) && (parent === null || o.length > parent.length)) parent = o;
    const n = nodes.get(k);
    n.parent = parent;
    (parent === null ? top : nodes.get(parent).children).push(n);
  }
  const count = (n) => n.rows.length + n.children.reduce((a, c) => a + count(c), 0);
  const finish = (list, parent) => list
    .filter((n) => keepEmpty || count(n) > 0)
    .sort((a, b) => a.key.localeCompare(b.key))
    .map((n) => {
      const rel = parent === null ? '' : parent === '/' ? n.key.slice(1) : n.key.slice(parent.length + 1);
      const name = labels[n.key] ?? (parent === null ? (VIRTUAL_NAMES[n.key]?.() ?? (shortenPath(n.key, 2) || n.key)) : (rel || baseName(n.key)));
      return { key: n.key, name, rows: n.rows, children: finish(n.children, n.key) };
    });
  return finish(top, null);
}

/**
 * The runner's session types by kind: agents (no parameters, resumable), shells (no
 * parameters, not resumable), diallers (need parameters). Of the diallers, the first
 * that re-attaches is the screen dialler and the first that does not the base; one
 * merged row stands for both, every other dialler has its own row.
 */
export function composerKinds(commands) {
  const types = (Array.isArray(commands) ? commands : []).filter((c) => c && typeof c.id === 'string');
  const agents = types.filter((c) => !c.needs_params && c.resumable !== false);
  const shells = types.filter((c) => !c.needs_params && c.resumable === false);
  const diallers = types.filter((c) => c.needs_params);
  const screen = diallers.find((c) => c.reattaches) ?? null;
  const base = diallers.find((c) => !c.reattaches) ?? null;
  const merged = base ?? screen;
  const rows = diallers.filter((c) => c === merged || (c !== screen && c !== base));
  const kinds = [];
  if (agents.length) kinds.push('agent');
  if (shells.length) kinds.push('shell');
  if (diallers.length) kinds.push('ssh');
  return { agents, shells, diallers, screen, base, merged, rows, kinds };
}

// The tree rows of the folder picker in page order: the root, always open, then the
// children of every expanded folder; depth 0 is the root.
export function pickerRows(root, expanded, list, failed = () => false) {
  const out = [{ path: root, name: root, depth: 0, open: true }];
  const walk = (path, depth) => {
    const entries = list(path);
    if (!entries) { out.push({ note: 'loading', depth }); return; }
    for (const e of entries) {
      const open = expanded.has(e.path);
      out.push({ path: e.path, name: e.name, depth, open });
      if (open) walk(e.path, depth + 1);
    }
    if (failed(path)) out.push({ note: 'failed', depth });
    else if (!entries.length) out.push({ note: 'empty', depth });
  };
  walk(root, 1);
  return out;
}

export class Dashboard {
  constructor(el_, store, handlers = {}, { now = () => Date.now(), raf, setInterval: si, clearInterval: ci } = {}) {
    this.el = el_;
    this.store = store;
    this.h = handlers;
    this.now = now;
    this.raf = raf ?? ((fn) => requestAnimationFrame(fn));
    this.setInterval = si ?? ((fn, ms) => setInterval(fn, ms));
    this.clearInterval = ci ?? ((id) => clearInterval(id));
    this.active = null;
    this.tabs = new Map();
    this.composerOpen = new Map();
    this.layouts = new Map();
    this.recentLayouts = new Map();
    this.showExpired = loadShowExpired();
    this.ownOrder = {};
    this.renaming = new Map();
    this.known = new Set();
    // The time each drawn recent and restore row counts its age from.
    this.ages = new WeakMap();
    this.actionCache = new Map();
    this.booted = false;
    this.sig = null;
    this.cards = new Map();
    this.rows = new Map();
    this.scheduled = false;
    this.renders = 0;
    this.rebuilds = 0;
    this.ageTimer = null;
    this.counting = false;
    this.heldForDrag = false;
    this.drag = null;
    this.openSubs = new Map();
    this.remoteLayouts = new Map();
    this.folded = new Map();
    this.foldedOnce = new Set();
    this.renamingTarget = new Map();
    this.groupDraft = null;
    this.targetDraft = null;
    this.focusKey = null;
    this.bookEl = null;
    store.addEventListener('change', () => this.schedule());
    this._wireSidebar();
  }

  // ---- inputs -------------------------------------------------------------------------------

  mayAct() { return this.h.mayAct ? !!this.h.mayAct() : true; }
  keyOf(rid, s) { return this.h.ownKey ? this.h.ownKey(rid, s) : `sid:${s.session_id}`; }
  runnerTitle(r) { return r.label === 'local' ? t('machine.thisMachine', undefined, 'This machine') : r.label; }

  runningSessions(rid) {
    const r = this.store.runners.get(rid);
    if (!r) return [];
    return byTime([...r.sessions.values()].filter(staysInRunning));
  }

  /** The runners an empty pane offers, with their connection states, and the words for those states. */
  paneRunners() {
    return {
      runners: this.store.orderedRunners().map((r) => ({
        rid: r.id,
        label: this.runnerTitle(r),
        conn: r.status === 'open' ? 'open' : r.status === 'connecting' ? 'connecting' : 'closed',
      })),
      connLabels: connLabels(),
    };
  }

  offered(r) { return Array.isArray(r.restorable) ? r.restorable : []; }

  currentTab(r) {
    if (!this.mayAct()) return 'running';
    const offered = this.offered(r).length > 0;
    const kept = this.tabs.get(r.id);
    if (kept === 'restore' && !offered) return 'running';
    if (kept) return kept;
    return offered ? 'restore' : 'running';
  }

  layoutOf(rid) { return this.layouts.get(rid) ?? 'list'; }

  // The sessions of a card's Running list in the order drawn.
  runningOrdered(r) {
    const list = [...r.sessions.values()].filter(staysInRunning);
    const layout = this.layoutOf(r.id);
    if (layout === 'time') return byTime(list);
    if (layout === 'folder') return [...list].sort((a, b) => (a.cwd < b.cwd ? -1 : a.cwd > b.cwd ? 1 : 0));
    const ordered = ownOrdered(list, this.ownOrder[r.id], (s) => this.keyOf(r.id, s));
    // Before the runner's first list (a reload, a machine still connecting) the
    // rows drawn are not all its sessions: the stored order is followed, not cut
    // down to them, or the user's order would be lost on every reload.
    if (!r.listed) return ordered;
    const stored = this.ownOrder[r.id] ?? [];
    const keys = ownOrderKept(stored, ordered.map((s) => this.keyOf(r.id, s)), !r.restorableListed || r.offersTaken || this.offered(r).length > 0);
    if (keys.length !== stored.length || keys.some((k, i) => k !== stored[i])) {
      this.ownOrder = { ...this.ownOrder, [r.id]: keys };
      this.h.onOwnOrderChange?.(structuredClone(this.ownOrder));
    }
    return ordered;
  }

  // ---- public operations ----------------------------------------------------------------------

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    this.raf(() => {
      this.scheduled = false;
      this.render();
    });
  }

  invalidate() { this.sig = null; }

  setActive(rid, sid) {
    const next = rid == null ? null : { kind: 'session', rid, id: sid };
    if (JSON.stringify(next) === JSON.stringify(this.active)) return;
    this.active = next;
    this.dirtyAll = true;
    this.schedule();
  }

  setActiveRecent(rid, id) { this.active = { kind: 'recent', rid, id }; this.dirtyAll = true; this.schedule(); }
  setActiveTarget(rid, key) { this.active = { kind: 'target', rid, id: key }; this.dirtyAll = true; this.schedule(); }

  openTab(rid, name, { byKey = false } = {}) {
    if (name !== 'running' && !this.mayAct()) return;
    this.tabOpenedByKey = byKey ? { rid, name } : null;
    this.cardKeepsKeyboard = null;
    const r = this.store.runners.get(rid);
    if (r?.collapsed) this.store.toggleCollapsed(rid);
    if (name === 'new') this.composerOpen.set(rid, true);
    else {
      this.tabs.set(rid, name);
      this.composerOpen.set(rid, false);
    }
    this.invalidate();
    this.schedule();
  }

  /** When the next redraw takes away what holds the keyboard in this card, its tab `name` takes it. */
  keepKeyboardInCard(rid, name) {
    this.cardKeepsKeyboard = { rid, name, until: Date.now() + INTENT_MS };
    this.tabOpenedByKey = null;
  }

  revealActive(rid, sid) {
    this.tabs.set(rid, 'running');
    this.composerOpen.set(rid, false);
    this.setActive(rid, sid);
    this.invalidate();
  }

  /** Opens the inline name field of a session row; one rename per runner at a time. */
  startRenameSession(rid, sid) {
    if (!this.h.onRenameSession || !this.store.session(rid, sid)) return;
    this.renaming.set(rid, sid);
    this.renamingTarget?.delete?.(rid);
    if (!this._mountRename(rid, sid)) {
      this.invalidate();
      this.render();
      this._mountRename(rid, sid);
    }
  }

  // Puts the name field into the row's name; false when the row is not drawn.
  _mountRename(rid, sid) {
    const row = this.rows.get(`${rid}\n${sid}`)?.row;
    const name = row?.querySelector('.ov-sess-name');
    if (!name) return false;
    if (name.querySelector('.ov-rename-input')) return true;
    const was = this.store.session(rid, sid)?.session_name ?? '';
    const input = el('input', {
      type: 'text', class: 'ov-inline-input ov-rename-input', value: was,
      placeholder: t('session.namePlaceholder', undefined, 'Name this session'),
      'aria-label': t('session.nameAria', undefined, 'Session name'),
    });
    const shown = name.textContent;
    name.replaceChildren(input);
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      if (this.renaming.get(rid) === sid) this.renaming.delete(rid);
      const to = input.value.trim();
      const refocus = input.ownerDocument.activeElement === input;
      input.remove();
      name.textContent = commit && to ? to : shown;
      if (refocus) row.focus?.({ preventScroll: true });
      if (commit && to !== was) this.h.onRenameSession(rid, sid, to);
      this.schedule();
    };
    // Keys stay in the field: Space types a space, arrows move the caret, not the row.
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      else if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    input.addEventListener('blur', () => finish(true));
    for (const type of ['click', 'dblclick', 'mousedown', 'pointerdown']) input.addEventListener(type, (e) => e.stopPropagation());
    input.focus();
    input.select();
    return true;
  }

  // ---- new-session composer and folder picker --------------------------------------------------

  pick(rid) {
    let p = this.picks?.get(rid);
    if (!this.picks) this.picks = new Map();
    if (!p) this.picks.set(rid, (p = { root: null, folder: null, expanded: new Set(), kind: null, dialler: null, screen: 0, scroll: 0, addr: new Map() }));
    return p;
  }

  selectNewType(rid, typeId) {
    const p = this.pick(rid);
    p.dialler = typeId;
    p.kind = 'ssh';
    this.invalidate();
    this.schedule();
  }

  /** The composer of a card (place null) or of an empty pane (place = pane id). */
  composerFor(rid, place = null) {
    const r = this.store.runners.get(rid);
    if (!r || !this.mayAct()) return el('div', { class: 'ov-newcomp ov-newcomp--empty' });
    const k = composerKinds(r.commands);
    const box = el('div', { class: 'ov-newcomp', data: { rid } });
    if (!k.kinds.length) {
      box.append(el('p', { class: 'ov-newcomp__note', text: t('machine.noSessionTypes', undefined, 'No session types on this machine.') }));
      return box;
    }
    const p = this.pick(rid);
    if (k.diallers.length && !k.diallers.some((c) => c.id === p.dialler)) p.dialler = k.diallers[0].id;
    if (!k.agents.length) box.append(el('p', { class: 'ov-newcomp__note', text: t('machine.installAgentsNudge', undefined, 'Install Claude or Codex (on your PATH) and they\'ll appear here as session types.') }));
    const kind = k.kinds.includes(p.kind) ? p.kind : k.kinds[0];
    if (k.kinds.length > 1) {
      const names = { agent: t('nav.agent', undefined, 'Agent'), shell: t('nav.shell', undefined, 'Shell'), ssh: t('connections.remoteTab', undefined, 'Remote') };
      box.append(seg({
        label: t('nav.newSession', undefined, 'New session'), small: true, value: kind,
        options: k.kinds.map((v) => ({ value: v, label: names[v] })),
        onChange: (v) => { p.kind = v; this.invalidate(); this.schedule(); this._refillPaneComposers(); },
      }));
    }
    const rows = el('div', { class: 'ov-newcomp__rows', role: 'group' });
    if (kind === 'ssh') {
      if (this.h.onManageBook) box.append(el('div', { class: 'ov-remote__head' }, this._bookButton()));
      for (const c of k.rows) rows.append(this._dialRow(r, k, c, place));
    } else {
      for (const c of kind === 'agent' ? k.agents : k.shells) rows.append(this._folderRow(r, c, place));
    }
    box.append(rows);
    return box;
  }

  _folderRow(r, c, place) {
    const p = this.pick(r.id);
    const row = newSessionRow({
      type: c.id, label: c.label || c.id, value: p.folder ? baseName(p.folder) : '',
      labels: { start: t('resume.startChip', undefined, 'Start'), change: t('row.change', undefined, 'change') },
      onPick: (e) => this.h.onFolderPick?.(r.id, e?.currentTarget instanceof Element ? e.currentTarget : row.querySelector('.ov-sess-pick')),
      onStart: () => {},
    });
    row.dataset.rid = r.id;
    row.dataset.cmd = c.id;
    if (p.folder) {
      row.dataset.cwd = p.folder;
      if (place == null) row.draggable = true;
    }
    // The start button: Ctrl or Meta starts in the background (the shell decides).
    const go = row.querySelector('.ov-sess-newgo');
    go.disabled = false;
    go.classList.remove('ov-sess-newgo--off');
    go.addEventListener('click', (e) => { e.stopPropagation(); this.h.onNew?.(r.id, c.id, p.folder ?? '', e, place); }, true);
    return row;
  }

  _dialRow(r, k, c, place) {
    const p = this.pick(r.id);
    const mergedRow = c === k.merged;
    const withScreens = mergedRow && k.screen && k.base;
    let input = null;
    const row = newSessionRow({
      type: c.id, label: c.label || c.id, editable: true, pick: 'address', placeholder: 'user@host[:port]',
      value: p.addr.get(c.id) ?? '',
      labels: { start: t('resume.startChip', undefined, 'Start'), address: t('row.address', undefined, 'address') },
      screens: withScreens ? screenRadio({
        value: p.screen, max: 9, label: t('connections.screenPickerAria', undefined, 'Screen (tmux)'),
        names: SCREEN_LETTERS.map((letter) => ({ text: letter, label: t('connections.screenLetter', { letter }, 'Screen {letter}') })),
        labels: { none: t('connections.screenRaw', undefined, 'Raw (no screen)'), more: t('connections.screenMore', undefined, 'More screens'), fewer: t('connections.screenFewer', undefined, 'Show fewer screens') },
        onSelect: (n) => { p.screen = n ?? 0; },
      }) : null,
      onStart: () => {},
    });
    input = row.querySelector('.ov-sess-addr-input');
    input.addEventListener('input', () => p.addr.set(c.id, input.value));
    const start = (e) => {
      const text = input.value.trim();
      if (!text) return;
      const background = !!(e && (e.ctrlKey || e.metaKey));
      if (withScreens && p.screen > 0) this.h.onConnectAddress?.(r.id, text, k.screen.id, p.screen, background, place);
      else this.h.onConnectAddress?.(r.id, text, c.id, null, background, place);
    };
    const go = row.querySelector('.ov-sess-newgo');
    go.title = t('resume.startChip', undefined, 'Start');
    go.addEventListener('click', (e) => { e.stopPropagation(); e.stopImmediatePropagation(); start(e); }, true);
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); e.stopImmediatePropagation(); start(e); } }, true);
    row.dataset.rid = r.id;
    row.dataset.cmd = c.id;
    // In a card, the typed address can be dragged into the connection book.
    if (place == null) {
      row.draggable = true;
      row.addEventListener('dragstart', (e) => e.dataTransfer?.setData('text/x-ombrel-address', input.value.trim()));
    }
    return row;
  }

  /** Fills an empty pane's composer; it is drawn again when what it shows changes, while it stays on the page. */
  buildPaneComposer(rid, container, place) {
    if (!this.paneComposers) this.paneComposers = new Map();
    // A container drawn before keeps what it shows unless that changed; it may have been
    // let go while off the page, so what it was filled for is kept on the container itself.
    const was = container.__composerFor;
    const sig = was?.rid === rid && was.place === place ? was.sig : null;
    this.paneComposers.set(container, { rid, place, sig });
    this._fillPaneComposer(container);
  }

  _composerSig(rid) {
    const r = this.store.runners.get(rid);
    const p = this.pick(rid);
    return JSON.stringify([r?.status, this.mayAct(), (r?.commands ?? []).map((c) => [c.id, c.label, !!c.needs_params, c.resumable !== false, !!c.reattaches]), p.folder, p.kind, p.dialler]);
  }

  _fillPaneComposer(container) {
    const pc = this.paneComposers.get(container);
    if (!pc) return;
    const sig = this._composerSig(pc.rid);
    if (sig === pc.sig) return;
    pc.sig = sig;
    container.__composerFor = pc;
    keepPlace(() => {
      container.replaceChildren(this.composerFor(pc.rid, pc.place));
      // Drawn again on its own, outside a render of the views: its kind tabs need their keys.
      if (container.isConnected) this.h.hydrate?.(container);
    });
  }

  _refillPaneComposers() {
    for (const c of [...(this.paneComposers?.keys() ?? [])]) {
      if (!c.isConnected) this.paneComposers.delete(c);
      else this._fillPaneComposer(c);
    }
  }

  /** Fills the folder picker popup; returns its clean-up, or null for an unknown runner. */
  mountFolderPicker(rid, container) {
    const r = this.store.runners.get(rid);
    if (!r) return null;
    this.picker = { rid, container };
    this._fillPicker();
    return () => { if (this.picker?.container === container) this.picker = null; };
  }

  focusFolderPicker(container) {
    container.querySelector('.ov-fpick__row[tabindex="0"]')?.focus();
  }

  _fillPicker() {
    const pk = this.picker;
    if (!pk || !pk.container.isConnected && pk.filled) return;
    pk.filled = true;
    const { rid, container } = pk;
    const r = this.store.runners.get(rid);
    if (!r) return;
    const p = this.pick(rid);
    const roots = Array.isArray(r.roots) ? r.roots.filter((x) => typeof x === 'string') : [];
    const oldTree = container.querySelector('.ov-fpick__tree');
    if (oldTree) p.scroll = oldTree.scrollTop;
    if (!roots.length) {
      container.replaceChildren(el('p', { class: 'ov-fpick__none', text: t('machine.noRoots', undefined, 'No roots on this machine.') }));
      return;
    }
    if (!roots.includes(p.root)) p.root = roots[0];
    const chips = el('div', { class: 'ov-fpick__roots' }, roots.map((root) => {
      // The kit's chip: the chosen root drawn as its active one.
      const b = chip({ label: baseName(root) || root, state: root === p.root ? 'active' : 'default' });
      b.classList.add('ov-fpick__root');
      b.title = root;
      b.setAttribute('aria-pressed', String(root === p.root));
      b.addEventListener('click', () => {
        p.root = root;
        p.folder = null;
        p.expanded = new Set([root]);
        this.h.onDirExpanded?.(rid, root);
        this._fillPicker();
        this.invalidate();
        this.schedule();
      });
      return b;
    }));
    if (this.h.onRunnerPaths) {
      const label = t('machine.browsePathsSettings', undefined, 'Browse paths — settings');
      const gear = iconButton({ icon: 'settings', size: 'sm', label, title: label, class: 'ov-fpick__gear', onClick: () => this.h.onRunnerPaths(rid) });
      chips.append(gear);
    }
    const list = (path) => this.h.browseDir?.(rid, path) ?? null;
    const rows = pickerRows(p.root, p.expanded, list, (path) => !!this.h.dirFailed?.(rid, path));
    const tree = el('div', { class: 'ov-fpick__tree', role: 'tree', 'aria-label': t('session.pickFolder', undefined, 'Pick a folder') });
    const tabStop = rows.find((x) => x.path && x.path === p.folder)?.path ?? p.root;
    for (const x of rows) {
      if (x.note) {
        const text = x.note === 'loading' ? t('folders.loading', undefined, 'loading…')
          : x.note === 'failed' ? t('folders.failed', undefined, '(can\'t be read)') : t('folders.empty', undefined, '(empty)');
        tree.append(el('div', { class: 'ov-fpick__note', style: { paddingLeft: `${6 + 14 * x.depth + 24}px`, opacity: '0.6' }, text }));
        continue;
      }
      const row = el('div', {
        class: 'ov-fpick__row', role: 'treeitem', tabindex: x.path === tabStop ? '0' : '-1', data: { path: x.path, depth: String(x.depth) },
        'aria-expanded': String(x.open), 'aria-selected': String(x.path === p.folder), style: { paddingLeft: `${6 + 14 * x.depth}px` },
      }, el('span', { class: 'ov-fpick__caret', 'aria-hidden': 'true', text: x.open ? '▾' : '▸' }), icon({ name: 'folder', size: 12 }),
      el('span', { class: 'ov-fpick__name', text: x.depth === 0 ? (baseName(x.path) || x.path) : x.name }));
      row.querySelector('.ov-fpick__caret').addEventListener('click', (e) => { e.stopPropagation(); this._toggleFolder(rid, x.path, x.depth); });
      row.addEventListener('click', () => this._chooseFolder(rid, x.path));
      tree.append(row);
    }
    tree.addEventListener('keydown', (e) => this._pickerKey(rid, tree, e));
    // A root chip or a folder row pressed from the keyboard keeps it.
    keepPlace(() => {
      container.replaceChildren(chips, tree);
      tree.scrollTop = p.scroll;
    });
  }

  _toggleFolder(rid, path, depth) {
    const p = this.pick(rid);
    if (depth === 0) return;
    if (p.expanded.has(path)) p.expanded.delete(path);
    else {
      p.expanded.add(path);
      this.h.onDirExpanded?.(rid, path);
    }
    this._fillPicker();
    this.picker?.container.querySelector(`.ov-fpick__row[data-path="${CSS.escape(path)}"]`)?.focus();
  }

  _chooseFolder(rid, path) {
    this.pick(rid).folder = path;
    this.invalidate();
    this.schedule();
    this._refillPaneComposers();
    this.h.onFolderPicked?.();
  }

  _pickerKey(rid, tree, e) {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const rows = [...tree.querySelectorAll('.ov-fpick__row')];
    const at = rows.indexOf(e.target.closest('.ov-fpick__row'));
    if (at < 0) return;
    const row = rows[at];
    const depth = Number(row.dataset.depth);
    const open = row.getAttribute('aria-expanded') === 'true';
    const move = (i) => { const n = rows[Math.max(0, Math.min(rows.length - 1, i))]; for (const x of rows) x.tabIndex = -1; n.tabIndex = 0; n.focus(); };
    switch (e.key) {
      case 'ArrowDown': move(at + 1); break;
      case 'ArrowUp': move(at - 1); break;
      case 'Home': move(0); break;
      case 'End': move(rows.length - 1); break;
      case 'ArrowRight':
        if (!open) this._toggleFolder(rid, row.dataset.path, depth);
        else if (rows[at + 1] && Number(rows[at + 1].dataset.depth) > depth) move(at + 1);
        break;
      case 'ArrowLeft':
        if (open && depth > 0) this._toggleFolder(rid, row.dataset.path, depth);
        else if (depth > 0) {
          for (let i = at - 1; i >= 0; i--) if (Number(rows[i].dataset.depth) < depth) { move(i); break; }
        }
        break;
      case 'Enter': case ' ': this._chooseFolder(rid, row.dataset.path); break;
      default: return;
    }
    e.preventDefault();
  }

  setOwnOrder(order) {
    this.ownOrder = order && typeof order === 'object' ? structuredClone(order) : {};
    this.invalidate();
    this.schedule();
  }

  refreshViewBadges() {
    for (const { row, rid, sid } of this.rows.values()) {
      const views = this.h.sessionViewBadges?.(rid, sid) ?? [];
      const was = row.__ovData?.views ?? [];
      if (views.length === 0 && was.length === 0) continue;
      updateSessionViews(row, views);
    }
  }

  // ---- drawing ------------------------------------------------------------------------------

  signature(runners = this.store.orderedRunners()) {
    const mayAct = this.mayAct();
    return JSON.stringify(runners.map((r) => {
      const offered = this.offered(r);
      const base = [r.id, mayAct, r.collapsed, offered.length,
        offered.map((o) => [o.session_id, o.refused ?? null, o.refused_detail ?? null, !!o.resume_anyway]), r.roots];
      if (r.collapsed) return base;
      const tab = this.currentTab(r);
      const recent = tab === 'open' ? visibleRecent(r.recent, this.showExpired) : null;
      return base.concat([
        tab, this.layoutOf(r.id), this.recentLayouts.get(r.id) ?? 'time', this.remoteLayouts.get(r.id) ?? 'book',
        tab === 'open' ? this.openSub(r) : null,
        tab === 'open' && this.openKinds(r).includes('ssh') ? [this.h.sshSections?.() ?? [], [...this.renamingTarget], this.pick(r.id).dialler] : null,
        this.layoutOf(r.id) === 'time'
          ? [...r.sessions.values()].filter(staysInRunning).map((s) => s.session_id).sort()
          : this.runningOrdered(r).map((s) => [s.session_id, s.cwd]),
        recent ? recent.rows.map((x) => [x.session_id, x.live_session_id ?? null, x.external?.pid ?? null, x.state ?? null, isExpiredRecent(x)]) : null,
        recent ? recent.expired : null, this.showExpired,
        (r.commands ?? []).map((c) => c.id), !!this.composerOpen.get(r.id),
        this.composerOpen.get(r.id) ? this._composerSig(r.id) : null,
      ]);
    }));
  }

  render() {
    this.renders += 1;
    const runners = this.store.orderedRunners();
    if (!runners.length) {
      this.el.replaceChildren(el('p', { class: 'ov-sidebar__none', text: t('machine.noneConfigured', undefined, 'No machines configured.') }));
      this.cards.clear();
      this.rows.clear();
      this.sig = null;
    } else {
      const sig = this.signature();
      if (sig === this.sig && this.cards.size) this.patch();
      else {
        this.rebuild();
        this.sig = sig;
      }
      for (const [rid, sid] of this.renaming) if (!this._mountRename(rid, sid)) this.renaming.delete(rid);
    }
    if (this.bookEl?.isConnected) this.renderBook(this.bookEl);
    this._focusAskedNode();
    this._followFocus();
    this.booted = true;
    this._syncTimers();
    if (this.picker) this._fillPicker();
    this._refillPaneComposers();
    this.h.onRendered?.();
  }

  rowData(r, s) {
    const st = displayState(s);
    const now = this.now();
    const mayAct = this.mayAct();
    const ended = isExited(s);
    const rid = r.id;
    const sid = s.session_id;
    const rowActions = this._rowActions(r, s, ended, mayAct);
    const where = s.target ? s.target : baseName(s.cwd);
    const mark = restartMarkOpts(s, now);
    const drawn = this.renaming.get(rid) === sid ? this.rows.get(`${rid}\n${sid}`)?.row?.__ovData?.name : undefined;
    return {
      name: drawn ?? (s.session_name || where || sid.slice(0, 8)),
      type: s.session_type,
      state: st,
      stateLabel: stateMeaning(st, s),
      where,
      whereKind: s.target ? 'target' : 'folder',
      ago: typeof s.last_ts === 'number' ? relTime(s.last_ts, now) : '',
      agoBand: typeof s.last_ts === 'number' ? ageBand(s.last_ts, now) : 'fresh',
      agoTitle: ageTitle(s.last_ts),
      muted: !!s.muted,
      unread: this.h.isUnread ? !!this.h.isUnread(rid, sid) : !!s.unread,
      offline: r.status !== 'open',
      active: this.active?.kind === 'session' && this.active.rid === rid && this.active.id === sid,
      views: this.h.sessionViewBadges?.(rid, sid) ?? [],
      renameable: !!this.h.onRenameSession,
      labels: rowLabels(),
      ...mark,
      rowActions,
      onClick: () => { if (!this.renaming.has(rid) || this.renaming.get(rid) !== sid) this.h.onOpen?.(rid, sid); },
    };
  }

  // The row's action buttons, rebuilt only when what they show changes (ended or
  // not, may act, startable, menu, and the sound chip's mode, picture and global
  // mute): the same list otherwise, so the row keeps its buttons and their focus.
  _rowActions(r, s, ended, mayAct) {
    const rid = r.id;
    const sid = s.session_id;
    let startable = false;
    if (ended) {
      const type = (r.commands ?? []).find((c) => c.id === s.session_type);
      const resumable = this.h.isResumable ? this.h.isResumable(rid, s) : type?.resumable !== false;
      startable = mayAct && isStartable(resumable, s) && !!this.h.onStart;
    }
    const chip = !ended && this.h.soundChipState ? this.h.soundChipState(rid, s) : null;
    const menu = !ended && !!this.h.onSessionContextMenu && s.state !== 'dead' && s.state !== 'failed';
    const sig = JSON.stringify([ended, mayAct, startable, !!this.h.onClose, menu,
      chip ? [chip.mode ?? 'sound', chip.image ?? null, !!chip.globallyMuted] : null]);
    const key = `${rid}\n${sid}`;
    const kept = this.actionCache.get(key);
    if (kept?.sig === sig) return kept.actions;
    const actions = [];
    if (ended) {
      if (startable) actions.push({ name: 'restart', label: t('session.restart', undefined, 'Restart'), icon: 'play', onClick: (e) => this.h.onStart(rid, sid, e) });
      if (mayAct && this.h.onClose) actions.push({ name: 'close', label: t('session.close', undefined, 'Close'), icon: 'close', onClick: () => this.h.onClose(rid, sid) });
    } else {
      if (chip) actions.push(this._soundChip(rid, sid, chip));
      if (menu) actions.push({ name: 'menu', label: t('common.actions', undefined, 'Actions'), icon: 'more', class: 'sess-menu', onClick: (e) => this.h.onSessionContextMenu(rid, sid, e.currentTarget ?? e.target) });
    }
    this.actionCache.set(key, { sig, actions });
    return actions;
  }

  _soundChip(rid, sid, chip) {
    const mode = chip.mode ?? 'sound';
    const label = mode === 'sleep' ? t('attention.sleepLabel', undefined, 'Notifications off')
      : mode === 'nosound' ? t('attention.noSoundLabel', undefined, 'Sound off')
        : t('attention.mute', undefined, 'Mute');
    const node = soundChip({ mode, icon: 'sound', image: chip.image ?? undefined, label, disabled: !!chip.globallyMuted });
    node.classList.add('ov-row__action');
    node.dataset.sid = sid;
    if (chip.globallyMuted) {
      // Off globally: the chip stays clickable only to explain why (the sound
      // module answers with the hint), but is out of the tab order.
      node.setAttribute('aria-disabled', 'true');
      node.tabIndex = -1;
      node.title = t('attention.globallyMutedHint', undefined, 'Sound is off globally — turn it on with the sound switch at the top before setting this session.');
    }
    node.addEventListener('click', (e) => {
      e.stopPropagation();
      this.h.onSoundChip?.(rid, sid);
    });
    return node;
  }

  _sessionRow(r, s) {
    const key = `${r.id}\n${s.session_id}`;
    const d = this.rowData(r, s);
    // A row drawn before is taken over: a rebuild of the cards keeps its element (and
    // its focus, menus and animations) and only patches it.
    const old = this.pool?.get(key);
    let row;
    if (old) {
      this.pool.delete(key);
      row = old.row;
      d.enter = false;
      SessionRow.update(row, d);
    } else {
      d.enter = this.booted && !this.known.has(s.session_id);
      row = sessionRow(d);
      row.dataset.kind = 'session';
      row.dataset.rid = r.id;
      row.dataset.sid = s.session_id;
      row.draggable = true;
    }
    patchRowContext(row, sessionMeterOpts(r, s, this.now()));
    this.known.add(s.session_id);
    this.rows.set(key, { row, rid: r.id, sid: s.session_id, s, status: r.status });
    return row;
  }

  _layoutSwitch(rid) {
    const cur = this.layoutOf(rid);
    const group = seg({
      label: t('nav.layoutAria', undefined, 'Layout'), small: true, value: cur,
      options: [
        { value: 'list', label: t('nav.ownList', undefined, 'Own list') },
        { value: 'time', label: t('nav.byTime', undefined, 'By time') },
        { value: 'folder', label: t('nav.byFolder', undefined, 'By folder') },
      ],
      onChange: (name) => {
        if (!LAYOUTS.includes(name) || name === this.layoutOf(rid)) return;
        this.layouts.set(rid, name);
        this.invalidate();
        this.render();
      },
    });
    knob(group, LAYOUTS.length, LAYOUTS.indexOf(cur));
    return group;
  }

  _runningPanel(r) {
    const sessions = this.runningOrdered(r);
    if (!sessions.length) return null;
    if (this.layoutOf(r.id) === 'folder') {
      const groups = new Map();
      for (const s of sessions) {
        const row = this._sessionRow(r, s);
        // A row taken over from an earlier drawing gets its rails anew.
        row.querySelector(':scope > .ov-ftree-rails')?.remove();
        const k = s.cwd ?? '';
        if (!groups.has(k)) groups.set(k, []);
        groups.get(k).push(row);
      }
      const tree = this._ftree(r.id, folderTree([...groups].map(([key, rows]) => ({ key, rows })), { roots: r.roots ?? [] }), this.runnerTitle(r));
      tree.dataset.layout = 'folder';
      return el('div', { class: 'ov-running' }, this._layoutSwitch(r.id), tree);
    }
    const list = el('div', { class: 'ov-tree ov-rows', role: 'tree', data: { rid: r.id, layout: this.layoutOf(r.id) } });
    for (const s of sessions) list.append(this._sessionRow(r, s));
    return el('div', { class: 'ov-running' }, this._layoutSwitch(r.id), list);
  }

  // ---- Open tab: conversations to resume and remote connections ------------------------------

  // The kinds the Open tab offers: "agent" when a type resumes without parameters,
  // "ssh" when a type needs parameters.
  openKinds(r) {
    const types = Array.isArray(r.commands) ? r.commands : [];
    const kinds = [];
    if (types.some((c) => c && c.resumable && !c.needs_params)) kinds.push('agent');
    if (types.some((c) => c && c.needs_params)) kinds.push('ssh');
    return kinds;
  }

  openSub(r) {
    const kinds = this.openKinds(r);
    if (!kinds.length) return 'agent';
    const kept = this.openSubs.get(r.id);
    return kinds.includes(kept) ? kept : kinds[0];
  }

  // Saved connections that are not screens, over all sections but the recent and new ones.
  _savedCount() {
    let n = 0;
    for (const s of this.h.sshSections?.() ?? []) {
      if (s.key === '@recent' || s.key === '@new') continue;
      n += (s.rows ?? []).filter((row) => row && !row.form && !(row.machine && row.screen)).length;
    }
    return n;
  }

  _openPanel(r) {
    const kinds = this.openKinds(r);
    const sub = this.openSub(r);
    const out = el('div', { class: 'ov-open' });
    if (kinds.length > 1) {
      const agentCount = visibleRecent((r.recent ?? []).filter((x) => x?.dir_exists !== false), this.showExpired).rows.length;
      const strip = seg({
        label: t('nav.open', undefined, 'Open'), small: true, value: sub,
        options: [
          { value: 'agent', label: `${t('nav.agent', undefined, 'Agent')} ${agentCount}` },
          { value: 'ssh', label: `${t('connections.remoteTab', undefined, 'Remote')} ${this._savedCount()}` },
        ],
        onChange: (v) => { this.openSubs.set(r.id, v); this.invalidate(); this.render(); },
      });
      strip.classList.add('ov-open__kinds');
      out.append(strip);
    }
    out.append(sub === 'ssh' ? this._remoteList(r) : this._agentList(r));
    return out;
  }

  _agentList(r) {
    const { rows, expired } = visibleRecent((r.recent ?? []).filter((x) => x?.dir_exists !== false), this.showExpired);
    const out = el('div', { class: 'ov-open__agent' });
    const toggle = expired > 0 ? el('button', {
      type: 'button', class: 'ov-expired-toggle', 'aria-pressed': String(this.showExpired),
      text: this.showExpired
        ? t('resume.hideExpired', { count: expired }, 'Hide expired ({count})')
        : t('resume.showExpired', { count: expired }, 'Show expired ({count})'),
      onClick: () => { this.showExpired = !this.showExpired; saveShowExpired(this.showExpired); this.invalidate(); this.render(); },
    }) : null;
    if (!rows.length) {
      out.append(el('p', { class: 'ov-rtabs__emptytext', text: t('resume.nothingToRestore', undefined, 'Nothing to resume.') }), toggle);
      return out;
    }
    const layout = this.recentLayouts.get(r.id) ?? 'time';
    const sw = seg({
      label: t('nav.layoutAria', undefined, 'Layout'), small: true, value: layout,
      options: [{ value: 'time', label: t('nav.byTime', undefined, 'By time') }, { value: 'folder', label: t('nav.byFolder', undefined, 'By folder') }],
      onChange: (v) => { this.recentLayouts.set(r.id, v); this.invalidate(); this.render(); },
    });
    knob(sw, 2, layout === 'folder' ? 1 : 0);
    out.append(sw);
    if (layout === 'folder') {
      const groups = new Map();
      for (const row of byTime(rows)) {
        const k = row.project ?? '';
        if (!groups.has(k)) groups.set(k, []);
        groups.get(k).push(this._recentRow(r, row));
      }
      const nodes = folderTree([...groups].map(([key, list]) => ({ key, rows: list })), { roots: r.roots ?? [] });
      out.append(this._ftree(r.id, nodes, this.runnerTitle(r)));
    } else {
      const list = el('div', { class: 'ov-tree ov-rows', role: 'tree' });
      for (const row of byTime(rows)) list.append(this._recentRow(r, row));
      out.append(list);
    }
    if (toggle) out.append(toggle);
    return out;
  }

  _recentRow(r, row) {
    const now = this.now();
    const live = !!row.live_session_id;
    const gone = isExpiredRecent(row);
    const external = !live && !!row.external;
    const type = (r.commands ?? []).find((c) => c && c.id === (row.session_type || 'claude'));
    const forkable = external && row.dir_exists !== false && !!type?.forkable;
    const startable = !live && !external && !gone && row.dir_exists !== false;
    const bg = row.external?.kind === 'bg';
    const sid = typeof row.session_id === 'string' ? row.session_id : '';
    const project = row.project ?? '';
    const who = row.external?.name ? ` “${row.external.name}”` : '';
    const node = resumeRow({
      name: row.title || baseName(project) || sid.slice(0, 8),
      where: baseName(project), type: row.session_type || 'claude', bg,
      state: live || external ? displayState({ state: row.state || 'running' }) : startable ? 'stopped' : undefined,
      verb: live || forkable || startable ? '' : external ? t('resume.verb.inUse', undefined, 'in use') : gone ? t('resume.verb.expired', undefined, 'expired') : t('resume.verb.resume', undefined, 'resume'),
      surface: live ? 'live' : external ? 'external' : gone ? 'gone' : 'history',
      disabled: gone || (external && !forkable),
      go: startable,
      active: this.active?.kind === 'recent' && this.active.rid === r.id && this.active.id === sid,
      labels: rowLabels(),
      ...resumeAge(row.last_ts, now),
      onClick: () => (live ? this.h.onOpen?.(r.id, row.live_session_id) : this.h.onInspectRecent?.(r.id, row)),
    });
    node.title = forkable ? (bg ? t('resume.forkBgTooltip', undefined, 'Held by a background agent — open it as a new session') : t('resume.forkRunningTooltip', undefined, 'Running elsewhere — open it as a new session'))
      : external ? (bg ? t('resume.externalBgTooltip', undefined, 'Held by a background agent outside Ombrel')
        : t('resume.externalTooltip', { who, pid: row.external.pid ?? '?' }, 'Already running outside Ombrel{who} as pid {pid} — close it there first. Resuming it now would put two agents on one transcript.'))
        : gone ? t('resume.goneTooltip', undefined, 'Its transcript is gone')
          : live ? t('resume.openRunningIn', { project }, 'Open the running session in {project}')
            : t('resume.resumeInProject', { project }, 'Resume in {project}');
    wireRowGo(node, t('resume.action', undefined, 'Resume'), (e) => this.h.onResumeRecent?.(r.id, row, e));
    node.dataset.kind = 'recent';
    node.dataset.rid = r.id;
    node.dataset.recentId = sid;
    if (live) node.dataset.sid = row.live_session_id;
    if (startable || forkable) {
      node.dataset.launch = startable ? 'resume' : 'fork';
      node.draggable = true;
    }
    node.tabIndex = this.active?.kind === 'recent' && this.active.id === sid ? 0 : -1;
    this.ages.set(node, row.last_ts);
    return node;
  }

  // ---- remote list and the connection book --------------------------------------------------

  // The book button of the remote list's and the composer's Remote head: opens the book view.
  _bookButton() {
    return headIconButton({ icon: 'book', label: t('connections.title', undefined, 'Connections'), title: t('connections.hint', undefined, 'Your saved connections — add, group and rename them'), onClick: () => this.h.onManageBook() });
  }

  _remoteList(r) {
    const layout = this.remoteLayouts.get(r.id) ?? 'book';
    const out = el('div', { class: 'ov-remote' });
    const head = el('div', { class: 'ov-remote__head' });
    if (this.h.onManageBook) {
      head.append(this._bookButton());
    }
    const sw = seg({
      label: t('nav.layoutAria', undefined, 'Layout'), small: true, value: layout,
      options: [{ value: 'book', label: t('connections.toggle.saved', undefined, 'Saved') }, { value: 'recent', label: t('connections.toggle.recent', undefined, 'Recently used') }],
      onChange: (v) => { this.remoteLayouts.set(r.id, v); this.invalidate(); this.render(); },
    });
    head.append(sw);
    out.append(head);
    const sections = this.h.sshSections?.() ?? [];
    if (layout === 'recent') {
      const rows = sections.find((s) => s.key === '@recent')?.rows ?? [];
      if (!rows.length) {
        out.append(el('p', { class: 'ov-rtabs__emptytext', text: t('connections.empty.recent', undefined, 'Nothing used recently.') }));
        return out;
      }
      const list = el('div', { class: 'ov-tree ov-rows', role: 'tree' });
      for (const row of rows) list.append(this._targetRow(r.id, row, { edit: false }));
      out.append(list);
      return out;
    }
    const shown = sections.filter((s) => s.key !== '@recent' && s.key !== '@new');
    if (!shown.some((s) => (s.rows ?? []).length)) {
      out.append(el('p', { class: 'ov-rtabs__emptytext', text: t('connections.empty.saved', undefined, 'No saved connections.') }));
      return out;
    }
    out.append(this._bookTree(r.id, shown, { edit: false, label: this.runnerTitle(r) }));
    return out;
  }

  targetKeyOf(row) {
    if (this.h.targetKey) return this.h.targetKey(row);
    return row.machine && row.screen ? screenKey(row.machine, row.screen.n) : targetKey(row);
  }

  // One saved machine or screen: connect mode has a go button, edit mode a menu button.
  _targetRow(rid, row, { edit, tag }) {
    const isScreen = !!(row.machine && row.screen);
    const m = isScreen ? row.machine : row;
    const key = this.targetKeyOf(row);
    const address = addressOf(m);
    const renaming = this.renamingTarget.get(rid) === key;
    const node = resumeRow({
      name: this.h.targetLabel ? this.h.targetLabel(row) : address, address, l2: 'address',
      type: isScreen ? 'ssh-screen' : 'ssh', state: edit ? undefined : 'stopped', surface: 'history', disabled: false,
      go: !edit && !!this.h.onConnectTarget, renameable: false, labels: rowLabels(),
      active: this.active?.kind === 'target' && this.active.rid === rid && this.active.id === key,
      actions: edit && this.h.onTargetMenu ? [{ name: 'menu', label: t('connections.editOrRemove', undefined, 'Edit or remove'), icon: 'more', onClick: (e) => this.h.onTargetMenu(rid, row, e?.currentTarget ?? e?.target) }] : [],
      onClick: () => {
        if (this.renamingTarget.get(rid) === key) return;
        if (edit) this.startRenameTarget(rid, key);
        else this.h.onInspectTarget?.(rid, row, this.pick(rid).dialler ?? '');
      },
    });
    node.dataset.kind = 'target';
    node.dataset.rid = rid;
    node.dataset.tkey = key;
    node.tabIndex = this.active?.kind === 'target' && this.active.id === key ? 0 : -1;
    if (tag) {
      const letter = tag === '–' ? t('connections.screenRaw', undefined, 'Raw (no screen)') : t('connections.screenLetter', { letter: tag }, 'Screen {letter}');
      node.querySelector('.ov-sess-l1')?.prepend(el('span', { class: 'ov-conn-tag', title: letter, text: tag }));
    }
    wireRowGo(node, t('resume.connectChip', undefined, 'Connect'), (e) => this.h.onConnectTarget?.(rid, row, e));
    if (edit && !isScreen) {
      node.draggable = true;
      node.addEventListener('dragstart', (e) => e.dataTransfer?.setData('text/x-ombrel-target', key));
    }
    if (renaming) this._mountInline(node.querySelector('.ov-sess-name'), {
      value: (isScreen ? row.screen.name : m.name) ?? '',
      placeholder: isScreen ? t('connections.nameScreen', undefined, 'Name this screen') : t('connections.nameConnection', undefined, 'Name this connection'),
      label: isScreen ? t('connections.screenNameAria', undefined, 'Screen name') : t('connections.machineNameAria', undefined, 'Machine name'),
      onDone: (commit, value) => {
        this.renamingTarget.delete(rid);
        if (commit) this.h.onRenameTarget?.(rid, row, value);
        this.invalidate();
        this._afterBookDraft();
      },
    });
    return node;
  }

  // A machine as a card: its row, then one row per screen, tagged when it has screens.
  _targetCard(rid, m, { edit }) {
    const screens = m.screens ?? [];
    const card = el('div', { class: 'ov-conn-card', role: 'group' }, this._targetRow(rid, m, { edit, tag: screens.length ? '–' : null }));
    for (const sc of screens) card.append(this._targetRow(rid, { machine: m, screen: sc }, { edit, tag: String.fromCharCode(64 + sc.n) }));
    return card;
  }

  // The book's sections as a folder tree, empty groups kept; each machine a card.
  _bookTree(rid, sections, { edit, label }) {
    const labels = {};
    const entries = [];
    const draft = this.groupDraft?.rid === rid ? this.groupDraft : null;
    for (const s of sections) {
      labels[s.key] = s.name;
      const rows = [];
      for (const row of s.rows ?? []) {
        if (!row || row.form || (row.machine && row.screen)) continue;
        rows.push(this._targetCard(rid, row, { edit }));
      }
      if (edit && s.key === '@stored' && this.targetDraft?.rid === rid) rows.push(this._targetDraftRow(rid));
      if (draft && !draft.renamed && (draft.parent ?? '@stored') === s.key) rows.unshift(this._groupDraftRow(rid, draft));
      entries.push({ key: s.key, rows });
    }
    const nodes = folderTree(entries, { keepEmpty: true, labels });
    const tree = this._ftree(rid, nodes, label, { edit, bareStored: !edit });
    if (draft?.renamed) {
      const name = tree.querySelector(`.ov-ftree-folder[data-key="${CSS.escape(draft.renamed)}"] .ov-ftree-folder__name`);
      if (name) this._mountInline(name, this._groupDraftOpts(rid, draft));
    }
    return tree;
  }

  _groupDraftOpts(rid, draft) {
    return {
      value: draft.name ?? '', placeholder: t('connections.groupNamePlaceholder', undefined, 'Group name'), label: t('connections.groupNamePlaceholder', undefined, 'Group name'),
      onDone: (commit, value) => {
        this.groupDraft = null;
        if (commit && value) {
          if (draft.renamed) {
            this.h.onRenameGroup?.(rid, draft.renamed, value);
            this.focusNode(draft.renamed);
          } else this.h.onNewGroup?.(rid, value, draft.parent ?? '@stored');
        } else if (draft.renamed) this.focusNode(draft.renamed);
        this.invalidate();
        this._afterBookDraft();
      },
    };
  }

  _groupDraftRow(rid, draft) {
    const row = el('div', { class: 'ov-row ov-group-draft', role: 'treeitem', data: { key: `${draft.parent ?? '@stored'}/\u0000draft` } }, el('span', { class: 'ov-sess-name' }));
    queueMicrotask(() => { if (row.isConnected) this._mountInline(row.querySelector('.ov-sess-name'), this._groupDraftOpts(rid, draft)); });
    return row;
  }

  _targetDraftRow(rid) {
    const d = this.targetDraft;
    const row = newSessionRow({
      type: this.pick(rid).dialler || 'ssh', editable: true, pick: 'address', placeholder: 'user@host[:port]', value: d.address ?? '',
      label: d.edited ? t('connections.editAddressLabel', undefined, 'Edit address') : t('connections.newConnectionLabel', undefined, 'New connection'),
      labels: { start: t('common.ok', undefined, 'OK'), address: t('row.address', undefined, 'address') },
      onStart: () => {},
    });
    row.classList.add('ov-target-draft');
    const input = row.querySelector('.ov-sess-addr-input');
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      const text = input.value.trim();
      const edited = d.edited ?? null;
      this.targetDraft = null;
      if (commit && text) this.h.onSaveTarget?.(text, this.pick(rid).dialler || 'ssh', edited);
      this.invalidate();
      this._afterBookDraft();
    };
    input.addEventListener('input', () => { d.address = input.value; });
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      else if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    }, true);
    const go = row.querySelector('.ov-sess-newgo');
    if (go) {
      go.disabled = false;
      go.classList.remove('ov-sess-newgo--off');
      go.addEventListener('click', (e) => { e.stopPropagation(); e.stopImmediatePropagation(); finish(true); }, true);
    }
    queueMicrotask(() => { if (input.isConnected && !done) input.focus(); });
    return row;
  }

  // A book draft changed: the book view and the sidebar are drawn again.
  _afterBookDraft() {
    this.h.rerenderBook?.();
    if (this.bookEl?.isConnected) this.renderBook(this.bookEl);
    this.schedule();
  }

  /** Draws folder nodes (from folderTree) with the kit's tree, folding kept per runner. */
  _ftree(rid, nodes, label, { edit = false, bareStored = false } = {}) {
    if (!this.folded.has(rid)) this.folded.set(rid, new Set());
    const folded = this.folded.get(rid);
    if (!this.foldedOnce.has(rid) && nodes.some((n) => n.key === '@new')) {
      this.foldedOnce.add(rid);
      folded.add('@new');
    }
    const map = (n) => {
      const isGroup = n.key.startsWith('@stored/');
      const actions = [];
      if (isGroup && this.h.onRenameGroup) {
        actions.push(button({ iconOnly: true, variant: 'ghost', size: 'sm', icon: 'rename', label: t('connections.renameGroup', undefined, 'Rename group'), onClick: (e) => { e.stopPropagation(); this.startRenameGroup(rid, n.key, n.name); } }));
      }
      if (edit && (isGroup || n.key === '@stored') && this.h.onNewGroup) {
        actions.push(button({ iconOnly: true, variant: 'ghost', size: 'sm', icon: 'add', label: t('connections.newGroup', undefined, 'New group'), onClick: (e) => { e.stopPropagation(); this.startNewGroup(rid, n.key); } }));
      }
      const lead = n.key === '@new' ? icon({ name: 'add', size: 12 }) : n.key === '@recent' ? icon({ name: 'refresh', size: 12 })
        : n.key === '@stored' ? icon({ name: 'book', size: 12 }) : icon({ name: 'folder', size: 12 });
      return {
        key: n.key, name: n.name, rows: n.rows, children: n.children.map(map), collapsed: folded.has(n.key), lead,
        actions: actions.length ? actions : null, bare: bareStored && n.key === '@stored',
      };
    };
    const tree = ftree(nodes.map(map), { label: t('sidebar.treeLabel', { host: label }, '{host} folders') });
    tree.dataset.rid = rid;
    return tree;
  }

  /** An inline name field in place of a name: Enter or leaving commits once, Escape cancels. */
  _mountInline(host, { value, placeholder, label, onDone }) {
    if (!host) return null;
    const input = el('input', { type: 'text', class: 'ov-inline-input ov-rename-input', value: value ?? '', placeholder, 'aria-label': label });
    host.replaceChildren(input);
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      onDone(commit, input.value.trim());
    };
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      else if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    input.addEventListener('blur', () => finish(true));
    for (const type of ['click', 'dblclick', 'mousedown', 'pointerdown']) input.addEventListener(type, (e) => e.stopPropagation());
    queueMicrotask(() => { if (input.isConnected && !done) { input.focus(); input.select(); } });
    return input;
  }

  startRenameTarget(rid, key) {
    if (!this.h.onRenameTarget) return;
    this.renamingTarget.set(rid, key);
    this.renaming.delete(rid);
    this.invalidate();
    this._afterBookDraft();
  }

  startNewGroup(rid, parentKey) {
    this.groupDraft = { rid, name: '', parent: parentKey ?? '@stored', renamed: null };
    this.folded.get(rid)?.delete(parentKey ?? '@stored');
    this.invalidate();
    this._afterBookDraft();
  }

  startRenameGroup(rid, key, name) {
    this.groupDraft = { rid, name: name ?? '', parent: key.split('/').slice(0, -1).join('/') || '@stored', renamed: key };
    this.invalidate();
    this._afterBookDraft();
  }

  startNewTarget(rid) {
    this.targetDraft = { rid, address: '', edited: null };
    this.invalidate();
    this._afterBookDraft();
  }

  startEditTarget(rid, key, address) {
    this.targetDraft = { rid, address: address ?? '', edited: key };
    this.invalidate();
    this._afterBookDraft();
  }

  /** Focuses a folder node of the tree once the next drawing has it. */
  focusNode(key) {
    this.focusKey = key;
    this.schedule();
  }

  _focusAskedNode() {
    if (!this.focusKey) return;
    const roots = [this.el, this.bookEl].filter((x) => x?.isConnected);
    for (const root of roots) {
      const chip = root.querySelector(`.ov-ftree-folder[data-key="${CSS.escape(this.focusKey)}"]`);
      if (chip) {
        chip.tabIndex = 0;
        chip.focus({ preventScroll: false });
        this.focusKey = null;
        return;
      }
    }
  }

  _bookSig() {
    return JSON.stringify([this.h.sshSections?.() ?? [], this.groupDraft, this.targetDraft && [this.targetDraft.rid, this.targetDraft.edited],
      [...this.renamingTarget], this.active, this.mayAct()]);
  }

  /** Draws the connection book into the book view: a "+ New" head and the editable tree. */
  renderBook(container) {
    const fresh = this.bookEl !== container;
    this.bookEl = container;
    const sig = this._bookSig();
    if (!fresh && sig === this.bookSigDrawn && container.firstChild) return;
    this.bookSigDrawn = sig;
    const rid = BOOK_RID;
    const head = el('div', { class: 'ov-book__head' });
    if (this.mayAct()) {
      head.append(button({ label: t('connections.newButton', undefined, '+ New'), title: t('connections.newTooltip', undefined, 'Add a connection to the book'), size: 'sm', onClick: () => this.startNewTarget(rid) }));
    }
    const sections = (this.h.sshSections?.() ?? []).filter((s) => s.key !== '@recent' && s.key !== '@new');
    const tree = this._bookTree(rid, sections, { edit: true, label: t('connections.title', undefined, 'Connections') });
    container.replaceChildren(head, tree);
    if (!container.__ovBookDrops) {
      container.__ovBookDrops = true;
      this._wireBookDrops(container);
    }
    this.h.onRendered?.();
    this._focusAskedNode();
  }

  // What may be dropped on the book: a saved machine's row, a typed address, a session.
  _bookDropKind(dt) {
    const types = [...(dt?.types ?? [])];
    if (types.includes('text/x-ombrel-target')) return 'target';
    if (types.includes('text/x-ombrel-address')) return 'address';
    if (types.includes('text/plain')) return 'session';
    return null;
  }

  // A folder node folded or unfolded: remembered per runner, so a redraw keeps it.
  _onTreeFold(e) {
    const chip = e.target.closest?.('.ov-ftree-folder[data-key]');
    const rid = chip?.closest('.ov-ftree[data-rid]')?.dataset.rid;
    if (!chip || !rid) return;
    if (!this.folded.has(rid)) this.folded.set(rid, new Set());
    const set = this.folded.get(rid);
    if (e.detail?.folded) set.add(chip.dataset.key);
    else set.delete(chip.dataset.key);
  }

  _wireBookDrops(container) {
    container.addEventListener('ov:fold', (e) => this._onTreeFold(e));
    const folderAt = (e) => {
      const chip = e.target.closest?.('.ov-ftree-folder[data-key]');
      const sub = e.target.closest?.('.ov-ftree-sub[data-for]');
      const key = chip?.dataset.key ?? sub?.dataset.for ?? '@stored';
      return key === '@stored' || key.startsWith('@stored/') ? key : '@stored';
    };
    const clear = () => { for (const n of container.querySelectorAll('.ov-ftree-folder--drop')) n.classList.remove('ov-ftree-folder--drop'); };
    container.addEventListener('dragover', (e) => {
      if (!this._bookDropKind(e.dataTransfer) || !this.mayAct()) return;
      e.preventDefault();
      clear();
      container.querySelector(`.ov-ftree-folder[data-key="${CSS.escape(folderAt(e))}"]`)?.classList.add('ov-ftree-folder--drop');
    });
    container.addEventListener('dragleave', (e) => { if (!container.contains(e.relatedTarget)) clear(); });
    container.addEventListener('drop', (e) => {
      const kind = this._bookDropKind(e.dataTransfer);
      clear();
      if (!kind || !this.mayAct()) return;
      e.preventDefault();
      const folder = folderAt(e);
      if (kind === 'target') this.h.onBookDrop?.({ kind, key: e.dataTransfer.getData('text/x-ombrel-target') }, folder);
      else if (kind === 'address') this.h.onBookDrop?.({ kind, address: e.dataTransfer.getData('text/x-ombrel-address') }, folder);
      else {
        const [rid, sid] = e.dataTransfer.getData('text/plain').split('\n');
        if (rid && sid) this.h.onBookDrop?.({ kind, rid, sid }, folder);
      }
    });
  }

  _restorePanel(r) {
    const offered = this.offered(r);
    if (!offered.length) return null;
    const head = el('div', { class: 'ov-restore__head' },
      this.h.onRestoreAll ? button({ label: t('resume.restoreAll', { count: offered.length }, 'Resume all {count}'), variant: 'primary', size: 'sm', onClick: () => this.h.onRestoreAll(r.id) }) : null,
      this.h.onDismissRestore ? button({ label: t('resume.dismissAll', undefined, 'Dismiss all'), size: 'sm', onClick: () => this.h.onDismissRestore(r.id) }) : null);
    const list = el('div', { class: 'ov-tree ov-rows', role: 'tree' });
    const now = this.now();
    for (const item of offered) {
      const sid = typeof item.session_id === 'string' ? item.session_id : '';
      const refused = typeof item.refused === 'string' && item.refused.trim() ? item.refused : '';
      const name = (typeof item.name === 'string' && item.name.trim()) || baseName(item.cwd) || sid.slice(0, 8);
      const node = resumeRow({
        name, type: item.session_type, state: 'stopped', surface: 'history',
        where: refused ? t('resume.refused', { reason: refused }, 'Not resumed: {reason}') : baseName(item.cwd),
        ...resumeAge(item.last_ts, now),
        views: this.h.sessionViewBadges?.(r.id, sid) ?? [],
        go: !!this.h.onRestoreOpen, labels: rowLabels(),
        active: this.active?.kind === 'recent' && this.active.rid === r.id && this.active.id === sid,
        onClick: () => this.h.onInspectRestore?.(r.id, item),
      });
      wireRowGo(node, t('resume.action', undefined, 'Resume'), (e) => this.h.onRestoreOpen?.(r.id, item, e));
      node.dataset.kind = 'restore';
      node.dataset.rid = r.id;
      node.dataset.sid = sid;
      node.dataset.restore = '1';
      if (refused) node.dataset.refused = '1';
      this.ages.set(node, item.last_ts);
      node.title = refused
        ? t('resume.refused', { reason: refused }, 'Not resumed: {reason}')
        : t('resume.dragTooltip', { folder: item.cwd ?? '' }, 'Resume this session (Ctrl for the background) — or drag it onto a pane. {folder}');
      list.append(node);
    }
    return el('div', { class: 'ov-restore' }, head, list);
  }

  _cardData(r, runners) {
    const mayAct = this.mayAct();
    const waiting = this.h.isUnread ? [...r.sessions.values()].filter((s) => this.h.isUnread(r.id, s.session_id)).length : 0;
    const title = this.runnerTitle(r);
    const actions = [];
    if (this.h.onRunnerSettings) {
      actions.push(headIconButton({ icon: 'settings', label: t('machine.settingsFor', { label: title }, 'Settings — {label}'), onClick: () => this.h.onRunnerSettings(r.id) }));
    }
    if (this.h.onRunnerMenu && runners.length > 1 && mayAct) {
      const b = button({ iconOnly: true, variant: 'ghost', size: 'sm', icon: 'more', label: t('machine.actionsFor', { label: title }, 'Actions — {label}') });
      b.addEventListener('click', () => this.h.onRunnerMenu(b, b.closest('.ov-runner-card')));
      actions.push(b);
    }
    return {
      id: r.id, host: title, collapsed: r.collapsed,
      conn: r.status === 'open' ? 'open' : r.status === 'connecting' ? 'connecting' : r.status === 'closed' ? 'closed' : 'unknown',
      connLabels: connLabels(),
      waiting,
      summaryLabels: { waiting: tn('machine.waitingBadge', waiting, undefined, { one: '{count} waiting', other: '{count} waiting' }) },
      active: this.active?.rid === r.id,
      actions,
    };
  }

  rebuild() {
    this.rebuilds += 1;
    const place = notePlace();
    const focused = this._rememberFocus();
    this.pool = this.rows;
    this.rows = new Map();
    this.cards.clear();
    const runners = this.store.orderedRunners();
    const mayAct = this.mayAct();
    const cards = [];
    for (const r of runners) {
      const data = this._cardData(r, runners);
      let body = null;
      if (!r.collapsed) {
        const tab = this.currentTab(r);
        const running = [...r.sessions.values()].filter(staysInRunning).length;
        const tabs = [{
          name: 'running', label: t('nav.running', undefined, 'Running'), count: running,
          empty: running ? null : t('session.noActive', undefined, 'No active sessions.'),
          panel: tab === 'running' ? this._runningPanel(r) : null,
        }];
        if (mayAct) tabs.push({ name: 'open', label: t('nav.open', undefined, 'Open'), panel: tab === 'open' ? this._openPanel(r) : null });
        const offered = this.offered(r).length;
        if (offered && mayAct) {
          tabs.push({ name: 'restore', label: t('nav.restore', undefined, 'Restore'), count: offered, attention: true, panel: tab === 'restore' ? this._restorePanel(r) : null });
        }
        const composing = !!this.composerOpen.get(r.id);
        body = runnerTabs({
          rid: r.id, tabs, active: tab,
          newSession: mayAct ? { open: composing, panel: composing ? (this.h.buildCardComposer?.(r.id) ?? this.composerFor(r.id, null)) : null } : null,
          labels: { newSession: t('nav.newSession', undefined, 'New session') },
        });
      }
      const card = runnerPanel({ ...data, body });
      card.dataset.rid = r.id;
      runnerOrderItem(card, { id: r.id, name: data.host, handle: card.querySelector('[data-ov-runner-handle]') });
      this.cards.set(r.id, { card, tabs: body });
      cards.push(card);
    }
    const order = runnerOrder(cards, { labels: runnerOrderLabels(t), off: !mayAct });
    this.el.replaceChildren(order);
    this.pool = null;
    for (const key of this.actionCache.keys()) if (!this.rows.has(key)) this.actionCache.delete(key);
    this._restoreFocus(focused, place);
  }

  /**
   * Patches cards and rows in place. Without `all`, only rows whose session record or
   * runner status changed since they were drawn (the store replaces a record on every
   * change); with it every row, for what depends on time or on the shell.
   */
  patch(all = false) {
    const runners = this.store.orderedRunners();
    for (const r of runners) {
      const c = this.cards.get(r.id);
      if (!c) continue;
      RunnerPanel.update(c.card, this._cardData(r, runners));
    }
    if (this.dirtyAll) {
      all = true;
      this.dirtyAll = false;
    }
    for (const entry of this.rows.values()) {
      const r = this.store.runners.get(entry.rid);
      const s = r?.sessions.get(entry.sid);
      if (!s || (!all && s === entry.s && r.status === entry.status)) continue;
      entry.s = s;
      entry.status = r.status;
      const d = this.rowData(r, s);
      d.enter = false;
      SessionRow.update(entry.row, d);
      // The meter has its own writer: the 30 s pass moves its stale mark and cache stage on.
      patchRowContext(entry.row, sessionMeterOpts(r, s, this.now()));
    }
    this._resortByTime();
    if (all) {
      this._syncActiveMarks();
      this._refreshResumeAges();
    }
  }

  // Recent and restore rows count their age on as the session rows do.
  _refreshResumeAges() {
    const now = this.now();
    for (const row of this.el.querySelectorAll('[data-kind="recent"], [data-kind="restore"]')) {
      if (this.ages.has(row)) patchRowAge(row, resumeAge(this.ages.get(row), now));
    }
  }

  // The active mark of recent, restore and target rows; the active one is their one tab stop.
  _syncActiveMarks() {
    const a = this.active;
    for (const row of this.el.querySelectorAll('[data-kind="recent"], [data-kind="target"], [data-kind="restore"]')) {
      const id = row.dataset.kind === 'recent' ? row.dataset.recentId : row.dataset.kind === 'target' ? row.dataset.tkey : row.dataset.sid;
      const kind = row.dataset.kind === 'restore' ? 'recent' : row.dataset.kind;
      const on = !!a && a.kind === kind && a.rid === row.dataset.rid && a.id === id;
      row.classList.toggle('ov-row--active', on);
      row.setAttribute('aria-selected', String(on));
      row.tabIndex = on ? 0 : -1;
    }
  }

  // "By time" lists follow activity by moving rows, never by rebuilding them.
  _resortByTime() {
    if (this.el.ownerDocument?.body?.classList.contains('is-dragging')) {
      this.heldForDrag = true;
      return;
    }
    for (const r of this.store.orderedRunners()) {
      if (r.collapsed || this.layoutOf(r.id) !== 'time' || this.renaming.has(r.id)) continue;
      const list = this.el.querySelector(`.ov-rows[data-rid="${CSS.escape(r.id)}"][data-layout="time"]`);
      // A name being typed (the menu's field or the kit's own) holds the order.
      if (!list || list.querySelector('.ov-inline-input')) continue;
      const want = byTime([...r.sessions.values()].filter(staysInRunning))
        .map((s) => this.rows.get(`${r.id}\n${s.session_id}`)?.row).filter(Boolean);
      const have = [...list.children];
      if (want.length === have.length && want.every((n, i) => n === have[i])) continue;
      // Move only rows that are out of place; the focused one stays put when it can.
      let prev = null;
      for (const node of want) {
        const at = prev ? prev.nextElementSibling : list.firstElementChild;
        if (at !== node) list.insertBefore(node, at);
        prev = node;
      }
    }
  }

  _rememberFocus() {
    const a = this.el.ownerDocument?.activeElement;
    const row = a?.closest?.('[data-kind]');
    if (!row || !this.el.contains(row)) return null;
    return { kind: row.dataset.kind, rid: row.dataset.rid, id: row.dataset.sid ?? row.dataset.recentId ?? row.dataset.tkey };
  }

  // The keyboard goes back where it was: the same control of the same row, card or
  // composer; a tab the user opened from the keyboard when that place went with it.
  _restoreFocus(f, place) {
    // A tab opened by a key is for this redraw only; a card that keeps the keyboard waits, for a time, for the redraw that takes it.
    const byKey = this.tabOpenedByKey;
    this.tabOpenedByKey = null;
    if (!(this.cardKeepsKeyboard?.until > Date.now())) this.cardKeepsKeyboard = null;
    const opened = byKey ?? this.cardKeepsKeyboard;
    if (!placeLost(place)) return;
    const sel = f ? `[data-kind="${CSS.escape(f.kind)}"][data-rid="${CSS.escape(f.rid)}"]` : null;
    const row = sel ? [...this.el.querySelectorAll(sel)].find((n) => (n.dataset.sid ?? n.dataset.recentId ?? n.dataset.tkey) === f.id) : null;
    // A focused session that went because it is being respawned: its new id takes the focus.
    if (f && !row && f.kind === 'session' && this.h.isRespawning?.(f.rid, f.id)) {
      this.lostRespawn = { rid: f.rid, sid: f.id };
      return;
    }
    if (byKey && !(row && row.checkVisibility?.() !== false) && this._focusOpened(byKey)) return;
    if (restorePlace(place)) return;
    if (row) row.focus({ preventScroll: true });
    else if (opened && this._focusOpened(opened)) this.cardKeepsKeyboard = null;
  }

  // The place a tab opened from the keyboard offers: the composer's first control, or the tab.
  _focusOpened({ rid, name }) {
    const card = this.cards.get(rid);
    if (!card?.tabs) return false;
    const node = name === 'new'
      ? card.tabs.querySelector('.ov-rtabs__newregion :is(button, input):not([disabled]):not([tabindex="-1"])')
      : card.tabs.querySelector(`#${CSS.escape(`rtab-${rid}-${name}`)}`);
    node?.focus({ preventScroll: true });
    return !!node && this.el.ownerDocument.activeElement === node;
  }

  /** Lets the keyboard focus follow a session that restarted under a new id. */
  followRespawn(rid, oldSid, newSid) {
    if (this.lostRespawn?.rid !== rid || this.lostRespawn.sid !== oldSid) return;
    this.lostRespawn = null;
    this.followTo = { rid, sid: newSid };
    this.schedule();
  }

  // Focus moves to the followed session's row once drawn, only if nothing else holds it.
  _followFocus() {
    const f = this.followTo;
    if (!f) return;
    const row = this.rows.get(`${f.rid}\n${f.sid}`)?.row;
    if (!row) return;
    this.followTo = null;
    const a = this.el.ownerDocument?.activeElement;
    if (!a || a === this.el.ownerDocument.body) row.focus({ preventScroll: true });
  }

  // The 30 s refresh of ages and context meters, and the once-a-second refresh while a
  // planned restart counts down, run only while there is something to refresh.
  _syncTimers() {
    const anyRows = this.rows.size > 0 || !!this.el.querySelector?.('[data-kind="recent"], [data-kind="restore"]');
    if (anyRows && this.ageTimer === null) {
      this.ageTimer = this.setInterval(() => this.patch(true), AGE_REFRESH_MS);
    } else if (!anyRows && this.ageTimer !== null) {
      this.clearInterval(this.ageTimer);
      this.ageTimer = null;
    }
    const counts = () => [...this.rows.values()].some(({ rid, sid }) => plannedRestart(this.store.session(rid, sid)));
    if (!this.counting && counts()) {
      this.counting = true;
      countEachSecond(() => {
        const still = counts();
        if (still) this.patch(true);
        else this.counting = false;
        return still;
      });
    }
  }

  // ---- sidebar events -----------------------------------------------------------------------

  _wireSidebar() {
    const sb = this.el;
    if (!sb.addEventListener) return;
    sb.addEventListener('ov:fold', (e) => this._onTreeFold(e));
    sb.addEventListener('ov:fold', (e) => {
      const card = e.target.closest?.('.ov-runner-card');
      if (card?.dataset.rid && e.target.closest('.ov-runner-card__head')) this.store.toggleCollapsed(card.dataset.rid);
    });
    sb.addEventListener('ov:tabchange', (e) => {
      const tab = e.target.closest?.('.ov-rtab');
      const wrap = tab?.closest('.ov-rtabs-wrap');
      if (wrap?.dataset.rid && tab.dataset.name) this.openTab(wrap.dataset.rid, tab.dataset.name);
    });
    // Up and Down walk the rows in page order and open the one they reach. Taken
    // before the row's own tree sees the key: the tree would move its selection
    // a step as well, and each key would skip a row. A folder node of a tree
    // keeps the tree's own walk.
    sb.addEventListener('keydown', (e) => {
      if ((e.key !== 'ArrowUp' && e.key !== 'ArrowDown') || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      if (e.target.closest?.('input, textarea, select, [contenteditable="true"], [role="tab"], [role="radio"], .ov-menu')) return;
      const inTree = e.target.closest?.('[role="treeitem"]');
      if (inTree && !inTree.matches('[data-kind]')) return;
      const rows = [...sb.querySelectorAll('[data-kind="session"], [data-kind="recent"], [data-kind="restore"], [data-kind="target"]')]
        .filter((r) => r.offsetParent !== null);
      if (!rows.length) return;
      e.preventDefault();
      e.stopPropagation();
      const at = rows.findIndex((r) => r.classList.contains('ov-row--active'));
      const down = e.key === 'ArrowDown';
      const next = at < 0 ? (down ? 0 : rows.length - 1) : Math.min(rows.length - 1, Math.max(0, at + (down ? 1 : -1)));
      const row = rows[next];
      row.scrollIntoView?.({ block: 'nearest' });
      row.click();
      row.focus({ preventScroll: true });
    }, true);
    sb.addEventListener('ov:newsession', (e) => {
      const rid = e.detail?.rid;
      if (typeof rid === 'string') {
        this.composerOpen.set(rid, !!e.detail.open);
        this.invalidate();
        this.schedule();
      }
    });
    // The kit's own name field held the "By time" order: put it right once the field closes.
    // Heard while capturing: the field takes itself out of the page on its blur,
    // so a focusout from it never bubbles up here.
    sb.addEventListener('blur', (e) => { if (e.target.matches?.('.ov-inline-input')) this.schedule(); }, true);
    sb.addEventListener('keydown', (e) => {
      if ((e.key === 'Enter' || e.key === 'Escape') && e.target.matches?.('.ov-inline-input')) this.schedule();
    }, true);
    // The kit's own rename of a row's name (double-click or Enter on the name).
    sb.addEventListener('ov:rename', (e) => {
      const row = e.target.closest?.('.ov-row--session[data-sid][data-rid]');
      const to = typeof e.detail?.to === 'string' ? e.detail.to.trim() : '';
      if (row && to && this.mayAct()) this.h.onRenameSession?.(row.dataset.rid, row.dataset.sid, to);
    });
    sb.addEventListener('ov:runnerorder', (e) => {
      const ids = Array.isArray(e.detail?.order) ? e.detail.order : null;
      if (!ids) return;
      // The kit has already moved the cards: take the new order as drawn, so the store's
      // change patches in place and the moved card keeps its focus and the announcement.
      const shown = this.store.orderedRunners();
      const byId = new Map(shown.map((r) => [r.id, r]));
      const next = ids.map((id) => byId.get(id));
      if (this.sig !== null && next.length === shown.length && next.every(Boolean) && this.sig === this.signature(shown)) {
        this.sig = this.signature(next);
      }
      this.h.onRunnerOrderChange?.(ids);
    });
    // Own-list reordering by dragging session rows of the same runner.
    sb.addEventListener('dragstart', (e) => {
      const row = e.target.closest?.('.ov-row--session[data-sid]');
      if (!row) return;
      this.drag = { rid: row.dataset.rid, sid: row.dataset.sid };
      e.dataTransfer?.setData('text/plain', `${row.dataset.rid}\n${row.dataset.sid}`);
      row.classList.add('dragging-self');
    });
    sb.addEventListener('dragend', (e) => {
      e.target.closest?.('.ov-row')?.classList.remove('dragging-self');
      this.drag = null;
      this._clearDropMarks();
      if (this.heldForDrag) {
        this.heldForDrag = false;
        this.schedule();
      }
    });
    sb.addEventListener('dragover', (e) => {
      const mark = this._dropAt(e);
      this._clearDropMarks();
      if (!mark) return;
      e.preventDefault();
      mark.row.classList.add(`ov-row--reorder-${mark.where}`);
    });
    // Leaving the sidebar (onto a pane, say) takes the mark away: no dragover comes here then.
    sb.addEventListener('dragleave', (e) => {
      if (!(e.relatedTarget instanceof Node && sb.contains(e.relatedTarget))) this._clearDropMarks();
    });
    sb.addEventListener('drop', (e) => {
      const mark = this._dropAt(e);
      this._clearDropMarks();
      if (!mark) return;
      e.preventDefault();
      const text = e.dataTransfer?.getData('text/plain') ?? '';
      const [rid, sid] = text.split('\n');
      if (rid !== mark.rid || !sid) return;
      this.ownOrder = { ...this.ownOrder, [rid]: moveKey(mark.keys, mark.dragged, mark.target, mark.where) };
      this.h.onOwnOrderChange?.(structuredClone(this.ownOrder));
      this.invalidate();
      this.render();
    });
  }

  _dropAt(e) {
    if (!this.drag) return null;
    const row = e.target.closest?.('.ov-row--session[data-sid]');
    if (!row || row.dataset.rid !== this.drag.rid || this.layoutOf(this.drag.rid) !== 'list') return null;
    const r = this.store.runners.get(this.drag.rid);
    if (!r) return null;
    const keyFor = (sid) => { const s = r.sessions.get(sid); return s ? this.keyOf(r.id, s) : null; };
    const keys = this.runningOrdered(r).map((s) => this.keyOf(r.id, s));
    const dragged = keyFor(this.drag.sid);
    const target = keyFor(row.dataset.sid);
    const box = row.getBoundingClientRect();
    const where = dropMark(keys, dragged, target, e.clientY > box.top + box.height / 2);
    return where ? { row, rid: r.id, keys, dragged, target, where } : null;
  }

  _clearDropMarks() {
    for (const n of this.el.querySelectorAll('.ov-row--reorder-before, .ov-row--reorder-after')) {
      n.classList.remove('ov-row--reorder-before', 'ov-row--reorder-after');
    }
  }
}
