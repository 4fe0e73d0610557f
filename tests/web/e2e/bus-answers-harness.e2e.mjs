// Bus requests and consent answers against the runner's real bus on
// tools/page-harness (--bus): an ended session's mailbox may be removed, after
// a question, and only a confirmed removal is sent; the runner's refusal of a bus request reaches its
// caller by the request's id; a request for a machine without a connection is
// refused at once; a reconfirm prompt's "Not now" sends nothing; a consent answer the
// runner does not answer holds up the next dialog for 10 s and shows nothing; a removed
// machine's bus goes with it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, findFile, harnessSkip, holdBridge, startHarness, waitSent } from './support/harness.mjs';

const skip = harnessSkip();
const count = (got, op) => got.filter((x) => x.msg.op === op).length;

test('bus requests and consent answers on the harness', { skip }, async (t) => {
  // A `codex` of the harness's own first on its path: a plain shell.
  const bin = mkdtempSync(path.join(tmpdir(), 'ombrel-busans-'));
  writeFileSync(path.join(bin, 'codex'), '#!/bin/sh\nif [ "$1" = "--help" ] || [ "$1" = "--version" ]; then echo "codex 0.0.0"; exit 0; fi\nexec /bin/sh -i\n');
  chmodSync(path.join(bin, 'codex'), 0o755);
  const h = await startHarness({ args: ['--bus'], prefix: 'ombrel-busans-', env: { PATH: `${bin}:${process.env.PATH}` } });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(async () => {
    await browser.close();
    await h.stop();
    rmSync(bin, { recursive: true, force: true });
  });
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 800 } })).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  // The runner's answer to Codex's consent answer is held back: the runner seems not to answer.
  const hold = await holdBridge(page, (w) => w.asked?.op === 'set_agent_connected' && w.asked.agent === 'codex');
  const toasts = [];
  await page.exposeFunction('__toastSeen', (text) => toasts.push(text));
  await page.addInitScript(() => {
    new MutationObserver((ms) => {
      for (const m of ms) for (const n of m.addedNodes) if (n.classList?.contains('ov-toast')) window.__toastSeen(n.textContent);
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(h.base);
  await page.waitForSelector('#sidebar .ov-runner-card');
  await page.waitForFunction(() => window.__ombrelApp.busStore.of('local').available === true);

  await t.test('consent: Claude Code not now, Codex connected, through their dialogs; an unanswered answer holds up the next for 10 s, and says nothing', async () => {
    await page.waitForSelector('.consent-dialog[open][data-agent="claude"]');
    await page.click('.consent-dialog[data-agent="claude"] .ov-consent__later');
    await page.waitForSelector('.consent-dialog[open][data-agent="codex"]');
    await page.click('.consent-dialog[data-agent="codex"] .ov-consent__agent [role="switch"]');
    await page.click('.consent-dialog[data-agent="codex"] .ov-consent__connect');
    await waitSent(h, (s) => count(s, 'set_agent_connected') === 2);
    // Claude Code's switch turned on meanwhile (as on the bus settings page): its dialog
    // waits for Codex's answer, which does not come, until the wait runs out.
    await page.evaluate(() => window.__ombrelApp.agentConsent.connect('local', 'claude', () => {}));
    await page.waitForSelector('.consent-dialog[open][data-agent="claude"]', { timeout: 30000 });
    assert.equal(hold.held(), 1);
    await page.click('.consent-dialog[data-agent="claude"] .ov-consent__later');
    await page.waitForSelector('.consent-dialog', { state: 'detached' });
    hold.release();
    await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local').settings.agents.find((a) => a.agent === 'codex')?.consent?.on === true);
    // A prompt from a switch sends nothing when put off; the time-out showed nothing.
    assert.equal(count(await h.sent(), 'set_agent_connected'), 2);
    assert.deepEqual(toasts, []);
  });

  await t.test('a refused bus request is rejected with the runner\'s words; a machine without a connection at once', async () => {
    const refused = await page.evaluate(() => window.__ombrelApp.busRequest('local', { op: 'bus_cancel', msg_id: 'no-such-message' })
      .then(() => null, (e) => e.message));
    assert.ok(typeof refused === 'string' && refused.length > 0 && refused !== 'failed', refused);
    assert.equal(await page.evaluate(() => window.__ombrelApp.conns.pendingBus.size), 0);
    const gone = await page.evaluate(() => window.__ombrelApp.busRequest('elsewhere', { op: 'bus_list' }).then(() => null, (e) => e.message));
    assert.equal(gone, 'The machine is not connected.');
  });

  await t.test('removing a mailbox: the question first; Cancel sends nothing, Remove sends bus_remove', async () => {
    // Only a mailbox whose session has ended may go (the runner keeps a running
    // session's mailbox), so its row offers removal once the session is gone.
    await page.evaluate((cwd) => window.__ombrelApp.conns.send('local', { op: 'spawn', session_type: 'codex', cwd }), path.join(h.dir, 'home'));
    // The new session is shown when it starts: the bus view is opened after
    // that, or the session's arrival would take the stage from it.
    await page.waitForSelector('.ws-direct[data-sid]:not([data-sid=""])');
    await page.click('#bus-btn');
    await page.waitForSelector('.bus-view [data-mailbox]');
    const mailbox = await page.$eval('.bus-view [data-mailbox]', (n) => n.dataset.mailbox);
    const remove = `.bus-view [data-mailbox="${mailbox}"] button[aria-label="Remove from the bus"]`;
    assert.equal(await page.$eval(remove, (b) => b.hidden), true, 'a running session\'s mailbox offers no removal');
    const sid = await page.evaluate((id) => window.__ombrelApp.busStore.of('local').state.mailboxes.find((m) => m.id === id).session_id, mailbox);
    await page.evaluate((s) => window.__ombrelApp.conns.send('local', { op: 'kill', session_id: s }), sid);
    await page.waitForSelector(`${remove}:not([hidden])`, { timeout: 20000 });
    const name = await page.evaluate((id) => {
      const st = window.__ombrelApp.busStore.of('local').state;
      return st.mailboxes.find((m) => m.id === id)?.name || id;
    }, mailbox);
    await page.click(remove);
    await page.waitForSelector('dialog[open] >> text=Its waiting messages go with it. If the session comes back, it gets a new mailbox.');
    assert.equal(await page.$eval('dialog[open] .ov-modal__title', (n) => n.textContent), `Remove ${name} from the bus?`);
    await page.click('dialog[open] button:has-text("Cancel")');
    await page.waitForSelector('dialog[open]', { state: 'detached' });
    await page.evaluate(() => window.__ombrelApp.busRequest('local', { op: 'bus_cancel', msg_id: 'none-waiting' }).catch(() => {}));
    assert.equal(count(await h.sent(), 'bus_remove'), 0);
    await page.click(remove);
    await page.click('dialog[open] button:has-text("Remove from the bus")');
    const got = await waitSent(h, (s) => count(s, 'bus_remove') === 1);
    const { id, ...req } = got.find((x) => x.msg.op === 'bus_remove').msg;
    assert.deepEqual(req, { op: 'bus_remove', mailbox });
    assert.equal(typeof id, 'number');
    await page.waitForFunction(() => window.__ombrelApp.conns.pendingBus.size === 0);
    await page.click('#bus-btn');
  });

  await t.test('a reconfirm prompt (consent on under an older text): Not now sends nothing', async () => {
    const file = findFile(path.join(h.dir, 'state'), (p) => path.basename(p) === 'runner-settings.json');
    const text = readFileSync(file, 'utf8');
    const doc = JSON.parse(text);
    assert.equal(doc.agents?.codex?.text_version, 'agent-connect 1.1', text);
    assert.equal(doc.agents.codex.on, true, text);
    const before = count(await h.sent(), 'set_agent_connected');
    // as if an older copy had written Codex's consent: its older text, and a new
    // version so that the runner reloads the file and tells its clients
    doc.agents.codex.text_version = 'agent-connect 1.0';
    doc.version += 1;
    writeFileSync(file, JSON.stringify(doc));
    await page.waitForSelector('.consent-dialog[open][data-agent="codex"]', { timeout: 20000 });
    assert.equal(await page.$eval('.consent-dialog[open] .ov-consent__agent [role="switch"]', (x) => x.getAttribute('aria-checked')), 'true');
    await page.click('.consent-dialog[data-agent="codex"] .ov-consent__later');
    await page.waitForSelector('.consent-dialog[data-agent="codex"]', { state: 'detached' });
    // A request sent after the answers: everything sent before it is in the record.
    await page.evaluate(() => window.__ombrelApp.busRequest('local', { op: 'bus_cancel', msg_id: 'none-waiting' }).catch(() => {}));
    const got = await h.sent();
    assert.equal(count(got, 'set_agent_connected'), before);
  });

  await t.test('a machine removed: its Host button goes, the Host view shows no bus, a waiting bus request fails at once', async () => {
    await page.click('#bus-btn');
    await page.waitForSelector('.bus-view .bus-cols');
    // The request is sent and the machine removed in one turn: no answer can come between.
    await page.evaluate(() => {
      const app = window.__ombrelApp;
      window.__told = null;
      app.busRequest('local', { op: 'bus_cancel', msg_id: 'none-waiting' }).then(() => { window.__told = 'answered'; }, (e) => { window.__told = e.message; });
      app.conns.controlHandlers.runner_removed({ ev: 'runner_removed', id: 'local' });
    });
    await page.waitForFunction(() => window.__told !== null);
    assert.equal(await page.evaluate(() => window.__told), 'The machine is not connected.');
    assert.equal(await page.evaluate(() => window.__ombrelApp.conns.pendingBus.size), 0);
    await page.waitForSelector('.bus-view .bus-none');
    assert.equal(await page.$eval('#bus-btn', (b) => b.hidden), true);
  });

  assert.deepEqual(errors, []);
});
