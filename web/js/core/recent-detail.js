// The detail of a conversation that can be resumed, or of a session offered for
// restoring after a restart: where it is held, its folder and transcript, and what
// can be done with it. The shell carries the actions out.
import { el, sessionbar, detailPanel, state as stateGlyph } from '../../vendor/ombrel-ui/markup.js';
import { t } from './i18n.js';
import { baseName } from '../format.js';
import { relTime } from '../group.js';
import { displayState } from './session-state.js';
import { isExpiredRecent } from './recent-expired.js';
import { resolveConfirm } from './confirm.js';

// The transcript's two states as fixed English texts (the catalogue's conversation
// entries are whole sentences meant elsewhere).
const CONVERSATION_GONE = 'not on disk (deleted or not written yet)';
const CONVERSATION_ON_DISK = 'on disk';

const blank = (v) => typeof v !== 'string' || !v.trim();
const folderMissing = (row) => row.dir_exists === false;

/** A restorable offer drawn as a recent row, carrying the offer itself. */
export function recentFromOffer(item) {
  const sid = typeof item?.session_id === 'string' ? item.session_id : '';
  const cwd = typeof item?.cwd === 'string' ? item.cwd : '';
  return {
    session_id: sid, session_type: item?.session_type,
    title: (typeof item?.name === 'string' && item.name.trim()) || baseName(cwd) || sid.slice(0, 8),
    project: cwd, last_ts: item?.last_ts, transcript_exists: true, dir_exists: true,
    offer: { refused: item?.refused ?? null, refused_detail: item?.refused_detail ?? null, resume_anyway: !!item?.resume_anyway, modes: !!item?.modes },
  };
}

const CONFIRM_ANYWAY = () => ({
  title: t('resume.anyway.title', undefined, 'Resume it anyway?'),
  message: t('resume.anyway.body', undefined, 'If this session is still running somewhere, two agents will write to one conversation and each will overwrite the other’s work. “Open as new” is the safe way to continue.'),
  confirmText: t('resume.anyway.action', undefined, 'Resume anyway'), danger: true,
});
const CONFIRM_DISMISS = () => ({
  title: t('resume.dismissOne.title', undefined, 'Dismiss this session?'),
  message: t('resume.dismissOne.body', undefined, 'It will no longer be offered to resume here. Its conversation stays on disk.'),
  confirmText: t('resume.dismissOne.action', undefined, 'Dismiss'), danger: true,
});
const CONFIRM_TAKEOVER = (pid) => ({
  title: t('session.confirm.takeover.title', undefined, 'Take over this session?'),
  message: t('session.confirm.takeover.body', { pid }, 'Stop the process holding it (pid {pid}) and continue the conversation here?'),
  confirmText: t('session.confirm.takeover.confirm', undefined, 'Take over'), danger: true,
});

/**
 * What the row offers, in order: {id, label, primary?, danger?, confirm?}. forkable:
 * the type forks; grabbable: taking over is allowed; canRaise: raising the holder's
 * window is allowed.
 */
export function recentActions(row, forkable, grabbable, canRaise) {
  const out = [];
  const offer = row.offer;
  if (offer) {
    const refused = !blank(offer.refused);
    const asNew = refused && offer.modes && forkable;
    if (asNew) out.push({ id: 'openAsNew', label: t('resume.openAsNew', undefined, 'Open as new'), primary: true });
    out.push(refused
      ? { id: 'tryAgain', label: t('resume.tryAgain', undefined, 'Try again'), primary: !asNew }
      : { id: 'resume', label: t('resume.action', undefined, 'Resume'), primary: !asNew });
    if (refused && offer.modes && offer.resume_anyway) out.push({ id: 'anyway', label: t('resume.anyway.action', undefined, 'Resume anyway'), danger: true, confirm: CONFIRM_ANYWAY() });
    if (offer.modes) out.push({ id: 'dismiss', label: t('resume.dismissOne.action', undefined, 'Dismiss'), confirm: CONFIRM_DISMISS() });
    return out;
  }
  if (row.live_session_id) return [{ id: 'open', label: t('nav.open', undefined, 'Open'), primary: true }];
  if (row.external) {
    if (folderMissing(row)) return [];
    const raise = canRaise && row.external.kind !== 'bg';
    if (raise) out.push({ id: 'bringToFront', label: t('resume.bringToFront', undefined, 'Bring to front'), primary: true });
    if (forkable) out.push({ id: 'openAsNew', label: t('resume.openAsNew', undefined, 'Open as new'), primary: !raise });
    if (grabbable) out.push({ id: 'takeOver', label: t('session.confirm.takeover.confirm', undefined, 'Take over'), danger: true, confirm: CONFIRM_TAKEOVER(row.external.pid) });
    return out;
  }
  if (isExpiredRecent(row) || folderMissing(row)) return [];
  return [{ id: 'resume', label: t('resume.action', undefined, 'Resume'), primary: true }];
}

/** Why a row offers nothing, or '' when it offers something or has no reason to give. */
export function recentBlockedReason(row) {
  if (row.offer || row.live_session_id) return '';
  if (row.external) {
    return folderMissing(row)
      ? t('machine.noBranchFolder', undefined, 'Its folder is not on this machine, so there is nowhere to branch it into.')
      : t('resume.blockedFork', undefined, 'This agent cannot be forked, and resuming it would put a second agent on the same conversation.');
  }
  if (row.transcript_exists === false) return t('resume.blockedGone', undefined, 'Its transcript is gone, so there is nothing to resume.');
  if (folderMissing(row)) return t('machine.folderMissing', undefined, 'Its folder does not exist on this machine.');
  return '';
}

