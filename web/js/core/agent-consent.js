// An agent program is connected to a runner's bus only after the user agreed to a
// fixed text. This module puts that text in front of the user when a runner
// reports an agent whose consent is missing, of another scope or of an older text,
// records the answer as a settings change, and serves the bus settings switches.
// The texts live here, in English and Czech, not in the catalogues.
import { consentDialog } from '../../vendor/ombrel-ui/markup.js';
import { t, getLocale } from './i18n.js';
import { mintRequestId } from '../ombrel.js';

export const TEXT_VERSION = 'agent-connect 1.1';
export const DRAWS = 'agent_consent';
export const ANSWER_WAIT = 10_000;

const agentEn = (name, home, point2) => ({
  name,
  title: `Connect ${name} to Tavi?`,
  intro: `Ombrel Vask can connect your ${name} sessions to the Tavi bus. Your agents can then send each other messages and get messages from Ombrel Vask.`,
  points: [
    `Only sessions you start from Ombrel Vask are connected. Ombrel Vask passes the connection to ${name} when it starts the session. It writes nothing to ${name}'s settings (${home}), and ${name} started any other way is not affected.`,
    point2,
    'The bus carries the messages that your agents and Ombrel Vask send each other. They pass only through your runners and your hub, not through us.',
    `A message from another agent reaches the session as input, and ${name} may act on it. Connect only agents and people you trust.`,
  ],
  setting: `Connect ${name} to Tavi`,
  settingHint: `Sessions you start from Ombrel Vask can send and get messages on the Tavi bus. ${name} uses the Ombrel Vask tool without asking you. Nothing is written to ${name}'s own settings.`,
});
const agentCs = (name, home, point2) => ({
  name,
  title: `Připojit ${name} k Tavi?`,
  intro: `Ombrel Vask může připojit vaše relace ${name} ke sběrnici Tavi. Vaši agenti si pak mohou posílat zprávy a dostávat zprávy od Ombrel Vask.`,
  points: [
    `Připojeny jsou jen relace, které spustíte z Ombrel Vask. Ombrel Vask předá připojení ${name} při spuštění relace. Do nastavení ${name} (${home}) nic nezapisuje a ${name} spuštěný jinak se to netýká.`,
    point2,
    'Sběrnice nese zprávy, které si posílají vaši agenti a Ombrel Vask. Procházejí jen vašimi runnery a vaším hubem, ne přes nás.',
    `Zpráva od jiného agenta přijde do relace jako vstup a ${name} podle ní může jednat. Připojujte jen agenty a lidi, kterým důvěřujete.`,
  ],
  setting: `Připojit ${name} k Tavi`,
  settingHint: `Relace spuštěné z Ombrel Vask mohou posílat a dostávat zprávy na sběrnici Tavi. ${name} používá nástroj Ombrel Vask bez ptaní. Do vlastního nastavení ${name} se nic nezapisuje.`,
});

export const TEXTS = {
  en: {
    agents: {
      claude: agentEn('Claude Code', '~/.claude', 'Claude Code won\'t ask you before it uses the Ombrel Vask tool. Ombrel Vask allows that tool in advance when it starts the session, so Claude Code sends and reads bus messages without asking you each time. This applies only to the Ombrel Vask tool. Your other tools follow your Claude Code permission settings as before.'),
      codex: agentEn('Codex', '~/.codex', 'Codex won\'t ask you before it uses the Ombrel Vask tool. Ombrel Vask approves that tool in advance when it starts the session (default_tools_approval_mode = approve), so Codex sends and reads bus messages without asking you each time. This applies only to the Ombrel Vask tool. Your other tools and servers ask as you have set them.'),
    },
    close: 'You can turn this off at any time in Settings.',
    connect: 'Connect',
    later: 'Not now',
    notNow: 'Not now: sessions run as before, without the bus. You can connect later in Settings.',
    afterOff: (agent) => `${agent} is no longer connected to Tavi. Running sessions lose the bus but keep running. New sessions start without it.`,
  },
  cs: {
    agents: {
      claude: agentCs('Claude Code', '~/.claude', 'Claude Code se vás nebude ptát, než použije nástroj Ombrel Vask. Ombrel Vask tento nástroj předem povolí při spuštění relace, takže Claude Code posílá a čte zprávy sběrnice bez ptaní. Platí to jen pro nástroj Ombrel Vask; ostatní nástroje se řídí vaším nastavením oprávnění Claude Code jako dosud.'),
      codex: agentCs('Codex', '~/.codex', 'Codex se vás nebude ptát, než použije nástroj Ombrel Vask. Ombrel Vask tento nástroj předem schválí při spuštění relace (default_tools_approval_mode = approve), takže Codex posílá a čte zprávy sběrnice bez ptaní. Platí to jen pro nástroj Ombrel Vask; ostatní nástroje a servery se ptají, jak jste je nastavili.'),
    },
    close: 'Kdykoli to můžete vypnout v Nastavení.',
    connect: 'Připojit',
    later: 'Teď ne',
    notNow: 'Teď ne: relace běží jako dosud, bez sběrnice. Připojit můžete později v Nastavení.',
    afterOff: (agent) => `${agent} už není připojen k Tavi. Běžící relace ztratí sběrnici, ale běží dál. Nové relace začnou bez ní.`,
  },
};

export const texts = () => (getLocale() === 'cs' ? TEXTS.cs : TEXTS.en);
export const textsOf = (agent) => texts().agents[agent] ?? null;

