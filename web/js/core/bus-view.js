// The bus view ("Host": the user's own seat on a runner's bus), the question
// cards, and the question pop-ups. Runner and agent texts go in as text only.
import { el, button, busRequest, busAsk, mailboxRow, MailboxRow, chat, Chat, chip, placeInOrder } from '../../vendor/ombrel-ui/markup.js';
import { t } from './i18n.js';
import { openDialog } from './dialog.js';
import { pickSeg } from './seg-pick.js';
import { LEVELS, HOST, BUS, nameOf, waitText, hoursBetween, statusText } from './bus.js';

export function byPresence(list) {
  const on = list.filter((m) => m?.online).sort((a, b) => String(a.name ?? '').localeCompare(String(b.name ?? '')));
  const off = list.filter((m) => m && !m.online).sort((a, b) => (Number(b.offline_since_ms) || 0) - (Number(a.offline_since_ms) || 0));
  return [...on, ...off];
}

export function activeMailbox(state, wanted) {
  const mbs = state?.mailboxes ?? [];
  if (!mbs.length) return null;
  if (wanted && mbs.some((m) => m.id === wanted)) return wanted;
  return byPresence(mbs)[0]?.id ?? null;
}

export function presence(mb, now) {
  if (mb.provider) return mb.description || t('bus.provider', undefined, 'provider — a program on this machine, never answers');
  if (mb.online) {
    let s = t('bus.online', undefined, 'online');
    if (mb.cannot_send) s += ` · ${t('bus.cannotSend', undefined, 'cannot answer')}`;
    if (mb.urgent) s += ` · ${t('bus.urgent', undefined, 'urgent message waiting')}`;
    return s;
  }
  let s = mb.offline_since_ms ? t('bus.offlineFor', { h: hoursBetween(mb.offline_since_ms, now) }, 'offline {h} h') : t('bus.offline', undefined, 'offline');
  if (mb.permanent) s += ` · ${t('bus.permanent', undefined, 'kept for good')}`;
  else if (mb.expires_at_ms) s += ` · ${t('bus.expiresIn', { h: hoursBetween(now, mb.expires_at_ms) }, 'leaves in {h} h')}`;
  return s;
}

const CANNOT = {
  no_mcp: 'This Codex gets messages but cannot answer through the bus: its Ombrel Vask MCP server did not start. Update Codex, then start the session again.',
  no_mcp_start: 'This Codex gets messages but cannot answer through the bus: it was started without its Ombrel Vask MCP server. Start the session again.',
  no_consent: 'This session\'s agent is not connected to the bus: what is sent to it fails. Connect it in Settings, Bus.',
};
export function cannotSendNote(reason) {
  if (Object.hasOwn(CANNOT, reason)) return t(`bus.cannotSendNote.${reason}`, undefined, CANNOT[reason]);
  return t('bus.cannotSendNote.other', { reason }, 'This session gets messages but cannot answer through the bus ({reason}).');
}

/**
 * The line of a provider row: the non-empty parts among its description (else, for a
 * provider program, the provider text), its connection for a connected provider, the time
 * another connection took its place, and its hourly limit, joined by " · ".
 */
export function providerLine(p) {
  const connected = typeof p?.connected === 'boolean';
  const parts = [p?.description || (connected ? '' : t('bus.provider', undefined, 'provider — a program on this machine, never answers'))];
  if (connected) parts.push(p.connected ? t('bus.connected.on', undefined, 'connected') : t('bus.connected.off', undefined, 'not connected, messages to it fail'));
  if (Number(p?.replaced_at_ms)) parts.push(t('bus.connected.replaced', { time: timeOf(p.replaced_at_ms) }, 'another connection took its place at {time}'));
  if (Number(p?.max_per_hour) > 0) parts.push(t('bus.maxPerHour', { n: p.max_per_hour }, 'at most {n}/h'));
  return parts.filter(Boolean).join(' · ');
}

// One formatter for every time in a thread: building one per message made a
// thread of 200 messages cost about 100 ms on each change.
let clock;
const timeOf = (ms) => {
  if (!Number(ms)) return '';
  clock ??= new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' });
  return clock.format(new Date(Number(ms)));
};
const STATUS = { delivered: 'delivered', queued: 'waiting', taken: 'the session has it', canceled: 'withdrawn', expired: 'never delivered', failed: 'failed', held: 'held by the recipient' };

