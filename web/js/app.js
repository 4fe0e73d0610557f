// The application shell: the page's one session store, the hub's control
// connection and one connection per runner, the sidebar dashboard and the views
// of the main area, wired together. The boot imports it last; its statements run
// in start-up order and `main` runs at the end.
//
// Steps that belong to modules which are not part of this page yet are marked
// "hook:"; each names what plugs in there.
import { stopAutoInit, hydrate, showToast, POINTER_INSET, setBeating, tip } from '../vendor/ombrel-ui/ui.js';
import { el, badgeButton, connDot, pulseConn, icon, menu, runnerMoveItems, viewPanel } from '../vendor/ombrel-ui/markup.js';
import { ombrelConfig, clientTabIdentity } from './env.js';
import { provide, capability, contribute, contributions } from './core/registry.js';
import { t } from './core/i18n.js';
import { SessionStore } from './store.js';
import { keepPicturesOf } from './kitty.js';
import { Dashboard } from './dashboard.js';
import { createViewState, loadViews } from './core/view-state.js';
import { createConnections, connectionOrigin } from './app/connections.js';
import { mintRequestId } from './ombrel.js';
import { createViews, durableKey } from './app/views.js';
import { createRequests, isBackgroundClick } from './app/requests.js';
import { createDetails } from './app/details.js';
import { createBook } from './app/book.js';
import { createDirListings } from './core/dir-listings.js';
import { createDocs } from './app/docs.js';
import './favicon.js';
import { installFirstMouseGuard } from './core/first-mouse.js';
import { suppressNativeContextMenu, sessionMenuOwner } from './core/context-menu.js';
import { isMac } from './core/platform.js';
import { initAttention } from './core/attention.js';
import { initNotify, bridgeNativeNotificationClicks } from './core/notify.js';
import { driveHeartbeatFrom } from './core/heartbeat-drive.js';
import { createSounds } from './app/sounds.js';
import { createTopbar, announce } from './app/topbar.js';
import { createAppearance, SKINS, DENSITIES } from './app/appearance.js';
import { setTerminalMode, setCtrlCCopies, ctrlCCopiesSelection } from './terminal.js';
import { initTopbarFit } from './core/topbar-fit.js';
import { mountOverflowMenu } from './core/overflow-menu.js';
import { followAnchor, openFloating } from './core/floating.js';
import { runnerOrderLabels } from './core/runner-order.js';
import { initTitleBarInsets } from './titlebar-insets.js';
import { bindings } from './core/keymap.js';
import { createKeys } from './app/keys.js';
import { listenShell } from './core/shell-listen.js';
import { createSettingsShell } from './core/settings/shell.js';
import { createPassing } from './app/passing.js';
import { createUploads, wireFileDrops } from './app/uploads.js';
import { initExternalLinks } from './core/open-external.js';
import { BusStore } from './core/bus.js';
import { mountBusView, activeMailbox, openAskPopup } from './core/bus-view.js';
import { createAgentConsent } from './core/agent-consent.js';
import { askConfirm } from './core/confirm.js';

// ---- 1. modules that register themselves, the first-mouse guard, the tab identity --------------
// hook: the developer settings group registers itself here.
// (the page icon's attention sink registered itself on import)
installFirstMouseGuard((target) => {
  // The click that activated the window focuses what it landed in, and nothing more.
  const pane = target?.closest?.('.ws-pane[data-pane-id]');
  if (pane) views?.focusPane(pane.dataset.paneId);
  else if (target?.closest?.('.termhost')) views?.direct.term?.focus();
});
const CLIENT_ID = clientTabIdentity();

// ---- 2. the kit's hydration, the sidebar, the context menu ------------------------------------
stopAutoInit();
const sidebarEl = document.getElementById('sidebar');
hydrate(sidebarEl);
suppressNativeContextMenu(document);
document.addEventListener('contextmenu', (e) => {
  // Right-clicks on a session row open the session's actions when the row offers
  // them (an ended session's row has no actions button); never inside a terminal.
  const owner = sessionMenuOwner(e.target);
  if (owner) ops.sessionContextMenu?.(owner.rid, owner.sid, e, owner.button);
});

// ---- 3. the viewport: the view strip and the stage --------------------------------------------
const viewport = document.getElementById('viewport');
const stripHost = el('div', { class: 'ws-tabs' });
// The stage is the view panel of whichever view is shown; it takes that view's colour.
const stage = viewPanel({});
stage.id = 'stage';
stage.classList.add('ws-stage');
viewport.replaceChildren(stripHost, stage);
// hook: the direct pane head's own controls (adopt, menu, detail face) are wired with the session requests.

