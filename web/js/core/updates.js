// The page's face of the desktop's update service. It decides nothing: it shows
// the state the desktop publishes (the pill, the update dialog, the Updates
// settings pages, the age notice) and sends the user's choices back as commands.
import { el, button, chip, badgeButton, BadgeButton, modal as kitModal, setting, panelMetaDim } from '../../vendor/ombrel-ui/markup.js';
import { t, tn } from './i18n.js';
import { contribute, capability } from './registry.js';
import { openDialog } from './dialog.js';
import { renderMarkdown } from './markdown.js';
import { buildAgeNotice } from './age-notice.js';
import { isDevMode, createDevGesture, setDevMode } from './devmode.js';
import { pickSeg } from './seg-pick.js';
import { formatBytes, formatEta, etaSeconds } from '../format.js';
import { listenShell } from './shell-listen.js';
import { invoke } from '../transport/ipc.js';
import { openExternal } from './open-external.js';
import { spin } from '../motion-clock.js';

export const CHANNELS = [
  { id: 'prod', label: 'Stable', desc: 'Released builds. The default, and what you want unless you are helping test.', dev: false },
  { id: 'beta', label: 'Beta', desc: 'Release candidates: feature-complete, still being verified.', dev: false },
  { id: 'test', label: 'Test', desc: 'Every build that passed CI. Expect rough edges.', dev: true },
  { id: 'dev', label: 'Dev', desc: 'Whatever was built last. Can be broken; use it to reproduce a fix quickly.', dev: true },
];
const SAMPLES_MAX = 40;
const PRODUCT = 'Ombrel Vask';
const channelLabel = (c) => t(`settings.updates.channels.${c.id}.label`, undefined, c.label);

/** The channels offered in the choice: not for developers, or in developer mode, or the current one. */
export function shownChannels(current, dev = isDevMode()) {
  return CHANNELS.filter((c) => !c.dev || dev || c.id === current);
}

const state = {
  s: { status: { kind: 'idle' }, channel: 'prod', current: null },
  openedFor: null,
  asked: false,
  samples: [],
  pill: null,
  dialog: null,
  age: null,
  ageClosed: false,
  channelRedraw: null,
};

const offerOf = (s) => (s?.status?.kind === 'available' ? s.status : null);
const closable = () => !['downloading', 'installing'].includes(state.s.status?.kind);
const call = (cmd, args = {}) => Promise.resolve().then(() => invoke(cmd, args));
const quiet = (p) => p.catch(() => {});

// ---- the pill ----------------------------------------------------------------------------------

function syncPill() {
  const b = state.pill;
  if (!b) return;
  const offer = offerOf(state.s);
  b.hidden = !offer;
  if (!offer) return;
  const v = String(offer.version ?? '');
  BadgeButton.update(b, {
    tone: offer.declined ? 'plain' : 'accent', text: `↻ ${v}`, onClick: () => openUpdateDialog(),
    label: offer.declined
      ? t('settings.updates.pill.declinedTitle', { version: v }, 'Version {version} is available — you chose Later. Click to decide again.')
      : t('settings.updates.pill.availableTitle', { version: v }, 'Version {version} is available. Click for details.'),
  });
  b.classList.toggle('update-pill--declined', !!offer.declined);
  b.dataset.menuLabel = t('settings.updates.pill.menuLabel', { version: v }, 'Update to {version}');
}

// ---- the dialog --------------------------------------------------------------------------------

function liveSessions() {
  try {
    const fn = capability('live-sessions');
    return typeof fn === 'function' ? fn() : { local: 0, remote: 0 };
  } catch (err) {
    console.error('ombrel: live sessions failed', err);
    return null;
  }
}

