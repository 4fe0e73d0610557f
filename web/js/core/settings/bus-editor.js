// The Bus page of a runner in the settings panel: the mail switch, the agents'
// consent switches, the default decisions, the rules, the providers that connect
// themselves (with their credential, shown once) and the refused messages.
import {
  el, button, setting, toggle, panelSubh, panelMeta, panelMetaDim, busRule, busAddrField, busDeniedRow, consentSetting, typeName,
} from '../../../vendor/ombrel-ui/markup.js';
import { t } from '../i18n.js';
import { mintRequestId } from '../../ombrel.js';
import { formField } from './form-field.js';
import { awaitReply } from './one-reply.js';
import { askConfirm } from '../confirm.js';
import { showCredential, confirmRenew, confirmRemove } from '../bus-credential.js';
import { pickSeg } from '../seg-pick.js';
import { LEVELS, CEILING, nameOf } from '../bus.js';
import { consentAsk, textsOf, TEXT_VERSION } from '../agent-consent.js';

const VERDICTS = ['allow', 'ask', 'deny'];
const verdictOptions = (disabled) => VERDICTS.map((v) => ({ value: v, label: t(`bus.gate.${v}`, undefined, v[0].toUpperCase() + v.slice(1)), disabled }));
const levelOptions = (disabled) => LEVELS.map((l) => ({ value: l, label: t(`bus.level.${l}`, undefined, { lo: 'Low', norm: 'Normal', hi: 'High', urg: 'Urgent' }[l]), disabled }));

/** An address as the page labels it. */
export function addrOf(state, a) {
  const s = String(a ?? '');
  if (s === '*') return { kind: 'everyone', label: t('bus.rule.addrAll', undefined, 'everyone') };
  if (s.startsWith('kind:')) return { kind: 'kind', sessionType: s.slice(5), label: t('bus.rule.addrKind', { type: typeName(s.slice(5)) }, 'any {type} session') };
  if (s.startsWith('runner:')) return { kind: 'runner', label: t('bus.rule.addrRunner', { id: s.slice(7) }, 'runner {id}') };
  if (s.startsWith('pv-')) return { kind: 'provider', label: nameOf(state, s) };
  const mb = (state?.mailboxes ?? []).find((m) => m.id === s);
  return { kind: 'mailbox', sessionType: mb?.kind, label: nameOf(state, s) };
}

/** The suggestions of the address fields, in order. */
export function addrSuggestions(state) {
  const out = [{ value: '*', label: t('bus.rule.addrAll', undefined, 'everyone') }];
  for (const m of state?.mailboxes ?? []) out.push({ value: m.id, label: nameOf(state, m.id) });
  for (const p of state?.providers ?? []) out.push({ value: p.id, label: p.name ?? p.id });
  const kinds = [...new Set((state?.mailboxes ?? []).map((m) => m.kind).filter(Boolean))];
  for (const k of kinds) out.push({ value: `kind:${k}`, label: t('bus.rule.addrKind', { type: k }, 'any {type} session') });
  return out;
}

/** The rule a changed row sends: its id and sides kept, max_level only when it has one. */
export function ruleChange(rule, changes) {
  const r = { id: rule.id, from: rule.from, to: rule.to, action: changes.action ?? rule.action };
  const level = changes.max_level ?? rule.max_level;
  if (level) r.max_level = level;
  return r;
}