// ---- 4. view state, document sync, store, capabilities ----------------------------------------
const vs = createViewState();
const store = new SessionStore({ keepPicturesOf });
let docs = null;
let bookMod = null;
const config = ombrelConfig();
const identity = { svc: null, enrollment: null };

const viewAccess = () => (identity.svc ? identity.svc.access() : 'rw');
const mayAct = () => !(identity.svc && identity.svc.viewOnly?.());
export function refusedViewOnly() {
  if (mayAct()) return false;
  showToast(t('identity.viewOnlyCannot', undefined, 'You are signed in as view-only, so you cannot do this.'), { tone: 'error' });
  return true;
}

// Operations that later modules of the page supply: session requests, menus,
// seen marks, passing views, composer. Each is looked up when used.
const ops = {
  markSeen(rid, sid) {
    const s = store.session(rid, sid);
    if (viewAccess() !== 'rw' || !s?.unread || !conns.connFor(rid)) return;
    conns.send(rid, { op: 'seen', session_id: sid });
  },
};

let dashboard = null;
let views = null;
let badgeEl = document.getElementById('hub-status');
let attachedSid = null;
let listings = null;
let uploads = null;
// The runners' message buses as they report them.
const busStore = new BusStore();

const conns = createConnections({
  store,
  origin: connectionOrigin(config),
  hooks: {
    onChange: () => dashboard?.schedule(),
    onSettled: () => views?.onStoreChange(),
    onControlOpen: () => {
      refreshHubBadge();
      docs?.onControlOpen();
    },
    onControlClose: () => {
      refreshHubBadge();
      docs?.onControlClose();
      views?.refreshOffline();
      identity.svc?.probeLogin?.();
    },
    onOffline: () => views?.refreshOffline(),
    onPending: (p) => identity.enrollment?.pending?.(p),
    onPendingResolved: (id) => identity.enrollment?.resolved?.(id),
    onWorkspace: (name, version, body) => docs?.onWorkspace(name, version, body),
    onRunnerOpen: (rid) => views?.reattachRunner(rid),
    onRunnerClose: () => views?.refreshOffline(),
    onDropListings: (rid) => listings?.drop(rid),
    onRunnerGone: (rid) => views?.dropRunner(rid),
    onRunnerJson: (rid, msg, stage_) => {
      // The store forgets a pending attach as it takes the reply: note whose it was first.
      if (stage_ === 'pictures' && msg.op === 'attached') attachedSid = store.pendingAttaches.get(`${rid}:${msg.id}`) ?? null;
      if (stage_ === 'pictures' && (msg.op === 'ok' || msg.op === 'error')) {
        const ask = conns.pictureSourceAsks.get(`${rid}:${msg.id}`);
        if (ask) {
          conns.pictureSourceAsks.delete(`${rid}:${msg.id}`);
          ask(msg.op === 'ok');
        }
      }
      if (stage_ === 'attached' && msg.op === 'attached') views?.onAttached(rid, msg);
      if (stage_ === 'cursor' && msg.op === 'attached' && typeof msg.cursor_visible === 'boolean') {
        for (const v of views?.termViewsFor(rid, attachedSid) ?? []) v.setCursorVisible(msg.cursor_visible);
      }
      if (stage_ === 'cursor' && msg.ev === 'cursor_visibility') {
        for (const v of views?.termViewsFor(rid, msg.session_id) ?? []) v.setCursorVisible(msg.visible !== false);
      }
      if (stage_ === 'listings' && listings && (msg.op === 'dir_listing' || msg.op === 'error')) {
        const entries = msg.op === 'dir_listing' ? (msg.listing?.entries ?? []) : null;
        if (listings.answer(rid, msg.id, entries, msg.message)) {
          dashboard?.invalidate();
          dashboard?.schedule();
        }
      }
      if (stage_ === 'uploads') uploads?.onReply(rid, msg);
      if (stage_ === 'bus') busStore.apply(msg, rid);
    },
    onBusListing: (rid, id) => busStore.listed(rid, id),
    onBusForget: (rid) => busStore.forget(rid),
    onSpawned: (rid, msg, spawn) => {
      if (typeof msg.session_id !== 'string') return;
      if (spawn?.onSpawned) spawn.onSpawned(msg.session_id);
      else views?.openTerminal(rid, msg.session_id);
    },
  },
});

