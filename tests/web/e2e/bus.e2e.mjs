// The message bus on the whole page against a stand-in hub with a bus: the Host
// button, a question pop-up answered once and closed when the question leaves, a
// status request at High and at Normal, the providers listed in the Host view and managed
// on the bus settings page, and the agents' consent dialog; without a bus or without the
// right to manage it: no button and no prompt.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, ORIGIN } from './serve_web.mjs';
import { fakeHubScript, openHubPage } from './support/fake-hub.mjs';

const ASK = { ask_id: 'ask-1', kind: 'message', from_name: 'builder', to_name: 'web', text: 'deploy now?', at_ms: Date.now(), expires_at_ms: Date.now() + 600_000 };
const STATE = { mailboxes: [{ id: 'mb-1', name: 'web', kind: 'claude', online: true, queued: 0 }], providers: [], asks: [ASK], queue_max: 20 };
const SETTINGS = (manage, agents = []) => ({ version: 4, browse: { roots: ['/tmp'] }, caps: { can_manage_bus: manage }, bus: {}, agents });

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open({ bus = true, manage = true, agents = [], state = STATE, history = [] } = {}) {
  const page = await openHubPage(browser, { runners: [{ id: 'local', label: 'local' }], sessions: { local: [] }, settings: { local: SETTINGS(manage, agents) } });
  await page.addInitScript(([withBus, state, history]) => {
    const iv = setInterval(() => {
      if (!window.__hub) return;
      clearInterval(iv);
      window.__hub.handlers.bus_list = (n, m) => window.__hub.reply(n, withBus ? { op: 'bus', id: m.id, state, history } : { op: 'error', id: m.id, message: 'no message bus' });
      for (const op of ['bus_ask_decide', 'bus_system', 'set_agent_connected']) window.__hub.handlers[op] = (n, m) => window.__hub.reply(n, { op: 'ok', id: m.id });
    }, 0);
  }, [bus, state, history]);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'bus_list'));
  return page;
}
const sent = (page, op) => page.evaluate((o) => window.__hub.calls.filter((c) => c.op === o).map((c) => c.msg), op);
const event = (page, ev) => page.evaluate((e) => { for (const [n, c] of window.__hub.conns) if (!c.closed && c.kind === 'ws') window.__hub.event(n, e); }, ev);

test('a question pop-up: Allow this one sends once; a question gone from the state closes it', async () => {
  const page = await open();
  await page.waitForSelector('.bus-request-modal .ov-modal__title >> text=A message on local');
  assert.equal(await page.$eval('#bus-btn', (b) => b.hidden), false);
  assert.equal(await page.$eval('.bus-request-modal .ov-busreq__who', (w) => w.textContent), 'builder wants to message web');
  await page.click('.bus-request-modal button:has-text("Allow this one")');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'bus_ask_decide'));
  const [d] = await sent(page, 'bus_ask_decide');
  assert.deepEqual([d.ask_id, d.decision], ['ask-1', 'once']);
  // The same question again, then answered elsewhere: its pop-up closes on the next change.
  await event(page, { ev: 'bus_state', state: { ...STATE, asks: [] } });
  await event(page, { ev: 'bus_state', state: { ...STATE, asks: [{ ...ASK, ask_id: 'ask-2' }] } });
  await page.waitForSelector('.bus-request-modal');
  await event(page, { ev: 'bus_state', state: { ...STATE, asks: [] } });
  await page.waitForSelector('.bus-request-modal', { state: 'detached' });
  // An agent asking to start a session: the kit's ask card with this page's words.
  await event(page, { ev: 'bus_state', state: { ...STATE, asks: [{ ...ASK, ask_id: 'ask-3', kind: 'spawn', session_type: 'bash', cwd: '/tmp' }] } });
  await page.waitForSelector('.bus-request-modal .ov-busreq--ask');
  assert.deepEqual(await page.$$eval('.bus-request-modal .ov-busreq__actions button', (bs) => bs.map((b) => b.textContent)), ['Deny', 'Start it']);
  await page.context().close();
});