function sessionWarnings(localKey, localForms) {
  const n = liveSessions();
  const out = [];
  if (!n) return out;
  if (n.local > 0) out.push(el('p', { class: 'update-warn', text: tn(localKey, n.local, undefined, localForms) }));
  if (n.remote > 0) {
    out.push(el('p', { class: 'update-safe', text: tn('settings.updates.sessionsSafeRemote', n.remote, undefined, {
      one: 'Your {count} session on another machine keeps running — the app reconnects to it after the restart.',
      other: 'Your {count} sessions on other machines keep running — the app reconnects to them after the restart.',
    }) }));
  }
  return out;
}

/** The cannot-update block for install kinds other than ok; null when the copy can replace itself. */
function cantUpdate(s) {
  const kind = s?.install?.kind ?? 'ok';
  if (kind === 'ok') return null;
  const box = el('div', { class: 'update-cant' });
  if (kind === 'packageManager') {
    box.append(el('p', { text: t('settings.updates.offer.packageManagerNotice', undefined, 'This copy was installed from a system package, so update it through your package manager. Your running sessions are not affected.') }));
    return box;
  }
  box.append(el('p', {}, el('b', { text: t('settings.updates.cantUpdate.title', undefined, 'This copy can’t update itself') })));
  // A copy in no install folder (a build tree's, a program copied out on its own): the words the
  // desktop services refuse an install with, so the user learns why.
  if (kind === 'notInstalled') box.append(el('p', { text: t('settings.updates.cantUpdate.notInstalled', undefined, 'This copy is not in an install folder (no .ombrel-install beside bin/), so there is nothing an update could replace.') }));
  if (kind === 'translocated') box.append(el('p', { text: t('settings.updates.cantUpdate.translocated', undefined, 'macOS is running Ombrel Vask from a temporary copy, so it cannot replace itself.') }));
  if (kind === 'readOnly') box.append(el('p', { text: t('settings.updates.cantUpdate.readOnly', undefined, 'Ombrel Vask is running from a volume it cannot write to — its disk image, most likely. Drag it onto Applications and open it from there.') }));
  if (kind === 'translocated' && s.install.origin) box.append(el('p', { text: t('settings.updates.cantUpdate.shadowing', { path: s.install.origin }, 'The copy you installed is at {path} — that is the one to replace.') }));
  if (s.downloadUrl) box.append(button({ label: t('settings.updates.cantUpdate.download', undefined, 'Download from the web site'), class: 'update-download', onClick: () => openExternal(s.downloadUrl) }));
  return box;
}

export function buildOffer(m, offer) {
  const s = state.s;
  m.title.textContent = t('settings.updates.offer.title', { version: offer.version }, 'Update available — {version}');
  const body = [];
  if (s.current) body.push(el('p', { text: t('settings.updates.offer.runningVersion', { version: s.current }, 'You are running {version}.') }));
  if (typeof offer.notes === 'string' && offer.notes.trim()) {
    const notes = el('div', { class: 'release-notes' });
    renderMarkdown(notes, offer.notes);
    body.push(notes);
  } else body.push(el('p', { text: t('settings.updates.offer.noReleaseNotes', undefined, 'No release notes were published for this version.') }));
  body.push(...sessionWarnings('settings.updates.offer.sessionsEnd', { one: 'Installing ends {count} running session and stops its agent.', other: 'Installing ends {count} running sessions and stops their agents.' }));
  const cant = cantUpdate(s);
  if (cant) {
    body.push(cant);
    const close = button({ label: t('settings.updates.close', undefined, 'Close'), variant: 'primary', class: 'update-close', onClick: later });
    m.body.replaceChildren(...body);
    m.actions.replaceChildren(close);
    return close;
  }
  const install = button({ label: t('settings.updates.offer.installAndRestart', undefined, 'Install and restart'), variant: 'primary', class: 'update-install', onClick: () => {
    state.samples = [];
    quiet(call('update_install', { version: offer.version }));
  } });
  m.body.replaceChildren(...body);
  m.actions.replaceChildren(button({ label: t('settings.updates.offer.later', undefined, 'Later'), class: 'update-later', onClick: later }), install);
  return install;
}