provide('live-sessions', () => {
  let local = 0;
  let remote = 0;
  for (const r of store.runners.values()) {
    for (const s of r.sessions.values()) {
      if (s.state === 'dead') continue;
      if (r.label === 'local') local += 1;
      else remote += 1;
    }
  }
  return { local, remote };
});
provide('hub-exposure', conns.exposure);
// A picture's source file, opened by the runner of this app itself when it has one.
export const PICTURE_SOURCE_WAIT_MS = 5000;
export const PICTURE_SOURCE_ASKS_MAX = 32;
provide('picture-source', (rid, sid, sha256) => new Promise((resolve) => {
  const c = conns.connFor(rid);
  if (rid !== 'local' || !globalThis.__OMBREL_SHELL__ || !c?.isOpen()) { resolve(false); return; }
  const id = mintRequestId();
  const key = `${rid}:${id}`;
  let settled = false;
  const answer = (v) => { if (!settled) { settled = true; resolve(v); } };
  const timer = setTimeout(() => answer(false), PICTURE_SOURCE_WAIT_MS);
  conns.pictureSourceAsks.set(key, (v) => { clearTimeout(timer); answer(v); });
  while (conns.pictureSourceAsks.size > PICTURE_SOURCE_ASKS_MAX) conns.pictureSourceAsks.delete(conns.pictureSourceAsks.keys().next().value);
  conns.send(rid, { op: 'open_picture_source', id, session_id: sid, sha256 });
}));
docs = createDocs({
  conns, vs, store, views: () => views, dashboard: () => dashboard, mayAct, showToast: (text) => showToast(text),
  onBookChange: () => {
    dashboard?.invalidate();
    dashboard?.schedule();
    bookMod?.bookView.rerender();
    views?.refreshShownDetail();
  },
});
provide('connection-book', { get: () => docs.book(), save: (book) => docs.saveBook(book), frozen: () => docs.bookFrozen() });

