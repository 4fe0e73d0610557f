// The shell's side of the detail panels: it gathers what the session, recent and
// connection panels draw, redraws them only when that changes, and carries out
// what the user picks in them.
import { t } from '../core/i18n.js';
import {
  buildSessionDetail, sessionDetailData, sessionDetailActions, sessionDetailSignature, patchSessionDetail,
} from '../core/session-detail.js';
import { buildRecentDetail, recentFromOffer, recentSignature, restorableSignature } from '../core/recent-detail.js';
import { buildTargetDetail, connectedSessions, machineAddress, targetSignature } from '../core/target-detail.js';
import { createSoundPicker } from '../core/settings/sound-picker.js';
import { isExited } from '../core/session-state.js';
import { targetKey, targetLabel, addScreen, removeScreen, removeTarget } from '../core/sshbook.js';
import { ombrelConfig } from '../env.js';
import { notePlace, restorePlace } from '../core/keyboard-place.js';

const EXTERNAL_ACTIONS = 'ombrel.externalactions';

function externalActionsOn(storage) {
  try { return storage?.getItem(EXTERNAL_ACTIONS) === '1'; } catch { return false; }
}

/**
 * ctx: store, vs, views, requests, sounds() (once built), busStore, mayAct(), canManageBus(rid),
 * dashboard(), book {get, save}, hydrate(node), showToast(text, o), storage.
 */
