// The message bus on tools/page-harness. As shipped (the bus off) the runner
// refuses `bus_list` and the page has no Host button and no consent prompt.
// With --bus, against the runner's real bus and consent rows: one consent
// dialog per agent, one after the other, and their answers; the Host view's
// status request to a Codex session's mailbox; a provider's credential shown
// once and nowhere else; an agent switched off. What the runner would never
// send (asks under a scripted state, 200-message threads, refusals) stays with
// the stand-in hub in bus.e2e.mjs.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, findFile, harnessSkip, holdBridge, runnerSettings, startHarness, waitSent } from './support/harness.mjs';

const skip = harnessSkip();
const launch = () => chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });

async function openApp(browser, h, lines = []) {
  const page = await (await browser.newContext()).newPage();
  page.on('console', (m) => lines.push(m.text()));
  page.on('pageerror', (e) => lines.push(`pageerror: ${e}`));
  await page.goto(h.base);
  await page.waitForSelector('#sidebar .ov-runner-card');
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.settings?.version !== undefined);
  return page;
}

// A request of the page's own over a second runner connection; its reply.
const ask = (page, msg) => page.evaluate(async (m) => {
  const enc = new TextEncoder();
  const dec = new TextDecoder();
  const ch = new window.__OMBREL_SHELL__.Channel();
  const got = [];
  ch.onmessage = (bytes) => got.push(bytes);
  const conn = await window.__OMBREL_SHELL__.invoke('ombrel_open', { kind: 'ws', runner: 'local', role: 'full', onFrame: ch });
  const id = 900000 + Math.floor(Math.random() * 1000);
  await window.__OMBREL_SHELL__.invoke('ombrel_send', { conn, data: [3, ...enc.encode(JSON.stringify({ ...m, id }))] });
  for (const end = Date.now() + 20000; Date.now() < end;) {
    for (const f of got) {
      if (f[0] !== 3) continue;
      const r = JSON.parse(dec.decode(f.subarray(1)));
      if (r.id === id) { await window.__OMBREL_SHELL__.invoke('ombrel_close', { conn }); return r; }
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  return null;
}, msg);

// A connected provider on the runner's local endpoint, introduced and welcomed:
// send(obj) writes one line.
async function connectProvider(dir, name, credential) {
  const record = JSON.parse(readFileSync(findFile(dir, (p) => /\/endpoints\/runner-\d+\.json$/.test(p)), 'utf8'));
  const sock = connect(record.address);
  const lines = createInterface({ input: sock });
  const welcome = new Promise((resolve, reject) => {
    lines.once('line', resolve);
    sock.once('error', reject);
  });
  const send = (obj) => sock.write(`${JSON.stringify(obj)}\n`);
  send({ v: 4, op: 'hello', kind: 'provider', name, credential });
  const first = JSON.parse(await welcome);
  assert.equal(first.accepted, true, JSON.stringify(first));
  return { send, close: () => sock.destroy() };
}

test('the shipped program (bus off): bus_list refused, no Host button, no consent prompt', { skip }, async () => {
  const h = await startHarness({ prefix: 'ombrel-nobus-' });
  const browser = await launch();
  try {
    const page = await openApp(browser, h);
    await waitSent(h, (s) => s.some((x) => x.msg.op === 'bus_list'));
    await page.waitForFunction(() => window.__ombrelApp.busStore.of('local').available === false);
    assert.equal((await ask(page, { op: 'bus_list' }))?.op, 'error');
    assert.equal(await page.$eval('#bus-btn', (b) => b.hidden), true);
    assert.equal(await page.$$eval('.consent-dialog', (n) => n.length), 0);
  } finally {
    await browser.close();
    await h.stop();
  }
});

test('the bus on the harness: consent, the Host view, a provider\'s credential, an agent switched off', { skip }, async (t) => {
  // A `codex` of the harness's own first on its path: a plain shell.
  const bin = mkdtempSync(path.join(tmpdir(), 'ombrel-busbin-'));
  const codex = path.join(bin, 'codex');
  writeFileSync(codex, '#!/bin/sh\nif [ "$1" = "--help" ] || [ "$1" = "--version" ]; then echo "codex 0.0.0"; exit 0; fi\nexec /bin/sh -i\n');
  chmodSync(codex, 0o755);
  const h = await startHarness({ args: ['--bus'], prefix: 'ombrel-bush-', env: { PATH: `${bin}:${process.env.PATH}` } });
  const browser = await launch();
  const lines = [];
  t.after(async () => {
    await browser.close();
    await h.stop();
    rmSync(bin, { recursive: true, force: true });
  });
  const page = await openApp(browser, h, lines);

  await t.test('two agents without consent: two dialogs one after the other; Not now and Connect are sent as answered', async () => {
    await page.waitForSelector('.consent-dialog[open][data-agent="claude"]');
    assert.equal(await page.$eval('.consent-dialog .ov-modal__title', (n) => n.textContent), 'Connect Claude Code to Tavi?');
    assert.equal(await page.$$eval('.consent-dialog', (n) => n.length), 1);
    const v = await page.evaluate(() => window.__ombrelApp.store.runners.get('local').settings.version);
    const scopes = await page.evaluate(() => Object.fromEntries(window.__ombrelApp.store.runners.get('local').settings.agents.map((a) => [a.agent, a.scope])));
    await page.click('.consent-dialog .ov-consent__later');
    await page.waitForSelector('.consent-dialog[open][data-agent="codex"]');
    await page.click('.consent-dialog[data-agent="codex"] .ov-consent__agent [role="switch"]');
    await page.click('.consent-dialog[data-agent="codex"] .ov-consent__connect');
    const got = await waitSent(h, (s) => s.filter((x) => x.msg.op === 'set_agent_connected').length === 2);
    const answers = got.filter((x) => x.msg.op === 'set_agent_connected').map(({ msg: { id, base_version, ...m } }) => m);
    assert.deepEqual(answers, [
      { op: 'set_agent_connected', agent: 'claude', on: false, scope: scopes.claude, text_version: 'agent-connect 1.1', client: 'Ombrel Vask', draws: ['agent_consent'] },
      { op: 'set_agent_connected', agent: 'codex', on: true, scope: scopes.codex, text_version: 'agent-connect 1.1', client: 'Ombrel Vask', draws: ['agent_consent'] },
    ]);
    assert.equal(got.find((x) => x.msg.agent === 'claude').msg.base_version, v);
    // The runner keeps both answers; the page's new settings bring no dialog back.
    await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local').settings.agents.every((a) => a.consent?.text_version === 'agent-connect 1.1'));
    const stored = JSON.stringify(runnerSettings(h));
    assert.ok(stored.includes('agent-connect 1.1'), stored);
    assert.equal(await page.$$eval('.consent-dialog', (n) => n.length), 0);
  });

  await t.test('the Host view: a status request at High sends "hi" and the picker returns to Normal; Normal sends no level', async () => {
    const spawned = await ask(page, { op: 'spawn', session_type: 'codex', cwd: path.join(h.dir, 'home') });
    assert.equal(spawned?.op, 'spawned', JSON.stringify(spawned));
    await page.click('#bus-btn');
    await page.waitForSelector('.bus-view [data-mailbox]');
    const mailbox = await page.$eval('.bus-view [data-mailbox]', (n) => n.dataset.mailbox);
    await page.click(`.bus-view [data-mailbox="${mailbox}"]`);
    await page.waitForSelector('.bus-view .bus-ask-status:not([disabled])');
    await page.click('.bus-view .ov-seg [data-value="hi"]');
    await page.click('.bus-view .bus-ask-status');
    await page.waitForSelector('.bus-view .ov-seg [data-value="norm"][aria-checked="true"]');
    await page.click('.bus-view .bus-ask-status');
    const got = await waitSent(h, (s) => s.filter((x) => x.msg.op === 'bus_system').length === 2);
    assert.deepEqual(got.filter((x) => x.msg.op === 'bus_system').map(({ msg: { id, ...m } }) => m), [
      { op: 'bus_system', to: mailbox, template: 'status', level: 'hi' },
      { op: 'bus_system', to: mailbox, template: 'status' },
    ]);
    // The runner took both: two host messages in the thread.
    await page.waitForFunction(() => document.querySelectorAll('.bus-view .ov-msg').length >= 2);
    await page.click('#bus-btn');
  });

  let credential;
  await t.test('a provider added: its credential shown once, in no console line, storage or backup', async () => {
    await page.evaluate(() => window.ombrelOpenSettings('runner:local:bus'));
    await page.fill('.bus-provider-name', 'ci-bot');
    await page.fill('.bus-provider-desc', 'ships builds');
    await page.click('.bus-provider-add');
    await page.waitForSelector('.bus-credential-modal .bus-credential');
    credential = (await page.textContent('.bus-credential-modal .bus-credential')).trim();
    assert.ok(credential.length >= 16, credential);
    await page.click('.bus-credential-modal .bus-credential-done');
    await page.waitForSelector('.bus-credential-modal', { state: 'detached' });
    await page.waitForSelector('.set-page .ov-setting__label:text-is("ci-bot")');
    await page.reload();
    await page.waitForSelector('#sidebar .ov-runner-card');
    await page.evaluate(() => window.ombrelOpenSettings('runner:local:bus'));
    await page.waitForSelector('.set-page .ov-setting__label:text-is("ci-bot")');
    const leaks = await page.evaluate((c) => [document.documentElement.outerHTML.includes(c), Object.values(localStorage).some((v) => v.includes(c))], credential);
    assert.deepEqual(leaks, [false, false]);
    assert.ok(!lines.some((l) => l.includes(credential)));
    const saves = (await h.calls()).filter((c) => c.cmd === 'webstore_save');
    assert.ok(saves.length > 0 && !saves.some((c) => c.args.json.includes(credential)));
  });

  await t.test('a provider\'s message under the ask gate: the pop-up in both pages; Allow this one sends once; the other closes', async () => {
    const other = await openApp(browser, h, lines);
    await other.waitForFunction(() => window.__ombrelApp.busStore.of('local').available === true);
    const mailbox = await page.evaluate(() => window.__ombrelApp.busStore.of('local').state.mailboxes.find((m) => m.kind === 'codex').id);
    const provider = await connectProvider(h.dir, 'ci-bot', credential);
    try {
      provider.send({ v: 4, op: 'call', ref: 'c1', req: { op: 'send', to: mailbox, text: 'deploy now?' } });
      for (const p of [page, other]) await p.waitForSelector('.bus-request-modal .ov-modal__title >> text=A message on local');
      await page.click('.bus-request-modal button:has-text("Allow this one")');
      const got = await waitSent(h, (s) => s.some((x) => x.msg.op === 'bus_ask_decide'));
      const decide = got.filter((x) => x.msg.op === 'bus_ask_decide').map((x) => x.msg);
      assert.equal(decide.length, 1);
      assert.equal(decide[0].decision, 'once');
      await other.waitForSelector('.bus-request-modal', { state: 'detached' });
      await page.waitForSelector('.bus-request-modal', { state: 'detached' });
    } finally {
      provider.close();
      await other.context().close();
    }
  });

  await t.test('a question waiting at connect: the pop-up and the Host view offer what a manager may decide, the settings before the bus or after it', async () => {
    const mailbox = await page.evaluate(() => window.__ombrelApp.busStore.of('local').state.mailboxes.find((m) => m.kind === 'codex').id);
    const provider = await connectProvider(h.dir, 'ci-bot', credential);
    // The decisions a card offers, in order.
    const decisions = (p, where) => p.$$eval(`${where} .ov-busreq__actions button`, (ns) => ns.map((n) => n.textContent));
    try {
      provider.send({ v: 4, op: 'call', ref: 'c2', req: { op: 'send', to: mailbox, text: 'ship it?' } });
      await page.waitForSelector('.bus-request-modal .ov-busreq__text >> text=ship it?');
      // A message to a Codex session may not be allowed for good: the runner says so.
      assert.equal(await page.evaluate(() => window.__ombrelApp.busStore.of('local').state.asks[0].no_always_allow), true);
      const manager = ['Deny', 'Allow this one', 'Always deny'];
      for (const first of ['bus', 'runner_settings']) {
        const other = await (await browser.newContext()).newPage();
        other.on('pageerror', (e) => lines.push(`pageerror: ${e}`));
        // The runner answers bus_list before get_runner_settings; holding one back gives each order.
        const hold = await holdBridge(other, (w) => w.json?.op === (first === 'bus' ? 'runner_settings' : 'bus'));
        try {
          await other.goto(h.base);
          await other.waitForSelector('#sidebar .ov-runner-card');
          if (first === 'bus') {
            await other.waitForSelector('.bus-request-modal .ov-busreq__actions');
            await other.evaluate(() => window.__ombrelApp.passing.toggle('bus'));
            await other.waitForSelector('.bus-view .bus-asks .ov-busreq__actions');
            assert.equal(await other.evaluate(() => window.__ombrelApp.store.runners.get('local').settings), null);
            assert.deepEqual(await decisions(other, '.bus-request-modal'), ['Deny', 'Allow this one']);
            assert.deepEqual(await decisions(other, '.bus-view .bus-asks'), ['Deny', 'Allow this one']);
          } else {
            await other.waitForFunction(() => window.__ombrelApp.store.runners.get('local').settings?.caps?.can_manage_bus === true);
            assert.equal(await other.$$eval('.bus-request-modal', (n) => n.length), 0);
          }
          hold.release();
          await other.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('.bus-request-modal .ov-busreq__actions button')]
            .map((n) => n.textContent)) === want, JSON.stringify(manager));
          if (first === 'bus') {
            await other.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('.bus-view .bus-asks .ov-busreq__actions button')]
              .map((n) => n.textContent)) === want, JSON.stringify(manager));
          }
        } finally {
          await other.context().close();
        }
      }
      await page.click('.bus-request-modal button:has-text("Deny")');
      await page.waitForSelector('.bus-request-modal', { state: 'detached' });
    } finally {
      provider.close();
    }
  });

  await t.test('switching Codex off: its note under the switch, the answer sent with on false', async () => {
    const before = (await h.sent()).filter((x) => x.msg.op === 'set_agent_connected').length;
    await page.click('.set-page [data-agent="codex"] [role="switch"]');
    await page.waitForSelector('.set-page [data-agent="codex"] >> text=Codex is no longer connected to Tavi.');
    const got = await waitSent(h, (s) => s.filter((x) => x.msg.op === 'set_agent_connected').length > before);
    assert.equal(got.filter((x) => x.msg.op === 'set_agent_connected').at(-1).msg.on, false);
    await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local').settings.agents.find((a) => a.agent === 'codex').consent?.on === false);
    assert.equal(await page.$$eval('.consent-dialog', (n) => n.length), 0);
    // The running Codex session keeps its mailbox, which can no longer be reached.
    await page.click('#bus-btn');
    const mailbox = await page.evaluate(() => window.__ombrelApp.busStore.of('local').state.mailboxes.find((m) => m.kind === 'codex').id);
    await page.click(`.bus-view [data-mailbox="${mailbox}"]`);
    const note = 'This session\'s agent is not connected to the bus: what is sent to it fails. Connect it in Settings, Bus.';
    await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('.bus-view .bus-note')].map((n) => n.textContent)) === want,
      JSON.stringify([note]));
  });

  assert.ok(!lines.some((l) => l.startsWith('pageerror')), lines.join('\n'));
});