// ---- 5. the workspace view and the page listeners --------------------------------------------
views = createViews({
  vs, store, conns, tab: CLIENT_ID, stage, stripHost, sidebar: sidebarEl,
  mayAct, viewAccess, dashboard: () => dashboard,
  isUnread: (rid, sid) => { const s = store.session(rid, sid); return !!s?.unread && !s.muted; },
  ops,
});
const book = { get: () => docs.book(), save: (next) => docs.saveBook(next) };
const requests = createRequests({
  store, conns, views, dashboard: () => dashboard, mayAct, refusedViewOnly, viewAccess, listings: () => listings, book: () => book,
});
const details = createDetails({
  store, vs, views, requests, sounds: () => sounds, busStore, mayAct, canManageBus: (rid) => canManageBus(rid),
  dashboard: () => dashboard, book, hydrate, showToast: (text, o) => showToast(text, o),
});
bookMod = createBook({
  store, book, requests, details, mayAct, dashboard: () => dashboard, showToast: (text, o) => showToast(text, o),
  selectedType: (rid) => dashboard?.pick(rid).dialler ?? '',
});
Object.assign(ops, {
  start: (rid, sid) => requests.resumeSession(rid, sid),
  resume: (rid, sid) => requests.resumeSession(rid, sid),
  restart: (rid, sid) => requests.restartSession(rid, sid),
  close: (rid, sid) => requests.closeSession(rid, sid),
  putOffRestart: (rid, sid) => requests.putOffRestart(rid, sid),
  isRespawning: (rid, sid) => requests.isRespawning(rid, sid),
  openWindowMenu: (trigger, rid, sid, paneId, point) => requests.openWindowMenu(trigger, rid, sid, paneId, point),
  onViewsSaved: () => docs.onViewsSaved(),
  refusedViewOnly,
  buildSessionDetailFace: (rid, sid, host, onHide) => details.buildSessionDetailFace(rid, sid, host, onHide),
  drawDirectDetail: (shown) => details.drawDirectDetail(shown),
  // An empty pane's composer; one already drawn for the pane is kept, filled again only when what it shows changed.
  buildComposer: (rid, paneId, kept) => {
    const box = kept ?? el('div', { class: 'ws-pane-composer' });
    dashboard?.buildPaneComposer(rid, box, paneId);
    return box;
  },
  // What dropping a sidebar row onto a pane or the direct view starts.
  spawnInFolder: (rid, type, folder, then) => requests.spawnInFolder(rid, type, folder, then),
  launchRecent: (rid, row, then) => requests.launchRecent(rid, row, then),
  connectTarget: (rid, row, then) => requests.connectTarget(rid, row, dashboard?.pick(rid).dialler ?? '', then),
  restoreSession: (rid, item, then) => requests.restoreSession(rid, item, then),
  restoreInto: (rid, item) => requests.restoreSession(rid, item, (sid) => views.replaceSession(rid, item.session_id, sid) || views.openTerminal(rid, sid)),
  sessionContextMenu: (rid, sid, e, button) => {
    // From a right-click: at the pointer less the kit's inset, the row's menu button as trigger.
    const point = e && typeof e.clientX === 'number' ? { x: Math.max(0, e.clientX - POINTER_INSET), y: Math.max(0, e.clientY - POINTER_INSET) } : null;
    requests.openWindowMenu(button, rid, sid, null, point);
  },
});
// The views follow the store once per animation frame, however many events arrive.
let viewsQueued = false;
store.addEventListener('change', () => {
  if (viewsQueued) return;
  viewsQueued = true;
  requestAnimationFrame(() => {
    viewsQueued = false;
    views.onStoreChange();
    noteAccess();
  });
});
// The right to act as last seen: when the identity service's answer changes, the
// settings page is drawn again for the new one.
let actedAs = null;
function noteAccess() {
  const now = mayAct();
  if (actedAs !== null && now !== actedAs) settingsShell.accessChanged();
  actedAs = now;
}
document.getElementById('back')?.addEventListener('click', () => views.backToDashboard());
// Files dropped on a terminal or pasted into it go to its session's runner.
function terminalTarget(node) {
  const paneEl = node?.closest?.('.ws-pane[data-pane-id]');
  if (paneEl) {
    const id = paneEl.dataset.paneId;
    const p = vs.panes.get(id);
    if (p?.view) return { rid: p.rid, sid: p.sid, view: p.view, paneId: id, shows: () => vs.panes.get(id)?.view === p.view };
    return null;
  }
  const d = views.direct;
  if (d.term && d.current) {
    const view = d.term;
    return { rid: d.current.rid, sid: d.current.sid, view, shows: () => views.direct.term === view };
  }
  return null;
}
uploads = createUploads({
  conns, store, stage, mayAct,
  showToast: (text) => showToast(text, { tone: 'error' }),
  announce: (text) => announce(text),
  activeTarget: () => {
    const p = vs.focusedPaneId ? stage.querySelector(`.ws-pane[data-pane-id="${CSS.escape(vs.focusedPaneId)}"]`) : null;
    return terminalTarget(p ?? stage);
  },
  focusTarget: (tg) => {
    try { Promise.resolve(globalThis.__OMBREL_SHELL__?.window?.setFocus?.()).catch(() => {}); } catch { window.focus(); }
    if (tg.paneId) views.focusPane(tg.paneId);
    tg.view?.focus?.();
  },
});
wireFileDrops({
  stage,
  paneTarget: (pane) => terminalTarget(pane),
  activeTarget: () => uploads.activeTarget(),
  showsDetail: (tg) => (tg.paneId ? views.wv.isPaneDetail(tg.paneId) : vs.directFace === 'detail'),
  upload: (files, tg) => uploads.handleFileDrops(files, tg),
  refuse: (text) => showToast(text, { tone: 'error' }),
});
const reconnectAll = () => conns.reconnectAll();
window.addEventListener('online', reconnectAll);
window.addEventListener('focus', reconnectAll);
document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') reconnectAll(); });
window.addEventListener('pagehide', () => views.detachAll());