// One chat message of the thread; byId finds the message it answers.
function chatMessage(m, byId, now, state) {
  const out = m.from === HOST;
  const notice = m.from === BUS;
  const fromName = out ? t('bus.you', { name: m.to_name || nameOf(state, m.to) }, 'You → {name}')
    : notice ? t('bus.fromBus', undefined, 'bus') : (m.from_name || nameOf(state, m.from));
  const kind = m.status?.kind;
  let status = null;
  if (out || (kind && kind !== 'delivered')) {
    status = { kind: kind ?? 'delivered' };
    if (kind === 'queued' && m.status.expires_at_ms) status.until = t('bus.status.until', { d: waitText(now, m.status.expires_at_ms) }, 'at most {d}');
    if (kind === 'failed' && m.status.reason) status.reason = m.status.reason;
  }
  const q = m.re ? byId.get(m.re) : null;
  return {
    id: m.msg_id, dir: out ? 'out' : 'in', fromName, time: timeOf(m.at_ms), text: statusText(m.text, { context: t('bus.statusContext', undefined, '{used} / {max} tokens') }),
    status, replyTo: q ? { name: q.from === HOST ? t('bus.youShort', undefined, 'You') : (q.from_name || nameOf(state, q.from)), text: String(q.text ?? '').slice(0, 120) } : null,
  };
}

export function chatMessages(history, now, state = null) {
  const byId = new Map((history ?? []).map((m) => [m?.msg_id, m]));
  return (history ?? []).filter(Boolean).map((m) => chatMessage(m, byId, now, state));
}

// What a chat message takes from outside its own history entry: the wait left, the names
// looked up in the bus state, and the message it answers.
function messageContext(m, q, now, state) {
  const wait = m.status?.kind === 'queued' && m.status.expires_at_ms ? waitText(now, m.status.expires_at_ms) : '';
  const name = m.from === HOST ? (m.to_name ? '' : nameOf(state, m.to)) : (m.from === BUS || m.from_name ? '' : nameOf(state, m.from));
  const qName = q && q.from !== HOST && !q.from_name ? nameOf(state, q.from) : '';
  return `${wait}\u0000${name}\u0000${qName}`;
}

const chatLabels = () => ({
  inReply: t('bus.inReplyTo', undefined, 'in reply to'), withdraw: t('bus.cancel', undefined, 'Withdraw'),
  ...Object.fromEntries(Object.entries(STATUS).map(([k, en]) => [k, t(`bus.status.${k}`, undefined, en)])),
  emptyTitle: t('bus.emptyTitle', undefined, 'No messages yet'), emptyBody: t('bus.emptyBody', undefined, 'System messages you send, and the agents\' answers, appear here.'),
});

export function buildMessageAsk(ask, canManage, now, decide) {
  const from = ask.from_provider ? t('bus.request.fromProvider', { name: ask.from_name }, '{name} (from outside, provider)') : ask.from_name;
  const actions = [
    { label: t('bus.request.deny', undefined, 'Deny'), variant: 'ghost', onClick: () => decide('deny') },
    { label: t('bus.request.allowOnce', undefined, 'Allow this one'), onClick: () => decide('once') },
  ];
  if (canManage) {
    if (!ask.no_always_allow) actions.push({ label: t('bus.request.alwaysAllow', undefined, 'Always allow'), variant: 'primary', onClick: () => decide('always_allow') });
    actions.push({ label: t('bus.request.alwaysDeny', undefined, 'Always deny'), variant: 'danger', onClick: () => decide('always_deny') });
  }
  const card = busRequest({
    fromName: from, toName: ask.to_name, text: ask.text, time: timeOf(ask.at_ms),
    expiresIn: ask.expires_at_ms ? t('bus.ask.expiresIn', { d: waitText(now, ask.expires_at_ms) }, 'expires in {d}') : '', actions,
    labels: { wants: t('bus.request.wantsTo', undefined, 'wants to message') },
  });
  card.dataset.askId = ask.ask_id;
  return card;
}

