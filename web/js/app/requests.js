// What the user does to a session, as requests on its runner's connection: start,
// resume, restart, restore, terminate, close, rename; the waiting entries that carry
// their answers; the session actions menu; typed remote addresses, checked first.
import { el, button, modal, menu } from '../../vendor/ombrel-ui/markup.js';
import { openFloating, closeFloating } from '../core/floating.js';
import { parseTarget } from '../format.js';
import { hydrate, showMenu, hideMenu, showToast } from '../../vendor/ombrel-ui/ui.js';
import { t } from '../core/i18n.js';
import { restartReasons } from '../core/restart-mark.js';
import { touchRecent, targetLabel, screenLabel, upsertTarget } from '../core/sshbook.js';
import { invoke } from '../transport/ipc.js';
import { ombrelConfig } from '../env.js';
import { intend, intending, forgetIntent, placeKey, findPlace } from '../core/keyboard-place.js';

export const RESTORE_LIMIT_MS = 10_000;

/** A click with Ctrl or Cmd held starts in the background. */
export const isBackgroundClick = (e) => !!(e && (e.ctrlKey || e.metaKey));

// Host names as the connection book takes them: letters, digits, dots, dashes,
// underscores, colons (IPv6) and brackets; never a leading "-", which ssh would
// read as an option.
// Fixed English failure toasts, like the shell's other failure toasts: the catalogue
// has only "A host is required".
const INVALID = Object.freeze({
  host: 'That host name is not valid',
  user: 'That user name is not valid',
  port: 'The port must be a number from 1 to 65535',
});
const HOST_RE = /^[A-Za-z0-9._:[\]%-]+$/;
// eslint-disable-next-line no-control-regex
const BAD_USER = /[\s\u0000-\u001f\u007f]/;

/**
 * Checks a typed remote address before anything is sent: {ok, machine} or
 * {ok: false, error}. machine: {host, user?, port?}.
 */
export function checkAddress(parsed) {
  const host = typeof parsed?.host === 'string' ? parsed.host.trim() : '';
  if (!host) return { ok: false, error: t('connections.hostRequired', undefined, 'A host is required') };
  if (host.length > 253 || host.startsWith('-') || !HOST_RE.test(host)) {
    return { ok: false, error: INVALID.host };
  }
  const machine = { host };
  if (parsed.user != null && parsed.user !== '') {
    const user = String(parsed.user);
    if (user.startsWith('-') || BAD_USER.test(user) || user.length > 64) {
      return { ok: false, error: INVALID.user };
    }
    machine.user = user;
  }
  if (parsed.port != null && parsed.port !== '') {
    const port = Number(parsed.port);
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      return { ok: false, error: INVALID.port };
    }
    machine.port = port;
  }
  return { ok: true, machine };
}

/**
 * The params of a connect, in order: user and port when set and declared by the
 * type, host always, screen when given and declared. null when a screen is asked
 * of a type without one.
 */
export function sshParams(type, machine, screen) {
  const declared = new Set((type?.params ?? []).map((p) => (typeof p === 'string' ? p : p?.name)));
  const out = [];
  if (machine.user && declared.has('user')) out.push(['user', machine.user]);
  if (machine.port != null && declared.has('port')) out.push(['port', String(machine.port)]);
  out.push(['host', machine.host]);
  if (screen != null) {
    if (!declared.has('screen')) return null;
    out.push(['screen', String(screen)]);
  }
  return out;
}

/**
 * The items of the session actions menu, in order, each under its condition.
 * c: {mayAct, known, dead, renamable, resumable, resumeLabel, hasTerm, paneNode}.
 * Items are {id, label, icon, danger?, children?}; separators {separator: true}.
 */