test('the Host view: a status request at High sends "hi" and the picker returns to Normal; Normal sends no level', async () => {
  const page = await open();
  await page.waitForSelector('.bus-request-modal');
  await page.click('.bus-request-modal .bus-later');
  await page.click('#bus-btn');
  await page.waitForSelector('.bus-view .bus-ask-status:not([disabled])');
  await page.click('.bus-view .ov-seg [data-value="hi"]');
  await page.click('.bus-view .bus-ask-status');
  await page.waitForSelector('.bus-view .ov-seg [data-value="norm"][aria-checked="true"]');
  await page.click('.bus-view .bus-ask-status');
  await page.waitForFunction(() => window.__hub.calls.filter((c) => c.op === 'bus_system').length === 2);
  const reqs = (await sent(page, 'bus_system')).map(({ id, ...rest }) => rest);
  assert.deepEqual(reqs, [{ op: 'bus_system', to: 'mb-1', template: 'status', level: 'hi' }, { op: 'bus_system', to: 'mb-1', template: 'status' }]);
  await page.context().close();
});

test('the Host thread changes in place: earlier message nodes, the scroll position and the focus stay; at the end it stays at the end', async () => {
  const now = Date.now();
  const history = Array.from({ length: 60 }, (_, i) => (i % 2
    ? { msg_id: `m-${i}`, from: 'mb-1', from_name: 'web', to: 'host', text: `answer ${i}`, at_ms: now - (60 - i) * 1000, status: { kind: 'delivered' } }
    : { msg_id: `m-${i}`, from: 'host', to: 'mb-1', to_name: 'web', text: `question ${i}`, at_ms: now - (60 - i) * 1000, status: { kind: 'queued', expires_at_ms: now + 600_000 } }));
  const page = await open({ state: { ...STATE, asks: [] }, history });
  await page.setViewportSize({ width: 1200, height: 700 });
  await page.click('#bus-btn');
  await page.waitForSelector('.bus-view .ov-msg[data-msg-id="m-59"]');
  const gap = () => page.$eval('.bus-view .ov-chat__log', (l) => l.scrollHeight - l.scrollTop - l.clientHeight);
  assert.ok(await gap() <= 8, 'the first draw shows the end of the thread');
  // Read in the middle, the keyboard on one message's Withdraw button. Where the thread
  // stands is where that message sits in the log's window (a message above it that grows
  // or shrinks moves the scroll offset, not what is seen).
  const seen = () => page.evaluate(() => {
    const log = document.querySelector('.bus-view .ov-chat__log');
    return Math.round(log.querySelector('.ov-msg[data-msg-id="m-30"]').getBoundingClientRect().top - log.getBoundingClientRect().top);
  });
  const mid = await page.evaluate(() => {
    const log = document.querySelector('.bus-view .ov-chat__log');
    log.scrollTop = Math.round((log.scrollHeight - log.clientHeight) / 2);
    window.__kept = { msgs: [...log.querySelectorAll('.ov-msg')], row: document.querySelector('.bus-view [data-mailbox="mb-1"]'), log };
    document.querySelector('.bus-view .ov-msg[data-msg-id="m-30"] .ov-msg__withdraw').focus();
    return log.scrollTop;
  });
  const place = await seen();
  assert.ok(mid > 0 && place >= 0);
  // One message arrives, another's state changes, the mailbox's presence changes.
  await event(page, { ev: 'bus_message', message: { msg_id: 'm-60', from: 'mb-1', from_name: 'web', to: 'host', text: 'new answer', at_ms: now, status: { kind: 'delivered' } } });
  await event(page, { ev: 'bus_message', message: { ...history[20], status: { kind: 'delivered' } } });
  await event(page, { ev: 'bus_state', state: { ...STATE, asks: [], mailboxes: [{ ...STATE.mailboxes[0], cannot_send: 'no_consent' }] } });
  await page.waitForSelector('.bus-view .ov-msg[data-msg-id="m-60"]');
  await page.waitForSelector('.bus-view .bus-note');
  const after = await page.evaluate(() => {
    const log = document.querySelector('.bus-view .ov-chat__log');
    const now = [...log.querySelectorAll('.ov-msg')];
    return {
      kept: window.__kept.msgs.every((n, i) => n.isConnected && now[i] === n), count: now.length, last: now.at(-1).dataset.msgId,
      sameLog: log === window.__kept.log, sameRow: window.__kept.row === document.querySelector('.bus-view [data-mailbox="mb-1"]'),
      status: log.querySelector('.ov-msg[data-msg-id="m-20"] .ov-msg__status').textContent,
      // An agent's message that reached the host has no status to show.
      inStatus: [...log.querySelectorAll('.ov-msg--in .ov-msg__status')].map((n) => [n.textContent, n.hidden]).find(([text, hidden]) => text !== '' || !hidden) ?? null,
      withdraw: !!log.querySelector('.ov-msg[data-msg-id="m-20"] .ov-msg__withdraw'),
      presence: document.querySelector('.bus-view [data-mailbox="mb-1"] .ov-mailbox__presence').textContent,
      scrolled: log.scrollTop > 0, focused: document.activeElement?.closest('.ov-msg')?.dataset.msgId,
    };
  });
  assert.deepEqual(after, {
    kept: true, count: 61, last: 'm-60', sameLog: true, sameRow: true, status: 'delivered', inStatus: null, withdraw: false,
    presence: 'online · cannot answer', scrolled: true, focused: 'm-30',
  });
  assert.equal(await seen(), place, 'the message read stays where it was seen');
  // Back at the end, a new message keeps the thread at its end.
  await page.evaluate(() => { const log = document.querySelector('.bus-view .ov-chat__log'); log.scrollTop = log.scrollHeight; });
  await event(page, { ev: 'bus_message', message: { msg_id: 'm-61', from: 'mb-1', from_name: 'web', to: 'host', text: 'one more', at_ms: now, status: { kind: 'delivered' } } });
  await page.waitForSelector('.bus-view .ov-msg[data-msg-id="m-61"]');
  assert.ok(await gap() <= 8, 'a thread read at its end stays at its end');
  // A sender named from the bus state: a second mailbox of the same name changes the line.
  await event(page, { ev: 'bus_message', message: { msg_id: 'm-62', from: 'mb-1', to: 'host', text: 'unnamed', at_ms: now, status: { kind: 'delivered' } } });
  await page.waitForSelector('.bus-view .ov-msg[data-msg-id="m-62"] .ov-msg__from >> text=web');
  await event(page, { ev: 'bus_state', state: { ...STATE, asks: [], mailboxes: [...STATE.mailboxes, { id: 'mb-2', name: 'web', kind: 'codex', online: true, queued: 0 }] } });
  await page.waitForSelector('.bus-view .ov-msg[data-msg-id="m-62"] .ov-msg__from >> text=web · mb-1');
  await page.context().close();
});