export function createBusEditor(ctx) {
  const mayAct = () => (typeof ctx.mayAct === 'function' ? !!ctx.mayAct() : true);
  const toast = (text) => ctx.showToast?.(text, { tone: 'error' });

  function request(rid, req, onReply) {
    const conn = ctx.connFor?.(rid);
    if (!conn || (typeof conn.isOpen === 'function' && !conn.isOpen())) {
      toast(t('machine.notConnected', undefined, 'Machine not connected'));
      return;
    }
    const id = mintRequestId();
    awaitReply(conn, id, (m) => {
      if (m.op === 'error') {
        toast(t('settings.runner.mutationRejected', { msg: (typeof m.message === 'string' && m.message) || t('settings.runner.rejected', undefined, 'rejected') }, 'Settings: {msg}'));
        conn.sendControl({ op: 'get_runner_settings', id: mintRequestId() });
        return;
      }
      onReply?.(m);
    });
    conn.sendControl({ ...req, id });
  }
  const change = (r, req) => request(r.id, { ...req, base_version: r.settings?.version ?? 0 });

  const credential = (name, text) => showCredential(name, text, (msg) => ctx.showToast?.(msg));

  function providerSig(rid) {
    const ps = (ctx.busState?.(rid)?.providers ?? []).filter((p) => typeof p?.connected === 'boolean');
    return JSON.stringify(ps.map((p) => [p.id, p.connected, p.replaced_at_ms ?? null, p.description ?? '']));
  }

  function render(page, runner) {
    const rid = runner.id;
    const drawnVersion = runner.settings ? runner.settings.version : -1;
    ctx.setWatch?.(() => {
      const r = ctx.store.runners.get(rid);
      if ((r?.settings ? r.settings.version : -1) !== drawnVersion) ctx.rerender?.();
    });
    const sig = providerSig(rid);
    ctx.setBusWatch?.(() => { if (providerSig(rid) !== sig) ctx.rerender?.(); });
    page.append(el('h3', { class: 'set-title', text: t('bus.settings.heading', undefined, 'Bus') }));
    if (!runner.settings) {
      request(rid, { op: 'get_runner_settings' });
      page.append(panelMeta(t('settings.runner.loadingSettings', undefined, 'Loading settings…')));
      return;
    }
    const bus = runner.settings.bus;
    if (!bus) {
      page.append(panelMeta(t('bus.settings.noBus', undefined, 'This runner has no message bus.')));
      return;
    }
    const act = mayAct();
    const manage = act && runner.settings.caps?.can_manage_bus === true;
    const state = ctx.busState?.(rid) ?? null;
    page.append(el('p', { class: 'set-desc', text: t('bus.settings.desc', undefined, 'Who may message whom on this runner\'s bus, and what the bus has refused.') }));
    if (!act) page.append(panelMetaDim(t('identity.viewOnlyCannot', undefined, 'You are signed in as view-only, so you cannot do this.')));
    else if (!manage) page.append(panelMetaDim(t('bus.settings.readOnlyNote', undefined, 'Read-only — this connection may not change the bus rules.')));

    if (typeof bus.mail === 'boolean') {
      page.append(setting({
        label: t('bus.settings.mail', undefined, 'Mail'),
        hint: t('bus.settings.mailHint', undefined, 'Off: messages to the sessions on this runner wait, yours too. A session\'s own switch, in its detail, wins over this one.'),
        control: toggle({ label: t('bus.settings.mail', undefined, 'Mail'), checked: bus.mail, disabled: !manage, onChange: (on) => change(runner, { op: 'bus_mail_set', enabled: !!on }) }),
      }));
    }

    const consent = ctx.agentConsent;
    const agents = (runner.settings.agents ?? []).filter((a) => textsOf(a?.agent));
    if (consent && agents.length) {
      page.append(panelSubh(t('bus.settings.agents', undefined, 'Agents')));
      for (const a of agents) {
        const tx = textsOf(a.agent);
        const note = consent.noteOf(rid, a.agent) || (a.consent?.on && a.consent.text_version !== TEXT_VERSION && consentAsk(a) === 'reconfirm' ? t('bus.settings.consentReconfirm', undefined, 'The text of the consent has changed: read it again.') : '');
        const row = consentSetting({
          label: tx.setting, hint: tx.settingHint, sessionType: a.agent, on: !!a.connected, note,
          grantedAt: a.consent?.at_ms ? new Date(a.consent.at_ms).toLocaleDateString() : '',
          labels: { given: t('bus.settings.consentGiven', undefined, 'Consent given {date}'), off: t('bus.settings.consentOff', undefined, 'Not connected') },
        }, { onChange: (on) => (on ? consent.connect(rid, a.agent, () => ctx.rerender?.()) : (consent.disconnect(rid, a.agent), ctx.rerender?.())) });
        row.dataset.agent = a.agent;
        if (!consent.mayDecide(rid)) row.querySelector('[role="switch"]')?.setAttribute('disabled', '');
        page.append(row);
      }
    }

    const gates = bus.gates && typeof bus.gates === 'object' ? bus.gates : {};
    page.append(panelSubh(t('bus.gate.heading', undefined, 'Defaults')));
    const gateRows = [['internal', 'internal', 'Between agents'], ['internal_stone', 'internalStone', 'Agent → provider']];
    if ('stone_internal' in gates) gateRows.push(['stone_internal', 'stoneInternal', 'Provider → agent']);
    for (const [key, k, en] of gateRows) {
      const label = t(`bus.gate.${k}`, undefined, en);
      const row = setting({ label, control: pickSeg({ label, value: gates[key] ?? 'ask', options: verdictOptions(!manage), onPick: (v) => change(runner, { op: 'bus_gates_set', gates: { ...gates, [key]: v } }) }) });
      row.dataset.gate = key;
      page.append(row);
    }

    page.append(panelSubh(t('bus.rule.heading', undefined, 'Rules')));
    const rules = Array.isArray(bus.rules) ? bus.rules : [];
    if (!rules.length) page.append(panelMeta(t('bus.rule.none', undefined, 'No rules yet — the defaults above decide everything.')));
    for (const rule of rules) {
      const answered = rule.origin?.kind === 'answered';
      const row = el('div', { class: 'bus-rule', data: { ruleId: String(rule.id ?? '') } }, busRule({
        from: addrOf(state, rule.from), to: addrOf(state, rule.to), action: rule.action, origin: answered ? 'reply' : 'user',
        labels: { user: t('bus.rule.originUser', undefined, 'set by you'), reply: t('bus.rule.originAnswered', undefined, 'from an answer'), remove: t('settings.runner.delete', undefined, 'Delete'),
          allow: t('bus.gate.allow', undefined, 'Allow'), ask: t('bus.gate.ask', undefined, 'Ask'), deny: t('bus.gate.deny', undefined, 'Deny') },
        onAction: manage ? (v) => change(runner, { op: 'bus_rule_set', rule: ruleChange(rule, { action: v }) }) : undefined,
        onRemove: async () => {
          if (!manage) return;
          if (await askConfirm({ title: t('bus.rule.removeConfirm.title', undefined, 'Remove this rule?'), confirmText: t('settings.runner.delete', undefined, 'Delete'), danger: true })) change(runner, { op: 'bus_rule_remove', rule_id: rule.id });
        },
      }));
      const rm = row.querySelector('.ov-busrule > button:last-child');
      if (rm && !manage) rm.hidden = true;
      if (rule.action !== 'deny') {
        const label = t('bus.rule.maxLevel', undefined, 'Highest level');
        row.append(setting({ label, hint: t('bus.rule.maxLevelHint', undefined, 'A message sent higher is lowered to this. Urgent reaches a running turn.'),
          control: pickSeg({ label, small: true, value: rule.max_level ?? CEILING, options: levelOptions(!manage), onPick: (v) => change(runner, { op: 'bus_rule_set', rule: ruleChange(rule, { max_level: v }) }) }) }));
      }
      page.append(row);
    }
    if (manage) {
      let from = '';
      let to = '';
      let action = 'allow';
      let level = CEILING;
      const sugg = addrSuggestions(state);
      const fromF = busAddrField({ label: t('bus.rule.from', undefined, 'From'), suggestions: sugg, onInput: (v) => { from = v; } });
      const toF = busAddrField({ label: t('bus.rule.to', undefined, 'To'), suggestions: sugg, onInput: (v) => { to = v; } });
      fromF.classList.add('bus-rule-from');
      toF.classList.add('bus-rule-to');
      page.append(el('div', { class: 'bus-rule-add' }, fromF, toF,
        pickSeg({ label: t('bus.rule.action', undefined, 'Action'), small: true, value: 'allow', options: verdictOptions(false), onPick: (v) => { action = v; } }),
        pickSeg({ label: t('bus.rule.maxLevel', undefined, 'Highest level'), small: true, value: CEILING, options: levelOptions(false), onPick: (v) => { level = v; } }),
        button({ label: t('bus.rule.add', undefined, '+ Add rule'), class: 'bus-rule-addbtn', onClick: () => {
          const f = from.trim();
          const tt = to.trim();
          if (!f || !tt) { toast(t('bus.rule.addIncomplete', undefined, 'Fill in both From and To.')); return; }
          const rule = { from: f, to: tt, action };
          if (level !== CEILING) rule.max_level = level;
          change(runner, { op: 'bus_rule_set', rule });
          for (const input of [fromF, toF].map((x) => x.querySelector('input'))) input.value = '';
          from = '';
          to = '';
        } })));
    }

    page.append(panelSubh(t('bus.connected.heading', undefined, 'Providers that connect themselves')),
      panelMetaDim(t('bus.connected.desc', undefined, 'A program elsewhere on this machine that takes messages from the bus through ZI Didizizid. It can also write to your agents, as the bus\'s rules for providers allow.')));
    const providers = (state?.providers ?? []).filter((p) => typeof p?.connected === 'boolean');
    if (!providers.length) page.append(panelMeta(t('bus.connected.none', undefined, 'None yet.')));
    for (const p of providers) {
      const parts = [p.description, p.connected ? t('bus.connected.on', undefined, 'connected') : t('bus.connected.off', undefined, 'not connected, messages to it fail'),
        p.replaced_at_ms ? t('bus.connected.replaced', { time: new Date(p.replaced_at_ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) }, 'another connection took its place at {time}') : ''].filter(Boolean);
      const actions = manage ? el('span', {},
        button({ label: t('bus.connected.renew', undefined, 'New credential'), size: 'sm', onClick: async () => {
          if (await confirmRenew(p.name)) {
            request(rid, { op: 'bus_provider_renew', name: p.name }, (m) => { if (m.op === 'bus_provider_credential') credential(m.name ?? p.name, String(m.credential ?? '')); });
          }
        } }),
        button({ label: t('bus.connected.remove', undefined, 'Remove'), size: 'sm', variant: 'ghost', onClick: async () => {
          if (await confirmRemove(p.name)) request(rid, { op: 'bus_provider_remove', name: p.name });
        } })) : null;
      page.append(setting({ label: p.name, hint: parts.join(' · '), control: actions }));
    }
    if (manage) {
      const { row: nameField, input: name } = formField('bus-provider-name', { label: t('bus.connected.name', undefined, 'Name'), mono: true, inline: true });
      const { row: descField, input: desc } = formField('bus-provider-desc', { label: t('bus.connected.description', undefined, 'What it does'), inline: true });
      page.append(el('div', { class: 'set-form__actions' }, nameField, descField, button({ label: t('bus.connected.add', undefined, '+ Add provider'), class: 'bus-provider-add', onClick: () => {
        const n = name.value.trim();
        if (!n) { toast(t('bus.connected.addIncomplete', undefined, 'Give the provider a name.')); return; }
        const req = { op: 'bus_provider_add', name: n };
        if (desc.value.trim()) req.description = desc.value.trim();
        request(rid, req, (m) => { if (m.op === 'bus_provider_credential') credential(m.name ?? n, String(m.credential ?? '')); });
        name.value = '';
        desc.value = '';
      } })));
    }

    page.append(panelSubh(t('bus.denied.heading', undefined, 'Refused messages')));
    const denied = ctx.busDenied?.(rid) ?? [];
    if (!denied.length) page.append(panelMeta(t('bus.denied.empty', undefined, 'Nothing refused yet.')));
    for (const d of [...denied].reverse()) {
      const dir = ['internal', 'inbound', 'outbound'].includes(d.direction) ? d.direction : 'internal';
      const labels = {
        refused: t('bus.denied.times', { n: d.count }, 'refused {n} times'), internal: t('bus.denied.internal', undefined, 'internal'),
        outbound: t('bus.denied.outbound', undefined, 'outbound'), inbound: t('bus.denied.inbound', undefined, 'inbound'),
      };
      page.append(busDeniedRow({ time: new Date(d.at_ms ?? 0).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }), direction: dir, from: addrOf(state, d.from), to: addrOf(state, d.to), reason: d.reason, count: d.count, labels }));
    }
    if (!act) for (const n of page.querySelectorAll('button:disabled, input:disabled, select:disabled, [role="switch"][disabled]')) n.title = t('identity.readOnly', undefined, 'Read-only');
  }

  return { render };
}
