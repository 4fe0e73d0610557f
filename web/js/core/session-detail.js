// The detail of one session: what is known about it in sections of fields, its
// compaction threshold and mail switch, its notification sound, and the one action
// an ended session offers. The shell gathers the data (`sessionDetailData`) and
// carries out what the user picks; this module only draws and decides.
import {
  el, state as stateGlyph, contextFill, ContextFill, detailPanel, settingsShell, setting, toggle, soundChip,
} from '../../vendor/ombrel-ui/markup.js';
import { t } from './i18n.js';
import { baseName, parseTarget } from '../format.js';
import { displayState, stateMeaning } from './session-state.js';
import { backgroundText, sessionMeterOpts } from './context-fill.js';
import { resolveConfirm } from './confirm.js';

export const COMPACT_AT_CHOICES = Object.freeze([50, 60, 70, 75, 80, 85, 90, 95]);

const pct = (p) => `${p} %`;

/** The threshold choices: "Not set", then the list, with a value in force outside it added in order. */
export function compactAtOptions(current) {
  const values = [...COMPACT_AT_CHOICES];
  if (Number.isInteger(current) && !values.includes(current)) {
    values.push(current);
    values.sort((a, b) => a - b);
  }
  return [{ value: null, label: t('detail.compactAtNone', undefined, 'Not set') }, ...values.map((v) => ({ value: v, label: pct(v) }))];
}

export function compactAtWaiting(value) {
  return t('detail.compactAtWaiting', { p: value }, 'Chosen: {p} %. Waiting for the ZI Didizizid plugin in the session.');
}

/** The hint under the threshold: waiting for a chosen value, set here, or handed on. */
export function compactAtHint({ percent, source, chosen }) {
  const inForce = Number.isInteger(percent) ? percent : null;
  if (Number.isInteger(chosen) && chosen !== inForce) return compactAtWaiting(chosen);
  if (inForce !== null && source === 'app') return t('detail.compactAtFromApp', undefined, 'Set here. The session keeps it after a restart.');
  return t('detail.compactAtHint', undefined, 'Handed to the ZI Didizizid plugin in the session.');
}

/** The action under the panel: only an ended session whose type resumes, by the resume verb. */
export function sessionDetailActions({ dead, resumable, resumeLabel }) {
  return dead && resumable ? [{ id: 'resume', label: resumeLabel, primary: true }] : [];
}

const text = (v) => (typeof v === 'string' ? v.trim() : '');

/**
 * The panel's data from the store's records. input: runner, session (the store's
 * record), mayAct, canManageBus, bus {state, mail} (the runner's bus state and its
 * settings' mail switch, each absent when unknown), now.
 */
export function sessionDetailData({ runner, session: s, mayAct = true, canManageBus = false, bus = null, now = Date.now() }) {
  const sid = s.session_id;
  const where = s.target || baseName(s.cwd ?? '');
  const type = (runner?.commands ?? []).find((c) => c && c.id === s.session_type) ?? null;
  const drawn = s.state ? displayState(s) : (runner?.status === 'open' ? 'running' : 'unknown');
  const fields = [];
  const add = (label, value) => {
    if (typeof value === 'string' && !value.trim()) return;
    if (value == null) return;
    fields.push({ label, value });
  };
  add(t('detail.field.state', undefined, 'State'), { kind: 'state', state: drawn, label: s.state ? stateMeaning(drawn, s) : undefined });
  add(t('detail.field.where', undefined, 'Where'), where);
  if (Number.isInteger(s.eff_cols) && Number.isInteger(s.eff_rows)) add(t('detail.field.size', undefined, 'Size'), `${s.eff_cols}×${s.eff_rows}`);
  add(t('detail.field.agent', undefined, 'Agent'), text(type?.label) || s.session_type || '');
  add(t('detail.field.sessionId', undefined, 'Session id'), sid);
  // The meter as drawn now (not the clock): the panel is rebuilt only when what it shows changes.
  const meter = sessionMeterOpts(runner, s, now);
  if (meter) add(t('detail.field.context', undefined, 'Context'), { kind: 'meter', opts: meter });
  if (type?.takes_compact_at) {
    add(t('detail.compactAt', undefined, 'Compaction threshold'), {
      kind: 'compactAt', percent: Number.isInteger(s.ctx?.compactAt) ? s.ctx.compactAt : null,
      source: s.ctx?.compactAtSource ?? null, chosen: Number.isInteger(s.compact_at) ? s.compact_at : null, disabled: !mayAct,
    });
    add(t('detail.background', undefined, 'In the background'), backgroundText(s.ctx ?? null));
  }
  const box = (bus?.state?.mailboxes ?? []).find((m) => m && m.session_id === sid);
  if (box && typeof bus?.mail === 'boolean') {
    add(t('detail.mail', undefined, 'Mail'), {
      kind: 'mail', value: s.mail === true ? 'on' : s.mail === false ? 'off' : 'none', off: !!s.mail_off, canSet: !!(mayAct && canManageBus),
    });
  }
  const urgent = [].concat(box?.urgent ?? []).find((u) => u && typeof u === 'object');
  if (urgent) {
    const at = typeof urgent.at_ms === 'number' ? new Date(urgent.at_ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) : '';
    add(t('detail.urgent', undefined, 'Urgent message'),
      t('detail.urgentValue', { name: text(urgent.from_name) || text(urgent.from), time: at }, 'from {name} at {time}, comes whole when the turn ends'));
  }
  add(t('detail.field.lastPrompt', undefined, 'Last prompt'), text(s.last_prompt));
  const sections = [{ id: 'session', label: t('detail.section.session', undefined, 'Session'), fields }];
  if (type?.needs_params && s.target) {
    const p = parseTarget(s.target) ?? {};
    const conn = [];
    if (p.host) conn.push({ label: t('detail.field.host', undefined, 'Host'), value: String(p.host) });
    if (p.user) conn.push({ label: t('detail.field.user', undefined, 'User'), value: String(p.user) });
    if (p.port != null && p.port !== '') conn.push({ label: t('detail.field.port', undefined, 'Port'), value: String(p.port) });
    if (conn.length) sections.push({ id: 'connection', label: t('detail.section.connection', undefined, 'Connection'), fields: conn });
  }
  return { name: text(s.session_name) || where || sid.slice(0, 8), state: drawn, type: s.session_type, sections };
}