test('consent: one dialog for an agent without consent; Not now sends off once and it does not return', async () => {
  const agents = [{ agent: 'claude', scope: 'u1', connected: false, passed: ['--mcp-config', '/x.json'] }];
  const page = await open({ agents });
  await page.waitForSelector('.consent-dialog[open]');
  assert.equal(await page.$eval('.consent-dialog .ov-modal__title', (n) => n.textContent), 'Connect Claude Code to Tavi?');
  await page.click('.consent-dialog .ov-consent__later');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'set_agent_connected'));
  const [req] = await sent(page, 'set_agent_connected');
  assert.deepEqual({ ...req, id: 0 }, { op: 'set_agent_connected', base_version: 4, agent: 'claude', on: false, scope: 'u1', text_version: 'agent-connect 1.1', client: 'Ombrel Vask', draws: ['agent_consent'], id: 0 });
  await page.evaluate(() => window.__hub.settings.local && Object.assign(window.__hub.settings.local, { version: 5 }));
  await page.evaluate(() => { for (const [n, c] of window.__hub.conns) if (!c.closed && c.kind === 'ws') window.__hub.reply(n, { op: 'runner_settings', id: 'hub-0', ...window.__hub.settings.local }); });
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.settings?.version === 5);
  assert.equal(await page.$$eval('.consent-dialog', (n) => n.length), 0);
  await page.context().close();
});

test('no bus, or no right to manage it: no Host button and no consent prompt', async () => {
  const page = await open({ bus: false, manage: false, agents: [{ agent: 'claude', scope: 'u1', connected: false }] });
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.settings && window.__ombrelApp.busStore.of('local').available === false);
  assert.equal(await page.$eval('#bus-btn', (b) => b.hidden), true);
  assert.equal(await page.$$eval('.consent-dialog', (n) => n.length), 0);
  await page.context().close();
});