export function buildSessionAsk(ask, now, decide) {
  const spawn = ask.kind === 'spawn';
  let text = spawn ? t('bus.spawnAsk.text', { type: ask.session_type ?? '', cwd: ask.cwd ?? '' }, 'wants to start {type} in {cwd}') : t('bus.endAsk.text', undefined, 'wants to end its session');
  if (ask.why) text += ` — ${ask.why}`;
  const card = busAsk({
    agentName: ask.from_name, text, time: timeOf(ask.at_ms),
    expiresIn: ask.expires_at_ms ? t('bus.ask.expiresIn', { d: waitText(now, ask.expires_at_ms) }, 'expires in {d}') : '',
    onAllow: () => decide('once'), onDeny: () => decide('deny'),
    labels: { allow: spawn ? t('bus.spawnAsk.allow', undefined, 'Start it') : t('bus.endAsk.allow', undefined, 'End it'), deny: t('bus.request.deny', undefined, 'Deny') },
  });
  card.dataset.askId = ask.ask_id;
  return card;
}

const askCard = (ask, canManage, now, decide) => (ask.kind === 'message' || !ask.kind ? buildMessageAsk(ask, canManage, now, decide) : buildSessionAsk(ask, now, decide));

/**
 * A question pop-up; answers the function that closes it. Its `canManage` (value)
 * redraws the card when what the user may decide changed: a runner's settings, which
 * carry that right, may come after the question.
 */
export function openAskPopup(ask, canManage, runnerLabel, decide) {
  const titles = { message: ['bus.request.popupTitle', 'A message on {runner}'], spawn: ['bus.spawnAsk.popupTitle', 'A new session on {runner}'], end_session: ['bus.endAsk.popupTitle', 'A session ends on {runner}'] };
  const [key, en] = titles[ask.kind] ?? titles.message;
  let dlg = null;
  let may = !!canManage;
  const build = () => askCard(ask, may, Date.now(), (d) => { dlg?.close(); decide(d); });
  let card = build();
  const later = button({ label: t('bus.request.later', undefined, 'Later'), class: 'bus-later', onClick: () => dlg?.close() });
  dlg = openDialog({ title: t(key, { runner: runnerLabel }, en), body: card, actions: [later], escape: true, className: 'bus-request-modal', focus: later });
  const close = () => dlg.close();
  close.canManage = (next) => {
    if (!!next === may) return;
    may = !!next;
    const fresh = build();
    const active = document.activeElement;
    const had = card.contains(active);
    card.replaceWith(fresh);
    if (had) refocus(card, fresh, active);
    card = fresh;
  };
  return close;
}

// Puts exactly these children in parent, in this order, moving only what is out of place:
// an element taken out of the page loses its scroll position and its focus.
function place(parent, nodes) {
  const keep = new Set(nodes);
  for (const c of [...parent.children]) if (!keep.has(c)) c.remove();
  placeInOrder(parent, nodes);
}

// The element of fresh at the same place as the focused one in stale, when it is the same
// kind of control with the same text: a part built again keeps the keyboard where it was.
function refocus(stale, fresh, active) {
  const path = [];
  for (let n = active; n && n !== stale; n = n.parentElement) path.unshift([...n.parentElement.children].indexOf(n));
  let twin = fresh;
  for (const i of path) twin = twin?.children[i];
  if (twin && twin.tagName === active.tagName && twin.textContent === active.textContent) twin.focus({ preventScroll: true });
}

function providerList(providers) {
  const list = el('div', { class: 'bus-providers' }, el('h3', { text: t('bus.providers', undefined, 'Providers') }));
  for (const p of providers) {
    const row = mailboxRow({ mailbox: { name: String(p.name ?? p.id ?? ''), kind: 'provider', online: p.connected !== false, presence: providerLine(p), queued: 0 } });
    // A provider is not a mailbox: the row's own delete control is not for it.
    const rm = row.querySelector('.ov-mailbox__main > button');
    if (rm) rm.hidden = true;
    list.append(el('div', { class: 'bus-provider', data: { provider: String(p.id ?? '') } }, row));
  }
  return list;
}

const messageHead = (m) => JSON.stringify([m.dir, m.fromName, m.time, m.replyTo]);