// The data without the meter's options: the meter is patched in place.
const meterless = (data) => ({
  ...data,
  sections: data.sections.map((s) => ({ ...s, fields: s.fields.map((f) => (f.value?.kind === 'meter' ? { ...f, value: { kind: 'meter' } } : f)) })),
});

/**
 * What the panel is drawn from, as text: the same text means nothing to rebuild
 * (the context meter, which moves with the clock, is patched by `patchSessionDetail`).
 */
export function sessionDetailSignature(data, options = {}) {
  return JSON.stringify([meterless(data), options.tab ?? null, options.actions ?? [], !!options.onHide, options.sound?.override ?? null,
    options.soundMode ? [options.soundMode.mode, options.soundMode.globallyMuted, options.soundMode.image ?? null] : null]);
}

function choice({ label, options, value, disabled, onChange, role }) {
  const sel = el('select', { class: 'ov-field__input detail-choice', 'aria-label': label, disabled: !!disabled, data: { role } });
  for (const o of options) {
    const opt = el('option', { value: o.value == null ? '' : String(o.value), text: o.label });
    if ((o.value ?? null) === (value ?? null)) opt.selected = true;
    sel.append(opt);
  }
  sel.addEventListener('change', () => onChange(sel.value));
  return sel;
}

function valueNode(f, o) {
  const v = f.value;
  if (typeof v !== 'object') return String(v);
  if (v.kind === 'state') return stateGlyph(v.state, { withLabel: true, pulse: false, label: v.label });
  if (v.kind === 'meter') return contextFill({ ...v.opts, size: 'detail' });
  if (v.kind === 'compactAt') {
    const options = compactAtOptions(v.percent);
    const sel = choice({
      label: f.label, options, value: v.percent, disabled: v.disabled || !o.onCompactAt, role: 'compact-at',
      onChange: (raw) => {
        // The value in force stays shown until the session reports a new one.
        sel.value = v.percent == null ? '' : String(v.percent);
        o.onCompactAt?.(raw === '' ? null : Number(raw));
      },
    });
    return el('span', { class: 'detail-choicebox' }, sel, el('span', { class: 'detail-hint', text: compactAtHint(v) }));
  }
  if (v.kind === 'mail') {
    const options = [
      { value: 'none', label: t('detail.mailRunner', undefined, 'As the runner\'s') },
      { value: 'on', label: t('detail.mailOn', undefined, 'On') },
      { value: 'off', label: t('detail.mailOff', undefined, 'Off') },
    ];
    const sel = choice({
      label: f.label, options, value: v.value, disabled: !v.canSet || !o.onMail, role: 'mail',
      onChange: (raw) => {
        sel.value = v.value;
        o.onMail?.(raw === 'on' ? true : raw === 'off' ? false : null);
      },
    });
    const hint = v.off ? t('detail.mailOffHint', undefined, 'Its mail is off: what is sent to it waits.')
      : t('detail.mailHint', undefined, 'Messages from the bus: yours, other sessions\' and the runner\'s.');
    return el('span', { class: 'detail-choicebox' }, sel, el('span', { class: 'detail-hint', text: hint }));
  }
  return '';
}