test('bus settings: gates sent whole, a rule keeps its id, deny has no level row, providers added, renewed and removed with each credential shown once, an agent switched off', async () => {
  const agents = [{ agent: 'claude', scope: 'u1', connected: true, consent: { on: true, at_ms: Date.now(), scope: 'u1', text_version: 'agent-connect 1.1' } }];
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  const settings = {
    ...SETTINGS(true, agents),
    bus: { mail: true, gates: { internal: 'ask', internal_stone: 'deny', future_gate: 'allow' }, rules: [
      { id: 'r1', from: 'mb-1', to: '*', action: 'allow', origin: { kind: 'answered' } },
      { id: 'r2', from: '*', to: 'kind:codex', action: 'deny', origin: { kind: 'user' } },
    ] },
  };
  await page.addInitScript(fakeHubScript, { runners: [{ id: 'local', label: 'local' }], sessions: { local: [] }, settings: { local: settings } });
  await page.addInitScript((state) => {
    const iv = setInterval(() => {
      if (!window.__hub) return;
      clearInterval(iv);
      const providers = [{ id: 'pv-3', name: 'pager', description: 'pages the on-call', connected: false }];
      window.__hub.handlers.bus_list = (n, m) => window.__hub.reply(n, { op: 'bus', id: m.id, state: { ...state, asks: [], providers }, history: [] });
      let k = 0;
      const credential = (n, m) => window.__hub.reply(n, { op: 'bus_provider_credential', id: m.id, name: m.name, credential: `cred-SECRET-${++k}` });
      window.__hub.handlers.bus_provider_add = credential;
      window.__hub.handlers.bus_provider_renew = credential;
      window.__hub.handlers.bus_provider_remove = (n, m) => window.__hub.reply(n, { op: 'ok', id: m.id });
    }, 0);
  }, STATE);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card');
  await page.evaluate(() => window.ombrelOpenSettings('runner:local:bus'));
  await page.waitForSelector('.set-page [data-gate="internal"]');
  assert.equal(await page.$$eval('.set-page [data-gate]', (n) => n.length), 2);
  await page.click('.set-page [data-gate="internal"] [data-value="allow"]');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'bus_gates_set'));
  const [g] = await sent(page, 'bus_gates_set');
  assert.deepEqual([g.base_version, g.gates], [4, { internal: 'allow', internal_stone: 'deny', future_gate: 'allow' }]);
  await page.click('.bus-rule[data-rule-id="r1"] .ov-busrule [data-value="deny"]');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'bus_rule_set'));
  const [r] = await sent(page, 'bus_rule_set');
  assert.deepEqual(r.rule, { id: 'r1', from: 'mb-1', to: '*', action: 'deny' });
  assert.equal(await page.$$eval('.bus-rule[data-rule-id="r2"] .ov-setting', (n) => n.length), 0);
  assert.equal(await page.$$eval('.bus-rule[data-rule-id="r1"] .ov-setting', (n) => n.length), 1);
  // Adding a provider: an empty name is refused with a toast; a named one is sent, the form
  // empties and its credential shows once.
  await page.fill('.bus-provider-name', '   ');
  await page.click('.bus-provider-add');
  await page.waitForSelector('.ov-toast:has-text("Give the provider a name.")');
  await page.fill('.bus-provider-name', 'ci-bot');
  await page.fill('.bus-provider-desc', 'ships builds');
  await page.click('.bus-provider-add');
  await page.waitForSelector('.bus-credential-modal .bus-credential >> text=cred-SECRET-1');
  assert.deepEqual((await sent(page, 'bus_provider_add')).map(({ id, ...m }) => m), [{ op: 'bus_provider_add', name: 'ci-bot', description: 'ships builds' }]);
  assert.deepEqual([await page.inputValue('.bus-provider-name'), await page.inputValue('.bus-provider-desc')], ['', '']);
  await page.click('.bus-credential-modal .bus-credential-done');
  await page.waitForSelector('.bus-credential-modal', { state: 'detached' });
  // Renewing asks first, then shows the new credential; removing asks as a danger, and a
  // cancelled removal sends nothing.
  const pager = '.set-page .ov-setting:has(.ov-setting__label:text-is("pager"))';
  assert.equal(await page.textContent(`${pager} .ov-setting__hint`), 'pages the on-call · not connected, messages to it fail');
  await page.click(`${pager} button:has-text("New credential")`);
  await page.waitForSelector('dialog.ov-modal[open] >> text=Give pager a new credential?');
  await page.click('dialog.ov-modal[open] .ov-modal__foot button:has-text("OK")');
  await page.waitForSelector('.bus-credential-modal .bus-credential >> text=cred-SECRET-2');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.bus-credential-modal', { state: 'detached' });
  await page.click(`${pager} button:has-text("Remove")`);
  await page.waitForSelector('dialog.ov-modal[open] >> text=Remove pager?');
  await page.click('dialog.ov-modal[open] .ov-modal__foot button:has-text("Cancel")');
  await page.waitForSelector('dialog.ov-modal[open]', { state: 'detached' });
  await page.click(`${pager} button:has-text("Remove")`);
  await page.click('dialog.ov-modal[open] .ov-modal__foot button:has-text("OK")');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'bus_provider_remove'));
  assert.deepEqual((await sent(page, 'bus_provider_renew')).map((m) => m.name), ['pager']);
  assert.deepEqual((await sent(page, 'bus_provider_remove')).map((m) => m.name), ['pager']);
  // The credentials leave no trace in the page, the storage or the console.
  const leaks = await page.evaluate(() => [document.documentElement.outerHTML.includes('cred-SECRET'), Object.values(localStorage).some((v) => v.includes('cred-SECRET'))]);
  assert.deepEqual(leaks, [false, false]);
  assert.ok(!page.consoleLines.some((l) => l.text.includes('cred-SECRET')));
  // Switching the agent off: no dialog, the note under its switch, the answer sent.
  await page.click('.set-page [data-agent="claude"] [role="switch"]');
  await page.waitForSelector('.set-page [data-agent="claude"] >> text=Claude Code is no longer connected to Tavi.');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'set_agent_connected'));
  const [off] = await sent(page, 'set_agent_connected');
  assert.equal(off.on, false);
  assert.equal(await page.$$eval('.consent-dialog', (n) => n.length), 0);
  await page.context().close();
});