export function buildTransfer(m, st) {
  const installing = st.kind === 'installing';
  m.title.textContent = installing
    ? t('settings.updates.transfer.installingTitle', { version: st.version }, 'Installing {version}…')
    : t('settings.updates.transfer.downloadingTitle', { version: st.version }, 'Downloading {version}…');
  const total = Number(st.total) > 0 ? Number(st.total) : null;
  // The bar stays from one progress step to the next, so its fill widens smoothly instead of
  // being drawn anew at each step.
  const kept = m.body.querySelector(':scope > .update-bar');
  const bar = kept ?? el('div', { class: 'update-bar' }, el('span'));
  const fill = bar.firstElementChild;
  const indeterminate = !installing && !total;
  bar.classList.toggle('update-bar--indeterminate', indeterminate);
  if (installing) fill.style.width = '100%';
  else if (total) fill.style.width = `${Math.min(100, Math.round((Number(st.downloaded ?? 0) / total) * 100))}%`;
  else {
    // No total to fill towards: a segment moved by the page's clock.
    fill.style.removeProperty('width');
    spin(bar);
  }
  let line;
  if (installing) line = t('settings.updates.transfer.verifiedLine', undefined, 'Downloaded and verified. Replacing the app…');
  else if (total) {
    const eta = etaSeconds(state.samples.map((x) => ({ t: x.t, bytes: x.bytes })), total);
    const left = eta !== null && eta > 0 ? t('settings.updates.transfer.etaSuffix', { eta: formatEta(eta) }, ' · about {eta} left') : '';
    line = t('settings.updates.transfer.progressWithTotal', { done: formatBytes(Number(st.downloaded ?? 0)), total: formatBytes(total), left }, '{done} of {total}{left}');
  } else line = t('settings.updates.transfer.progressNoTotal', { done: formatBytes(Number(st.downloaded ?? 0)) }, '{done} so far');
  const rest = [el('p', { class: 'update-line', text: line }),
    el('p', { text: t('settings.updates.transfer.restartNotice', undefined, 'When this finishes, Ombrel Vask closes, installs the update and starts again on its own.') }),
    ...sessionWarnings('settings.updates.transfer.sessionsEnd', { one: 'Your {count} running session ends; after the restart it is offered for restore.', other: 'Your {count} running sessions end; after the restart they are offered for restore.' })];
  if (kept) {
    for (const n of [...m.body.childNodes]) if (n !== bar) n.remove();
    m.body.append(...rest);
  } else m.body.replaceChildren(bar, ...rest);
  m.actions.replaceChildren();
  return null;
}

function buildFailed(m, st) {
  m.title.textContent = t('settings.updates.failed.title', undefined, 'Update failed');
  m.body.replaceChildren(el('p', { text: t('settings.updates.failed.body', { error: st.error ?? '' }, '{error}') }), el('p'),
    el('p', { text: t('settings.updates.failed.unchanged', undefined, 'The app was not changed. Try again later, or download the new version manually.') }));
  const close = button({ label: t('settings.updates.close', undefined, 'Close'), variant: 'primary', class: 'update-close', onClick: () => closeDialog() });
  m.actions.replaceChildren(close);
  return close;
}

function later() {
  if (!closable()) return;
  const offer = offerOf(state.s);
  closeDialog();
  if (offer) quiet(call('update_dismiss', { version: offer.version }));
}

function closeDialog() {
  const d = state.dialog;
  state.dialog = null;
  d?.handle.close();
}

function drawDialog() {
  const d = state.dialog;
  if (!d) return;
  const st = state.s.status ?? {};
  let focus = null;
  if (st.kind === 'failed') focus = buildFailed(d.parts, st);
  else if (st.kind === 'downloading' || st.kind === 'installing') focus = buildTransfer(d.parts, st);
  else if (offerOf(state.s)) focus = buildOffer(d.parts, offerOf(state.s));
  else { closeDialog(); return; }
  focus?.focus?.();
}

