// The bus store fed with runner replies and events (fixtures of their shapes), the
// formatting rules, and the consent decisions.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { BusStore, nameOf, waitText, hoursBetween, statusText, HISTORY_MAX } = await import('../../../web/js/core/bus.js');
const { byPresence, activeMailbox, providerLine, cannotSendNote } = await import('../../../web/js/core/bus-view.js');
const { EN } = await import('../../../web/js/core/i18n/en.js');
const { CS } = await import('../../../web/js/core/i18n/cs.js');
const { consentAsk, decision, TEXT_VERSION } = await import('../../../web/js/core/agent-consent.js');

test('the store: listing, error, state, messages kept to 200, refusals, new asks and asks that leave', () => {
  const s = new BusStore();
  let changes = 0;
  s.addEventListener('change', () => { changes += 1; });
  s.listed('r', 1);
  s.listed('q', 2);
  assert.equal(s.apply({ op: 'error', id: 2, message: 'no bus' }, 'q'), true);
  assert.equal(s.of('q').available, false);
  s.apply({ op: 'bus', id: 1, state: { mailboxes: [], asks: [{ ask_id: 'a1' }] }, history: [] }, 'r');
  assert.deepEqual(s.withBus(), ['r']);
  for (let i = 0; i <= HISTORY_MAX; i += 1) s.apply({ ev: 'bus_message', message: { msg_id: `m${i}`, text: String(i) } }, 'r');
  s.apply({ ev: 'bus_message', message: { msg_id: 'm200', text: 'again' } }, 'r');
  const h = s.of('r').history;
  assert.equal(h.length, 200);
  assert.equal(h[0].msg_id, 'm1');
  assert.equal(h.at(-1).text, 'again');
  assert.deepEqual(s.takeNewAsks().map(([rid, a]) => [rid, a.ask_id]), [['r', 'a1']]);
  assert.deepEqual(s.takeNewAsks(), []);
  s.apply({ ev: 'bus_state', state: { asks: [] } }, 'r');
  assert.equal(s.stillAsks('r', 'a1'), false);
  assert.deepEqual(s.takeNewAsks(), []);
  s.apply({ ev: 'bus_state', state: { asks: [{ ask_id: 'a1' }] } }, 'r');
  assert.equal(s.takeNewAsks().length, 1, 'an ask that left and came back is new again');
  assert.equal(s.apply({ ev: 'unrelated' }, 'r'), false);
  s.forget('r');
  assert.deepEqual(s.withBus(), []);
  assert.ok(changes > 200);
});

test('names, waits, presence order and status summaries', () => {
  const st = { mailboxes: [{ id: 'mb-1', name: 'api' }, { id: 'mb-2', name: 'api' }, { id: 'mb-3', name: 'web' }], providers: [{ id: 'pv-1', name: 'ci' }] };
  assert.deepEqual(['host', 'bus', 'mb-1', 'mb-3', 'pv-1', 'zz'].map((id) => nameOf(st, id)), ['host', 'bus', 'api · mb-1', 'web', 'ci', 'zz']);
  assert.deepEqual([waitText(0, 1), waitText(0, 61_000), waitText(0, 3_600_000), waitText(0, 5_400_000)], ['1 min', '2 min', '1 h', '2 h']);
  assert.deepEqual([hoursBetween(5, 5), hoursBetween(0, 60_000), hoursBetween(0, 7_200_000)], [0, 1, 2]);
  const mbs = [{ id: 'a', name: 'b', online: true }, { id: 'b', name: 'a', online: true }, { id: 'c', online: false, offline_since_ms: 5 }, { id: 'd', online: false, offline_since_ms: 9 }];
  assert.deepEqual(byPresence(mbs).map((m) => m.id), ['b', 'a', 'd', 'c']);
  assert.equal(activeMailbox({ mailboxes: mbs }, 'c'), 'c');
  assert.equal(activeMailbox({ mailboxes: mbs }, 'gone'), 'b');
  assert.equal(statusText('{"model":"opus","context_used":150000,"context_max":200000,"doing":"tests"}'), 'opus · 150k / 200k tokens · tests');
  assert.equal(statusText('{"context_used":999}'), '999 / ? tokens');
  assert.equal(statusText('{"other":1}'), '{"other":1}');
  assert.equal(statusText('plain'), 'plain');
});

test('the line of a provider row: description, else the program text; connection only for connected providers; limit only when set', () => {
  const program = 'provider — a program on this machine, never answers';
  const cases = [
    [{ name: 'a' }, program],
    [{ name: 'a', description: 'mails', max_per_hour: 30 }, 'mails · at most 30/h'],
    [{ name: 'a', description: '', max_per_hour: 0 }, program],
    [{ name: 'a', connected: true }, 'connected'],
    [{ name: 'a', description: 'pages', connected: false, replaced_at_ms: 0 }, 'pages · not connected, messages to it fail'],
  ];
  for (const [p, want] of cases) assert.equal(providerLine(p), want, JSON.stringify(p));
  assert.match(providerLine({ connected: true, replaced_at_ms: Date.UTC(2026, 0, 2, 9, 5) }), /^connected · another connection took its place at \S/);
});

test('why a session cannot answer: the note for each reason, in both catalogues', () => {
  const cases = [
    ['no_mcp', 'This Codex gets messages but cannot answer through the bus: its Ombrel Vask MCP server did not start. Update Codex, then start the session again.'],
    ['no_mcp_start', 'This Codex gets messages but cannot answer through the bus: it was started without its Ombrel Vask MCP server. Start the session again.'],
    ['no_consent', 'This session\'s agent is not connected to the bus: what is sent to it fails. Connect it in Settings, Bus.'],
    ['gone', 'This session gets messages but cannot answer through the bus (gone).'],
  ];
  for (const [reason, want] of cases) {
    assert.equal(cannotSendNote(reason), want, reason);
    if (reason !== 'gone') assert.equal(EN.bus.cannotSendNote[reason], want, reason);
  }
  // The Czech notes say the same: a Codex started without its server; messages to an unconnected agent fail.
  assert.match(CS.bus.cannotSendNote.no_mcp_start, /^Tento Codex .* bez svého MCP serveru Ombrel Vask\. Spusťte relaci znovu\.$/);
  assert.match(CS.bus.cannotSendNote.no_consent, /není připojen ke sběrnici: .* nedoručí\. Připojte ho v Nastavení, Sběrnice\.$/);
});

test('consent: which rows prompt and what an answer sends', () => {
  const cur = { on: true, scope: 's', text_version: TEXT_VERSION };
  const cases = [
    [{ scope: 's' }, 'ask'],
    [{ scope: 's', consent: { ...cur, scope: 'other' } }, 'ask'],
    [{ scope: 's', consent: { ...cur, text_version: 'agent-connect 1.0' } }, 'reconfirm'],
    [{ scope: 's', consent: { ...cur, on: false, text_version: 'agent-connect 1.0' } }, 'ask'],
    [{ scope: 's', consent: cur }, null],
  ];
  for (const [row, want] of cases) assert.equal(consentAsk(row), want, JSON.stringify(row));
  assert.deepEqual(decision({ agent: 'claude', scope: 's' }, false, 7, 'Ombrel Vask'), {
    op: 'set_agent_connected', base_version: 7, agent: 'claude', on: false, scope: 's', text_version: 'agent-connect 1.1', client: 'Ombrel Vask', draws: ['agent_consent'],
  });
});