export function recentSignature(row) {
  const x = row.external ?? {};
  return JSON.stringify([row.session_id, row.session_type, row.title, row.project, row.last_prompt, row.first_ts, row.last_ts, row.count,
    row.state, row.live_session_id ?? null, x.pid ?? null, x.kind ?? null, x.name ?? null, x.version ?? null, row.dir_exists, row.transcript_exists]);
}

export function restorableSignature(item) {
  return JSON.stringify([item?.session_id, item?.refused ?? null, item?.refused_detail ?? null, !!item?.resume_anyway, !!item?.modes]);
}

function when(ts, now) {
  if (typeof ts !== 'number' || !(ts > 0)) return '—';
  return `${new Date(ts).toLocaleString()}  (${relTime(ts, now)})`;
}

/** The fields of the panel, in order, as {label, value} (value a text or a state marker). */
export function recentFields(row, now = Date.now()) {
  const f = [];
  const add = (label, value) => { if (value != null && value !== '') f.push({ label, value }); };
  const live = !!row.live_session_id;
  let where;
  if (live) where = t('machine.onThis', undefined, 'On this machine');
  else if (!row.external) where = t('detail.whereNotRunning', undefined, 'Not running');
  else {
    const x = row.external;
    const what = x.kind === 'bg' ? t('detail.whereBackgroundAgent', undefined, 'a background agent (no window)') : t('detail.whereTerminal', undefined, 'a terminal');
    const ver = blank(x.version) ? '' : t('detail.whereAgentVersion', { version: x.version }, ', agent {version}');
    where = t('detail.whereOutsideHolder', { what, pid: x.pid ?? '?', ver }, 'Outside Ombrel — held by {what}, pid {pid}{ver}');
  }
  add(t('detail.field.where', undefined, 'Where'), where);
  if (!blank(row.state)) add(t('detail.field.state', undefined, 'State'), { kind: 'state', state: displayState({ state: row.state }) });
  add(t('detail.field.prompts', undefined, 'Prompts'), String(Number.isInteger(row.count) ? row.count : 0));
  if (typeof row.first_ts === 'number' && row.first_ts > 0) add(t('detail.field.started', undefined, 'Started'), when(row.first_ts, now));
  add(t('detail.field.lastActivity', undefined, 'Last activity'), when(row.last_ts, now));
  if (!blank(row.project)) {
    add(t('detail.field.folder', undefined, 'Folder'), folderMissing(row) ? `${row.project}   (${t('machine.notOnThis', undefined, 'not on this machine')})` : row.project);
  }
  add(t('detail.field.conversation', undefined, 'Conversation'), row.transcript_exists === false
    ? CONVERSATION_GONE : CONVERSATION_ON_DISK);
  add(t('detail.field.agent', undefined, 'Agent'), row.session_type || 'claude');
  add(t('detail.field.sessionId', undefined, 'Session id'), row.session_id);
  if (!blank(row.last_prompt)) add(t('detail.field.lastPrompt', undefined, 'Last prompt'), row.last_prompt.trim());
  if (row.offer && !blank(row.offer.refused)) {
    add(t('detail.field.notResumed', undefined, 'Not resumed'), row.offer.refused.trim());
    if (!blank(row.offer.refused_detail)) add(t('detail.field.notResumedDetail', undefined, 'Details'), row.offer.refused_detail.trim());
  }
  return f;
}

/** Draws the panel. o: forkable, grabbable, canRaise, mayAct, onAction(id), confirm, now. */
export function buildRecentDetail(row, o = {}) {
  const live = !!row.live_session_id;
  const drawn = !blank(row.state) ? displayState({ state: row.state }) : live || row.external ? 'running' : 'unknown';
  const head = sessionbar({
    name: blank(row.title) ? t('detail.untitledSession', undefined, '(untitled session)') : row.title,
    state: drawn, type: row.session_type || 'claude', meta: row.external?.kind === 'bg' ? ['bg'] : [],
  });
  head.classList.add('detail-head');
  // A view-only user sees what is known, and no actions.
  const actions = o.mayAct === false ? [] : recentActions(row, !!o.forkable, !!o.grabbable, !!o.canRaise);
  const fields = recentFields(row, o.now ?? Date.now()).map((x) => ({
    label: x.label, value: typeof x.value === 'object' ? stateGlyph(x.value.state, { withLabel: true, pulse: false }) : x.value,
  }));
  const panel = detailPanel({
    headless: true, sections: [{ fields }], actions,
    onAction: (id) => {
      const a = actions.find((x) => x.id === id);
      if (a) resolveConfirm(a.confirm, o.confirm).then((ok) => { if (ok) o.onAction?.(id); });
    },
  });
  panel.classList.add('detail-panel');
  const why = actions.length || o.mayAct === false ? '' : recentBlockedReason(row);
  return el('div', { class: 'recent-detail', data: { sig: recentSignature(row) } }, head, panel,
    why ? el('p', { class: 'detail-blocked', text: why }) : null);
}
