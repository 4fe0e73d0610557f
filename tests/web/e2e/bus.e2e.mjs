// The message bus on the whole page against a stand-in hub with a bus: the Host
// button, a question pop-up answered once and closed when the question leaves, a
// status request at High and at Normal, and the agents' consent dialog; without a
// bus or without the right to manage it: no button and no prompt.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, ORIGIN } from './serve_web.mjs';
import { fakeHubScript } from './support/fake-hub.mjs';

const ASK = { ask_id: 'ask-1', kind: 'message', from_name: 'builder', to_name: 'web', text: 'deploy now?', at_ms: Date.now(), expires_at_ms: Date.now() + 600_000 };
const STATE = { mailboxes: [{ id: 'mb-1', name: 'web', kind: 'claude', online: true, queued: 0 }], providers: [], asks: [ASK], queue_max: 20 };
const SETTINGS = (manage, agents = []) => ({ version: 4, browse: { roots: ['/tmp'] }, caps: { can_manage_bus: manage }, bus: {}, agents });

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open({ bus = true, manage = true, agents = [] } = {}) {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.addInitScript(fakeHubScript, { runners: [{ id: 'local', label: 'local' }], sessions: { local: [] }, settings: { local: SETTINGS(manage, agents) } });
  await page.addInitScript(([withBus, state]) => {
    const iv = setInterval(() => {
      if (!window.__hub) return;
      clearInterval(iv);
      window.__hub.handlers.bus_list = (n, m) => window.__hub.reply(n, withBus ? { op: 'bus', id: m.id, state, history: [] } : { op: 'error', id: m.id, message: 'no message bus' });
      for (const op of ['bus_ask_decide', 'bus_system', 'set_agent_connected']) window.__hub.handlers[op] = (n, m) => window.__hub.reply(n, { op: 'ok', id: m.id });
    }, 0);
  }, [bus, STATE]);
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
