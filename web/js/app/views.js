// The views of the main area: the strip of view tabs, the direct view that shows
// one session full size, and free views that tile sessions in a pane tree. Views
// are stored in local storage after every render and read back at start.
import { views as viewStrip, Views, ViewPanel, pane, Pane, el, menu, badge } from '../../vendor/ombrel-ui/markup.js';
import { hydrate, showMenu } from '../../vendor/ombrel-ui/ui.js';
import { TermView } from '../terminal.js';
import { uuidToBytes, mintRequestId } from '../ombrel.js';
import { reattachTermView, resetTermView, sinceOf } from '../core/reattach.js';
import { t, tn } from '../core/i18n.js';
import { baseName } from '../format.js';
import { leaves, collapseNode, splitLeaf, splitWith, findLeaf, neighbourPane } from '../core/pane-tree.js';
import { nextPid, freeViewColour, saveViews, PASSING_KINDS } from '../core/view-state.js';
import { viewSpecs, kitLayout } from '../core/view-specs.js';
import { resolveSidebarOpen, resolveAttentionOpen } from '../core/view-placement.js';
import { displayState, headWords, isExited } from '../core/session-state.js';
import { restartMarkOpts, countEachSecond } from '../core/restart-mark.js';
import { createWorkspaceView } from '../core/workspace-view.js';
import { applyFace } from '../core/face.js';
import { askConfirm } from '../core/confirm.js';
import { attachLog } from '../core/attachlog.js';
import { dropZone, showDropMark, clearDropMarks } from '../core/pane-drop.js';
import { notePlace, restorePlace, keepPlace, arrive, awaits, intending, holdFromPress } from '../core/keyboard-place.js';

const PLACEHOLDER_BEFORE = 'Select a session on the left, or start one with ';
const PLACEHOLDER_AFTER = ' on a machine.';
export const SIDEBAR_HOLD_MS = 8000;

/** The durable key of a session: provider (else runner) id, "~", the agent's conversation id. */
export function durableKey(runner, s) {
  if (!s || typeof s.agent_uuid !== 'string' || !s.agent_uuid) return null;
  return `${runner?.provider_id || runner?.id}~${s.agent_uuid}`;
}

/**
 * Whether the direct view's session counts as looked at, and the key of the unread
 * episode to mark seen: {key} to send, {clear: true} when it is not unread (the
 * record of the last sent key goes), or {} to do nothing. One episode, one `seen`.
 */
export function directSeenDecision(o, lastSent) {
  if (!o.directActive || !o.rid || !o.sid || o.detailUp || o.face !== 'terminal') return {};
  const s = o.session;
  if (!s?.unread) return { clear: true };
  if (!o.visible || !o.focused || s.unreachable || !o.open) return {};
  const key = `${o.rid}\n${o.sid}\n${s.unread_at}`;
  return key === lastSent ? {} : { key };
}

/** The distinct sessions of a free view's panes, in tree order. */
export function viewSessions(view) {
  const seen = new Set();
  const out = [];
  for (const l of view?.kind === 'free' ? leaves(view.root) : []) {
    if (!l.sess) continue;
    const k = `${l.sess.rid}\n${l.sess.sid}`;
    if (seen.has(k)) continue;
    seen.add(k);
    out.push({ rid: l.sess.rid, sid: l.sess.sid });
  }
  return out;
}

/**
 * ctx: vs (view state), store, conns (the connections), tab (identity), stage,
 * stripHost, sidebar, mayAct(), viewAccess(), dashboard() (the Dashboard once built),
 * isUnread(rid, sid), toast(text), ops (session operations of later modules).
 */
