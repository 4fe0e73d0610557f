// The panes of a free view: each leaf drawn as a kit pane (a live session with its
// terminal, a session that is not live with its offer, or an empty pane with its
// runner's sessions to pick from), splits as kit splits. Terminal views survive a
// render: a pane whose session already had one gets that element moved in.
import { pane, Pane, emptyPane, EmptyPane, split, el, button, resumeRow } from '../../vendor/ombrel-ui/markup.js';
import { TermView } from '../terminal.js';
import { uuidToBytes } from '../ombrel.js';
import { t } from './i18n.js';
import { baseName } from '../format.js';
import { displayState, headWords, isExited, isStartable, stateWord, rowLabels } from './session-state.js';
import { restartMarkOpts } from './restart-mark.js';
import { syncEndedNotice } from './ended-notice.js';
import { syncRestartNotice } from './restart-notice.js';
import { leaves } from './pane-tree.js';
import { faceToggle, applyFace } from './face.js';

const sessKey = (rid, sid) => `${rid}\n${sid}`;
// An empty pane's head: a mark, not a word, so it is the same in every language.
const EMPTY_NAME = '(empty)';

export function createWorkspaceView(ctx) {
  const { vs, store } = ctx;
  const paneFace = new Map();
  const emptyMemory = new Map();
  // An empty pane's open composer, kept across redraws: drawn anew at each store change, a
  // button held down under the pointer would be gone before its release.
  const composers = new Map(); // paneId → { rid, box }
  const lastKnown = new Map();
  let keptTerms = new Map();

  const runnerUp = (rid) => store.runners.get(rid)?.status === 'open' && store.gatewayReachable;
  const live = (sess) => !!sess && !!ctx.connFor(sess.rid) && store.runners.get(sess.rid)?.status === 'open'
    && !!store.session(sess.rid, sess.sid);
  // A session just started into this leaf, whose start was answered before the
  // sessions list names it: it is starting, and its terminal can attach already.
  const starting = (leaf) => !!leaf?.sess && !!ctx.awaitsMount?.(leaf.id) && !!ctx.connFor(leaf.sess.rid)
    && store.runners.get(leaf.sess.rid)?.status === 'open' && !store.session(leaf.sess.rid, leaf.sess.sid);
  const headLabels = () => ({
    adopt: t('pane.adoptSizeLabel', undefined, 'Adopt the terminal size'), owns: t('pane.viewDrivesSize', undefined, 'This view drives the terminal size'),
    menu: t('pane.sessionActions', undefined, 'Session actions'),
  });

  function typeOf(rid, type) {
    return (store.runners.get(rid)?.commands ?? []).find((c) => c.id === type) ?? null;
  }
  const typeResumable = (rid, type) => typeOf(rid, type)?.resumable !== false;
  const typeRenamable = (rid, type) => typeOf(rid, type)?.renamable === true;

  function resumeVerb(rid, type) {
    const c = typeOf(rid, type);
    if (c?.needs_params && c?.reattaches) {
      return { label: t('resume.reconnectLabel', undefined, 'Reconnect'), title: t('resume.reconnectTitle', undefined, 'Reconnect — the session on the far side is still running') };
    }
    if (c?.needs_params) {
      return { label: t('resume.connectAgainLabel', undefined, 'Connect again'), title: t('resume.connectAgainTitle', undefined, 'Connect again — a fresh terminal on the same machine') };
    }
    return { label: t('resume.action', undefined, 'Resume'), title: t('resume.resumeTitle', undefined, 'Resume this session — spawn a fresh agent continuing it') };
  }

  function reflectEnded(body, rid, s) {
    const mayAct = ctx.mayAct();
    let actions = null;
    if (mayAct && isStartable(typeResumable(rid, s.session_type), s)) {
      const verb = typeResumable(rid, s.session_type)
        ? resumeVerb(rid, s.session_type)
        : { label: t('session.restart', undefined, 'Restart'), title: t('ended.restartTitle', undefined, 'Start it again in the same folder') };
      actions = { resume: { ...verb, run: () => ctx.ops.resume?.(rid, s.session_id) }, close: () => ctx.ops.close?.(rid, s.session_id) };
    } else if (mayAct) {
      actions = { close: () => ctx.ops.close?.(rid, s.session_id) };
    }
    syncEndedNotice(body, s, actions);
    syncRestartNotice(body, sessKey(rid, s.session_id), s, mayAct ? {
      putOff: () => ctx.ops.putOffRestart?.(rid, s.session_id),
      restartNow: () => ctx.ops.restart?.(rid, s.session_id),
    } : null);
  }

  function remember(sess, s) {
    if (sess.key || s) lastKnown.set(sess.key ?? sessKey(sess.rid, sess.sid), { name: s.session_name, cwd: s.cwd, type: s.session_type });
  }

  function paneName(s, sid) {
    return s.session_name || baseName(s.cwd) || sid;
  }

  function liveHead(leaf, s) {
    const { rid, sid } = leaf.sess;
    // Known only from its attach so far, a session just started is still starting.
    const st = ctx.awaitsMount?.(leaf.id) && s.state === 'unknown' ? 'starting' : displayState(s);
    const own = store.ownership(rid, sid);
    return {
      name: paneName(s, sid), state: st, stateLabel: st === 'starting' ? stateWord(st) : headWords(s), type: s.session_type, title: s.title,
      num: vs.paneNumById.get(leaf.id) ?? null, active: vs.focusedPaneId === leaf.id,
      owns: own.isOwner || isExited(s), unread: !!s.unread && !s.muted, muted: !!s.muted, exited: isExited(s),
      ...restartMarkOpts(s),
      labels: headLabels(),
      actions: [
        ...(ctx.ops?.buildSessionDetailFace ? [faceToggle(isPaneDetail(leaf.id), () => togglePaneFace(leaf.id))] : []),
        ctx.readOnlyMark?.(leaf.id),
      ].filter(Boolean),
    };
  }

  // The head of a starting leaf: the name it had, else its id; nothing to adopt yet.
  function startingHead(leaf) {
    const known = lastKnown.get(leaf.sess.key ?? sessKey(leaf.sess.rid, leaf.sess.sid));
    return {
      name: known?.name || baseName(known?.cwd ?? '') || leaf.sess.sid.slice(0, 8), type: known?.type ?? '',
      state: 'starting', stateLabel: stateWord('starting'),
      num: vs.paneNumById.get(leaf.id) ?? null, active: vs.focusedPaneId === leaf.id, adopt: false,
      labels: headLabels(), actions: [ctx.readOnlyMark?.(leaf.id)].filter(Boolean),
    };
  }

  // ---- a pane's detail face, behind its wrench ---------------------------------------------------

  const paneNode = (paneId) => document.querySelector(`.ws-pane[data-pane-id="${CSS.escape(paneId)}"]`);
  const wrenchOf = (node) => [...node.querySelectorAll('.ov-pane__actions button')].find((b) => b.__ovAction?.name === 'wrench') ?? null;

  function togglePaneFace(paneId) {
    if (isPaneDetail(paneId)) paneFace.delete(paneId);
    else paneFace.set(paneId, 'detail');
    applyPaneFace(paneId);
  }

  function applyPaneFace(paneId) {
    const node = paneNode(paneId);
    const p = vs.panes.get(paneId);
    const leaf = ctx.leafById(paneId);
    const s = leaf?.sess ? store.session(leaf.sess.rid, leaf.sess.sid) : null;
    const detailHost = node?.querySelector('.detail-area');
    if (!node || !p || !s || !detailHost) return;
    Pane.update(node, liveHead(leaf, s));
    applyFace({
      liveHost: p.host, detailHost, showDetail: isPaneDetail(paneId),
      buildDetail: (h) => ctx.ops.buildSessionDetailFace?.(p.rid, p.sid, h, () => togglePaneFace(paneId)),
      refit: () => p.view.refit(), focusLive: () => p.view.focus(), wrench: wrenchOf(node),
    });
  }

  /** Open detail faces of the shown panes follow the store; unchanged ones are left alone. */
  function refreshDetailFaces() {
    for (const [paneId, face] of paneFace) {
      if (face !== 'detail' || !vs.panes.has(paneId)) continue;
      const host = paneNode(paneId)?.querySelector('.detail-area');
      const p = vs.panes.get(paneId);
      if (host && !host.hidden) ctx.ops.buildSessionDetailFace?.(p.rid, p.sid, host, () => togglePaneFace(paneId));
    }
  }

  // The shell decides whether a terminal drawn into a pane takes the keyboard.
  const takesKeyboard = (paneId, rid, sid, view) => (ctx.paneTakesKeyboard
    ? ctx.paneTakesKeyboard(paneId, rid, sid, view)
    : vs.focusedPaneId === paneId && !ctx.sidebarKeepsKeyboard?.(rid, sid));

  function mountPaneTerm(leaf, host) {
    const { rid, sid } = leaf.sess;
    const conn = ctx.connFor(rid);
    if (!conn) return null;
    const id = ctx.mintId();
    store.notePendingAttach(rid, sid, id);
    const access = ctx.viewAccess();
    if (access === 'rw') ctx.pendingClaim.set(id, { rid, sid });
    const view = new TermView(host, conn, uuidToBytes(sid), {
      rid, store, nextId: ctx.mintId, attachId: id, readOnly: access === 'ro',
    });
    conn.sendControl({
      op: 'attach', id, session_id: sid, since_seq: null, label: 'web', kind: 'browser', access,
      client_tab: ctx.tab.client_tab, client_load: ctx.tab.client_load,
    });
    vs.panes.set(leaf.id, { view, rid, sid, host });
    ctx.stampKey(leaf.sess);
    if (takesKeyboard(leaf.id, rid, sid, view)) view.focus();
    return view;
  }

  function reparentPane(leaf, host, kept) {
    host.replaceWith(kept.host);
    vs.panes.set(leaf.id, { ...kept });
    kept.view.reparented();
    if (!isPaneDetail(leaf.id)) kept.view.refit();
    if (takesKeyboard(leaf.id, kept.rid, kept.sid, kept.view)) kept.view.focus();
  }

  function isPaneDetail(paneId) {
    return paneFace.get(paneId) === 'detail';
  }

  function forgetPane(paneId) {
    paneFace.delete(paneId);
    emptyMemory.delete(paneId);
    composers.delete(paneId);
  }

  function composerOf(paneId, rid) {
    const kept = composers.get(paneId);
    const box = ctx.buildComposer?.(rid, paneId, kept?.rid === rid ? kept.box : null) ?? null;
    if (box) composers.set(paneId, { rid, box });
    return box;
  }

  function emptyData(leaf) {
    const mem = emptyMemory.get(leaf.id) ?? {};
    const { runners, connLabels } = ctx.paneRunners();
    const mayAct = ctx.mayAct();
    const cur = runners.find((r) => r.rid === mem.rid) ?? runners.find((r) => r.conn === 'open') ?? runners[0] ?? null;
    const offered = mayAct && !!cur;
    const items = cur ? ctx.runningSessions(cur.rid).map((s) => {
      const where = s.target || baseName(s.cwd);
      const st = displayState(s);
      return {
        key: sessKey(cur.rid, s.session_id),
        name: s.session_name || baseName(s.cwd) || s.session_id.slice(0, 8),
        where, state: st, stateLabel: headWords(s),
        inView: ctx.sessionViewNames?.(cur.rid, s.session_id) ?? '',
        unread: !!ctx.isUnread?.(cur.rid, s.session_id), muted: !!s.muted,
      };
    }) : [];
    return {
      paneId: leaf.id, runners, runner: cur?.rid,
      newSession: offered ? { open: mem.panel === 'new', panel: mem.panel === 'new' ? composerOf(leaf.id, cur.rid) : null } : null,
      openSession: offered ? { open: mem.panel === 'open', items } : null,
      labels: {
        title: t('pane.emptyTitle', undefined, 'Empty pane'), hint: t('pane.emptyHint', undefined, 'Start a new session here or open a running one.'),
        hintOnly: t('pane.emptyHintAlone', undefined, 'Start a new session here.'), newSession: t('nav.newSession', undefined, 'New session'),
        openSession: t('pane.emptyOpen', undefined, 'Open a session'), machine: t('pane.emptyMachine', undefined, 'Machine'),
        close: t('pane.closeAction', undefined, 'Close'), none: t('pane.emptyNoSessions', undefined, 'No sessions on this machine'),
        sessions: t('pane.emptyList', undefined, 'Sessions'), unread: t('pane.emptyUnread', undefined, 'unread'),
        ...connLabels,
      },
    };
  }

  function notLiveBody(leaf) {
    const { rid, sid } = leaf.sess;
    const offer = (store.runners.get(rid)?.restorable ?? []).find((o) => o.session_id === sid);
    const known = lastKnown.get(leaf.sess.key ?? sessKey(rid, sid));
    const name = (offer?.name && String(offer.name).trim()) || known?.name || baseName(offer?.cwd ?? known?.cwd ?? '') || sid;
    const folder = offer?.cwd ?? known?.cwd ?? '';
    const box = el('div', { class: 'pane-notlive' });
    const line = el('p', { class: 'pane-notlive__line' });
    if (runnerUp(rid)) {
      if (offer && ctx.mayAct()) {
        box.append(el('p', { class: 'pane-notlive__head', text: t('resume.thisSession', undefined, 'Resume this session') }), restoreRow(rid, offer, name, leaf.id));
      } else {
        line.append(name, ' — ', t('pane.sessionNotRunning', undefined, 'session not running'), folder ? ` · ${folder}` : '');
        box.append(line);
        if (ctx.mayAct()) {
          box.append(el('p', { text: t('pane.resumeOrRemove', undefined, 'Resume it, or Remove to drop this pane from the view.') }));
          const type = known?.type ?? offer?.session_type;
          if (typeResumable(rid, type)) {
            const verb = resumeVerb(rid, type);
            box.append(button({ label: verb.label, title: verb.title, size: 'sm', onClick: () => ctx.ops.resume?.(rid, sid, leaf.id) }));
          }
          box.append(button({ label: t('pane.removeAction', undefined, 'Remove'), title: t('pane.removeTile', undefined, 'Remove this pane from the view'), size: 'sm', onClick: () => { ctx.ops.close?.(rid, sid); ctx.closeNode(leaf.id); } }));
        }
      }
    } else {
      const why = store.gatewayReachable ? t('machine.offline', undefined, 'machine offline') : t('machine.hubUnreachable', undefined, 'hub unreachable');
      line.append(name, ' — ', why, folder ? ` · ${folder}` : '');
      box.append(line, el('p', { text: t('machine.reappears', undefined, 'the terminal reappears when the machine is back') }));
    }
    // Whoever looks and whatever the machine's state, the pane itself can go.
    box.append(button({ label: t('pane.closeAction', undefined, 'Close'), title: t('pane.close', undefined, 'Close pane'), size: 'sm', variant: 'ghost', class: 'pane-notlive__close', onClick: () => ctx.closeNode(leaf.id) }));
    return { box, name, type: known?.type ?? offer?.session_type ?? '' };
  }

  // The offer to restore, drawn as the sidebar's restore row: its start restores the session into this pane.
  function restoreRow(rid, offer, name, paneId) {
    const refused = typeof offer.refused === 'string' && offer.refused.trim() ? offer.refused : '';
    const row = resumeRow({
      name, type: offer.session_type, state: 'stopped', surface: 'history', go: true, labels: rowLabels(),
      where: refused ? t('resume.refused', { reason: refused }, 'Not resumed: {reason}') : baseName(offer.cwd ?? ''),
    });
    row.classList.add('pane-notlive__restore');
    row.dataset.sid = offer.session_id;
    const go = row.querySelector('.ov-sess-newgo');
    if (go) {
      const label = t('resume.action', undefined, 'Resume');
      go.title = label;
      go.setAttribute('aria-label', label);
      go.addEventListener('click', (e) => { e.stopPropagation(); ctx.ops.restoreInto?.(rid, offer, paneId); });
    }
    return row;
  }

  // How a leaf's terminal goes on the page: the view its session had moved in, else a new one.
  function mountOrKeep(leaf, host) {
    const k = sessKey(leaf.sess.rid, leaf.sess.sid);
    const kept = keptTerms.get(k);
    if (!kept) return () => mountPaneTerm(leaf, host);
    keptTerms.delete(k);
    return () => reparentPane(leaf, host, kept);
  }

  // Drops onto panes are the stage's, with the view's own zones; the panes are built without
  // the kit's drop overlay and so take no drop themselves.
  function buildLeafPane(leaf) {
    let node;
    if (!leaf.sess) {
      const ep = emptyPane(emptyData(leaf));
      node = pane({ name: EMPTY_NAME, state: 'unknown', body: ep, active: vs.focusedPaneId === leaf.id, adopt: false, labels: headLabels(), droppable: false });
      node.classList.add('ws-pane--empty');
    } else if (starting(leaf)) {
      const host = el('div', { class: 'termhost' });
      const body = el('div', { class: 'pane-body-wrap' }, host, el('div', { class: 'detail-area', hidden: true }));
      node = pane({ ...startingHead(leaf), body, droppable: false });
      node.__wsMount = mountOrKeep(leaf, host);
    } else if (!live(leaf.sess)) {
      const up = runnerUp(leaf.sess.rid);
      const { box, name, type } = notLiveBody(leaf);
      node = pane({
        name, type, state: up ? 'dead' : 'unreachable',
        title: up ? t('pane.stateNotRunningTitle', undefined, 'not running') : t('pane.stateOfflineTitle', undefined, 'offline'),
        body: box, active: vs.focusedPaneId === leaf.id, adopt: false, labels: headLabels(), droppable: false,
      });
    } else {
      const s = store.session(leaf.sess.rid, leaf.sess.sid);
      remember(leaf.sess, s);
      const host = el('div', { class: 'termhost' });
      const detail = el('div', { class: 'detail-area', hidden: true });
      const body = el('div', { class: 'pane-body-wrap' }, host, detail);
      node = pane({ ...liveHead(leaf, s), body, droppable: false });
      reflectEnded(body, leaf.sess.rid, s);
      node.__wsMount = mountOrKeep(leaf, host);
    }
    node.dataset.paneId = leaf.id;
    node.classList.add('ws-pane');
    if (leaf.sess) {
      node.dataset.rid = leaf.sess.rid;
      node.dataset.sid = leaf.sess.sid;
    }
    node.addEventListener('mousedown', () => ctx.focusPane(leaf.id, { quiet: true }));
    return node;
  }

  function renderNode(node) {
    if (node.kind === 'split') {
      const s = split({ dir: node.dir, ratio: node.ra ?? 0.5, first: renderNode(node.a), second: renderNode(node.b), label: t('pane.split', undefined, 'Split') });
      s.dataset.splitId = node.id;
      return s;
    }
    return buildLeafPane(node);
  }

  /** Draws the root into host, keeping terminal views of sessions still shown. */
  function renderView(root, host) {
    keptTerms = new Map();
    for (const [paneId, p] of vs.panes) {
      keptTerms.set(sessKey(p.rid, p.sid), p);
      vs.panes.delete(paneId);
    }
    if (!leaves(root).some((l) => l.id === vs.focusedPaneId)) vs.focusedPaneId = leaves(root)[0]?.id ?? null;
    vs.paneNumById = new Map();
    let n = 0;
    for (const l of leaves(root)) if (l.sess) vs.paneNumById.set(l.id, ++n);
    const tree = renderNode(root);
    host.replaceChildren(tree);
    for (const p of host.querySelectorAll('.ws-pane')) p.__wsMount?.();
    for (const p of keptTerms.values()) p.view.dispose();
    keptTerms = new Map();
    for (const [paneId, c] of composers) if (!c.box.isConnected) composers.delete(paneId);
  }

  /** Disposes every terminal view of the shown free view. */
  function teardown() {
    for (const p of vs.panes.values()) p.view.dispose();
    vs.panes.clear();
  }

  /** After a store change: heads of live panes and empty panes' lists, in place. */
  function syncPanes(host) {
    for (const node of host.querySelectorAll('.ws-pane')) {
      const id = node.dataset.paneId;
      const leaf = ctx.leafById(id);
      if (!leaf) continue;
      if (!leaf.sess) {
        const ep = node.querySelector('.ov-emptypane');
        if (ep) EmptyPane.update(ep, emptyData(leaf));
        Pane.update(node, { name: EMPTY_NAME, state: 'unknown', active: vs.focusedPaneId === id, adopt: false, labels: headLabels() });
        continue;
      }
      const s = store.session(leaf.sess.rid, leaf.sess.sid);
      if (!s || !live(leaf.sess)) continue;
      remember(leaf.sess, s);
      Pane.update(node, liveHead(leaf, s));
      const body = node.querySelector('.pane-body-wrap');
      if (body) reflectEnded(body, leaf.sess.rid, s);
    }
  }

  /** Draws a live pane's head again (its restart countdown counts by this). */
  function redrawHead(node) {
    const leaf = ctx.leafById(node.dataset.paneId);
    const s = leaf?.sess && live(leaf.sess) ? store.session(leaf.sess.rid, leaf.sess.sid) : null;
    if (s) Pane.update(node, liveHead(leaf, s));
  }

  function openNewIn(paneId, panel) {
    emptyMemory.set(paneId, { ...(emptyMemory.get(paneId) ?? {}), panel });
  }

  function setPaneRunner(paneId, rid) {
    emptyMemory.set(paneId, { ...(emptyMemory.get(paneId) ?? {}), rid });
  }

  function rememberPanel(paneId, panel, open) {
    emptyMemory.set(paneId, { ...(emptyMemory.get(paneId) ?? {}), panel: open ? panel : null });
  }

  return {
    renderNode, renderView, buildLeafPane, mountPaneTerm, reparentPane, teardown, syncPanes, redrawHead, resumeVerb, reflectEnded,
    typeResumable, typeRenamable, isPaneDetail, forgetPane, openNewIn, setPaneRunner, rememberPanel, isLive: live, isStarting: starting,
    refreshDetailFaces, togglePaneFace, applyPaneFace,
    /** After a render is on the page: panes whose detail face was open show it again. */
    applyOpenFaces() {
      for (const [paneId, face] of paneFace) if (face === 'detail' && vs.panes.has(paneId)) applyPaneFace(paneId);
    },
  };
}