// The Host view's providers, one row of each kind: a provider program, a connected one that
// another connection replaced, and one not connected.
const PROVIDERS = [
  { id: 'pv-1', name: 'mailer', description: 'sends mail', max_per_hour: 30 },
  { id: 'pv-2', name: 'ci-bot', description: '', connected: true, replaced_at_ms: Date.UTC(2026, 0, 2, 9, 5) },
  { id: 'pv-3', name: 'pager', description: 'pages the on-call', connected: false },
];
const PROVIDER_STATE = { ...STATE, asks: [], mailboxes: [{ ...STATE.mailboxes[0], queued: 3 }], providers: PROVIDERS };
// What a row shows; the list offers no control of its own (the row's delete control is hidden).
const providerRows = (page) => page.$$eval('.bus-view .bus-provider', (rows) => rows.map((r) => ({
  id: r.dataset.provider, name: r.querySelector('.ov-mailbox__name').textContent, line: r.querySelector('.ov-mailbox__presence').textContent,
  online: !r.querySelector('.ov-mailbox').classList.contains('ov-mailbox--offline'),
  controls: [...r.querySelectorAll('button, input')].filter((b) => !b.hidden).length,
})));
const providersHeading = (page) => page.$$eval('.bus-view .bus-providers > h3', (h) => h.map((x) => x.textContent));
// The rows the Part's line rule gives for PROVIDERS in a catalogue's words.
async function expectedRows(page, L) {
  const time = await page.evaluate((ms) => new Intl.DateTimeFormat([], { hour: '2-digit', minute: '2-digit' }).format(new Date(ms)), PROVIDERS[1].replaced_at_ms);
  return [
    { id: 'pv-1', name: 'mailer', line: `sends mail · ${L.bus.maxPerHour.replace('{n}', '30')}`, online: true, controls: 0 },
    { id: 'pv-2', name: 'ci-bot', line: `${L.bus.connected.on} · ${L.bus.connected.replaced.replace('{time}', time)}`, online: true, controls: 0 },
    { id: 'pv-3', name: 'pager', line: `pages the on-call · ${L.bus.connected.off}`, online: false, controls: 0 },
  ];
}
const { EN } = await import('../../../web/js/core/i18n/en.js');
const { CS } = await import('../../../web/js/core/i18n/cs.js');