export function createViews(ctx) {
  const { vs, store, conns, stage, stripHost } = ctx;
  const direct = { current: null, term: null, pane: null, host: null };
  let stripShape = null;
  let strip = null;
  let resizeSave = null;
  const awaitingMount = new Map();
  let lastOffered = null;

  // A session opened on the direct view before the store knows it (its start's
  // answer came before the sessions list that shows it, with other news in
  // between) stays there while that list is on its way, as a tile awaits its
  // spawn mount.
  let directAwaits = null;
  function awaitDirectMount(rid, sid, ms = 8000) {
    clearTimeout(directAwaits?.timer);
    directAwaits = { rid, sid, timer: setTimeout(() => { directAwaits = null; }, ms) };
  }
  const awaitsDirectMount = (ref) => directAwaits?.rid === ref.rid && directAwaits?.sid === ref.sid;

  // Sessions for which the sidebar keeps the keyboard for a while: opening, remounting
  // or respawning one of them leaves the focus where the user is walking the rows.
  const sidebarKeeps = new Map();
  const holdKey = (rid, sid) => `${rid}\n${sid}`;
  function keepSidebarKeyboard(rid, sid) {
    const k = holdKey(rid, sid);
    clearTimeout(sidebarKeeps.get(k));
    sidebarKeeps.set(k, setTimeout(() => sidebarKeeps.delete(k), SIDEBAR_HOLD_MS));
  }
  function forgetSidebarKeep(rid, sid) {
    const k = holdKey(rid, sid);
    clearTimeout(sidebarKeeps.get(k));
    sidebarKeeps.delete(k);
  }
  const sidebarHasFocus = () => !!ctx.sidebar?.contains(document.activeElement);
  const sidebarKeepsKeyboard = (rid, sid) => sidebarKeeps.has(holdKey(rid, sid)) && sidebarHasFocus();

  // Whether a terminal drawn now may take the keyboard. A redraw the user did not ask
  // for (the store, another window's views) leaves the keyboard where it is: outside
  // the stage (the sidebar, settings, the strip) nothing on the stage takes it.
  let termsMayFocus = true;

  /** Whether the terminal just drawn into a pane takes the keyboard; an intent for it takes it here and now. */
  function paneTakesKeyboard(paneId, rid, sid, view) {
    if (arrive({ paneId }, view) || arrive({ rid, sid }, view)) return false;
    if (intending()) return false;
    return termsMayFocus && vs.focusedPaneId === paneId && !sidebarKeepsKeyboard(rid, sid);
  }

  /** The direct view's terminal, just drawn or shown again, takes the keyboard unless an intent or the user's place says otherwise. */
  function directTakesKeyboard(rid, sid, { fresh = false } = {}) {
    if (!direct.term) return;
    if (arrive({ rid, sid }, direct.term) || (fresh && arrive({ direct: true }, direct.term))) return;
    if (intending() || !termsMayFocus || sidebarKeepsKeyboard(rid, sid)) return;
    direct.term.focus();
  }

  /**
   * The keyboard to a pane as the views place it: its terminal when one is mounted;
   * else the first control of its body (an empty pane's open panel, the offer of a
   * session not running), never the head's buttons; nothing while its session is on
   * its way (the keys wait for the terminal).
   */
  function giveKeyboard(paneId) {
    const p = vs.panes.get(paneId);
    if (p) {
      if (!sidebarKeepsKeyboard(p.rid, p.sid)) p.view.focus();
      return;
    }
    const node = stage.querySelector(`.ws-pane[data-pane-id="${CSS.escape(paneId)}"]`);
    if (!node || awaits({ paneId }) || awaitingMount.has(paneId)) return;
    const body = node.querySelector(':scope > .ov-pane__body') ?? node;
    const openPanel = body.querySelector('.ov-emptypane__panel:not([hidden])');
    const first = (root) => [...root.querySelectorAll('button, input, select, textarea, [tabindex]')]
      .find((n) => !n.disabled && n.tabIndex >= 0 && !n.closest('[hidden], [inert]') && !n.closest('.ov-pane__head'));
    (openPanel && first(openPanel) || first(body))?.focus();
  }

  const activeView = () => vs.workspaces[vs.activeWs];
  const freeActive = () => activeView()?.kind === 'free';
  const leafById = (id) => (freeActive() ? findLeaf(activeView().root, id) : null);

  function stampKey(sess) {
    if (!sess) return false;
    const r = store.runners.get(sess.rid);
    const key = durableKey(r, store.session(sess.rid, sess.sid));
    if (!key || sess.key === key) return false;
    sess.key = key;
    return true;
  }

  // The read-only mark of a pane's head, one per pane kept while it is shown, so a
  // redraw of the head keeps it in place; none with read-write access.
  const roMarks = new Map();
  function readOnlyMark(id) {
    if (ctx.viewAccess() === 'rw') {
      roMarks.delete(id);
      return null;
    }
    let mark = roMarks.get(id);
    if (!mark) {
      mark = badge({ text: t('pane.readOnly', undefined, 'Read-only'), tone: 'plain' });
      mark.classList.add('term-ro-badge');
      mark.dataset.ovTip = t('pane.readOnlyTip', undefined, 'This terminal is read-only: you see its output, but cannot type into it or change its size.');
      roMarks.set(id, mark);
    }
    return mark;
  }

  const wv = createWorkspaceView({
    vs, store,
    connFor: (rid) => conns.connFor(rid),
    mintId: mintRequestId,
    pendingClaim: conns.pendingClaim,
    viewAccess: ctx.viewAccess,
    readOnlyMark,
    awaitsMount: (paneId) => awaitingMount.has(paneId),
    mayAct: ctx.mayAct,
    tab: ctx.tab,
    stampKey,
    focusPane: (id, o) => focusPane(id, o),
    closeNode: (id) => closeNode(id),
    leafById,
    paneRunners: () => ctx.dashboard()?.paneRunners() ?? { runners: [], connLabels: {} },
    runningSessions: (rid) => ctx.dashboard()?.runningSessions(rid) ?? [],
    isUnread: ctx.isUnread,
    sessionViewNames,
    buildComposer: (rid, paneId, kept) => ctx.ops.buildComposer?.(rid, paneId, kept) ?? null,
    sidebarKeepsKeyboard,
    paneTakesKeyboard,
    ops: ctx.ops,
  });

  // ---- strip --------------------------------------------------------------------------------

  const look = {
    session: (rid, sid) => store.session(rid, sid),
    isUnread: (rid, sid) => !!ctx.isUnread(rid, sid),
    isEphemeral: (kind) => PASSING_KINDS.has(kind),
  };

  function drawStrip() {
    const specs = viewSpecs(vs, look).map((s) => ({
      ...s,
      layout: s.kind === 'free' ? kitLayout(s.layout) : s.kind === 'direct' ? (s.empty ? { empty: true } : { state: s.state, alert: s.alert }) : undefined,
    }));
    const shape = JSON.stringify([t('nav.views', undefined, 'Views'), ctx.mayAct(), specs.map((s) => [s.id, s.name, s.kind, s.colour])]);
    if (shape !== stripShape || !strip) {
      const scroll = strip?.scrollLeft ?? 0;
      strip = viewStrip(specs, {
        canTerminate: ctx.mayAct(),
        label: t('nav.views', undefined, 'Views'),
        labels: {
          newView: t('views.newView', undefined, 'New view'), rename: t('views.rename', undefined, 'Rename view'),
          adopt: t('views.allPanes', undefined, 'All panes'), close: t('views.closeView', undefined, 'Close view'),
          closeKill: t('views.closeViewKill', undefined, 'Close view & terminals'), closeSettings: t('views.closeSettings', undefined, 'Close settings'),
          renameHint: t('views.renameHint', undefined, 'Double-click to rename'), options: t('views.viewOptionsFor', undefined, 'Options for view {name}'),
          viewOptions: t('views.viewOptions', undefined, 'View options'),
        },
      });
      stripHost.replaceChildren(strip);
      strip.scrollLeft = scroll;
      hydrate(stripHost);
      stripShape = shape;
    } else {
      Views.update(strip, specs);
    }
    const shown = specs.find((sp) => sp.selected);
    ViewPanel.update(stage, { id: shown?.id ?? null, colour: shown?.colour ?? null });
  }

  function wireStrip() {
    stripHost.addEventListener('ov:tabchange', (e) => {
      const tab = e.target.closest('.ov-view[data-view-id]');
      if (!tab) return;
      const i = vs.workspaces.findIndex((v) => v.id === tab.dataset.viewId);
      if (i >= 0 && i !== vs.activeWs) switchView(i);
    });
    stripHost.addEventListener('ov:viewadd', () => addView());
    stripHost.addEventListener('ov:viewclose', (e) => removeView(e.detail?.id));
    stripHost.addEventListener('ov:viewaction', (e) => {
      const { id, action } = e.detail ?? {};
      if (action === 'close') {
        const v = vs.workspaces.find((x) => x.id === id);
        if (v && PASSING_KINDS.has(v.kind)) removeView(id);
        else confirmCloseView(id);
      } else if (action === 'close-kill') confirmCloseKillView(id);
      else if (action === 'adopt') adoptViewSizes(id);
    });
    stripHost.addEventListener('ov:rename', (e) => {
      const tab = e.target.closest('.ov-view[data-view-id]');
      const v = vs.workspaces.find((x) => x.id === tab?.dataset.viewId);
      const to = typeof e.detail?.to === 'string' ? e.detail.to.trim() : '';
      if (v && v.kind === 'free' && to) {
        v.name = to;
        renderWorkspaces();
      }
    });
    stripHost.addEventListener('ov:viewreorder', (e) => {
      const { id, beforeId } = e.detail ?? {};
      const at = vs.workspaces.findIndex((v) => v.id === id);
      if (at <= 0) return;
      const active = activeView();
      const [moved] = vs.workspaces.splice(at, 1);
      const to = beforeId ? vs.workspaces.findIndex((v) => v.id === beforeId) : -1;
      if (to >= 1) vs.workspaces.splice(to, 0, moved);
      else vs.workspaces.push(moved);
      vs.activeWs = vs.workspaces.indexOf(active);
      renderWorkspaces();
    });
  }

  // ---- stage --------------------------------------------------------------------------------

  function wireStage() {
    stage.addEventListener('ov:panepick', (e) => {
      const { paneId, key } = e.detail ?? {};
      const leaf = leafById(paneId);
      if (!leaf || leaf.sess || !ctx.mayAct() || typeof key !== 'string') return;
      const [rid, sid] = key.split('\n');
      if (!rid || !sid) return;
      placeInto(leaf, rid, sid);
    });
    stage.addEventListener('ov:paneclose', (e) => {
      const id = e.detail?.paneId ?? e.target.closest('.ws-pane')?.dataset.paneId;
      if (id) closeNode(id);
    });
    stage.addEventListener('ov:panepanel', (e) => {
      const { paneId, panel, open } = e.detail ?? {};
      if (panel !== 'new' && panel !== 'open') return;
      wv.rememberPanel(paneId, panel, !!open);
      // The new-session panel's composer is built by the render.
      if (panel === 'new' && open) renderWorkspaces();
    });
    stage.addEventListener('ov:panerunner', (e) => { wv.setPaneRunner(e.detail?.paneId, e.detail?.rid); renderWorkspaces(); });
    stage.addEventListener('ov:panemenu', (e) => openPaneMenu(e.target.closest('.ov-pane'), e.detail));
    stage.addEventListener('ov:paneadopt', (e) => {
      const p = e.target.closest('.ov-pane');
      if (!p?.dataset.rid || !p.dataset.sid) return;
      adoptSize(p.dataset.rid, p.dataset.sid);
      // The button goes inert once the pane owns the size; the keys go on to the pane's terminal,
      // not to the page.
      p.querySelector('.xterm-helper-textarea')?.focus();
    });
    stage.addEventListener('ov:paneresize', (e) => {
      const splitEl = e.target.closest('[data-split-id]');
      const node = freeActive() && splitEl ? findNode(activeView().root, splitEl.dataset.splitId) : null;
      const ratio = e.detail?.ratio;
      if (!node || typeof ratio !== 'number' || !Number.isFinite(ratio)) return;
      node.ra = Math.min(0.95, Math.max(0.05, ratio));
      clearTimeout(resizeSave);
      resizeSave = setTimeout(() => { saveViews(vs); ctx.ops.onViewsSaved?.(); }, 250);
    });
  }

  // ---- drags and drops -----------------------------------------------------------------------

  const DRAG_SLOTS = ['dragSession', 'dragPane', 'dragNewTile', 'dragRecent', 'dragNewAddr', 'dragTarget', 'dragRestore'];
  function endDrag() {
    for (const k of DRAG_SLOTS) vs[k] = null;
    document.body.classList.remove('is-dragging');
    for (const n of document.querySelectorAll('.dragging-self')) n.classList.remove('dragging-self');
    for (const n of stage.querySelectorAll('.ws-pane.dragging')) n.classList.remove('dragging');
    clearDropMarks(stage);
  }

  // Rows the dashboard draws without making them draggable: the offers to restore and
  // the saved connections can be dropped onto panes too. Run after each sidebar render.
  function decorateSidebarDrag() {
    for (const n of ctx.sidebar.querySelectorAll('.ov-row[data-kind="restore"][data-sid], .ov-row[data-kind="target"][data-tkey]')) {
      if (!n.draggable) n.draggable = true;
    }
  }

  // What a dragged sidebar row carries, into its slot; false when the drag is refused.
  function takeSidebarDrag(row) {
    const rid = row.dataset.rid;
    const r = store.runners.get(rid);
    if (!rid) return false;
    if (row.matches('.ov-row--session[data-sid]')) {
      vs.dragSession = { rid, sid: row.dataset.sid };
      row.classList.add('dragging-self');
    } else if (row.dataset.kind === 'recent' && row.dataset.launch) {
      const conv = (r?.recent ?? []).find((x) => x.session_id === row.dataset.recentId);
      if (!conv) return false;
      vs.dragRecent = { rid, row: conv };
    } else if (row.dataset.kind === 'restore') {
      const item = (r?.restorable ?? []).find((x) => x.session_id === row.dataset.sid);
      if (!item) return false;
      vs.dragRestore = { rid, item };
    } else if (row.dataset.kind === 'target') {
      const d = ctx.dashboard();
      const target = (d?.h.sshSections?.() ?? []).flatMap((sec) => sec.rows ?? []).find((x) => d.targetKeyOf(x) === row.dataset.tkey);
      if (!target) return false;
      vs.dragTarget = { rid, row: target };
    } else if (row.dataset.cmd && row.dataset.cwd) {
      vs.dragNewTile = { rid, type: row.dataset.cmd, folder: row.dataset.cwd };
    } else if (row.dataset.cmd && row.querySelector('.ov-sess-addr-input')) {
      const text = row.querySelector('.ov-sess-addr-input').value.trim();
      if (!text) return false;
      vs.dragNewAddr = { rid, type: row.dataset.cmd, text };
    } else {
      return null;
    }
    return true;
  }

  function wireDrags() {
    ctx.sidebar.addEventListener('dragstart', (e) => {
      const row = e.target.closest?.('.ov-row[data-rid]');
      if (!row || !ctx.sidebar.contains(row)) return;
      for (const k of DRAG_SLOTS) vs[k] = null;
      const took = takeSidebarDrag(row);
      if (took === null) return;
      if (!took) {
        e.preventDefault();
        return;
      }
      if (e.dataTransfer) {
        e.dataTransfer.effectAllowed = vs.dragSession ? 'copyMove' : 'copy';
        // Some web views start no drag that carries nothing.
        if (!e.dataTransfer.types.length) e.dataTransfer.setData('text/plain', row.dataset.cwd ?? row.dataset.sid ?? row.dataset.recentId ?? row.dataset.tkey ?? '');
      }
      document.body.classList.add('is-dragging');
    });
    stage.addEventListener('dragstart', (e) => {
      const head = e.target.closest?.('.ws-pane .ov-pane__head');
      if (!head || e.target.closest('button')) return;
      const moving = head.closest('.ws-pane');
      const id = moving.dataset.paneId;
      vs.dragPane = id;
      moving.classList.add('dragging');
      e.dataTransfer?.setData('text/plain', `pane:${id}`);
      if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
      document.body.classList.add('is-dragging');
    });
    document.addEventListener('dragend', endDrag);
    // The panes of a free view, and the direct view's stage as one replace-only target.
    // Files are the uploads'.
    const isFiles = (e) => [...(e.dataTransfer?.types ?? [])].includes('Files');
    function dropTarget(e) {
      const v = activeView();
      if (v?.kind === 'direct') return { node: stage, replaceOnly: true };
      const paneEl = v?.kind === 'free' ? e.target.closest?.('.ws-pane[data-pane-id]') : null;
      return paneEl && stage.contains(paneEl) ? { node: paneEl, paneId: paneEl.dataset.paneId } : null;
    }
    function zoneOf(e, tg) {
      if (tg.replaceOnly) return 'centre';
      const r = tg.node.getBoundingClientRect();
      return dropZone((e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height);
    }
    const accepts = (tg, zone) => (tg.replaceOnly ? directDropValid() : dropZoneValid(tg.paneId, zone));
    stage.addEventListener('dragover', (e) => {
      if (isFiles(e)) return;
      const tg = dropTarget(e);
      const zone = tg && zoneOf(e, tg);
      for (const n of stage.querySelectorAll('.pane-drop')) if (n.parentElement !== tg?.node || !accepts(tg, zone)) n.remove();
      if (!tg) return;
      if (!accepts(tg, zone)) {
        if (e.dataTransfer && DRAG_SLOTS.some((k) => vs[k])) e.dataTransfer.dropEffect = 'none';
        return;
      }
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = vs.dragPane ? 'move' : 'copy';
      showDropMark(tg.node, zone);
    });
    stage.addEventListener('dragleave', (e) => { if (!stage.contains(e.relatedTarget)) clearDropMarks(stage); });
    stage.addEventListener('drop', (e) => {
      if (isFiles(e)) return;
      clearDropMarks(stage);
      const tg = dropTarget(e);
      const zone = tg && zoneOf(e, tg);
      if (!tg || !accepts(tg, zone)) return;
      e.preventDefault();
      if (tg.replaceOnly) dropOnDirect();
      else {
        const target = leafById(tg.paneId);
        if (target) dropOn(target, zone);
      }
      endDrag();
    });
  }

  // The pane of the shown view that the dragged thing is, if any.
  function draggedPaneId() {
    if (vs.dragPane) return vs.dragPane;
    const s = vs.dragSession;
    if (!s || !freeActive()) return null;
    return leaves(activeView().root).find((l) => l.sess?.rid === s.rid && l.sess?.sid === s.sid)?.id ?? null;
  }

  /** Whether a drop on this pane's zone does something: only while a pane's thing is dragged, and only edges on the dragged pane itself. */
  function dropZoneValid(paneId, zone) {
    if (!vs.dragSession && !vs.dragPane && !vs.dragNewTile && !vs.dragRecent && !vs.dragTarget && !vs.dragRestore) return false;
    return draggedPaneId() !== paneId || zone !== 'centre';
  }

  /** The direct view takes a session, a new-session row, a connection or an offer to restore. */
  function directDropValid() {
    return activeView()?.kind === 'direct' && !!(vs.dragSession || vs.dragNewTile || vs.dragTarget || vs.dragRestore);
  }

  // Sends what starts the dragged thing's session; `then` gets the new session id.
  // Null when nothing launching is dragged.
  function launchDragged(then) {
    const o = ctx.ops;
    if (vs.dragNewTile) {
      const { rid, type, folder } = vs.dragNewTile;
      return { rid, id: o.spawnInFolder?.(rid, type, folder, (sid) => then(rid, sid)) };
    }
    if (vs.dragRecent) {
      const { rid, row } = vs.dragRecent;
      return { rid, id: o.launchRecent?.(rid, row, (sid) => then(rid, sid)) };
    }
    if (vs.dragTarget) {
      const { rid, row } = vs.dragTarget;
      return { rid, id: o.connectTarget?.(rid, row, (sid) => then(rid, sid)) };
    }
    if (vs.dragRestore) {
      const { rid, item } = vs.dragRestore;
      return { rid, id: o.restoreSession?.(rid, item, (sid) => then(rid, sid)) };
    }
    return null;
  }

  function dropOnDirect() {
    if (vs.dragSession) {
      openTerminal(vs.dragSession.rid, vs.dragSession.sid);
      return;
    }
    launchDragged((rid, sid) => openInDirect(rid, sid));
  }

  // A launched session arrives: it fills the pane it was dropped on, or splits it on the dropped side.
  function fillDropped(at, rid, sid) {
    const v = vs.workspaces.find((x) => x.id === at.viewId);
    const leaf = v?.kind === 'free' ? findLeaf(v.root, at.paneId) : null;
    if (!leaf) {
      openTerminal(rid, sid);
      return;
    }
    const filled = at.side === 'centre' ? Object.assign(leaf, { sess: { rid, sid } }) : splitWith(leaf, at.side, { rid, sid }, () => nextPid(vs));
    stampKey(filled.sess);
    awaitSpawnMount(filled.id);
    if (v !== activeView()) {
      saveViews(vs);
      return;
    }
    vs.focusedPaneId = filled.id;
    renderWorkspaces({ moved: true });
    giveKeyboard(filled.id);
  }

  function dropOn(target, side) {
    const sourceId = draggedPaneId();
    if (sourceId) {
      movePane(findLeaf(activeView().root, sourceId), target, side);
    } else if (vs.dragSession) {
      const { rid, sid } = vs.dragSession;
      if (side === 'centre') {
        target.sess = { rid, sid };
        stampKey(target.sess);
        vs.focusedPaneId = target.id;
      } else {
        const added = splitWith(target, side, { rid, sid }, () => nextPid(vs));
        stampKey(added.sess);
        vs.focusedPaneId = added.id;
      }
      renderWorkspaces({ moved: true });
      giveKeyboard(vs.focusedPaneId);
    } else {
      const at = { viewId: activeView().id, paneId: target.id, side };
      launchDragged((rid, sid) => fillDropped(at, rid, sid));
    }
  }

  function movePane(source, target, side) {
    if (!source || !target) return;
    if (source === target) {
      if (side === 'centre') return;
      const sess = source.sess;
      const added = splitWith(source, side, sess, () => nextPid(vs));
      const other = source.a === added ? source.b : source.a;
      other.sess = null;
      wv.openNewIn(other.id, 'new');
      vs.focusedPaneId = added.id;
    } else if (side === 'centre') {
      const a = source.sess;
      source.sess = target.sess;
      target.sess = a;
      vs.focusedPaneId = target.sess ? target.id : source.id;
    } else {
      const sess = source.sess;
      source.sess = null;
      const added = splitWith(target, side, sess, () => nextPid(vs));
      vs.focusedPaneId = added.id;
    }
    renderWorkspaces({ moved: true });
    giveKeyboard(vs.focusedPaneId);
  }

  function findNode(root, id) {
    if (!root) return null;
    if (root.id === id) return root;
    return root.kind === 'split' ? findNode(root.a, id) ?? findNode(root.b, id) : null;
  }

  // The pane's own actions: splitting and closing. The full session menu of a
  // pane's session joins these items when the session requests arrive.
  function openPaneMenu(paneEl, detail) {
    if (!paneEl) return;
    if (ctx.ops.openWindowMenu) {
      const anchor = paneEl.querySelector('[data-ov-pane-menu]') ?? paneEl;
      const point = typeof detail?.x === 'number' ? { x: detail.x, y: detail.y } : null;
      const paneId = freeActive() ? paneEl.dataset.paneId ?? null : null;
      ctx.ops.openWindowMenu(anchor, paneEl.dataset.rid, paneEl.dataset.sid, paneId, point);
      return;
    }
    const paneId = paneEl.dataset.paneId;
    const items = [];
    if (paneId && freeActive()) {
      items.push(
        { label: t('pane.splitRight', undefined, 'Split right'), onSelect: () => splitNode(paneId, 'row') },
        { label: t('pane.splitDown', undefined, 'Split down'), onSelect: () => splitNode(paneId, 'col') },
        { label: t('pane.close', undefined, 'Close pane'), onSelect: () => closeNode(paneId) },
      );
    }
    const extra = ctx.ops.sessionMenuItems?.(paneEl.dataset.rid, paneEl.dataset.sid, paneId) ?? [];
    items.unshift(...extra);
    if (!items.length) return;
    document.getElementById('ws-pane-menu')?.remove();
    const m = menu(items, { id: 'ws-pane-menu', label: t('pane.sessionActions', undefined, 'Session actions') });
    document.body.append(m);
    hydrate(m);
    const anchor = paneEl.querySelector('[data-ov-pane-menu]') ?? paneEl;
    showMenu(m, typeof detail?.x === 'number' ? { at: { x: detail.x, y: detail.y }, back: anchor } : { anchor });
  }

  // ---- restart countdowns in pane heads ------------------------------------------------------

  const SOON_MARK = '.ov-pane__head .ov-sess-restart[data-restart="soon"]:not([hidden])';
  let headsCounting = false;
  /** Redraws, once a second, the heads whose restart is due soon, while any is on the stage. */
  function countRestartHeads() {
    if (headsCounting || !stage.querySelector(SOON_MARK)) return;
    headsCounting = true;
    countEachSecond(() => {
      const marks = [...stage.querySelectorAll(SOON_MARK)];
      if (!marks.length) {
        headsCounting = false;
        return false;
      }
      if (direct.pane && direct.current && stage.contains(direct.pane)) drawDirectHead();
      for (const node of new Set(marks.map((m) => m.closest('.ws-pane')).filter(Boolean))) wv.redrawHead(node);
      return true;
    });
  }

  // ---- rendering ----------------------------------------------------------------------------

  /**
   * Draws the strip and the shown view. `moved`: the user asked for the keyboard
   * to go with the views (a split, a switch, a drop): the focused pane's terminal
   * takes it. Otherwise it stays where it was, and comes back there when the
   * redraw replaced what held it.
   */
  function renderWorkspaces({ moved = false } = {}) {
    const place = notePlace();
    const onStage = !!place && stage.contains(place.el);
    // A terminal taken off the page keeps believing it has the keyboard (a solid
    // cursor) unless it is told; whatever takes the keyboard now is told below.
    const inTerminal = onStage && place.el.classList?.contains('xterm-helper-textarea');
    if (inTerminal) place.el.blur();
    // On the stage, a control of a pane other than the focused one (a field of another
    // pane's composer) keeps the keyboard too.
    const otherPane = onStage && !inTerminal && place.el.closest('.ws-pane')?.dataset.paneId !== vs.focusedPaneId
      && !!place.el.closest('.ws-pane');
    termsMayFocus = moved || !place || (onStage && !otherPane);
    try {
      drawViews();
    } finally {
      termsMayFocus = true;
    }
    if (!moved) restorePlace(place);
  }

  function drawViews() {
    drawStrip();
    const v = activeView();
    if (v?.kind === 'free') {
      disposeDirect();
      stage.className = 'ov-view-panel ws-stage';
      const host = el('div', { class: 'ws-free', data: { viewId: v.id } });
      // The panes are drawn into the page, not beside it: a terminal mounted or
      // moved into the focused pane takes the keyboard, which an element
      // outside the document cannot.
      stage.replaceChildren(host);
      wv.renderView(v.root, host);
      for (const p of host.querySelectorAll('.ws-pane')) {
        const head = p.querySelector(':scope > .ov-pane__head');
        if (head) head.draggable = true;
      }
      hydrate(stage);
      wv.applyOpenFaces();
      const focused = vs.focusedPaneId ? vs.panes.get(vs.focusedPaneId) : null;
      if (focused) ctx.dashboard()?.setActive(focused.rid, focused.sid);
    } else if (v?.kind === 'direct') {
      renderDirect();
    } else if (v) {
      ctx.ops.renderPassing?.(v, stage);
    }
    refreshOffline();
    countRestartHeads();
    ctx.dashboard()?.refreshViewBadges();
    saveViews(vs);
    ctx.ops.onViewsSaved?.();
  }

  function teardownShown() {
    const v = activeView();
    if (v?.kind === 'direct') disposeDirect();
    else if (v?.kind === 'free') wv.teardown();
    else if (v) ctx.ops.unmountPassing?.(v);
  }

  function switchView(i) {
    if (i < 0 || i >= vs.workspaces.length) return;
    teardownShown();
    vs.activeWs = i;
    const v = activeView();
    const runners = new Set(v.kind === 'free' ? leaves(v.root).filter((l) => l.sess).map((l) => l.sess.rid) : v.kind === 'direct' && vs.directSess ? [vs.directSess.rid] : []);
    for (const rid of runners) {
      const c = conns.connFor(rid);
      if (c?.isOpen()) conns.send(rid, { op: 'list' });
      else c?.reconnectNow();
    }
    renderWorkspaces({ moved: true });
  }

  function addView() {
    teardownShown();
    const n = vs.workspaces.filter((v) => v.kind === 'free').length + 1;
    const leaf = { id: nextPid(vs), kind: 'leaf', sess: null };
    const v = { id: `ws${nextPid(vs)}`, name: t('workspace.defaultViewName', { n }, 'View {n}'), kind: 'free', color: freeViewColour(vs), root: leaf };
    vs.workspaces.push(v);
    vs.activeWs = vs.workspaces.length - 1;
    vs.focusedPaneId = leaf.id;
    renderWorkspaces({ moved: true });
    const name = strip?.querySelector(`#${CSS.escape(`tab-${v.id}`)} .ov-view__name`);
    name?.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    return v;
  }

  function removeView(id) {
    const i = vs.workspaces.findIndex((v) => v.id === id);
    if (i <= 0) return;
    const wasActive = i === vs.activeWs;
    if (wasActive) teardownShown();
    const active = activeView();
    vs.workspaces.splice(i, 1);
    if (wasActive) vs.activeWs = Math.min(i, vs.workspaces.length - 1);
    else vs.activeWs = vs.workspaces.indexOf(active);
    vs.focusedPaneId = null;
    renderWorkspaces();
  }

  // The view menu's close asks first; the tab's own close control does not.
  async function confirmCloseView(id) {
    const v = vs.workspaces.find((x) => x.id === id);
    if (!v) return;
    const ok = await askConfirm({
      title: t('workspace.confirm.close.title', undefined, 'Close view?'),
      message: t('workspace.confirm.close.body', { name: v.name }, 'Close “{name}”? The terminals keep running — this only removes the view layout.'),
      confirmText: t('workspace.confirm.close.confirm', undefined, 'Close view'),
    });
    if (ok) removeView(id);
  }

  async function confirmCloseKillView(id) {
    const v = vs.workspaces.find((x) => x.id === id);
    if (!v || v.kind !== 'free') return;
    if (ctx.ops.refusedViewOnly ? ctx.ops.refusedViewOnly() : !ctx.mayAct()) return;
    const sessions = viewSessions(v);
    const count = sessions.length;
    const ok = await askConfirm({
      title: t('workspace.confirm.closeKill.title', undefined, 'Close view & terminals?'),
      message: tn('workspace.confirm.closeKill.body', count, { name: v.name, count }, {
        one: 'Close “{name}” and terminate {count} terminal? The running sessions are killed.',
        other: 'Close “{name}” and terminate {count} terminals? The running sessions are killed.',
      }),
      confirmText: t('views.closeViewKill', undefined, 'Close view & terminals'),
      danger: true,
    });
    if (!ok) return;
    for (const { rid, sid } of sessions) if (conns.connFor(rid)) conns.send(rid, { op: 'kill', session_id: sid });
    removeView(id);
  }

  /** Shows a free view and takes the terminal size of every session in it. */
  function adoptViewSizes(id) {
    const i = vs.workspaces.findIndex((x) => x.id === id);
    if (i < 0 || vs.workspaces[i].kind !== 'free') return;
    if (i !== vs.activeWs) switchView(i);
    if (ctx.viewAccess() !== 'rw') return;
    for (const { rid, sid } of viewSessions(activeView())) {
      const viewId = store.myViewId(rid, sid);
      if (viewId !== null && conns.connFor(rid)) conns.send(rid, { op: 'claim_size', session_id: sid, view_id: viewId });
    }
    for (const p of vs.panes.values()) p.view.adopt();
  }

  function splitNode(leafId, dir) {
    const leaf = leafById(leafId);
    if (!leaf || leaf.kind !== 'leaf') return;
    const b = splitLeaf(leaf, dir, () => nextPid(vs));
    const kept = vs.panes.get(leafId);
    if (kept) {
      vs.panes.delete(leafId);
      vs.panes.set(leaf.a.id, kept);
    }
    vs.focusedPaneId = b.id;
    wv.openNewIn(b.id, 'new');
    renderWorkspaces({ moved: true });
    giveKeyboard(b.id);
  }

  function closeNode(leafId) {
    const v = activeView();
    if (v?.kind !== 'free') return;
    const leaf = findLeaf(v.root, leafId);
    if (!leaf) return;
    wv.forgetPane(leafId);
    const took = collapseNode(leaf, v.root);
    vs.focusedPaneId = leaves(took)[0]?.id ?? leaves(v.root)[0]?.id ?? null;
    renderWorkspaces({ moved: true });
    focusPane(vs.focusedPaneId);
    if (vs.focusedPaneId && !vs.panes.has(vs.focusedPaneId)) giveKeyboard(vs.focusedPaneId);
  }

  function focusPane(id, { quiet = false } = {}) {
    if (!id || !freeActive()) return;
    const was = vs.focusedPaneId;
    vs.focusedPaneId = id;
    for (const node of stage.querySelectorAll('.ws-pane')) node.classList.toggle('ov-pane--active', node.dataset.paneId === id);
    const p = vs.panes.get(id);
    if (p) {
      if (!quiet && !sidebarKeepsKeyboard(p.rid, p.sid)) p.view.focus();
      ctx.dashboard()?.setActive(p.rid, p.sid);
      ctx.ops.markSeen?.(p.rid, p.sid);
    }
    if (was !== id) saveViews(vs);
  }

  function placeInto(leaf, rid, sid) {
    leaf.sess = { rid, sid };
    stampKey(leaf.sess);
    vs.focusedPaneId = leaf.id;
    renderWorkspaces({ moved: true });
    const node = stage.querySelector(`.ws-pane[data-pane-id="${CSS.escape(leaf.id)}"]`);
    if (node && !node.contains(document.activeElement) && !sidebarKeepsKeyboard(rid, sid)) giveKeyboard(leaf.id);
  }

  // ---- opening sessions ---------------------------------------------------------------------

  function freeCtx() {
    const v = activeView();
    return {
      leaves: freeActive() ? leaves(v.root) : [],
      focusedPaneId: vs.focusedPaneId,
      others: vs.workspaces.map((w, index) => ({ w, index }))
        .filter(({ w, index }) => w.kind === 'free' && index !== vs.activeWs)
        .map(({ w, index }) => ({ index, leaves: leaves(w.root) })),
    };
  }

  // ---- keys typed while a session row is pressed -------------------------------------------------

  // A session row opens its session at the click, and until then the press
  // holds the keyboard on the row. A web view that queues the mouse apart from
  // the keyboard (a busy one) may hand over keys typed right after the click
  // before the button's release: they are kept, not taken by the row, and
  // typed into the session the click opens.
  let pressed = null;

  function wireRowPress() {
    const bar = ctx.sidebar;
    if (!bar?.addEventListener) return;
    bar.addEventListener('mousedown', (e) => {
      pressed = null;
      if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
      const row = e.target.closest?.('.ov-row--session[data-sid][data-rid]');
      if (!row || e.target.closest('button, input, select, textarea, a, [role="button"]')) return;
      pressed = { rid: row.dataset.rid, sid: row.dataset.sid, text: '' };
    }, true);
    bar.addEventListener('keydown', (e) => {
      if (!pressed || e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return;
      const text = e.key === 'Enter' ? '\r' : [...e.key].length === 1 ? e.key : null;
      if (text === null) return;
      e.preventDefault();
      e.stopPropagation();
      pressed.text += text;
    }, true);
    // The click comes with the release it follows; a release that makes no
    // click on the row (the press moved away, or became a drag) ends the press.
    document.addEventListener('mouseup', () => { if (pressed) setTimeout(() => { pressed = null; }, 0); }, true);
    bar.addEventListener('dragstart', () => { pressed = null; }, true);
  }

  /** The keys kept during the press on the row of this session; '' when none. */
  function takePressedKeys(rid, sid) {
    const p = pressed;
    pressed = null;
    return p && p.rid === rid && p.sid === sid ? p.text : '';
  }

  /** Opening from the sidebar: the shown free view, a free view holding it, else the direct view. */
  function openFromSidebar(rid, sid) {
    const keys = takePressedKeys(rid, sid);
    openSidebarRow(rid, sid);
    if (keys) termViewFor(rid, sid)?.typeText(keys);
  }

  function openSidebarRow(rid, sid) {
    if (!conns.connFor(rid)) return;
    if (freeActive()) {
      placeInActive(rid, sid);
      return;
    }
    if (activeView()?.kind === 'direct' && vs.directSess?.rid === rid && vs.directSess?.sid === sid) {
      openTerminal(rid, sid);
      return;
    }
    const other = freeCtx().others.find((o) => o.leaves.some((l) => l.sess?.rid === rid && l.sess?.sid === sid));
    if (other) {
      switchView(other.index);
      placeInActive(rid, sid);
      return;
    }
    openTerminal(rid, sid);
  }

  function placeInActive(rid, sid) {
    const r = resolveSidebarOpen(freeCtx(), rid, sid);
    if (r.act === 'focus') {
      focusPane(r.paneId);
    } else if (r.act === 'fill') {
      placeInto(leafById(r.paneId), rid, sid);
    } else if (r.act === 'switch') {
      switchView(r.index);
      focusPane(r.paneId);
    } else {
      teardownShown();
      vs.activeWs = 0;
      openTerminal(rid, sid);
    }
  }

  /** Opening for attention (badge, notification click): like the sidebar, but never into an empty pane. */
  function openForAttention(rid, sid) {
    if (!conns.connFor(rid)) return;
    // Focusing the pane or opening the terminal marks the session seen.
    const r = resolveAttentionOpen(freeCtx(), rid, sid);
    if (r.act === 'focus') {
      focusPane(r.paneId);
    } else if (r.act === 'switch') {
      switchView(r.index);
      focusPane(r.paneId);
    } else {
      if (vs.activeWs !== 0) {
        teardownShown();
        vs.activeWs = 0;
      }
      openTerminal(rid, sid);
    }
  }

  function disposeDirect() {
    direct.term?.dispose();
    direct.term = null;
    direct.current = null;
    direct.pane = null;
    direct.host = null;
  }

  function directHead(rid, sid) {
    const s = store.session(rid, sid);
    const pendingClaim = [...conns.pendingClaim.values()].some((c) => c.rid === rid && c.sid === sid);
    const ro = readOnlyMark('direct');
    return {
      name: s?.session_name || baseName(s?.cwd ?? '') || 'session',
      state: s ? displayState(s) : 'running',
      stateLabel: headWords(s), type: s?.session_type, title: s?.title,
      muted: !!s?.muted, unread: !!s?.unread && !s?.muted, active: true,
      owns: pendingClaim || !!direct.term?.isAdopting() || (!!s && (store.ownership(rid, sid).isOwner || isExited(s))),
      exited: isExited(s),
      ...restartMarkOpts(s),
      labels: { adopt: t('pane.adoptSizeLabel', undefined, 'Adopt the terminal size'), owns: t('pane.viewDrivesSize', undefined, 'This view drives the terminal size'), menu: t('pane.sessionActions', undefined, 'Session actions') },
      actions: ro ? [ro] : [],
      droppable: false,
    };
  }

  /** The direct pane's head again, after the session's ended and restart notices are put into its body. */
  function drawDirectHead() {
    if (!direct.pane || !direct.current) return;
    const { rid, sid } = direct.current;
    const s = store.session(rid, sid);
    const body = direct.pane.querySelector('.pane-body-wrap');
    if (s && body) wv.reflectEnded(body, rid, s);
    Pane.update(direct.pane, directHead(rid, sid));
  }

  /** Shows a session in the direct view (or in the shown free view). */
  function openTerminal(rid, sid) {
    const conn = conns.connFor(rid);
    if (!conn) return;
    vs.directDetail = null;
    vs.targetDetail = null;
    ctx.ops.markSeen?.(rid, sid);
    // That was this unread episode's one `seen`.
    const seenNow = store.session(rid, sid);
    if (seenNow?.unread) directSeenSent = `${rid}\n${sid}\n${seenNow.unread_at}`;
    if (freeActive()) {
      placeInActive(rid, sid);
      return;
    }
    vs.directFace = 'terminal';
    if (direct.current && direct.current.rid === rid && direct.current.sid === sid && direct.term) {
      directTakesKeyboard(rid, sid);
      applyDirectFace();
      return;
    }
    if (activeView()?.kind !== 'direct') teardownShown();
    vs.directSess = { rid, sid };
    vs.activeWs = 0;
    direct.current = { rid, sid };
    if (!store.session(rid, sid)) awaitDirectMount(rid, sid);
    const id = mintRequestId();
    store.notePendingAttach(rid, sid, id);
    const access = ctx.viewAccess();
    if (access === 'rw') conns.pendingClaim.set(id, { rid, sid });
    attachLog('attach.send', { sid: sid.slice(0, 8), src: 'openTerminal' });
    conn.sendControl({
      op: 'attach', id, session_id: sid, since_seq: null, label: 'web', kind: 'browser', access,
      client_tab: ctx.tab.client_tab, client_load: ctx.tab.client_load,
    });
    direct.term?.dispose();
    stage.className = 'ov-view-panel ws-stage ws-stage-flush';
    const host = el('div', { class: 'termhost' });
    const detail = el('div', { class: 'detail-area', hidden: true });
    const body = el('div', { class: 'pane-body-wrap' }, host, detail);
    const known = store.session(rid, sid);
    if (known) wv.reflectEnded(body, rid, known);
    const p = pane({ ...directHead(rid, sid), body });
    p.classList.add('ws-direct');
    // The stage takes the drops of the direct view, replace only (the pane is built not droppable).
    p.dataset.rid = rid;
    p.dataset.sid = sid;
    stage.replaceChildren(el('div', { class: 'ov-stage ws-direct-stage' }, p));
    hydrate(stage);
    direct.pane = p;
    direct.host = host;
    direct.term = new TermView(host, conn, uuidToBytes(sid), { rid, store, nextId: mintRequestId, attachId: id, readOnly: access === 'ro' });
    drawStrip();
    document.body.classList.add('drill');
    ctx.dashboard()?.setActive(rid, sid);
    refreshOffline();
    directTakesKeyboard(rid, sid, { fresh: true });
    countRestartHeads();
    stampKey(vs.directSess);
    saveViews(vs);
    markDirectSeenIfLooked();
  }

  function renderDirect() {
    if (vs.directDetail || vs.targetDetail) {
      const node = ctx.ops.drawDirectDetail?.();
      if (node) {
        disposeDirect();
        stage.className = 'ov-view-panel ws-stage ws-stage-flush';
        stage.replaceChildren(el('div', { class: 'ov-stage ws-direct-stage direct-detail' }, node));
        hydrate(stage);
        document.body.classList.add('drill');
        return;
      }
      vs.directDetail = null;
      vs.targetDetail = null;
    }
    const ref = vs.directSess;
    if (ref && conns.connFor(ref.rid) && (store.session(ref.rid, ref.sid) || awaitsDirectMount(ref))) {
      if (!direct.term || direct.current?.rid !== ref.rid || direct.current?.sid !== ref.sid) {
        const face = vs.directFace;
        openTerminal(ref.rid, ref.sid);
        if (face === 'detail') {
          vs.directFace = face;
          applyDirectFace();
        }
      }
      return;
    }
    disposeDirect();
    stage.className = 'ov-view-panel ws-stage ws-stage-flush';
    const b = document.createElement('b');
    b.textContent = 'New';
    stage.replaceChildren(el('div', { class: 'empty' }, PLACEHOLDER_BEFORE, b, PLACEHOLDER_AFTER));
    ctx.dashboard()?.setActive(null);
  }

  // ---- faces and seen marks -------------------------------------------------------------------

  let directSeenSent = null;
  let detailQueued = false;

  function buildDirectDetail(host) {
    const ref = direct.current;
    if (ref) ctx.ops.buildSessionDetailFace?.(ref.rid, ref.sid, host);
  }

  /** A recent conversation, an offer or a saved connection shown on the direct view instead of a terminal. */
  function showDirectDetail(kind, value) {
    if (activeView()?.kind !== 'direct') {
      teardownShown();
      vs.activeWs = 0;
    }
    vs.directDetail = kind === 'recent' ? value : null;
    vs.targetDetail = kind === 'target' ? value : null;
    vs.directSess = null;
    disposeDirect();
    renderWorkspaces();
  }

  /** Takes the recent or target detail away; the direct view shows its placeholder. */
  function closeDirectDetail() {
    if (!vs.directDetail && !vs.targetDetail) return;
    vs.directDetail = null;
    vs.targetDetail = null;
    if (activeView()?.kind === 'direct') renderWorkspaces();
  }

  function refreshShownDetail() {
    if (activeView()?.kind !== 'direct' || (!vs.directDetail && !vs.targetDetail)) return;
    const wrap = stage.querySelector(':scope > .direct-detail');
    if (!wrap) return;
    const node = ctx.ops.drawDirectDetail?.(wrap.firstElementChild);
    if (node === null) closeDirectDetail();
    else if (node && node !== wrap.firstElementChild) {
      // (a session of the connection flipping between its states draws the panel anew)
      keepPlace(() => {
        wrap.replaceChildren(node);
        hydrate(wrap);
      });
    }
  }

  /** Shows the direct pane's terminal or its detail, as vs.directFace says. */
  function applyDirectFace() {
    if (!direct.pane || !direct.host) return;
    const detailHost = direct.pane.querySelector('.detail-area');
    if (!detailHost) return;
    const wasDetail = !detailHost.hidden;
    const showDetail = vs.directFace === 'detail';
    applyFace({
      liveHost: direct.host, detailHost, showDetail, buildDetail: buildDirectDetail,
      refit: () => direct.term?.refit(), focusLive: () => direct.term?.focus(),
    });
    if (wasDetail && !showDetail) direct.term?.focus();
    ctx.dashboard()?.schedule();
    markDirectSeenIfLooked();
  }

  function toggleDirectFace() {
    vs.directFace = vs.directFace === 'detail' ? 'terminal' : 'detail';
    applyDirectFace();
  }

  /** The session's detail face in the direct view; a second ask on the shown session flips back. */
  function openSessionDetail(rid, sid) {
    if (activeView()?.kind === 'direct' && direct.current?.rid === rid && direct.current?.sid === sid && direct.term) {
      toggleDirectFace();
      return;
    }
    if (!conns.connFor(rid)) return;
    if (activeView()?.kind !== 'direct') {
      teardownShown();
      vs.activeWs = 0;
    }
    openTerminal(rid, sid);
    vs.directFace = 'detail';
    applyDirectFace();
  }

  // A shown detail face follows the store, at most once per frame.
  function scheduleDirectDetail() {
    if (detailQueued || vs.directFace !== 'detail' || !direct.pane) return;
    detailQueued = true;
    requestAnimationFrame(() => {
      detailQueued = false;
      refreshDirectDetail();
    });
  }

  function refreshDirectDetail() {
    const host = direct.pane?.querySelector('.detail-area');
    if (vs.directFace === 'detail' && host && !host.hidden) buildDirectDetail(host);
  }

  function refreshDetailFaces() {
    refreshDirectDetail();
    refreshShownDetail();
    wv.refreshDetailFaces();
  }

  /** Marks the direct view's session seen when the user really looks at it; once per unread episode. */
  function markDirectSeenIfLooked() {
    const ref = direct.current;
    const s = ref ? store.session(ref.rid, ref.sid) : null;
    const d = directSeenDecision({
      directActive: activeView()?.kind === 'direct', rid: ref?.rid, sid: ref?.sid,
      detailUp: !!(vs.directDetail || vs.targetDetail), face: vs.directFace, session: s,
      visible: document.visibilityState === 'visible', focused: document.hasFocus(),
      open: !!ref && !!conns.connFor(ref.rid)?.isOpen(),
    }, directSeenSent);
    if (d.clear) directSeenSent = null;
    if (!d.key) return;
    directSeenSent = d.key;
    ctx.ops.markSeen?.(ref.rid, ref.sid);
  }

  function backToDashboard() {
    document.body.classList.remove('drill');
    if (activeView()?.kind === 'direct') {
      vs.directSess = null;
      vs.directDetail = null;
      vs.targetDetail = null;
      disposeDirect();
      renderWorkspaces();
    }
    ctx.dashboard()?.setActive(null);
  }

  // ---- keeping things in step with the store ------------------------------------------------

  function offlineReason() {
    return store.gatewayReachable ? t('machine.offline', undefined, 'machine offline') : t('machine.hubUnreachable', undefined, 'hub unreachable');
  }

  function mark(node, rid) {
    const down = store.runners.get(rid)?.status !== 'open';
    node.classList.toggle('runner-offline', down);
    if (down) node.dataset.offlineReason = offlineReason();
    else delete node.dataset.offlineReason;
  }

  function refreshOffline() {
    if (activeView()?.kind === 'direct' && direct.current) mark(stage, direct.current.rid);
    else {
      stage.classList.remove('runner-offline');
      delete stage.dataset.offlineReason;
    }
    if (freeActive()) {
      for (const node of stage.querySelectorAll('.ws-pane[data-rid]')) mark(node, node.dataset.rid);
    }
  }

  function sessionViewNames(rid, sid) {
    const names = vs.workspaces.filter((v) => v.kind === 'free' && leaves(v.root).some((l) => l.sess?.rid === rid && l.sess?.sid === sid)).map((v) => v.name);
    if (!names.length) return '';
    return t('pane.inView', { name: names[0] }, 'in view “{name}”') + (names.length > 1 ? ` +${names.length - 1}` : '');
  }

  function sessionViewBadges(rid, sid) {
    const out = [];
    vs.workspaces.forEach((v, index) => {
      if (v.kind !== 'free') return;
      let num = 0;
      for (const l of leaves(v.root)) {
        if (!l.sess) continue;
        num += 1;
        if (l.sess.rid === rid && l.sess.sid === sid) {
          const inverse = index !== vs.activeWs;
          out.push({
            num, colour: v.color ?? 'var(--accent)', name: v.name, index, paneId: l.id, inverse, ghost: inverse,
            label: t('workspace.openViewTerminal', { name: v.name, num }, 'Open view “{name}” · terminal {num}'),
            onActivate: () => { if (vs.activeWs !== index) switchView(index); focusPane(l.id); },
          });
        }
      }
    });
    return out;
  }

  /** Rebinds references to sessions that came back under a new id, by their key. */
  function rebind(ref) {
    if (!ref?.key || store.session(ref.rid, ref.sid)) return false;
    for (const r of store.runners.values()) {
      if (r.status !== 'open') continue;
      for (const s of r.sessions.values()) {
        if (durableKey(r, s) === ref.key) {
          // The hold goes with the tile to the session it is bound to now.
          if (sidebarKeeps.has(holdKey(ref.rid, ref.sid))) {
            forgetSidebarKeep(ref.rid, ref.sid);
            keepSidebarKeyboard(r.id, s.session_id);
          }
          ref.rid = r.id;
          ref.sid = s.session_id;
          return true;
        }
      }
    }
    return false;
  }

  function onStoreChange() {
    let changed = false;
    let rerender = false;
    for (const v of vs.workspaces) {
      if (v.kind !== 'free') continue;
      // (a session just started into a leaf is not rebound: its key may still name the session it replaces)
      for (const l of leaves(v.root)) if (l.sess && !awaitingMount.has(l.id) && rebind(l.sess)) { changed = true; if (v === activeView()) rerender = true; }
    }
    if (vs.directSess && !awaitsDirectMount(vs.directSess) && rebind(vs.directSess)) { changed = true; rerender = true; }

    const offered = JSON.stringify([...store.runners.values()].map((r) => [r.id, (r.restorable ?? []).length]));
    const offeredChanged = lastOffered !== null && offered !== lastOffered;
    lastOffered = offered;
    const v = activeView();
    if (v?.kind === 'free') {
      const ls = leaves(v.root);
      const notLive = (l) => l.sess && !store.session(l.sess.rid, l.sess.sid);
      if (offeredChanged && ls.some(notLive)) {
        rerender = true;
      } else {
        for (const l of ls) {
          if (!l.sess) continue;
          const r = store.runners.get(l.sess.rid);
          if (!r || r.status !== 'open' || store.session(l.sess.rid, l.sess.sid)) continue;
          // (an offer taken away may be a restore whose session the next sessions list names)
          if (r.offersTaken || (r.restorable ?? []).some((o) => o.session_id === l.sess.sid)) continue;
          if (awaitingMount.has(l.id) || conns.isSettling(l.sess.rid) || ctx.ops.isRespawning?.(l.sess.rid, l.sess.sid)) continue;
          l.sess = null;
          changed = true;
          rerender = true;
        }
        // Leaves that became live, or stopped being live, are drawn anew.
        for (const l of ls) {
          if (!l.sess) continue;
          const mounted = vs.panes.has(l.id);
          if (mounted !== (wv.isLive(l.sess) || wv.isStarting(l))) rerender = true;
        }
      }
    }
    // Once the store knows it, the awaited session ends like any other.
    if (directAwaits && store.session(directAwaits.rid, directAwaits.sid)) {
      clearTimeout(directAwaits.timer);
      directAwaits = null;
    }
    if (v?.kind === 'direct' && vs.directSess) {
      const ref = vs.directSess;
      const r = store.runners.get(ref.rid);
      if (r?.status === 'open' && !store.session(ref.rid, ref.sid) && !conns.isSettling(ref.rid) && !ctx.ops.isRespawning?.(ref.rid, ref.sid)
        && !awaitsDirectMount(ref) && !r.offersTaken) {
        vs.directSess = null;
        changed = true;
        rerender = true;
      } else if (!direct.term && store.session(ref.rid, ref.sid) && conns.connFor(ref.rid)) {
        rerender = true;
      }
    }
    for (const l of v?.kind === 'free' ? leaves(v.root) : []) if (l.sess && store.session(l.sess.rid, l.sess.sid) && stampKey(l.sess)) changed = true;
    if (rerender) renderWorkspaces();
    else {
      drawStrip();
      if (v?.kind === 'free') {
        wv.syncPanes(stage);
        wv.refreshDetailFaces();
      }
      drawDirectHead();
      syncModes();
      refreshOffline();
      countRestartHeads();
      if (changed) saveViews(vs);
    }
    scheduleDirectDetail();
    refreshShownDetail();
    markDirectSeenIfLooked();
  }

  function syncView(view, rid, sid) {
    const o = store.ownership(rid, sid);
    view.setMode(o.isOwner ? 'owner' : 'observer', o.effCols, o.effRows);
    if (view.needsInitialFit()) view.refit();
  }

  function syncModes(onlyRid) {
    if (direct.term && direct.current && (!onlyRid || direct.current.rid === onlyRid)) syncView(direct.term, direct.current.rid, direct.current.sid);
    for (const p of vs.panes.values()) if (!onlyRid || p.rid === onlyRid) syncView(p.view, p.rid, p.sid);
  }

  /** After an attached reply: take the size when nobody drives it. */
  function onAttached(rid, msg) {
    const claim = conns.pendingClaim.get(msg.id);
    if (claim) {
      conns.pendingClaim.delete(msg.id);
      const viewId = store.myViewId(claim.rid, claim.sid);
      const present = Array.isArray(msg.present) ? msg.present : [];
      const owned = present.some((p) => p && p.is_size_owner === true);
      if (ctx.viewAccess() === 'rw' && !owned && viewId !== null) {
        conns.send(claim.rid, { op: 'claim_size', session_id: claim.sid, view_id: viewId });
        for (const view of termViewsFor(claim.rid, claim.sid)) view.adopt();
      }
    }
    syncModes(rid);
    drawDirectHead();
  }

  /** This view takes the terminal size of a session: a claim, and every view of it on screen adopts. */
  function adoptSize(rid, sid) {
    const s = store.session(rid, sid);
    if (ctx.viewAccess() !== 'rw' || !s || isExited(s) || store.ownership(rid, sid).isOwner) return;
    const viewId = store.myViewId(rid, sid);
    if (viewId === null) return;
    conns.send(rid, { op: 'claim_size', session_id: sid, view_id: viewId });
    for (const view of termViewsFor(rid, sid)) view.adopt();
  }

  function termViewsFor(rid, sid) {
    const out = [];
    if (direct.term && direct.current?.rid === rid && direct.current?.sid === sid) out.push(direct.term);
    for (const p of vs.panes.values()) if (p.rid === rid && p.sid === sid) out.push(p.view);
    return out;
  }

  /** The terminal view on screen for a session: the direct view's, else a pane's. */
  function termViewFor(rid, sid) {
    return termViewsFor(rid, sid)[0] ?? null;
  }

  /** Clears a session's terminal view on screen and attaches it again from scratch. */
  function resetTerminal(rid, sid) {
    const view = termViewFor(rid, sid);
    const conn = conns.connFor(rid);
    if (!view || !conn) return;
    const access = ctx.viewAccess();
    const id = resetTermView(conn, store, ctx.tab, rid, sid, view, access);
    if (access === 'rw') conns.pendingClaim.set(id, { rid, sid });
  }

  /** A runner's link opened again: every terminal view of it on screen attaches anew. */
  function reattachRunner(rid) {
    const conn = conns.connFor(rid);
    if (!conn) return;
    const access = ctx.viewAccess();
    if (direct.term && direct.current?.rid === rid) reattachTermView(conn, store, ctx.tab, rid, direct.current.sid, direct.term, sinceOf(direct.term), access);
    for (const p of vs.panes.values()) if (p.rid === rid) reattachTermView(conn, store, ctx.tab, rid, p.sid, p.view, sinceOf(p.view), access);
  }

  /** A runner went away: its terminal views go, and the direct view back to the dashboard. */
  function dropRunner(rid) {
    if (direct.current?.rid === rid) backToDashboard();
    let any = false;
    for (const [id, p] of [...vs.panes]) {
      if (p.rid !== rid) continue;
      p.view.dispose();
      vs.panes.delete(id);
      any = true;
    }
    if (any) renderWorkspaces();
  }

  function detachAll() {
    direct.term?.detach();
    for (const p of vs.panes.values()) p.view.detach();
  }

  function awaitSpawnMount(paneId, ms = 8000) {
    clearTimeout(awaitingMount.get(paneId));
    awaitingMount.set(paneId, setTimeout(() => awaitingMount.delete(paneId), ms));
  }

  /** The new session of a resume or restart takes the old one's tiles; false when it was shown nowhere. */
  function replaceSession(rid, oldSid, newSid) {
    let shown = false;
    for (const v of vs.workspaces) {
      if (v.kind !== 'free') continue;
      for (const l of leaves(v.root)) {
        if (l.sess?.rid === rid && l.sess?.sid === oldSid) {
          l.sess = { rid, sid: newSid, ...(l.sess.key ? { key: l.sess.key } : {}) };
          awaitSpawnMount(l.id);
          shown = true;
        }
      }
    }
    const directShowed = vs.directSess?.rid === rid && vs.directSess?.sid === oldSid;
    if (directShowed) {
      vs.directSess = { rid, sid: newSid };
      // The answer may come before the sessions list that names the new session:
      // the direct view holds on to it meanwhile, as a tile awaits its spawn mount.
      awaitDirectMount(rid, newSid);
      shown = true;
    }
    if (!shown) return false;
    if (directShowed && activeView()?.kind === 'direct') {
      disposeDirect();
      openTerminal(rid, newSid);
    } else renderWorkspaces();
    return true;
  }

  /** The empty tile of the shown free view a new session should go to: the named one, else (unless onlyNamed) the focused one. */
  function emptyTileFor(paneId, onlyNamed = false) {
    if (!freeActive()) return null;
    const id = paneId ?? (onlyNamed ? null : vs.focusedPaneId);
    const leaf = id ? leafById(id) : null;
    return leaf && !leaf.sess ? { viewId: activeView().id, paneId: leaf.id } : null;
  }

  /** Puts a new session into a tile noted earlier, when that tile is still empty; false otherwise. */
  function fillNotedTile(tile, rid, sid) {
    const v = tile && vs.workspaces.find((x) => x.id === tile.viewId);
    const leaf = v && v === activeView() ? findLeaf(v.root, tile.paneId) : null;
    if (!leaf || leaf.sess) return false;
    awaitSpawnMount(leaf.id);
    placeInto(leaf, rid, sid);
    return true;
  }

  /**
   * Where a restore of these offers refills a terminal that should take the keyboard:
   * the focused pane, else the first pane of the shown free view that one refills, else
   * the direct view; null when none shows one.
   */
  function refillTarget(rid, ids) {
    const offered = (sid) => ids.includes(sid) && !store.session(rid, sid);
    const refilled = (leaf) => leaf?.sess?.rid === rid && offered(leaf.sess.sid);
    const leaf = vs.focusedPaneId ? leafById(vs.focusedPaneId) : null;
    if (refilled(leaf)) return { paneId: leaf.id };
    const first = freeActive() ? leaves(activeView().root).find(refilled) : null;
    if (first) return { paneId: first.id };
    if (activeView()?.kind === 'direct' && vs.directSess?.rid === rid && offered(vs.directSess.sid)) return { direct: true };
    return null;
  }

  /** Whether a session is shown: the direct view's session, or in a tile of some free view. */
  function isShown(rid, sid) {
    if (vs.directSess?.rid === rid && vs.directSess?.sid === sid) return true;
    return vs.workspaces.some((v) => v.kind === 'free' && leaves(v.root).some((l) => l.sess?.rid === rid && l.sess?.sid === sid));
  }

  /** Leaves a passing view for the direct view, then opens the session there. */
  function openInDirect(rid, sid) {
    if (activeView()?.kind !== 'direct') {
      teardownShown();
      vs.activeWs = 0;
    }
    openTerminal(rid, sid);
  }

  function neighbour(dir) {
    if (!freeActive() || !vs.focusedPaneId) return null;
    return neighbourPane(activeView().root, vs.focusedPaneId, dir);
  }

  wireStrip();
  wireStage();
  wireDrags();
  wireRowPress();
  // A start button, as a session row: keys typed during its press wait for the terminal it starts.
  holdFromPress('.ov-sess-newgo');

  return {
    renderWorkspaces, switchView, addView, removeView, splitNode, closeNode, focusPane, openFromSidebar, openTerminal, openForAttention,
    backToDashboard, onStoreChange, onAttached, reattachRunner, dropRunner, detachAll, refreshOffline, sessionViewBadges,
    sessionViewNames, awaitSpawnMount, neighbour, stampKey, replaceSession, adoptSize, dropZoneValid, dropOn, activeView, termViewsFor, syncModes,
    termViewFor, resetTerminal, decorateSidebarDrag,
    confirmCloseView, confirmCloseKillView, adoptViewSizes, toggleDirectFace, openSessionDetail, applyDirectFace, markDirectSeenIfLooked,
    refreshDetailFaces, emptyTileFor, fillNotedTile, openInDirect, direct, wv, showDirectDetail, closeDirectDetail, refreshShownDetail,
    keepSidebarKeyboard, forgetSidebarKeep, sidebarKeepsKeyboard, sidebarHasFocus, isShown, refillTarget,
  };
}