// ---- 6. preferences, notifications, consent, settings shell, top bar -------------------------
const appearance = createAppearance({
  term: { setTerminalMode, setCtrlCCopies, getCtrlCCopies: ctrlCCopiesSelection },
  syncTerms: () => {
    views.direct.term?.syncTheme?.();
    for (const p of vs.panes.values()) p.view?.syncTheme?.();
  },
});
appearance.start();
provide('appearance', appearance);
const sounds = createSounds({
  store,
  ownKey: (rid, s) => durableKey(store.runners.get(rid), s) ?? `sid:${s.session_id}`,
  send: (rid, msg) => conns.send(rid, msg),
  mayAct, refusedViewOnly,
  redraw: () => { dashboard?.invalidate?.(); dashboard?.schedule(); },
  showToast: (text) => showToast(text),
});
provide('sounds', sounds);
document.addEventListener('ombrel:notification-click', (e) => {
  const d = e.detail;
  if (d && typeof d.rid === 'string' && typeof d.sid === 'string') views.openForAttention(d.rid, d.sid);
});
// The message-bus requests, the agents' bus consent and the question pop-ups.
const canManageBus = (rid) => mayAct() && store.runners.get(rid)?.settings?.caps?.can_manage_bus === true;
function busRequest(rid, req) {
  if (!mayAct()) return Promise.reject(new Error(t('identity.viewOnlyCannot', undefined, 'You are signed in as view-only, so you cannot do this.')));
  const entry = conns.conns.get(rid);
  if (!entry) return Promise.reject(new Error(t('bus.notConnected', undefined, 'The machine is not connected.')));
  return new Promise((resolve, reject) => {
    const id = mintRequestId();
    conns.pendingBus.set(`${rid}:${id}`, { resolve, reject });
    conns.send(rid, { ...req, id });
  });
}
const busToast = (p) => p.catch((err) => showToast(String(err?.message ?? err), { tone: 'error' }));
const agentConsent = createAgentConsent({
  store, connFor: (rid) => conns.connFor(rid), showToast: (text, o) => showToast(text, o), hydrate,
  client: config.edition === 'ardu' ? 'Ombrel Vask' : 'Ombrel Vask', mayDecide: canManageBus,
});
agentConsent.start();
const busAskPopups = new Map();
const busUi = { rid: '', to: '' };
let busViewMounted = null;
// The runner the bus view shows, and the user's rights there.
function busShownRid() {
  const ids = busStore.withBus();
  return ids.includes(busUi.rid) ? busUi.rid : (ids[0] ?? '');
}
const busCaps = (rid) => ({ can_manage_bus: rid ? canManageBus(rid) : false, read_only: !mayAct() });
function busViewData() {
  const ids = busStore.withBus();
  const rid = busShownRid();
  const bus = rid ? busStore.of(rid) : null;
  busUi.to = activeMailbox(bus?.state, busUi.to) ?? '';
  return {
    runners: ids.map((id) => ({ rid: id, label: store.runners.get(id)?.label || id })), rid, bus: bus ?? { state: null, history: [] }, now: Date.now(), ui: busUi,
    caps: busCaps(rid),
    mailOff: (sid) => !!store.session(rid, sid)?.mail_off, hydrate,
    on: {
      selectRunner: (id) => { busUi.rid = id; busUi.to = ''; renderBusView(); },
      selectTarget: (id) => { if (busUi.to !== id) { busUi.to = id; renderBusView(); } },
      askStatus: (to, level) => busToast(busRequest(rid, { op: 'bus_system', to, template: 'status', ...(level && level !== 'norm' ? { level } : {}) })),
      cancel: (msgId) => busToast(busRequest(rid, { op: 'bus_cancel', msg_id: msgId })),
      decideAsk: (askId, decision) => busToast(busRequest(rid, { op: 'bus_ask_decide', ask_id: askId, decision })),
      remove: async (mailbox) => {
        const mb = (bus?.state?.mailboxes ?? []).find((m) => m.id === mailbox);
        const ok = await askConfirm({
          title: t('bus.removeConfirm', { name: mb?.name || mailbox }, 'Remove {name} from the bus?'),
          message: t('bus.removeConfirmBody', undefined, 'Its waiting messages go with it. If the session comes back, it gets a new mailbox.'),
          confirmText: t('bus.remove', undefined, 'Remove from the bus'), danger: true,
        });
        if (ok) busToast(busRequest(rid, { op: 'bus_remove', mailbox }));
      },
    },
  };
}
// What the bus view was last drawn with of the user's rights: they come with the runner's
// settings, which may arrive after its bus.
let busViewCaps = '';
function renderBusView(card = null, mounted = !!busViewMounted) {
  const data = busViewData();
  busViewCaps = JSON.stringify([data.rid, data.caps]);
  if (mounted && busViewMounted) { busViewMounted.update(data); return; }
  if (card) busViewMounted = mountBusView(card, data);
}
// A runner's settings carry whether the user may manage its bus; they may come before
// or after its questions, so open pop-ups and the bus view follow them.
function onBusAccessChange() {
  for (const [key, close] of busAskPopups) close.canManage?.(canManageBus(key.slice(0, key.lastIndexOf(':'))));
  if (!busViewMounted || !passing?.isShown('bus')) return;
  const rid = busShownRid();
  if (JSON.stringify([rid, busCaps(rid)]) !== busViewCaps) renderBusView();
}
store.addEventListener('change', () => onBusAccessChange());
function onBusChange() {
  const btn = document.getElementById('bus-btn');
  if (btn) btn.hidden = busStore.withBus().length === 0;
  settingsShell?.busChanged();
  if (passing?.isShown('bus')) renderBusView();
  for (const [rid, ask] of busStore.takeNewAsks()) {
    if (!mayAct()) continue;
    const key = `${rid}:${ask.ask_id}`;
    const close = openAskPopup(ask, canManageBus(rid), store.runners.get(rid)?.label || rid,
      (decision) => busToast(busRequest(rid, { op: 'bus_ask_decide', ask_id: ask.ask_id, decision })));
    busAskPopups.set(key, close);
  }
  for (const [key, close] of [...busAskPopups]) {
    const at = key.lastIndexOf(':');
    if (!busStore.stillAsks(key.slice(0, at), key.slice(at + 1))) {
      busAskPopups.delete(key);
      close();
    }
  }
}
busStore.addEventListener('change', () => onBusChange());
const settingsShell = createSettingsShell({
  store, connFor: (rid) => conns.connFor(rid), showToast: (text, o) => showToast(text, o), hydrate,
  setTheme: (v) => appearance.setTheme(v), setSkin: (v) => appearance.setSkin(v), setDensity: (v) => appearance.setDensity(v),
  skins: SKINS, densities: DENSITIES,
  setTerminalTheme: (v) => appearance.setTerminalTheme(v), getTerminalTheme: () => appearance.getTerminalTheme(),
  setCtrlCCopy: (on) => appearance.setCtrlCCopy(on), getCtrlCCopy: () => appearance.getCtrlCCopy(),
  setNotifSound: (id) => sounds.setNotifSound(id), getNotifSound: () => sounds.getNotifSound(),
  setNotifSoundWhenActive: (on) => sounds.setNotifSoundWhenActive(on), getNotifSoundWhenActive: () => sounds.getNotifSoundWhenActive(),
  busState: (rid) => busStore.runners.get(rid)?.state ?? null, busDenied: (rid) => busStore.runners.get(rid)?.denied ?? [],
  agentConsent,
  mayAct,
  onRunnerOrderChange: (ids) => docs.onRunnerOrderChange(ids),
});
const passing = createPassing({
  vs, stage, hydrate, views: () => views, dashboard: () => dashboard, settings: settingsShell,
  book: bookMod.bookView,
  bus: { render: (card, mounted) => renderBusView(card, mounted), unmount: () => { busViewMounted = null; } },
});
Object.assign(ops, {
  renderPassing: (v) => passing.render(v),
  unmountPassing: (v) => passing.unmount(v),
});
document.getElementById('settings-btn')?.addEventListener('click', () => passing.toggle('settings'));
document.getElementById('connections-btn')?.addEventListener('click', () => passing.toggle('book'));
document.getElementById('bus-btn')?.addEventListener('click', () => passing.toggle('bus'));
const topbar = createTopbar({
  store,
  openForAttention: (rid, sid) => views.openForAttention(rid, sid),
  markSeen: (rid, sid) => ops.markSeen(rid, sid),
  openFromSidebar: (rid, sid) => views.openFromSidebar(rid, sid),
  showToast: (text) => showToast(text),
});
contribute('attention', topbar.sink);
provide('announce', announce);
document.getElementById('theme-toggle')?.addEventListener('click', () => appearance.setTheme(appearance.getTheme() === 'dark' ? 'light' : 'dark'));
sounds.wireSwitch(document.getElementById('sound-toggle'), icon);
hydrate(document.getElementById('sound-toggle'));