export function createDetails(ctx) {
  const { store } = ctx;
  const storage = ctx.storage ?? globalThis.localStorage;
  // The open entry of the session panel, one for all sessions of this page.
  let sessionTab = null;
  const tl = (k, p, f) => t(k, p, f);

  // ---- session detail --------------------------------------------------------------------------

  function sessionOptions(rid, s, onHide) {
    const sid = s.session_id;
    const sounds = ctx.sounds?.();
    const refresh = () => ctx.views.refreshDetailFaces();
    const o = {
      tab: sessionTab,
      onTab: (id) => { sessionTab = id; refresh(); },
      onHide,
      onCompactAt: (p) => ctx.requests.setSessionCompactAt(rid, sid, p),
      onMail: (v) => ctx.requests.setSessionMail(rid, sid, v),
      toast: (text) => ctx.showToast(text),
    };
    if (sounds) {
      const chip = sounds.soundChipState(rid, s);
      o.soundMode = {
        mode: sounds.sessionSoundMode(rid, s), globallyMuted: chip.globallyMuted, image: chip.image,
        onCycle: () => { sounds.cycleSoundMode(rid, sid); refresh(); },
      };
      const own = sounds.hasOwnSound?.(rid, s) ?? false;
      o.sound = {
        override: own,
        onOverrideChange: (on) => { sounds.setSessionSound(rid, s, on ? sounds.getNotifSound() : null); refresh(); },
      };
    }
    const wv = ctx.views.wv;
    o.actions = ctx.mayAct()
      ? sessionDetailActions({ dead: isExited(s), resumable: wv.typeResumable(rid, s.session_type), resumeLabel: wv.resumeVerb(rid, s.session_type).label })
      : [];
    o.onAction = (id) => {
      if (id !== 'resume') return;
      ctx.requests.resumeSession(rid, sid);
      onHide();
    };
    return o;
  }

  function sessionData(rid, s) {
    const bus = ctx.busStore?.runners.get(rid);
    const runner = store.runners.get(rid);
    return sessionDetailData({
      runner, session: s, mayAct: ctx.mayAct(), canManageBus: !!ctx.canManageBus?.(rid),
      bus: { state: bus?.state ?? null, mail: runner?.settings?.bus?.mail },
    });
  }

  /**
   * Draws the session's panel into host unless what it shows is unchanged, or a
   * popup inside it is open; focus stays on the control that had it. onHide flips the
   * face back to the terminal (the direct view's by default).
   */
  function buildSessionDetailFace(rid, sid, host, onHide = () => ctx.views.toggleDirectFace()) {
    const s = store.session(rid, sid);
    if (!s) return;
    if (host.querySelector(':popover-open')) return;
    const data = sessionData(rid, s);
    const o = sessionOptions(rid, s, onHide);
    const sig = sessionDetailSignature(data, o);
    if (host.firstElementChild?.dataset.sig === sig) {
      patchSessionDetail(host.firstElementChild, data);
      return;
    }
    const place = notePlace();
    if (o.sound?.override) {
      o.sound.picker = createSoundPicker({ value: ctx.sounds().sessionSoundValue(rid, s), includeNone: false, hydrate: ctx.hydrate, onSelect: (id) => ctx.sounds().setSessionSound(rid, s, id ?? '') });
    }
    host.replaceChildren(buildSessionDetail(data, o));
    ctx.hydrate(host);
    restorePlace(place);
  }

  // ---- recent conversations and offers -------------------------------------------------------

  const typeOf = (rid, id) => (store.runners.get(rid)?.commands ?? []).find((c) => c && c.id === (id || 'claude'));

  function recentOptions(rid, row) {
    const type = typeOf(rid, row.session_type);
    const ext = externalActionsOn(storage);
    return {
      forkable: !!type?.forkable,
      grabbable: ext && !!type?.grabbable,
      canRaise: ext && Number.isInteger(row.external?.pid) && ombrelConfig().transport === 'ipc',
      mayAct: ctx.mayAct(),
      onAction: (id) => recentAction(rid, row, id),
    };
  }

  function recentAction(rid, row, id) {
    const req = ctx.requests;
    const reveal = req.openAndReveal(rid);
    const close = () => ctx.views.closeDirectDetail();
    if (id === 'bringToFront') { req.raiseExternalWindow(row); return; }
    close();
    const item = row.offer ? { ...row.offer, session_id: row.session_id } : null;
    switch (id) {
      case 'open': ctx.views.openTerminal(rid, row.live_session_id); break;
      case 'openAsNew': if (item) req.restoreSession(rid, item, reveal, 'fork'); else req.forkRecent(rid, row, reveal); break;
      case 'takeOver': req.grabRecent(rid, row, reveal); break;
      case 'resume': case 'tryAgain': if (item) req.restoreSession(rid, item, reveal); else req.resumeRecent(rid, row, reveal); break;
      case 'anyway': if (item) req.restoreSession(rid, item, reveal, 'anyway'); break;
      case 'dismiss': if (item) req.dismissRestorable(rid, item); break;
      default: break;
    }
  }

  function inspectRecent(rid, row) {
    ctx.dashboard()?.setActiveRecent(rid, row.session_id);
    ctx.views.showDirectDetail('recent', { rid, id: row.session_id, row });
  }

  function inspectRestore(rid, item) {
    ctx.dashboard()?.setActiveRecent(rid, item.session_id);
    ctx.views.showDirectDetail('recent', { rid, id: item.session_id, offer: true, row: recentFromOffer(item), sig: restorableSignature(item) });
  }

  // The shown recent or offer detail as the store now has it; null when it went.
  function currentRecent(d) {
    const r = store.runners.get(d.rid);
    if (d.offer) {
      const item = (r?.restorable ?? []).find((o) => o.session_id === d.id);
      if (!item) return null;
      return { row: recentFromOffer(item), sig: restorableSignature(item) };
    }
    const row = (r?.recent ?? []).find((x) => x.session_id === d.id) ?? d.row;
    return { row, sig: recentSignature(row) };
  }

  // ---- saved connections ------------------------------------------------------------------------

  function targetData(rid, row, type) {
    const isScreen = !!(row.machine && row.screen);
    const m = isScreen ? row.machine : row;
    const book = ctx.book?.get();
    const g = m.group ? book?.groups.find((x) => x.id === m.group) : null;
    const runner = store.runners.get(rid);
    return {
      label: targetLabel(row, tl), address: machineAddress(m), group: g?.name ?? '',
      screen: isScreen ? row.screen.n : 0, screens: m.screens ?? [],
      types: (runner?.commands ?? []).filter((c) => c && c.needs_params), selectedType: type ?? '',
      sessions: connectedSessions([...(runner?.sessions.values() ?? [])], m),
    };
  }

  function targetAction(rid, row, a, type) {
    const isScreen = !!(row.machine && row.screen);
    const m = isScreen ? row.machine : row;
    const key = targetKey(m);
    const book = ctx.book;
    const close = () => ctx.views.closeDirectDetail();
    if (a.id === 'connect') { close(); ctx.requests.connectTarget(rid, row, a.type ?? type); return; }
    if (a.id.startsWith('screen:')) {
      const screen = (m.screens ?? []).find((s) => s.n === a.n);
      if (screen) { close(); ctx.requests.connectTarget(rid, { machine: m, screen }, a.type ?? type); }
      return;
    }
    if (a.id === 'newScreen') {
      const { book: next, n } = addScreen(book.get(), key);
      if (!n) { ctx.showToast(t('connections.maxScreens', undefined, 'That machine already has nine screens'), { tone: 'error' }); return; }
      book.save(next);
      ctx.dashboard()?.startRenameTarget?.(rid, `${key}#${n}`);
      return;
    }
    if (a.id === 'rename') { ctx.dashboard()?.startRenameTarget?.(rid, isScreen ? `${key}#${row.screen.n}` : key); return; }
    if (a.id === 'forgetScreen') { book.save(removeScreen(book.get(), key, row.screen.n)); close(); return; }
    if (a.id === 'remove') { book.save(removeTarget(book.get(), key)); close(); }
  }

  function inspectTarget(rid, row, type) {
    const key = row.machine && row.screen ? `${targetKey(row.machine)}#${row.screen.n}` : targetKey(row);
    ctx.dashboard()?.setActiveTarget(rid, key);
    ctx.views.showDirectDetail('target', { rid, key, type: type ?? '' });
  }

  // The shown connection as the book now has it; null when it went.
  function currentTarget(d) {
    const book = ctx.book?.get();
    const [mk, n] = d.key.split('#');
    const m = book?.targets.find((x) => targetKey(x) === mk);
    if (!m) return null;
    if (n === undefined) return m;
    const screen = (m.screens ?? []).find((s) => s.n === Number(n));
    return screen ? { machine: m, screen } : null;
  }

  // ---- the direct view's recent or target face -------------------------------------------------

  /**
   * The panel the direct view shows instead of a terminal: the node drawn now when it
   * is still right (shown), a new node when it changed, null when its subject went.
   */
  function drawDirectDetail(shown) {
    const vs = ctx.vs;
    if (vs.directDetail) {
      const d = vs.directDetail;
      const cur = currentRecent(d);
      if (!cur) return null;
      const sig = `${cur.sig}|${ctx.mayAct()}`;
      if (shown?.dataset.detailSig === sig) return shown;
      const node = buildRecentDetail(cur.row, recentOptions(d.rid, cur.row));
      node.dataset.detailSig = sig;
      return node;
    }
    if (vs.targetDetail) {
      const d = vs.targetDetail;
      const row = currentTarget(d);
      if (!row) return null;
      const data = targetData(d.rid, row, d.type);
      const sig = `${targetSignature(data)}|${ctx.mayAct()}`;
      if (shown?.dataset.detailSig === sig) return shown;
      const node = buildTargetDetail(data, {
        onOpenSession: (sid) => { ctx.views.closeDirectDetail(); ctx.views.openTerminal(d.rid, sid); },
        onAction: (a) => targetAction(d.rid, row, a, d.type), mayAct: ctx.mayAct(),
      });
      node.dataset.detailSig = sig;
      return node;
    }
    return null;
  }

  return { buildSessionDetailFace, drawDirectDetail, inspectRecent, inspectRestore, inspectTarget };
}