test('the Host view lists the providers, redraws them with the runner\'s state, and shows no heading without any', async () => {
  const page = await open({ state: PROVIDER_STATE });
  await page.click('#bus-btn');
  await page.waitForSelector('.bus-view .bus-provider[data-provider="pv-3"]');
  assert.deepEqual(await providerRows(page), await expectedRows(page, EN));
  assert.deepEqual(await providersHeading(page), ['Providers']);
  assert.equal(await page.$('.bus-view .bus-provider-name, .bus-view .bus-provider-add'), null);
  assert.equal(await page.$eval('.bus-view [data-mailbox="mb-1"] .ov-mailbox__queue', (q) => q.title), '3 queued of 20');

  // The runner's new state: one provider gone, another reconnected without its replacement.
  await event(page, { ev: 'bus_state', state: { ...PROVIDER_STATE, providers: [PROVIDERS[0], { ...PROVIDERS[2], connected: true }] } });
  await page.waitForSelector('.bus-view .bus-provider[data-provider="pv-2"]', { state: 'detached' });
  assert.deepEqual((await providerRows(page)).map((r) => [r.id, r.line, r.online]),
    [['pv-1', 'sends mail · at most 30/h', true], ['pv-3', 'pages the on-call · connected', true]]);

  // No providers: neither rows nor the heading.
  await event(page, { ev: 'bus_state', state: { ...PROVIDER_STATE, providers: [] } });
  await page.waitForSelector('.bus-view .bus-provider', { state: 'detached' });
  assert.deepEqual(await providersHeading(page), []);
  await page.context().close();
});

test('without the right to manage the bus the same providers are listed; the texts speak the page\'s language', async () => {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.addInitScript(() => { localStorage['ombrel.locale'] = 'cs'; });
  await page.addInitScript(fakeHubScript, { runners: [{ id: 'local', label: 'local' }], sessions: { local: [] }, settings: { local: SETTINGS(false) } });
  await page.addInitScript((state) => {
    const iv = setInterval(() => {
      if (!window.__hub) return;
      clearInterval(iv);
      window.__hub.handlers.bus_list = (n, m) => window.__hub.reply(n, { op: 'bus', id: m.id, state, history: [] });
    }, 0);
  }, PROVIDER_STATE);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card');
  await page.click('#bus-btn');
  await page.waitForSelector('.bus-view .bus-provider[data-provider="pv-3"]');
  assert.deepEqual(await providerRows(page), await expectedRows(page, CS));
  assert.deepEqual(await providersHeading(page), [CS.bus.providers]);
  assert.equal(await page.$eval('.bus-view [data-mailbox="mb-1"] .ov-mailbox__queue', (q) => q.title),
    CS.bus.queueTitle.replace('{n}', '3').replace('{max}', '20'));
  await page.context().close();
});

test('bus requests refused before anything is sent: signed in view-only (a stand-in identity), a machine without a connection', async () => {
  const page = await openHubPage(browser, { runners: [{ id: 'local', label: 'local' }], sessions: { local: [] }, settings: { local: SETTINGS(true) } });
  await page.addInitScript(() => {
    import('/js/core/registry.js').then((r) => r.provide('identity', () => ({ access: () => 'ro', viewOnly: () => true, ready: () => Promise.resolve() })));
  });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card');
  const sent = () => page.evaluate(() => window.__hub.calls.filter((c) => c.op === 'bus_cancel').length);
  const refusal = await page.evaluate(() => window.__ombrelApp.busRequest('local', { op: 'bus_cancel', msg_id: 'm1' }).then(() => null, (e) => e.message));
  assert.equal(refusal, 'You are signed in as view-only, so you cannot do this.');
  assert.equal(await sent(), 0);
  await page.context().close();
  const rw = await open();
  const gone = await rw.evaluate(() => window.__ombrelApp.busRequest('elsewhere', { op: 'bus_cancel', msg_id: 'm1' }).then(() => null, (e) => e.message));
  assert.equal(gone, 'The machine is not connected.');
  assert.equal(await rw.evaluate(() => window.__hub.calls.filter((c) => c.op === 'bus_cancel').length), 0);
  await rw.context().close();
});

test('consent: a reconfirm prompt (consent on under an older text) opens with its switch on; Not now sends nothing', async () => {
  const agents = [{ agent: 'claude', scope: 'u1', connected: true, consent: { on: true, scope: 'u1', text_version: 'agent-connect 1.0' } }];
  const page = await open({ agents });
  await page.waitForSelector('.consent-dialog[open]');
  assert.equal(await page.$eval('.consent-dialog .ov-consent__agent [role="switch"]', (s) => s.getAttribute('aria-checked')), 'true');
  await page.click('.consent-dialog .ov-consent__later');
  await page.waitForSelector('.consent-dialog', { state: 'detached' });
  // a bus request sent afterwards reaches the hub after anything the answer would have sent
  await page.evaluate(() => window.__ombrelApp.busRequest('local', { op: 'bus_system', to: 'mb-1', template: 'status' }));
  assert.deepEqual(await sent(page, 'set_agent_connected'), []);
  await page.context().close();
});