// ---- 7. store hooks, heartbeat, detail refresh, hub badge, listings, keys, control ----------
// (the store hooks of the views are registered in step 5; the heartbeat runs in the kit)
setInterval(() => views.refreshDetailFaces(), 30_000);
// The direct view's session is marked seen when the user comes back to look at it.
window.addEventListener('focus', () => views.markDirectSeenIfLooked());
document.addEventListener('visibilitychange', () => views.markDirectSeenIfLooked());

function refreshHubBadge() {
  const offline = !store.gatewayReachable;
  const shown = badgeEl && !badgeEl.hidden;
  if (!badgeEl || badgeEl.id !== 'hub-status' || !badgeEl.classList.contains('ov-badge--button')) {
    const b = badgeButton({
      tone: 'dead', marker: connDot('closed'), text: t('topbar.hubOffline', undefined, 'Hub offline'),
      label: t('topbar.hubRetry', undefined, 'Can’t reach the hub — click to retry now'), onClick: reconnectAll,
    });
    b.id = 'hub-status';
    b.hidden = true;
    if (badgeEl) badgeEl.replaceWith(b);
    badgeEl = b;
  }
  badgeEl.hidden = !offline;
  if (offline && !shown) pulseConn(badgeEl);
}
refreshHubBadge();
listings = createDirListings({
  request: (rid, path) => (conns.connFor(rid)?.isOpen() ? conns.send(rid, { op: 'browse_dir', path: path ?? null }) : null),
  changed: () => { dashboard?.invalidate(); dashboard?.schedule(); },
});
const keys = createKeys({
  views, vs, bound: bindings(isMac()), nativeSide: isMac() && config.edition !== 'qel',
  closeWindow: () => {
    try { Promise.resolve(globalThis.__OMBREL_SHELL__?.window?.close()).catch(() => {}); } catch { /* no window to close */ }
  },
  anyRunner: () => store.runners.size > 0,
  openSidebarTab: (name) => {
    const direct = vs.directSess && store.runners.has(vs.directSess.rid) ? vs.directSess.rid : null;
    const rs = [...store.runners.values()];
    const rid = direct ?? (rs.find((r) => r.status === 'open') ?? rs[0])?.id;
    if (rid) dashboard?.openTab(rid, name, { byKey: true });
  },
});
document.addEventListener('keydown', keys.onKeyDown, true);
document.addEventListener('keydown', keys.onSingleKey);
listenShell('keymap:action', (id) => keys.onNativeAction(id));

