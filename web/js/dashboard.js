// The sidebar: one card per runner with its sessions, the conversations that can be
// resumed and the sessions offered for restoring. It never sends a request: every
// action goes out through a handler of the application shell. Store changes are
// drawn at most once per animation frame; the cards are rebuilt only when what
// they are made of changes, otherwise rows are patched in place so that focus,
// drags and open menus survive.
import {
  el, runnerPanel, RunnerPanel, runnerTabs, RunnerTabs, sessionRow, SessionRow, resumeRow, button, seg,
} from '../vendor/ombrel-ui/markup.js';
import { t, tn } from './core/i18n.js';
import { relTime } from './group.js';
import { baseName } from './format.js';
import { displayState, stateMeaning, isExited, isStartable } from './core/session-state.js';
import { restartMarkOpts, plannedRestart, countEachSecond } from './core/restart-mark.js';
import { visibleRecent, loadShowExpired, saveShowExpired, isExpiredRecent } from './core/recent-expired.js';

export const AGE_REFRESH_MS = 30_000;
const HOUR = 3_600_000;

/** The band of an age: fresh under an hour, day, week, else old (no time: old). */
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

  paneRunners() {
    return this.store.orderedRunners().map((r) => ({
      rid: r.id,
      label: this.runnerTitle(r),
      conn: r.status === 'open' ? 'open' : r.status === 'connecting' ? 'connecting' : 'closed',
    }));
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
    const keys = ordered.map((s) => this.keyOf(r.id, s));
    const stored = this.ownOrder[r.id] ?? [];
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

  openTab(rid, name) {
    if (name !== 'running' && !this.mayAct()) return;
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
      SessionRow.update(row, { ...row.__ovData, views });
    }
  }

  // ---- drawing ------------------------------------------------------------------------------

  signature() {
    const mayAct = this.mayAct();
    return JSON.stringify(this.store.orderedRunners().map((r) => {
      const offered = this.offered(r);
      const base = [r.id, mayAct, r.collapsed, offered.length,
        offered.map((o) => [o.session_id, o.refused ?? null, o.refused_detail ?? null, !!o.resume_anyway]), r.roots];
      if (r.collapsed) return base;
      const tab = this.currentTab(r);
      const recent = tab === 'open' ? visibleRecent(r.recent, this.showExpired) : null;
      return base.concat([
        tab, this.layoutOf(r.id), this.recentLayouts.get(r.id) ?? 'time', 'book',
        this.layoutOf(r.id) === 'time'
          ? [...r.sessions.values()].filter(staysInRunning).map((s) => s.session_id).sort()
          : this.runningOrdered(r).map((s) => [s.session_id, s.cwd]),
        recent ? recent.rows.map((x) => [x.session_id, x.live_session_id ?? null, x.external?.pid ?? null, x.state ?? null, isExpiredRecent(x)]) : null,
        recent ? recent.expired : null, this.showExpired,
        (r.commands ?? []).map((c) => c.id), !!this.composerOpen.get(r.id),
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
    this.booted = true;
    this._syncTimers();
    this.h.onRendered?.();
  }

  rowData(r, s) {
    const st = displayState(s);
    const now = this.now();
    const mayAct = this.mayAct();
    const ended = isExited(s);
    const rid = r.id;
    const sid = s.session_id;
    const rowActions = [];
    if (ended) {
      const type = (r.commands ?? []).find((c) => c.id === s.session_type);
      const resumable = this.h.isResumable ? this.h.isResumable(rid, s) : type?.resumable !== false;
      if (mayAct && isStartable(resumable, s) && this.h.onStart) {
        rowActions.push({ name: 'restart', label: t('session.restart', undefined, 'Restart'), icon: 'play', onClick: (e) => this.h.onStart(rid, sid, e) });
      }
      if (mayAct && this.h.onClose) {
        rowActions.push({ name: 'close', label: t('session.close', undefined, 'Close'), icon: 'close', onClick: () => this.h.onClose(rid, sid) });
      }
    } else if (this.h.onSessionContextMenu && s.state !== 'dead' && s.state !== 'failed') {
      rowActions.push({ name: 'menu', label: t('common.actions', undefined, 'Actions'), icon: 'more', class: 'sess-menu', onClick: (e) => this.h.onSessionContextMenu(rid, sid, e.currentTarget ?? e.target) });
    }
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
      muted: !!s.muted,
      unread: this.h.isUnread ? !!this.h.isUnread(rid, sid) : !!s.unread,
      offline: r.status !== 'open',
      active: this.active?.kind === 'session' && this.active.rid === rid && this.active.id === sid,
      views: this.h.sessionViewBadges?.(rid, sid) ?? [],
      renameable: !!this.h.onRenameSession,
      ...mark,
      rowActions,
      onClick: () => { if (!this.renaming.has(rid) || this.renaming.get(rid) !== sid) this.h.onOpen?.(rid, sid); },
    };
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
    group.classList.add('ov-layout-switch');
    group.style.setProperty('--ov-knob', `${LAYOUTS.indexOf(cur) * 24}px`);
    return group;
  }

  _runningPanel(r) {
    const sessions = this.runningOrdered(r);
    if (!sessions.length) return null;
    const list = el('div', { class: 'ov-tree ov-rows', role: 'tree', data: { rid: r.id, layout: this.layoutOf(r.id) } });
    if (this.layoutOf(r.id) === 'folder') {
      let folder = null;
      for (const s of sessions) {
        if (s.cwd !== folder) {
          folder = s.cwd;
          list.append(el('div', { class: 'ov-folder', role: 'presentation', text: baseName(folder) || folder || '/' , title: folder }));
        }
        list.append(this._sessionRow(r, s));
      }
    } else {
      for (const s of sessions) list.append(this._sessionRow(r, s));
    }
    return el('div', { class: 'ov-running' }, this._layoutSwitch(r.id), list);
  }

  _openPanel(r) {
    const { rows, expired } = visibleRecent(r.recent, this.showExpired);
    const out = el('div', { class: 'ov-open' });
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
    const list = el('div', { class: 'ov-tree ov-rows', role: 'tree' });
    const now = this.now();
    for (const row of byTime(rows)) {
      const live = !!row.live_session_id;
      const gone = isExpiredRecent(row);
      const external = !live && !!row.external;
      const startable = !live && !external && !gone;
      const sid = typeof row.session_id === 'string' ? row.session_id : '';
      const node = resumeRow({
        name: row.title || baseName(row.project) || sid.slice(0, 8),
        where: baseName(row.project),
        type: row.session_type ?? 'claude',
        state: live || external ? displayState({ state: row.state ?? 'running' }) : startable ? 'stopped' : undefined,
        verb: live ? '' : external ? t('resume.verb.inUse', undefined, 'in use') : gone ? t('resume.verb.expired', undefined, 'expired') : t('resume.verb.resume', undefined, 'resume'),
        surface: live ? 'live' : external ? 'external' : gone ? 'gone' : 'history',
        ago: typeof row.last_ts === 'number' ? relTime(row.last_ts, now) : '',
        agoBand: ageBand(row.last_ts, now),
        onClick: () => (live ? this.h.onOpen?.(r.id, row.live_session_id) : this.h.onInspectRecent?.(r.id, row)),
      });
      node.dataset.kind = 'recent';
      node.dataset.rid = r.id;
      node.dataset.recentId = sid;
      if (live) node.dataset.sid = row.live_session_id;
      list.append(node);
    }
    out.append(list, toggle);
    return out;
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
        ago: typeof item.last_ts === 'number' ? relTime(item.last_ts, now) : '',
        agoBand: ageBand(item.last_ts, now),
        views: this.h.sessionViewBadges?.(r.id, sid) ?? [],
        onClick: () => this.h.onInspectRestore?.(r.id, item),
      });
      node.dataset.kind = 'restore';
      node.dataset.rid = r.id;
      node.dataset.sid = sid;
      node.dataset.restore = '1';
      if (refused) node.dataset.refused = '1';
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
      actions.push(button({ iconOnly: true, variant: 'ghost', size: 'sm', icon: 'settings', label: t('machine.settingsFor', { label: title }, 'Settings — {label}'), onClick: () => this.h.onRunnerSettings(r.id) }));
    }
    if (this.h.onRunnerMenu && runners.length > 1 && mayAct) {
      const b = button({ iconOnly: true, variant: 'ghost', size: 'sm', icon: 'more', label: t('machine.actionsFor', { label: title }, 'Actions — {label}') });
      b.addEventListener('click', () => this.h.onRunnerMenu(b, b.closest('.ov-runner-card')));
      actions.push(b);
    }
    return {
      id: r.id, host: title, collapsed: r.collapsed,
      conn: r.status === 'open' ? 'open' : r.status === 'connecting' ? 'connecting' : r.status === 'closed' ? 'closed' : 'unknown',
      connLabels: {
        open: t('machine.conn.open', undefined, 'connected'), connecting: t('machine.conn.connecting', undefined, 'connecting'),
        closed: t('machine.conn.closed', undefined, 'not reachable'), unknown: t('machine.conn.unknown', undefined, 'connection unknown'),
      },
      waiting,
      summaryLabels: { waiting: tn('machine.waitingBadge', waiting, undefined, { one: '{count} waiting', other: '{count} waiting' }) },
      active: this.active?.rid === r.id,
      actions,
    };
  }

  rebuild() {
    this.rebuilds += 1;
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
          newSession: mayAct ? { open: composing, panel: composing ? (this.h.buildCardComposer?.(r.id) ?? null) : null } : null,
          labels: { newSession: t('nav.newSession', undefined, 'New session') },
        });
      }
      const card = runnerPanel({ ...data, body });
      card.dataset.rid = r.id;
      this.cards.set(r.id, { card, tabs: body });
      cards.push(card);
    }
    const order = el('div', { class: 'ov-runner-order', data: { ovRunnerOrder: mayAct ? true : undefined } }, cards);
    this.el.replaceChildren(order);
    this.pool = null;
    this._restoreFocus(focused);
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
    }
    this._resortByTime();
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
      if (!list) continue;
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

  _restoreFocus(f) {
    if (!f) return;
    const sel = `[data-kind="${CSS.escape(f.kind)}"][data-rid="${CSS.escape(f.rid)}"]`;
    const node = [...this.el.querySelectorAll(sel)].find((n) => (n.dataset.sid ?? n.dataset.recentId ?? n.dataset.tkey) === f.id);
    node?.focus({ preventScroll: true });
  }

  // The 30 s refresh of ages and context meters, and the once-a-second refresh while a
  // planned restart counts down, run only while there is something to refresh.
  _syncTimers() {
    const anyRows = this.rows.size > 0;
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
    sb.addEventListener('ov:fold', (e) => {
      const card = e.target.closest?.('.ov-runner-card');
      if (card?.dataset.rid && e.target.closest('.ov-runner-card__head')) this.store.toggleCollapsed(card.dataset.rid);
    });
    sb.addEventListener('ov:tabchange', (e) => {
      const tab = e.target.closest?.('.ov-rtab');
      const wrap = tab?.closest('.ov-rtabs-wrap');
      if (wrap?.dataset.rid && tab.dataset.name) this.openTab(wrap.dataset.rid, tab.dataset.name);
    });
    // Up and Down walk the rows in page order and open the one they reach.
    sb.addEventListener('keydown', (e) => {
      if ((e.key !== 'ArrowUp' && e.key !== 'ArrowDown') || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      if (e.target.closest?.('input, textarea, select, [contenteditable="true"], [role="tab"], [role="radio"], .ov-menu')) return;
      const rows = [...sb.querySelectorAll('[data-kind="session"], [data-kind="recent"], [data-kind="restore"], [data-kind="target"]')]
        .filter((r) => r.offsetParent !== null);
      if (!rows.length) return;
      e.preventDefault();
      const at = rows.findIndex((r) => r.classList.contains('ov-row--active'));
      const down = e.key === 'ArrowDown';
      const next = at < 0 ? (down ? 0 : rows.length - 1) : Math.min(rows.length - 1, Math.max(0, at + (down ? 1 : -1)));
      const row = rows[next];
      row.scrollIntoView?.({ block: 'nearest' });
      row.click();
      row.focus({ preventScroll: true });
    });
    sb.addEventListener('ov:rtabnew', (e) => {
      const rid = e.detail?.rid;
      if (typeof rid === 'string') {
        this.composerOpen.set(rid, !!e.detail.open);
        this.invalidate();
        this.schedule();
      }
    });
    // The kit's own rename of a row's name (double-click or Enter on the name).
    sb.addEventListener('ov:rename', (e) => {
      const row = e.target.closest?.('.ov-row--session[data-sid][data-rid]');
      const to = typeof e.detail?.to === 'string' ? e.detail.to.trim() : '';
      if (row && to && this.mayAct()) this.h.onRenameSession?.(row.dataset.rid, row.dataset.sid, to);
    });
    sb.addEventListener('ov:runnerorder', (e) => {
      const ids = Array.isArray(e.detail?.order) ? e.detail.order : null;
      if (ids) this.h.onRunnerOrderChange?.(ids);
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