export function sessionMenuModel(c) {
  const items = [];
  if (!c.paneNode) items.push({ id: 'settings', label: t('settings.title', undefined, 'Settings'), icon: 'wrench' });
  if (c.mayAct && c.known && c.renamable) items.push({ id: 'rename', label: t('common.rename', undefined, 'Rename…'), icon: 'rename' });
  const fix = [];
  if (c.mayAct && !c.dead) fix.push({ id: 'redraw', label: t('session.redraw', undefined, 'Redraw'), icon: 'screen' });
  if (c.hasTerm) fix.push({ id: 'reset', label: t('session.resetTerminal', undefined, 'Reset terminal'), icon: 'terminal' });
  if (fix.length) items.push({ id: 'fix', label: t('session.fixDisplay', undefined, 'Fix display'), icon: 'screen', children: fix });
  if (c.mayAct && !c.dead) items.push({ id: 'restart', label: t('session.restart', undefined, 'Restart'), icon: 'refresh' });
  if (c.mayAct && c.dead && c.resumable) items.push({ id: 'resume', label: c.resumeLabel, icon: 'refresh' });
  if (c.mayAct && !c.dead) items.push({ id: 'terminate', label: t('session.terminate', undefined, 'Terminate'), icon: 'kill', danger: !c.paneNode });
  if (c.mayAct && c.dead) items.push({ id: 'close', label: t('session.close', undefined, 'Close'), icon: 'close' });
  if (c.paneNode) {
    items.push({ separator: true }, {
      id: 'split', label: t('pane.split', undefined, 'Split'), icon: 'splitRight', children: [
        { id: 'split-right', label: t('pane.splitRight', undefined, 'Split right') },
        { id: 'split-down', label: t('pane.splitDown', undefined, 'Split down') },
      ],
    }, { separator: true }, { id: 'close-pane', label: t('pane.close', undefined, 'Close pane'), icon: 'close' });
  }
  return items.filter((i, k, all) => !i.separator || (k > 0 && k < all.length - 1));
}

/** A dangerous yes-or-no question in the kit's dialog; resolves true on confirm. */
export function confirmDanger({ title, body, confirm }) {
  return new Promise((resolve) => {
    let answer = false;
    const yes = button({ label: confirm, variant: 'danger', onClick: () => { answer = true; d.close(); } });
    const no = button({ label: t('common.cancel', undefined, 'Cancel'), onClick: () => d.close() });
    const d = modal({ id: `ov-confirm-${Date.now()}`, title, body: el('p', { text: body }), actions: [no, yes] });
    yes.classList.add('ov-btn--solid');
    d.addEventListener('close', () => { d.remove(); resolve(answer); });
    document.body.append(d);
    hydrate(d);
    d.showModal();
    yes.focus();
  });
}

/**
 * ctx: store, conns, views (the view operations), dashboard(), mayAct(),
 * refusedViewOnly(), viewAccess(), wv() (the pane renderer for types and verbs).
 */