// ---- 8. main -------------------------------------------------------------------------------------
window.ombrelOpenSettings = (item) => passing.openSettings(item);

// The machine card's Move up / Move down menu. The sidebar may redraw while it is
// open, so a choice finds the card again and builds its items afresh.
function openRunnerMenu(trigger, card) {
  const labels = runnerOrderLabels(t);
  const items = runnerMoveItems(card, labels);
  if (!items.length) return;
  const rid = card.dataset.ovRunnerId;
  const menuEl = menu(items.map((it, i) => ({
    label: it.label, disabled: it.disabled,
    onSelect: () => {
      const again = sidebarEl.querySelector(`.ov-runner-card[data-ov-runner-id="${CSS.escape(rid)}"]`);
      const fresh = again ? runnerMoveItems(again, labels)[i] : null;
      if (fresh && !fresh.disabled) fresh.onSelect();
    },
  })), { label: t('machine.actionsMenu', undefined, 'Machine actions') });
  openFloating(menuEl, { anchor: trigger });
}

// The top bar's texts, set once. Tips are the kit's tooltips, kept inside the window: a native
// title tooltip of the desktop's web view runs past the window's edge beside the last buttons.
function hydrateChrome() {
  const set = (id, { text, label, tip: hint }) => {
    const n = document.getElementById(id);
    if (!n) return;
    if (text !== undefined) n.textContent = text;
    if (label !== undefined) n.setAttribute('aria-label', label);
    if (hint !== undefined) tip(n, hint);
  };
  const skip = document.querySelector('.skip-link');
  if (skip) skip.textContent = t('topbar.skipToTerminal', undefined, 'Skip to terminal');
  set('ombrel-badge', { tip: t('topbar.nextWaiting', undefined, 'Jump to the next waiting agent') });
  const seen = t('topbar.seenAll', undefined, 'Mark all waiting as seen');
  set('seen-all', { label: seen, tip: seen });
  document.getElementById('seen-all')?.replaceChildren(icon({ name: 'ok', size: 14 }));
  set('theme-toggle', { label: t('topbar.themeToggle', undefined, 'Toggle light/dark theme'), tip: t('topbar.themeToggleShort', undefined, 'Toggle light/dark') });
  set('connections-btn', { label: t('connections.title', undefined, 'Connections'), tip: t('topbar.connectionsTitle', undefined, 'Connections — your saved connections') });
  const settings = t('nav.settings', undefined, 'Settings');
  set('settings-btn', { label: settings, tip: settings });
  document.getElementById('settings-btn')?.replaceChildren(icon({ name: 'settings', size: 15 }));
  document.getElementById('connections-btn')?.replaceChildren(icon({ name: 'machine', size: 15 }));
  set('bus-btn', { text: t('bus.button', undefined, 'Host'), tip: t('bus.buttonHint', undefined, 'Host — questions and status from your agents') });
  const out = t('topbar.signOut', undefined, 'Sign out');
  set('logout', { text: out, tip: out });
  set('back', { text: t('topbar.backDashboard', undefined, '← dashboard') });
}

// Contributed top-bar widgets, the More menu for controls that do not fit, and the fitting.
function mountTopbarWidgets() {
  const host = document.querySelector('.topbar-controls');
  for (const w of contributions('topbar-widget')) {
    try {
      w.mount(host);
    } catch (err) {
      console.error('ombrel: topbar widget failed to mount', w?.id, err);
    }
  }
  const more = mountOverflowMenu({ forMoved: true });
  initTopbarFit({ onChange: () => more.sync() });
}

