// The detail of a saved connection (a machine of the connection book or one of its
// screens): its address, its group, the sessions connected to it from here, and how
// to connect, rename or drop it. The shell carries the actions out.
import { el, sessionbar, detailPanel, state as stateGlyph, sessType } from '../../vendor/ombrel-ui/markup.js';
import { t } from './i18n.js';
import { parseTarget } from '../format.js';
import { displayState } from './session-state.js';
import { resolveConfirm } from './confirm.js';

// A machine holds at most nine screens (numbers 1 to 9).
const SCREENS_MAX = 9;

// The two confirmations, as fixed English texts: the catalogue's own confirmation
// entries of the book say something else and serve other places.
export const FORGET_SCREEN_CONFIRM = Object.freeze({
  title: 'Forget this screen?', message: 'The shell on the far side keeps running — this only drops it from the list.', confirmText: 'Forget', danger: true,
});
export const REMOVE_TARGET_CONFIRM = Object.freeze({
  title: 'Remove this connection?', message: 'Anything already connected to it keeps running.', confirmText: 'Remove', danger: true,
});

/** A machine's address as typed: user and "@" when set, the host, ":" and the port when set. */
export function machineAddress(m) {
  return `${m?.user ? `${m.user}@` : ''}${m?.host ?? ''}${m?.port != null && m.port !== '' ? `:${m.port}` : ''}`;
}

/**
 * The runner's sessions connected to a machine: a target whose host matches ignoring
 * case and whose user and port match exactly (missing counting as empty); ended and
 * unreachable sessions left out.
 */
export function connectedSessions(sessions, machine) {
  const host = String(machine?.host ?? '').toLowerCase();
  const user = String(machine?.user ?? '');
  const port = machine?.port == null ? '' : String(machine.port);
  const out = [];
  for (const s of sessions ?? []) {
    if (!s?.target || s.unreachable || s.state === 'dead' || s.state === 'failed') continue;
    const p = parseTarget(s.target);
    if (!p || p.host.toLowerCase() !== host || (p.user ?? '') !== user || String(p.port ?? '') !== port) continue;
    out.push({ sid: s.session_id, name: s.session_name || s.title || String(s.session_id).slice(0, 8), state: displayState(s), type: s.session_type });
  }
  return out;
}

const screenName = (sc) => sc?.name || t('connections.screenLabel', { n: sc?.n }, 'Screen {n}');

/**
 * What a connection row offers, in order: {id, label, type?, n?, primary?, danger?, confirm?}.
 * types: the runner's dialler types; screens: the machine's; isScreen: a screen row.
 */
export function targetActions(types, selectedType, screens, isScreen) {
  const diallers = (types ?? []).filter((c) => c && c.needs_params);
  const reattach = diallers.find((c) => c.reattaches) ?? null;
  const oneOff = diallers.find((c) => !c.reattaches) ?? null;
  const out = [];
  const rename = { id: 'rename', label: t('connections.rename', undefined, 'Rename') };
  if (isScreen) {
    if (reattach) out.push({ id: 'connect', label: t('connections.connect', undefined, 'Connect'), type: reattach.id, primary: true });
    out.push(rename, {
      id: 'forgetScreen', label: t('connections.forgetScreenAction', undefined, 'Forget screen'), danger: true,
      confirm: FORGET_SCREEN_CONFIRM,
    });
    return out;
  }
  const list = screens ?? [];
  if (oneOff) {
    out.push({
      id: 'connect', type: oneOff.id, primary: true,
      label: list.length ? t('connections.connectOneOff', undefined, 'Connect (one-off)') : t('connections.connect', undefined, 'Connect'),
    });
  }
  for (const sc of list) out.push({ id: `screen:${sc.n}`, label: screenName(sc), n: sc.n, type: reattach?.id });
  if (reattach && list.length < SCREENS_MAX) out.push({ id: 'newScreen', label: t('connections.newScreen', undefined, '+ New screen') });
  out.push(rename, {
    id: 'remove', label: t('connections.remove', undefined, 'Remove'), danger: true,
    confirm: REMOVE_TARGET_CONFIRM,
  });
  return out;
}

export function targetSignature(d) {
  return JSON.stringify([d.label, d.address, d.group ?? null, d.selectedType ?? '', d.screen ?? 0,
    (d.screens ?? []).map((s) => [s.n, s.name ?? '']), (d.types ?? []).map((c) => c.id), (d.sessions ?? []).map((s) => [s.sid, s.state, s.name])]);
}

/** Draws the panel. o: onOpenSession(sid), onAction(action), mayAct, confirm. */
export function buildTargetDetail(d, o = {}) {
  const sessions = d.sessions ?? [];
  const head = sessionbar({ name: d.label || d.address, state: sessions.length ? 'running' : 'unknown', type: d.selectedType || 'ssh' });
  head.classList.add('detail-head');
  const fields = [{ label: t('detail.field.address', undefined, 'Address'), value: d.address }];
  if (d.screen) fields.push({ label: t('detail.field.screen', undefined, 'Screen'), value: t('detail.screenValue', { n: d.screen }, '{n}  (ombrel-…-{n} over there)') });
  fields.push({ label: t('detail.field.group', undefined, 'Group'), value: d.group || t('connections.storedNoGroup', undefined, 'Stored (no group)') });
  if (!sessions.length) fields.push({ label: t('detail.field.openNow', undefined, 'Open now'), value: t('detail.noOpenConnections', undefined, 'nothing connected to it from here') });
  const actions = o.mayAct === false ? [] : targetActions(d.types, d.selectedType, d.screens, !!d.screen);
  const panel = detailPanel({
    headless: true, sections: [{ fields }], actions,
    onAction: (id) => {
      const a = actions.find((x) => x.id === id);
      if (a) resolveConfirm(a.confirm, o.confirm).then((ok) => { if (ok) o.onAction?.(a); });
    },
  });
  panel.classList.add('detail-panel');
  let open = null;
  if (sessions.length) {
    open = el('section', { class: 'detail-open' }, el('h4', { class: 'ov-detail__label', text: t('detail.field.openNow', undefined, 'Open now') }),
      sessions.map((s) => el('button', {
        type: 'button', class: 'ov-btn ov-btn--ghost ov-btn--sm detail-open__item', data: { sid: s.sid },
        onClick: () => o.onOpenSession?.(s.sid),
      }, stateGlyph(s.state, { pulse: false }), s.type ? sessType(s.type) : null, el('span', { text: s.name }))));
  }
  return el('div', { class: 'target-detail', data: { sig: targetSignature(d) } }, head, panel, open);
}
