// Answers to the page's session requests behind the stand-in hub, which echoes
// each request's id as the page sent it (a number), as the runner does: a refusal
// shows its failure text, an accepted request ends its wait, and a runner link
// that closes afterwards reports nothing. The same against the real runner is
// requests-harness.e2e.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [{ session_id: S1, state: 'idle', session_type: 'shell', cwd: '/tmp' }] } };

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

test('refusals show their texts; an accepted put-off is not reported lost when the link closes', async () => {
  const page = await openHubPage(browser, FIXTURE);
  await page.addInitScript(() => {
    const iv = setInterval(() => {
      if (!window.__hub) return;
      clearInterval(iv);
      const refuse = (n, m) => window.__hub.reply(n, { op: 'error', id: m.id, message: `no ${m.op} here` });
      for (const op of ['spawn', 'restore_session', 'resume_session', 'restart', 'set_compact_at', 'set_session_mail', 'fork', 'grab']) window.__hub.handlers[op] = refuse;
      window.__hub.handlers.put_off_restart = (n, m) => window.__hub.reply(n, { op: 'ok', id: m.id });
    }, 0);
  });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeType !== 1) continue;
          for (const x of n.matches('.ov-toast') ? [n] : n.querySelectorAll('.ov-toast')) window.__toasts.push(x.textContent.trim());
        }
      }
    }).observe(document.documentElement, { childList: true, subtree: true });
  });
  const cases = [
    ['spawnInFolder', ['local', 'shell', '/tmp/gone', null], 'Start failed: no spawn here'],
    ['restoreSession', ['local', { session_id: S1 }, null], 'Restore failed: no restore_session here'],
    ['resumeSession', ['local', S1], 'Resume failed: no resume_session here'],
    ['restartSession', ['local', S1], 'Restart failed: no restart here'],
    ['setSessionCompactAt', ['local', S1, 50], 'The threshold was not set: no set_compact_at here'],
    ['setSessionMail', ['local', S1, false], 'The mail switch was not set: no set_session_mail here'],
    ['forkRecent', ['local', { session_id: 'x', project: '/tmp' }, null], 'Couldn’t open as new — no fork here'],
    ['grabRecent', ['local', { session_id: 'x', project: '/tmp' }, null], 'Take over failed: no grab here'],
  ];
  for (const [name, args, want] of cases) {
    const id = await page.evaluate(([n, a]) => window.__ombrelApp.requests[n](...a), [name, args]);
    assert.equal(typeof id, 'number', name);
    await page.waitForFunction((w) => window.__toasts.includes(w), want, { timeout: 5000 }).catch(async () => {
      assert.fail(`${name}: ${JSON.stringify(await page.evaluate(() => window.__toasts))}`);
    });
  }
  assert.equal(await page.evaluate(() => window.__ombrelApp.conns.pendingSpawns.size), 0);
  assert.equal(await page.evaluate((s) => window.__ombrelApp.requests.isRespawning('local', s), S1), false);

  const id = await page.evaluate((s) => window.__ombrelApp.requests.putOffRestart('local', s), S1);
  await page.waitForFunction((k) => !window.__ombrelApp.conns.pendingSpawns.has(k), `local#${id}`, { timeout: 5000 });
  const before = await page.evaluate(() => window.__toasts.length);
  const conn = await page.evaluate(() => window.__hub.calls.find((c) => c.op === 'put_off_restart').conn);
  await page.evaluate((n) => window.__hub.drop(n), conn);
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local').status === 'closed');
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local').status === 'open');
  assert.deepEqual(await page.evaluate((k) => window.__toasts.slice(k), before), []);
  await page.context().close();
});