function main() {
  initExternalLinks();
  hydrateChrome();
  initTitleBarInsets();
  initAttention(store);
  initNotify(store, { play: (rid, sid) => sounds.playSessionSound(rid, sid), toast: (rid, sid, kind) => sounds.toastSession(rid, sid, kind) });
  driveHeartbeatFrom(store, setBeating);
  bridgeNativeNotificationClicks();
  const idFactory = capability('identity');
  const enFactory = capability('enrollment');
  identity.svc = typeof idFactory === 'function' ? idFactory() : null;
  identity.enrollment = typeof enFactory === 'function' ? enFactory() : null;
  provide('view-only-check', () => !!identity.svc?.viewOnly?.());
  provide('local-login-check', () => (identity.svc ? !!identity.svc.localLogin?.() : true));

  loadViews(vs);
  const ownList = docs.start();

  dashboard = new Dashboard(sidebarEl, store, {
    onOpen: (rid, sid) => views.openFromSidebar(rid, sid),
    isUnread: (rid, sid) => { const s = store.session(rid, sid); return !!s?.unread && !s.muted; },
    mayAct,
    ownKey: (rid, s) => durableKey(store.runners.get(rid), s) ?? `sid:${s.session_id}`,
    onOwnOrderChange: (order) => docs.onOwnOrderChange(order),
    onRunnerOrderChange: (ids) => docs.onRunnerOrderChange(ids),
    onRunnerMenu: (trigger, card) => openRunnerMenu(trigger, card),
    sessionViewBadges: (rid, sid) => views.sessionViewBadges(rid, sid),
    onSessionContextMenu: (rid, sid, button) => requests.openWindowMenu(button, rid, sid, null, null),
    soundChipState: (rid, s) => sounds.soundChipState(rid, s),
    onSoundChip: (rid, sid) => sounds.onSoundChip(rid, sid),
    isResumable: (rid, s) => views.wv.typeResumable(rid, s.session_type),
    isRespawning: (rid, sid) => requests.isRespawning(rid, sid),
    onRenameSession: (rid, sid, name) => requests.renameSession(rid, sid, name),
    onRestoreAll: (rid) => requests.restoreAll(rid),
    onDismissRestore: (rid) => requests.dismissAll(rid),
    onInspectRecent: (rid, row) => details.inspectRecent(rid, row),
    onInspectRestore: (rid, item) => details.inspectRestore(rid, item),
    onResumeRecent: (rid, row, e) => requests.resumeRecent(rid, row, isBackgroundClick(e) ? () => {} : requests.openAndReveal(rid)),
    onForkRecent: (rid, row, e) => requests.forkRecent(rid, row, isBackgroundClick(e) ? () => {} : requests.openAndReveal(rid)),
    onRestoreOpen: (rid, item, e) => requests.restoreSession(rid, item, e && (e.ctrlKey || e.metaKey) ? null : requests.openAndReveal(rid)),
    onStart: (rid, sid, e) => ops.start?.(rid, sid, e),
    onNew: (rid, type, folder, e, pane) => requests.onNew(rid, type, folder, e, pane),
    onConnectAddress: (rid, text, type, screen, background, pane) => requests.onConnectAddress(rid, text, type, screen, background, pane),
    onFolderPick: (rid, trigger) => requests.openFolderPicker(rid, trigger),
    onFolderPicked: () => requests.closeFolderPicker(),
    browseDir: (rid, path) => listings.get(rid, path),
    dirFailed: (rid, path) => listings.failed(rid, path),
    onDirExpanded: (rid, path) => { listings.refreshPath(rid, path); listings.get(rid, path); },
    onRunnerSettings: (rid) => window.ombrelOpenSettings(`runner:${rid}`),
    onRunnerPaths: (rid) => window.ombrelOpenSettings(`runner:${rid}:paths`),
    onClose: (rid, sid) => ops.close?.(rid, sid),
    ...bookMod.handlers,
    onManageBook: () => passing.open('book'),
    hydrate: (node) => hydrate(node),
    onRendered: () => {
      hydrate(sidebarEl);
      views.decorateSidebarDrag();
      followAnchor();
    },
  });
  dashboard.setOwnOrder(ownList);
  views.renderWorkspaces();
  mountTopbarWidgets();
  noteAccess();
  if (!identity.svc) conns.startControl();
  else Promise.resolve(identity.svc.ready?.()).finally(() => { noteAccess(); conns.startControl(); });
}

main();
console.info('ombrel: application started');

// For page tests and the harness: the shell's parts, read-only by convention.
window.__ombrelApp = { store, vs, conns, requests, listings, docs, uploads, busStore, busRequest, agentConsent, views: () => views, dashboard: () => dashboard, passing, settings: settingsShell };