export function openUpdateDialog() {
  // The dialog pushes the age notice aside for good: it counts as closed for this page's life.
  if (state.age) state.ageClosed = true;
  closeAge();
  if (state.dialog) { drawDialog(); return; }
  const dlg = kitModal({ title: '', body: null, actions: [el('span')], wide: true });
  dlg.classList.add('update-dialog');
  dlg.querySelector('[data-ov-modal-close]')?.remove();
  const parts = { title: dlg.querySelector('.ov-modal__title'), body: dlg.querySelector('.ov-modal__body'), actions: dlg.querySelector('.ov-modal__foot') };
  const entry = { parts, handle: null };
  state.dialog = entry;
  entry.handle = openDialog({
    element: dlg, escape: true, backdrop: true, mustDecide: () => !closable(),
    // Escape or a click beside it: Later. The dialog has already closed (and left
    // `state.dialog`) when this runs; closing it from here never comes this way.
    onDismiss: () => { const offer = offerOf(state.s); if (offer) quiet(call('update_dismiss', { version: offer.version })); },
    onClose: () => { if (state.dialog === entry) state.dialog = null; },
  });
  drawDialog();
}

// ---- the age notice ----------------------------------------------------------------------------

function closeAge() {
  const a = state.age;
  state.age = null;
  a?.close();
}

function syncAge() {
  const stage = state.s.ageNotice;
  if (stage !== 'soft' && stage !== 'firm') { closeAge(); return; }
  if (state.age || state.ageClosed || state.dialog) return;
  const dlg = kitModal({ title: '', body: null, actions: [el('span')] });
  dlg.classList.add('age-notice');
  dlg.querySelector('[data-ov-modal-close]')?.remove();
  const parts = { title: dlg.querySelector('.ov-modal__title'), body: dlg.querySelector('.ov-modal__body'), actions: dlg.querySelector('.ov-modal__foot') };
  const done = (fn) => () => { state.ageClosed = true; closeAge(); fn(); };
  const focus = buildAgeNotice(parts, stage, {
    onLater: done(() => quiet(call('update_age_snooze'))),
    onUpdate: done(() => {
      state.asked = true;
      quiet(call('update_check_now'));
      window.ombrelOpenSettings?.('updates');
    }),
    onLink: (url) => openExternal(url),
  });
  const handle = openDialog({
    element: dlg, escape: true, backdrop: true, focus,
    onDismiss: () => { if (state.age === handle) { state.age = null; state.ageClosed = true; quiet(call('update_age_snooze')); } },
  });
  state.age = handle;
}

// ---- new states ----------------------------------------------------------------------------------

export function applyState(next) {
  if (!next || typeof next !== 'object' || !next.status) return;
  const before = state.s;
  state.s = next;
  const st = next.status;
  if (st.kind === 'downloading') {
    const lastSample = state.samples.at(-1);
    if (before.status?.kind !== 'downloading' || (lastSample && Number(st.downloaded ?? 0) < lastSample.bytes)) state.samples = [];
    state.samples.push({ t: Date.now(), bytes: Number(st.downloaded ?? 0) });
    while (state.samples.length > SAMPLES_MAX) state.samples.shift();
  }
  syncPill();
  try { state.channelRedraw?.(); } catch (err) { console.error('ombrel: channel page failed', err); }
  if (['downloading', 'installing', 'failed'].includes(st.kind)) {
    if (state.dialog) drawDialog(); else openUpdateDialog();
    return;
  }
  if (state.dialog) drawDialog();
  const offer = offerOf(next);
  if (offer && state.asked) {
    state.asked = false;
    openUpdateDialog();
  } else if (offer && !offer.declined && state.openedFor !== offer.version) {
    state.openedFor = offer.version;
    openUpdateDialog();
  }
  if (st.kind === 'upToDate' || st.kind === 'checkFailed') state.asked = false;
  syncAge();
}

export const updateState = () => state.s;