function sectionPanel(sections, o, actions) {
  const panel = detailPanel({
    headless: true,
    sections: sections.map((s) => ({ label: s.label, fields: s.fields.map((f) => ({ label: f.label, value: valueNode(f, o) })) })),
    actions,
    onAction: (id) => {
      const a = actions.find((x) => x.id === id);
      if (a) resolveConfirm(a.confirm, o.confirm).then((ok) => { if (ok) o.onAction?.(id); });
    },
  });
  panel.classList.add('detail-panel');
  return panel;
}

function notificationsPanel(o) {
  const sm = o.soundMode ?? {};
  const label = sm.mode === 'sleep' ? t('attention.sleepLabel', undefined, 'Notifications off')
    : sm.mode === 'nosound' ? t('attention.noSoundLabel', undefined, 'Sound off') : t('attention.soundLabel', undefined, 'Sound on');
  const mutedHint = t('attention.globallyMutedHint', undefined, 'Sound is off globally — turn it on with the sound switch at the top before setting this session.');
  const chip = soundChip({ mode: sm.mode ?? 'sound', icon: 'sound', image: sm.image ?? undefined, label, disabled: !!sm.globallyMuted, onClick: sm.globallyMuted ? undefined : () => sm.onCycle?.() });
  if (sm.globallyMuted) chip.addEventListener('click', () => o.toast?.(mutedHint), true);
  const rows = [setting({
    label, control: chip,
    hint: sm.globallyMuted ? mutedHint : t('attention.muteHint', undefined, 'Silence this session entirely — no sound, and it stops flagging as waiting.'),
  })];
  const snd = o.sound;
  if (snd) {
    rows.push(setting({
      label: t('detail.overrideSound', undefined, 'Override sound'),
      hint: t('detail.overrideSoundHint', undefined, 'Give this session its own notification sound instead of your default.'),
      control: toggle({ label: t('detail.overrideSound', undefined, 'Override sound'), checked: !!snd.override, onChange: (on) => snd.onOverrideChange?.(!!on) }),
    }));
    if (snd.override && snd.picker) rows.push(snd.picker);
  }
  return el('div', { class: 'detail-notifications' }, rows);
}

/** Brings a drawn panel's context meter up to data without rebuilding the panel. */
export function patchSessionDetail(root, data) {
  const meter = root?.querySelector?.('.ov-ctx--detail');
  const f = data.sections.flatMap((s) => s.fields).find((x) => x.value?.kind === 'meter');
  if (meter && f) ContextFill.update(meter, { ...f.value.opts, size: 'detail' });
}

/**
 * Draws the panel. options: sound {override, picker, onOverrideChange}, soundMode
 * {mode, globallyMuted, image, onCycle}, actions, onAction(id), tab, onTab(id),
 * onHide, onCompactAt(percent), onMail(enabled), confirm, toast.
 */
export function buildSessionDetail(data, options = {}) {
  const o = options;
  const actions = o.actions ?? [];
  // The pane's own head shows the name, state and type above the panel.
  const root = el('div', { class: 'session-detail', data: { sig: sessionDetailSignature(data, o) } });
  if (!o.soundMode && !o.sound) {
    root.append(sectionPanel(data.sections, o, actions));
    return root;
  }
  const ids = data.sections.map((s) => s.id);
  const current = o.tab === 'notifications' || ids.includes(o.tab) ? o.tab : ids[0];
  const nav = [{ group: true, label: t('detail.infoGroup', undefined, 'Info'), children: data.sections.map((s) => ({ id: s.id, label: s.label })) },
    { id: 'notifications', label: t('detail.notifications', undefined, 'Notifications'), icon: 'sound' }];
  if (o.onHide) nav.push({ id: 'back', label: t('detail.wrenchBack', undefined, 'Back to terminal'), icon: 'back' });
  const panel = current === 'notifications' ? notificationsPanel(o) : sectionPanel(data.sections.filter((s) => s.id === current), o, []);
  const shell = settingsShell({
    nav, current, panel, label: t('detail.sessionDetailLabel', undefined, 'Session detail'),
    onNavigate: (id) => {
      if (id === 'back') o.onHide?.();
      else o.onTab?.(id);
    },
  });
  root.append(shell);
  if (actions.length) root.append(sectionPanel([], o, actions));
  return root;
}