export function mountBusView(host, data) {
  const root = el('div', { class: 'bus-view' });
  host.append(root);
  let current = data;
  let level = 'norm';
  let barGen = 0;
  // Handlers are read from the latest data, so parts that stay in place call the current ones.
  const on = (name) => (...a) => current.on[name](...a);
  // Each part of the view with the key of what it shows; a part is built again only when its
  // key changes, and everything else (above all the thread) stays in the page untouched.
  const parts = new Map();
  let fresh = [];
  const part = (name, key, build) => {
    const old = parts.get(name);
    if (old && old.key === key) return old.node;
    const node = build();
    const active = document.activeElement;
    if (old?.node.isConnected && active && old.node.contains(active)) {
      old.node.replaceWith(node);
      refocus(old.node, node, active);
    }
    parts.set(name, { key, node });
    fresh.push(node);
    return node;
  };
  const cols = el('div', { class: 'bus-cols' });
  const left = el('div', { class: 'bus-left' });
  const right = el('div', { class: 'bus-right' });
  cols.append(left, right);
  const mailboxTitle = el('h3');
  const rows = new Map();
  let thread = null;
  // The chat messages shown, and the one made for each history entry.
  let shown = null;
  const made = new WeakMap();

  const draw = (d) => {
    fresh = [];
    const st = d.bus?.state ?? null;
    const ro = !!d.caps?.read_only;
    const log = thread?.querySelector('.ov-chat__log');
    // Read before anything changes, from the layout the last frame left.
    const atEnd = !log || log.hidden || log.scrollHeight - log.scrollTop - log.clientHeight <= 8;
    const runners = (d.runners ?? []).length > 1 ? d.runners.map((r) => [r.rid, r.label, r.rid === d.rid]) : [];
    const head = part('head', JSON.stringify(runners), () => el('div', { class: 'bus-head' },
      el('h2', { class: 'set-title', text: t('bus.title', undefined, 'Host') }),
      runners.map(([rid, label, active]) => chip({ label, state: active ? 'active' : 'default', onClick: () => current.on.selectRunner(rid) }))));
    if (!st) {
      place(root, [head, part('none', '', () => el('p', { class: 'bus-none', text: t('bus.none', undefined, 'No machine here has a message bus.') }))]);
      thread = null;
      shown = null;
      for (const n of fresh) d.hydrate?.(n);
      return;
    }
    const top = [head];
    const asks = st.asks ?? [];
    if (asks.length && !ro) {
      const canManage = !!d.caps?.can_manage_bus;
      const key = JSON.stringify([asks, canManage, asks.map((a) => (a.expires_at_ms ? waitText(d.now, a.expires_at_ms) : ''))]);
      top.push(part('asks', key, () => el('div', { class: 'bus-asks' }, el('h3', { text: t('bus.asksTitle', undefined, 'Open questions') }),
        asks.map((a) => askCard(a, canManage, d.now, (dec) => current.on.decideAsk(a.ask_id, dec))))));
    }
    top.push(cols);

    // Left column: one row per mailbox, each kept and patched by its id.
    const to = d.ui?.to;
    mailboxTitle.textContent = t('bus.mailboxes', undefined, 'On the bus');
    const mbs = byPresence(st.mailboxes ?? []);
    const leftNodes = [mailboxTitle];
    if (!mbs.length) leftNodes.push(part('noMailboxes', '', () => el('p', { text: t('bus.noMailboxes', undefined, 'No agent session yet.') })));
    const removeLabel = t('bus.remove', undefined, 'Remove from the bus');
    // Left as a template: the row puts in its own numbers.
    const queueTitle = t('bus.queueTitle', undefined, '{n} queued of {max}');
    const live = new Set();
    for (const mb of mbs) {
      const rd = {
        mailbox: { name: nameOf(st, mb.id), kind: mb.kind, online: !!mb.online, presence: presence(mb, d.now), queued: mb.queued, queueMax: st.queue_max },
        selected: mb.id === to, onActivate: () => current.on.selectTarget(mb.id), onRemove: () => current.on.remove(mb.id),
        labels: { remove: removeLabel, queueTitle },
      };
      let row = rows.get(mb.id);
      if (row) MailboxRow.update(row, rd);
      else {
        row = mailboxRow(rd);
        row.dataset.mailbox = mb.id;
        rows.set(mb.id, row);
      }
      // A patched row may hold new controls; hydrating a claimed one again costs one look.
      fresh.push(row);
      const rm = row.querySelector('.ov-mailbox__main > button');
      if (rm) rm.hidden = ro || !!mb.online;
      live.add(mb.id);
      leftNodes.push(row);
    }
    for (const id of [...rows.keys()]) if (!live.has(id)) rows.delete(id);

    // The providers, listed only: adding, renewing and removing them is the bus settings page's.
    const providers = (st.providers ?? []).filter((p) => p && typeof p === 'object');
    if (providers.length) {
      const key = JSON.stringify(providers.map((p) => [p.id, p.name, p.description, p.connected, p.replaced_at_ms, p.max_per_hour]));
      leftNodes.push(part('providers', key, () => providerList(providers)));
    }
    place(left, leftNodes);

    // Right column: the action bar, the notes on the chosen mailbox, the thread.
    const chosen = mbs.find((m) => m.id === to);
    const chosenName = chosen ? nameOf(st, chosen.id) : null;
    const bar = part('bar', JSON.stringify([chosen?.id ?? null, chosenName, ro, barGen]), () => {
      const b = el('div', { class: 'bus-bar' }, el('span', { text: chosen ? t('bus.askStatusTarget', { name: chosenName }, 'Ask {name}:') : t('bus.pickMailbox', undefined, 'Pick an agent on the left.') }));
      if (!ro) {
        b.append(pickSeg({ label: t('bus.level.label', undefined, 'Level'), value: level, small: true,
          options: LEVELS.map((l) => ({ value: l, label: t(`bus.level.${l}`, undefined, { lo: 'Low', norm: 'Normal', hi: 'High', urg: 'Urgent' }[l]) })),
          onPick: (v) => { level = v; } }));
        const id = chosen?.id;
        b.append(button({ label: t('bus.askStatus', undefined, 'Ask for status'), class: 'bus-ask-status', disabled: !chosen, onClick: () => {
          current.on.askStatus(id, level);
          // Back to Normal with a fresh picker.
          if (level !== 'norm') { level = 'norm'; barGen += 1; draw(current); }
        } }));
      }
      return b;
    });
    const notes = [];
    if (chosen?.urgent) notes.push(t('bus.urgentNote', { name: chosen.urgent.from_name, time: timeOf(chosen.urgent.at_ms) }, 'An urgent message from {name} reached its running turn at {time}; it comes whole when the turn ends.'));
    if (chosen?.cannot_send) notes.push(cannotSendNote(chosen.cannot_send));
    if (chosen?.session_id && d.mailOff?.(chosen.session_id)) notes.push(t('bus.mailOffNote', undefined, 'This session\'s mail is off: what you send waits.'));
    const noteNodes = notes.map((text, i) => part(`note${i}`, text, () => el('p', { class: 'bus-note', text })));

    // The thread: one message element per message, kept across draws. A history entry is
    // replaced, never changed in place, when its message changes, so its chat message is
    // made again only when the entry, the message it answers or its context is new. Chat.update
    // patches the text and status of a kept element; one whose sender line, time or quote
    // changed is made again. Nothing is touched when no message changed.
    const entries = (d.bus.history ?? []).filter(Boolean);
    const byId = new Map(entries.map((m) => [m.msg_id, m]));
    const msgs = entries.map((m) => {
      const q = m.re ? byId.get(m.re) ?? null : null;
      const ctx = messageContext(m, q, d.now, st);
      let e = made.get(m);
      if (!e || e.q !== q || e.ctx !== ctx) made.set(m, (e = { q, ctx, msg: chatMessage(m, byId, d.now, st) }));
      return e.msg;
    });
    const onWithdraw = ro ? undefined : on('cancel');
    const same = shown && shown.ro === ro && shown.msgs.length === msgs.length && shown.msgs.every((m, i) => m === msgs[i]);
    let first = false;
    if (!thread) {
      thread = chat({ messages: msgs, labels: chatLabels(), onWithdraw });
      first = true;
      fresh.push(thread);
    } else if (!same) {
      const logNow = thread.querySelector('.ov-chat__log');
      const before = new Map((shown?.msgs ?? []).map((m) => [m.id, m]));
      const remade = new Set();
      for (const m of msgs) {
        const was = before.get(m.id);
        if (was && was !== m && messageHead(was) !== messageHead(m)) remade.add(String(m.id));
      }
      if (remade.size) for (const n of [...logNow.children]) if (remade.has(n.dataset.msgId)) n.remove();
      const kept = new Set(logNow.children);
      Chat.update(thread, { messages: msgs, labels: chatLabels(), onWithdraw });
      for (const n of logNow.children) if (!kept.has(n)) fresh.push(n);
    }
    const changedThread = first || !same;
    shown = { msgs, ro };
    place(right, [bar, ...noteNodes, thread]);
    place(root, top);
    for (const n of fresh) d.hydrate?.(n);
    // The first draw shows the end of the thread; later ones keep it there when it was there.
    if (changedThread && atEnd) {
      const l = thread.querySelector('.ov-chat__log');
      if (l) l.scrollTop = l.scrollHeight;
    }
  };
  draw(data);
  return { element: root, update: (d) => { current = d; draw(d); } };
}