// ---- settings pages ------------------------------------------------------------------------------

function statusLine(s) {
  const st = s.status ?? {};
  switch (st.kind) {
    case 'checking': return t('settings.updates.status.checking', undefined, 'Checking…');
    case 'upToDate': return t('settings.updates.status.upToDate', undefined, 'You are running the newest version on this channel.');
    case 'available': return st.declined
      ? t('settings.updates.status.availableDeclined', { version: st.version }, 'Version {version} is available — you chose Later.')
      : t('settings.updates.status.available', { version: st.version }, 'Version {version} is available.');
    case 'installing': return t('settings.updates.status.installing', { version: st.version }, 'Installing {version}…');
    case 'checkFailed': return t('settings.updates.status.checkFailed', { error: st.error ?? '' }, 'The last check did not get through: {error}');
    case 'failed': return t('settings.updates.status.failed', { error: st.error ?? '' }, 'The last install failed: {error}');
    case 'downloading': return t('settings.updates.transfer.downloadingTitle', { version: st.version }, 'Downloading {version}…');
    default: return t('settings.updates.status.none', undefined, 'No check has run yet in this session.');
  }
}

function drawChannel(page, sc) {
  const s = state.s;
  page.append(el('h3', { class: 'set-title', text: t('settings.updates.heading', undefined, 'Updates') }),
    el('p', { class: 'set-desc', text: t('settings.updates.desc', undefined, 'Which builds this machine is offered. The app checks once at startup; it never installs anything without asking.') }));
  const chans = shownChannels(s.channel);
  page.append(setting({ label: t('settings.updates.channelSegLabel', undefined, 'Channel'), control: pickSeg({
    label: t('settings.updates.channelSegLabel', undefined, 'Channel'), value: s.channel,
    options: chans.map((c) => ({ value: c.id, label: channelLabel(c) })),
    onPick: (v) => { if (v !== state.s.channel) call('update_set_channel', { channel: v }).catch((err) => console.error('ombrel: update_set_channel failed', err)); },
  }) }));
  const cur = CHANNELS.find((c) => c.id === s.channel);
  if (cur) page.append(panelMetaDim(t(`settings.updates.channels.${cur.id}.desc`, undefined, cur.desc)));
  page.append(el('p', { class: 'update-status', text: statusLine(s) }));
  const cant = cantUpdate(s);
  if (cant) page.append(cant);
  const row = el('div', { class: 'set-form__actions' }, button({ label: t('settings.updates.checkNow', undefined, 'Check now'), class: 'update-check', onClick: () => quiet(call('update_check_now')) }));
  const offer = offerOf(s);
  if (offer) {
    row.append(button({ label: cant ? t('settings.updates.whatsNew', { version: offer.version }, 'What’s new in {version}…') : t('settings.updates.reviewAndInstall', { version: offer.version }, 'Review and install {version}…'), variant: 'primary', onClick: () => openUpdateDialog() }));
  }
  page.append(row);
  state.channelRedraw = () => sc.rerender();
  sc.onLeave(() => { state.channelRedraw = null; });
}

const gesture = createDevGesture({ onToggle: () => setDevMode(!isDevMode()) });