export function createRequests(ctx) {
  const { store, conns } = ctx;
  const toast = (text, tone = 'info') => showToast(text, { tone });

  function refused(rid, verb) {
    if (ctx.refusedViewOnly()) return true;
    if (conns.connFor(rid)) return false;
    if (verb) {
      toast(t('machine.notConnectedFor', { action: t(`machine.verb.${verb}`, undefined, verb) }, 'Machine not connected — cannot {action}'), 'error');
    }
    return true;
  }

  function send(rid, obj, entry) {
    const id = conns.send(rid, obj);
    if (id && entry) conns.pendingSpawns.set(`${rid}#${id}`, entry);
    return id;
  }

  const respawnKey = (rid, sid) => `${rid}\n${sid}`;
  const isRespawning = (rid, sid) => [...conns.pendingSpawns.values()].some((e) => e.respawnOf === respawnKey(rid, sid));

  // The new session of a resume or restart takes the old one's place. Asked for while
  // the keyboard is in the sidebar and the old session is shown, the sidebar keeps
  // the keyboard for the old session now and for the new one when it comes.
  function respawnIntoTile(rid, oldSid) {
    const v = ctx.views;
    v.forgetSidebarKeep?.(rid, oldSid);
    const keep = !!(v.isShown?.(rid, oldSid) && v.sidebarHasFocus?.());
    if (keep) v.keepSidebarKeyboard(rid, oldSid);
    return (newSid) => {
      if (keep) v.keepSidebarKeyboard(rid, newSid);
      ctx.dashboard()?.followRespawn?.(rid, oldSid, newSid);
      if (!ctx.views.replaceSession(rid, oldSid, newSid)) ctx.views.openTerminal(rid, newSid);
    };
  }

  const openAndReveal = (rid) => (sid) => {
    ctx.views.openTerminal(rid, sid);
    ctx.dashboard()?.revealActive(rid, sid);
  };

  function spawnInFolder(rid, type, folder, then) {
    if (refused(rid, 'resume')) return null;
    const id = send(rid, { op: 'spawn', session_type: type, cwd: folder }, {
      onSpawned: then,
      onError: (msg) => toast(t('session.startFailed', { msg }, 'Start failed: {msg}'), 'error'),
    });
    if (id) toast(t('session.starting', { cmd: type }, 'Starting {cmd}…'));
    return id;
  }

  function resumeSession(rid, sid) {
    if (refused(rid, 'resume')) return null;
    const id = send(rid, { op: 'resume_session', session_id: sid }, {
      onSpawned: respawnIntoTile(rid, sid), respawnOf: respawnKey(rid, sid),
      onError: (msg) => toast(`Resume failed: ${msg}`, 'error'),
    });
    if (id) toast(t('resume.resuming', undefined, 'Resuming session…'));
    return id;
  }

  function restartSession(rid, sid) {
    if (refused(rid, 'restart')) return null;
    const id = send(rid, { op: 'restart', session_id: sid }, {
      onSpawned: respawnIntoTile(rid, sid), respawnOf: respawnKey(rid, sid),
      onError: (msg) => toast(`Restart failed: ${msg}`, 'error'),
    });
    if (id) toast(t('session.restarting', undefined, 'Restarting session…'));
    return id;
  }

  function putOffRestart(rid, sid) {
    if (refused(rid, 'putOffRestart')) return null;
    return send(rid, { op: 'put_off_restart', session_id: sid }, {
      onError: (msg) => toast(t('session.restartPlan.notPutOff', { msg }, 'The restart was not put off: {msg}'), 'error'),
    });
  }

  function restoreSession(rid, item, then, mode) {
    if (refused(rid, 'resume')) return null;
    const req = { op: 'restore_session', session_id: item.session_id };
    if (mode) req.mode = mode;
    const entry = { onSpawned: then, onError: (msg) => toast(`Restore failed: ${msg}`, 'error') };
    const id = send(rid, req, entry);
    if (!id) return null;
    toast(mode === 'fork' ? t('resume.openingAsNew', undefined, 'Opening as new…') : t('resume.restoring', undefined, 'Restoring session…'));
    setTimeout(() => {
      if (conns.pendingSpawns.get(`${rid}#${id}`) !== entry) return;
      conns.pendingSpawns.delete(`${rid}#${id}`);
      toast(t('machine.restoreNoReply', undefined, 'Restore didn’t complete — no reply from the machine (it may be an older build, or offline).'), 'error');
    }, RESTORE_LIMIT_MS);
    return id;
  }

  function closeSession(rid, sid) {
    if (refused(rid, null)) return;
    send(rid, { op: 'kill', session_id: sid });
    if (ctx.views.direct.current?.rid === rid && ctx.views.direct.current?.sid === sid) ctx.views.backToDashboard();
  }

  function renameSession(rid, sid, name) {
    if (refused(rid, null)) return;
    send(rid, { op: 'rename_session', session_id: sid, name });
  }

  function redrawSession(rid, sid) {
    if (ctx.viewAccess() !== 'rw' || !conns.connFor(rid)) return;
    send(rid, { op: 'redraw', session_id: sid });
  }

  function restoreAll(rid) {
    if (refused(rid, null)) return;
    const ids = (store.runners.get(rid)?.restorable ?? []).map((o) => o.session_id).filter((x) => typeof x === 'string');
    if (!ids.length) return;
    // The control pressed goes with the offers; the keyboard waits for the terminal the restore refills.
    const refill = ctx.views.refillTarget?.(rid, ids);
    if (refill) intend(refill);
    else ctx.dashboard()?.keepKeyboardInCard?.(rid, 'running');
    send(rid, { op: 'restore_sessions', session_ids: ids });
    send(rid, { op: 'list' });
  }

  function dismissAll(rid) {
    if (refused(rid, null)) return;
    send(rid, { op: 'restore_sessions', session_ids: [] });
  }

  async function confirmRestart(rid, sid) {
    const s = store.session(rid, sid);
    const body = [...restartReasons(s), t('session.confirm.restart.body', undefined, 'The running agent stops and starts fresh — the current conversation is lost.')].join(' ');
    if (await confirmDanger({ title: t('session.confirm.restart.title', undefined, 'Restart session?'), body, confirm: t('session.confirm.restart.confirm', undefined, 'Restart') })) restartSession(rid, sid);
  }

  async function confirmTerminate(rid, sid) {
    const ok = await confirmDanger({
      title: t('session.confirm.terminate.title', undefined, 'Terminate session?'),
      body: t('session.confirm.terminate.body', undefined, 'The agent stops and its terminal closes. Unsaved work is lost.'),
      confirm: t('session.confirm.terminate.confirm', undefined, 'Terminate'),
    });
    if (ok) closeSession(rid, sid);
  }

  function menuItems(rid, sid, paneId) {
    const s = sid ? store.session(rid, sid) : null;
    const known = !!s;
    const dead = !s || s.state === 'dead' || s.state === 'failed';
    const wv = ctx.views.wv;
    const model = sessionMenuModel({
      mayAct: ctx.mayAct(), known, dead, paneNode: !!paneId,
      renamable: known && wv.typeRenamable(rid, s.session_type),
      resumable: wv.typeResumable(rid, s?.session_type),
      resumeLabel: wv.resumeVerb(rid, s?.session_type).label,
      hasTerm: !!sid && ctx.views.termViewsFor(rid, sid).length > 0,
    }).filter((i) => sid || i.separator || ['split', 'close-pane'].includes(i.id));
    const act = {
      settings: () => ctx.views.openSessionDetail?.(rid, sid),
      rename: () => ctx.dashboard()?.startRenameSession?.(rid, sid),
      redraw: () => redrawSession(rid, sid),
      reset: () => ctx.views.resetTerminal?.(rid, sid),
      restart: () => confirmRestart(rid, sid),
      resume: () => resumeSession(rid, sid),
      terminate: () => confirmTerminate(rid, sid),
      close: () => closeSession(rid, sid),
      'split-right': () => ctx.views.splitNode(paneId, 'row'),
      'split-down': () => ctx.views.splitNode(paneId, 'col'),
      'close-pane': () => ctx.views.closeNode(paneId),
    };
    // The session menu draws its icons at 16 px.
    const wire = (i) => (i.separator ? i : { ...i, iconSize: 16, onSelect: act[i.id], children: i.children?.map(wire) });
    const items = model.map(wire);
    return items.some((i) => !i.separator) ? items : [];
  }

  /** Opens the session actions menu at a point or anchored at trigger. */
  function openWindowMenu(trigger, rid, sid, paneId, point) {
    const items = menuItems(rid, sid, paneId);
    if (!items.length) return;
    document.getElementById('ws-session-menu')?.remove();
    const close = () => hideAll();
    const closing = (i) => (i.separator ? i : { ...i, onSelect: i.onSelect ? (e) => { close(); i.onSelect(e); } : undefined, children: i.children?.map(closing) });
    const m = menu(items.map(closing), { id: 'ws-session-menu', label: t('pane.sessionActions', undefined, 'Session actions') });
    function hideAll() { hideMenu(m); m.remove(); }
    document.body.append(m);
    hydrate(m);
    showMenu(m, point ? { at: point, back: trigger } : { anchor: trigger });
  }

  // Where a freshly started session goes: the tile noted at request time while it is
  // still empty, else the direct view; the sidebar then reveals it.
  function placeNew(rid, tile, { reveal = true, direct = true } = {}) {
    return (sid) => {
      // Keys held for the new session's terminal go to this very session, wherever it opens.
      const waiting = intending();
      if (waiting && !tile) intend({ rid, sid });
      if (!ctx.views.fillNotedTile(tile, rid, sid)) {
        if (waiting && tile) intend({ rid, sid });
        if (direct) ctx.views.openInDirect(rid, sid);
        else ctx.views.openTerminal(rid, sid);
      }
      if (reveal) ctx.dashboard()?.revealActive(rid, sid);
    };
  }

  /** The composer's start: a dialler type only selects itself; no folder opens the composer. */
  function onNew(rid, typeId, folder, e, place) {
    const d = ctx.dashboard();
    const type = (store.runners.get(rid)?.commands ?? []).find((c) => c.id === typeId);
    if (type?.needs_params) {
      d?.selectNewType(rid, typeId);
      d?.openTab(rid, 'new');
      return null;
    }
    if (!typeId || !folder) {
      d?.openTab(rid, 'new');
      return null;
    }
    if (isBackgroundClick(e)) return spawnInFolder(rid, typeId, folder, () => {});
    const tile = ctx.views.emptyTileFor(place ?? null);
    // The keyboard goes to the new session's terminal; keys typed before it is drawn wait for it.
    intend(tile ? { paneId: tile.paneId } : { direct: true });
    const id = spawnInFolder(rid, typeId, folder, placeNew(rid, tile));
    if (!id) forgetIntent();
    else {
      const entry = conns.pendingSpawns.get(`${rid}#${id}`);
      const failed = entry?.onError;
      if (entry) entry.onError = (msg) => { forgetIntent(); failed?.(msg); };
    }
    return id;
  }

  /** An address typed into a dialler row: checked, then connected (a screen when one is given). */
  function onConnectAddress(rid, text, typeId, screen, background, place) {
    const checked = checkAddress(parseTarget(text) ?? {});
    if (!checked.ok) {
      toast(checked.error, 'error');
      return null;
    }
    if (refused(rid, 'resume')) return null;
    const types = (store.runners.get(rid)?.commands ?? []).filter((c) => c.needs_params);
    const type = types.find((c) => c.id === typeId) ?? (screen != null ? types.find((c) => c.reattaches) : types[0]);
    if (!type) {
      toast(t('machine.noSsh', undefined, 'This machine does not offer SSH'), 'error');
      return null;
    }
    if (screen != null && !type.reattaches) {
      toast(t('machine.noScreenSsh', undefined, 'This machine has no screen-capable SSH type'), 'error');
      return null;
    }
    const params = sshParams(type, checked.machine, screen);
    if (!params) {
      toast(t('connections.noSeparateScreens', { label: type.label || type.id }, '{label} does not support separate screens'), 'error');
      return null;
    }
    const tile = ctx.views.emptyTileFor(place ?? null, true);
    const id = send(rid, { op: 'spawn_with_params', session_type: type.id, params }, {
      onSpawned: background ? () => {} : placeNew(rid, tile, { direct: false }),
      onError: (msg) => toast(t('connections.connectFailed', { msg }, 'Connect failed: {msg}'), 'error'),
    });
    if (id) toast(t('connections.connectingTo', { label: text.trim() }, 'Connecting to {label}…'));
    return id;
  }

  /** The folder picker popup of a runner, at its trigger; the dashboard fills it. */
  function openFolderPicker(rid, trigger) {
    const d = ctx.dashboard();
    if (!d) return;
    const pop = el('div', { class: 'ov-menu folder-pick-pop', popover: 'auto', role: 'dialog', 'aria-label': t('session.pickFolder', undefined, 'Pick a folder') });
    ctx.listings?.()?.refresh(rid);
    const cleanup = d.mountFolderPicker(rid, pop);
    if (!cleanup) return;
    if (!openFloating(pop, { anchor: trigger }, () => cleanup())) {
      cleanup();
      return;
    }
    pickerTrigger = placeKey(trigger);
    d.focusFolderPicker(pop);
  }

  // What opened the folder picker: a choice made in it gives the keyboard back there
  // (the trigger as drawn now: choosing redraws the composer).
  let pickerTrigger = null;

  function closeFolderPicker() {
    closeFloating();
    const pops = [...document.querySelectorAll('.folder-pick-pop')];
    const a = document.activeElement;
    const hadKeyboard = !a || a === document.body || pops.some((p) => p.contains(a));
    // The popup goes once it has closed, so nothing re-shows a detached popup meanwhile.
    for (const pop of pops) {
      if (!pop.matches(':popover-open')) pop.remove();
      else {
        pop.addEventListener('toggle', () => pop.remove(), { once: true });
        pop.hidePopover();
      }
    }
    const back = pickerTrigger;
    pickerTrigger = null;
    if (hadKeyboard) findPlace(back)?.focus({ preventScroll: true });
  }


  // ---- conversations, offers and per-session settings ------------------------------------------

  function recentRequest(op, rid, row, then, verb, failText, sentText) {
    if (refused(rid, verb)) return null;
    const id = send(rid, { op, session_type: row.session_type || 'claude', prior_session_id: row.session_id, cwd: row.project }, {
      onSpawned: then, onError: (msg) => toast(failText(msg), 'error'),
    });
    if (id) toast(sentText);
    return id;
  }
  const resumeRecent = (rid, row, then) => recentRequest('resume', rid, row, then, 'resume', (msg) => `Resume failed: ${msg}`, t('resume.resuming', undefined, 'Resuming session…'));
  const forkRecent = (rid, row, then) => recentRequest('fork', rid, row, then, 'openAsNew',
    (msg) => t('resume.openAsNewFailed', { msg }, 'Couldn’t open as new — {msg}'), t('resume.openingAsNew', undefined, 'Opening as new…'));
  const grabRecent = (rid, row, then) => recentRequest('grab', rid, row, then, 'takeOver', (msg) => `Take over failed: ${msg}`, t('session.takingOver', undefined, 'Taking over…'));
  /** An external conversation is forked, any other resumed. */
  const launchRecent = (rid, row, then) => (row.external ? forkRecent(rid, row, then) : resumeRecent(rid, row, then));

  function dismissRestorable(rid, item) {
    if (refused(rid, 'resume')) return null;
    return send(rid, { op: 'restore_session', session_id: item.session_id, mode: 'dismiss' });
  }

  function setSessionCompactAt(rid, sid, percent) {
    if (refused(rid, 'setCompactAt')) return null;
    return send(rid, { op: 'set_compact_at', session_id: sid, percent }, {
      onError: (msg) => toast(t('detail.compactAtNotSet', { msg }, 'The threshold was not set: {msg}'), 'error'),
    });
  }

  function setSessionMail(rid, sid, enabled) {
    if (refused(rid, 'setMail')) return null;
    return send(rid, { op: 'set_session_mail', session_id: sid, enabled }, {
      onError: (msg) => toast(t('detail.mailNotSet', { msg }, 'The mail switch was not set: {msg}'), 'error'),
    });
  }

  /** Raises the window of an agent that runs outside the app (IPC only). */
  async function raiseExternalWindow(row) {
    const x = row?.external;
    if (!x || !Number.isInteger(x.pid) || ombrelConfig().transport !== 'ipc') return false;
    const hints = [row.title, x.name, String(row.project ?? '').split(/[\\/]/).filter(Boolean).at(-1)]
      .filter((h) => typeof h === 'string' && h.trim().length >= 3);
    try {
      const ok = await invoke('raise_agent_window', { pid: x.pid, hints });
      if (!ok) toast(t('session.noWindowToRaise', undefined, 'That session has no window to bring forward'), 'error');
      return !!ok;
    } catch (err) {
      toast(t('session.raiseFailed', { msg: String(err?.message ?? err) }, 'Could not bring it forward: {msg}'), 'error');
      return false;
    }
  }

  // ---- the connection book's entries ---------------------------------------------------------

  /**
   * Connects to a saved machine or one of its screens. Without a placement the new
   * session goes into the focused empty tile of the active free view noted now, else
   * into the direct view; the sidebar does not reveal it.
   */
  function connectTarget(rid, row, typeId, then) {
    if (refused(rid, 'resume')) return null;
    const isScreen = !!(row?.machine && row?.screen);
    const machine = isScreen ? row.machine : row;
    const diallers = (store.runners.get(rid)?.commands ?? []).filter((c) => c && c.needs_params);
    const type = isScreen
      ? (diallers.find((c) => c.reattaches) ?? diallers.find((c) => c.id === typeId))
      : (diallers.find((c) => c.id === typeId) ?? diallers[0]);
    if (!type) {
      toast(t('machine.noSsh', undefined, 'This machine does not offer SSH'), 'error');
      return null;
    }
    if (isScreen && !type.reattaches) {
      toast(t('machine.noScreenSsh', undefined, 'This machine has no screen-capable SSH type'), 'error');
      return null;
    }
    const params = sshParams(type, machine, isScreen ? row.screen.n : null);
    if (!params) {
      toast(t('connections.noSeparateScreens', { label: type.label || type.id }, '{label} does not support separate screens'), 'error');
      return null;
    }
    const tl = (k, p, f) => t(k, p, f);
    const label = isScreen ? screenLabel(row.screen, tl) : (typeof machine.name === 'string' ? machine.name.trim() : '');
    const tile = then ? null : ctx.views.emptyTileFor(null);
    const id = send(rid, { op: 'spawn_with_params', session_type: type.id, params }, {
      onSpawned: (sid) => {
        const book = ctx.book?.();
        if (book) book.save(touchRecent(book.get(), row));
        if (label && ctx.views.wv.typeRenamable(rid, type.id)) send(rid, { op: 'rename_session', session_id: sid, name: label });
        if (then) then(sid);
        else if (!ctx.views.fillNotedTile(tile, rid, sid)) ctx.views.openInDirect(rid, sid);
      },
      onError: (msg) => toast(t('connections.connectFailed', { msg }, 'Connect failed: {msg}'), 'error'),
    });
    if (id) toast(t('connections.connectingTo', { label: targetLabel(row, tl) }, 'Connecting to {label}…'));
    return id;
  }

  /** A typed address saved into the book as a machine, then connected. */
  function newTargetFromForm(rid, text, typeId) {
    const checked = checkAddress(parseTarget(text) ?? {});
    if (!checked.ok) {
      toast(checked.error, 'error');
      return null;
    }
    const book = ctx.book?.();
    if (book) book.save(upsertTarget(book.get(), checked.machine));
    return connectTarget(rid, checked.machine, typeId);
  }

  return {
    spawnInFolder, resumeSession, restartSession, putOffRestart, restoreSession, closeSession, renameSession,
    redrawSession, restoreAll, dismissAll, confirmRestart, confirmTerminate, openWindowMenu, menuItems, isRespawning,
    openAndReveal, checkAddress, refused, onNew, onConnectAddress, openFolderPicker, closeFolderPicker,
    resumeRecent, forkRecent, grabRecent, launchRecent, dismissRestorable, setSessionCompactAt, setSessionMail, raiseExternalWindow,
    connectTarget, newTargetFromForm,
  };
}