/** The prompt a consent row needs: 'ask', 'reconfirm', or null. */
export function consentAsk(row) {
  const c = row?.consent;
  if (!c || c.scope !== row.scope) return 'ask';
  if (c.text_version !== TEXT_VERSION) return c.on ? 'reconfirm' : 'ask';
  return null;
}

export function decision(row, on, baseVersion, client) {
  return { op: 'set_agent_connected', base_version: baseVersion, agent: row.agent, on: !!on, scope: row.scope, text_version: TEXT_VERSION, client, draws: [DRAWS] };
}

/** ctx: store, connFor, showToast, hydrate, client, mayDecide(rid). */
export function createAgentConsent(ctx) {
  const made = new Set();
  const queue = [];
  const notes = new Map();
  let open = null;
  let sending = false;
  const may = (rid) => { try { return !!ctx.mayDecide?.(rid); } catch { return false; } };
  const rowOf = (rid, agent) => (ctx.store.runners.get(rid)?.settings?.agents ?? []).find((a) => a?.agent === agent) ?? null;

  function send(rid, row, on, base, settled) {
    const done = () => setTimeout(() => settled?.(), 0);
    if (!may(rid)) { done(); return; }
    const conn = ctx.connFor?.(rid);
    if (!conn || (typeof conn.isOpen === 'function' && !conn.isOpen())) {
      ctx.showToast?.(t('machine.notConnected', undefined, 'Machine not connected'), { tone: 'error' });
      done();
      return;
    }
    const id = mintRequestId();
    let over = false;
    const finish = () => { if (over) return; over = true; clearTimeout(timer); conn.removeEventListener?.('json', listen); done(); };
    const listen = (ev) => {
      const m = ev.detail;
      if (!m || m.id !== id) return;
      if (m.op === 'error') {
        ctx.showToast?.(t('settings.runner.mutationRejected', { msg: (typeof m.message === 'string' && m.message) || t('settings.runner.rejected', undefined, 'rejected') }, 'Settings: {msg}'), { tone: 'error' });
        conn.sendControl({ op: 'get_runner_settings', id: mintRequestId() });
      }
      finish();
    };
    // A runner that does not answer in time does not hold up the queue; its settings,
    // when they change, bring the outcome.
    const timer = setTimeout(finish, ANSWER_WAIT);
    conn.addEventListener?.('json', listen);
    conn.sendControl({ ...decision(row, on, base, ctx.client), id });
  }

  function next() {
    if (open || sending) return;
    while (queue.length) {
      const p = queue.shift();
      const row = rowOf(p.rid, p.agent);
      const tx = textsOf(p.agent);
      if (!row || !tx || !may(p.rid)) { p.done?.(); continue; }
      show(p, row, tx);
      return;
    }
  }

  function show(p, row, tx) {
    const r = ctx.store.runners.get(p.rid);
    const base = r?.settings?.version ?? 0;
    const T = texts();
    const body = [tx.intro, ...tx.points.map((x) => `• ${x}`), T.close];
    let answered = false;
    const d = consentDialog({
      title: tx.title, body, footnote: T.notNow,
      labels: { later: T.later, connect: T.connect },
      agents: [{ id: p.agent, name: tx.name, sessionType: p.agent, hint: r?.label || p.rid, checked: p.kind === 'reconfirm', args: Array.isArray(row.passed) ? row.passed : [] }],
    }, {
      onConnect: () => finishWith(true),
      onLater: () => finishWith(false),
    });
    d.classList.add('consent-dialog');
    d.dataset.rid = p.rid;
    d.dataset.agent = p.agent;
    open = { p, d };
    function finishWith(on) {
      if (answered) return;
      answered = true;
      d.remove();
      open = null;
      const after = () => { sending = false; p.done?.(); next(); };
      if (on) { sending = true; send(p.rid, row, true, base, after); return; }
      if (p.kind === 'ask' && !p.fromSwitch) { sending = true; send(p.rid, row, false, base, after); return; }
      after();
    }
    document.body.append(d);
    ctx.hydrate?.(d);
    d.addEventListener('cancel', (e) => { e.preventDefault(); d.close(); });
    d.showModal();
  }

  function scan() {
    for (const [rid, r] of ctx.store.runners) {
      if (!may(rid)) continue;
      for (const row of r.settings?.agents ?? []) {
        if (!row || !textsOf(row.agent)) continue;
        const kind = consentAsk(row);
        if (!kind) continue;
        const key = JSON.stringify([rid, row.agent, row.scope, kind, row.consent?.text_version ?? null]);
        if (made.has(key)) continue;
        made.add(key);
        queue.push({ rid, agent: row.agent, kind, fromSwitch: false });
      }
    }
    next();
  }

  return {
    start() {
      ctx.store.addEventListener('change', scan);
      scan();
    },
    connect(rid, agent, after) {
      if (!may(rid)) return;
      notes.delete(`${rid}:${agent}`);
      queue.unshift({ rid, agent, kind: 'ask', fromSwitch: true, done: after });
      next();
    },
    disconnect(rid, agent) {
      const row = rowOf(rid, agent);
      const tx = textsOf(agent);
      if (!row || !tx) return;
      notes.set(`${rid}:${agent}`, texts().afterOff(tx.name));
      send(rid, row, false, ctx.store.runners.get(rid)?.settings?.version ?? 0, null);
    },
    noteOf: (rid, agent) => notes.get(`${rid}:${agent}`) ?? '',
    accessChanged() {
      for (let i = queue.length - 1; i >= 0; i -= 1) if (!may(queue[i].rid)) { const [p] = queue.splice(i, 1); p.done?.(); }
      if (open && !may(open.p.rid)) open.d.close();
      scan();
    },
    mayDecide: may,
  };
}