function drawAbout(page) {
  const s = state.s;
  const v = String(s.current ?? '').replace(/^v/, '');
  page.append(el('h3', { class: 'set-title about-title', text: v ? `${PRODUCT} ${v}` : PRODUCT }),
    el('p', { class: 'set-desc', text: t('settings.about.desc', undefined, '') }));
  const unknown = t('settings.about.unknownValue', undefined, 'unknown');
  // Every value is the kit's chip; Version and Source revision take clicks (the developer gesture).
  const clickable = (text, cls) => {
    const c = chip({ label: text, onClick: (e) => gesture.click(e) });
    c.classList.add('about-chip', cls);
    return c;
  };
  const shown = (text) => el('span', { class: 'ov-chip about-chip' }, el('span', { class: 'ov-chip__label', text }));
  const cur = CHANNELS.find((c) => c.id === s.channel);
  page.append(
    setting({ label: t('settings.about.field.version', undefined, 'Version'), control: clickable(s.current || unknown, 'about-version') }),
    setting({ label: t('settings.about.field.build', undefined, 'Source revision'), control: clickable(s.build || unknown, 'about-build') }),
    setting({ label: t('settings.about.field.updateChannel', undefined, 'Update channel'), control: shown(cur ? channelLabel(cur) : String(s.channel ?? '')) }),
  );
  if (isDevMode()) page.append(setting({ label: t('settings.about.field.developerMode', undefined, 'Developer mode'), control: shown(t('settings.about.onValue', undefined, 'on')) }));
  const legal = capability('legal-docs');
  if (legal?.open) {
    const row = el('div', { class: 'set-form__actions' });
    for (const [which, key, en] of [['license', 'license', 'License'], ['notices', 'notices', 'Third-party notices']]) {
      const b = button({ label: t(`settings.about.legal.${key}`, undefined, en), onClick: () => Promise.resolve().then(() => legal.open(which)).catch((err) => console.error('ombrel: open_legal failed', err)) });
      b.dataset.legal = which;
      row.append(b);
    }
    page.append(row);
  }
  const tm = t('settings.about.trademarks', undefined, '');
  if (tm) page.append(panelMetaDim(tm));
}

// ---- contributions -----------------------------------------------------------------------------

contribute('topbar-widget', {
  id: 'update-pill',
  mount(host) {
    const b = badgeButton({ tone: 'accent', onClick: () => openUpdateDialog() });
    b.id = 'update-pill';
    b.classList.add('update-pill');
    b.hidden = true;
    host.prepend(b);
    state.pill = b;
    syncPill();
  },
});
contribute('menu-item', { id: 'check-updates', order: 10, label: () => t('settings.updates.menu.checkForUpdates', undefined, 'Check for updates'), onSelect: () => { quiet(call('update_check_now')); window.ombrelOpenSettings?.('updates'); } });
contribute('menu-item', { id: 'about', order: 20, label: () => t('settings.about.menuLabel', undefined, 'About Ombrel Vask'), onSelect: () => window.ombrelOpenSettings?.('about') });
contribute('menu-item', {
  id: 'version', order: 900, separatorBefore: true, variant: 'footer',
  label: () => {
    const s = state.s;
    const v = s.current ? (String(s.current).startsWith('v') ? s.current : `v${s.current}`) : t('settings.updates.unknownVersion', undefined, 'unknown version');
    if (s.channel && s.channel !== 'prod') {
      const c = CHANNELS.find((x) => x.id === s.channel);
      return t('settings.updates.trackingSuffix', { version: v, channel: c ? channelLabel(c) : s.channel }, '{version} · tracking {channel}');
    }
    return v;
  },
});

let started = false;
export function initUpdates() {
  if (started) return;
  started = true;
  // Listening starts before the read. An event heard before the read's answer makes the
  // answer stale: every later change comes as an event of its own, so the answer is dropped.
  let heard = false;
  listenShell('ombrel://update', (payload) => {
    if (payload && typeof payload === 'object' && payload.status) heard = true;
    applyState(payload);
  });
  call('update_state').then((s) => { if (!heard) applyState(s); }, (err) => console.error('ombrel: update_state failed', err));
  if (!globalThis.__OMBREL_SHELL__) console.warn('ombrel: no shell bridge — the update state will not refresh on its own');
  contribute('settings-group', {
    id: 'updates',
    label: t('settings.updates.groupLabel', undefined, 'Updates'),
    items: [
      { id: 'updates', label: t('settings.updates.channelItemLabel', undefined, 'Channel'), render: drawChannel },
      { id: 'about', label: t('settings.updates.aboutItemLabel', undefined, 'About'), render: drawAbout },
    ],
  });
}
