// The detail panels in the whole page against a stand-in hub: a session's detail
// face with its compaction threshold, the detail of a session offered for
// restoring, and the detail of a saved connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, ORIGIN } from './serve_web.mjs';
import { fakeHubScript } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const S2 = '22222222-2222-4222-8222-222222222222';
const R1 = '55555555-5555-4555-8555-555555555555';

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open(fixture, ready) {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.addInitScript(fakeHubScript, { runners: [{ id: 'local', label: 'local' }], ...fixture });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(ready);
  return page;
}

const sent = (page, op) => page.evaluate((o) => window.__hub.calls.filter((x) => x.op === o).map((x) => x.msg), op);
const noErrors = (page) => assert.ok(!page.consoleLines.some((l) => l.type === 'pageerror'), JSON.stringify(page.consoleLines.filter((l) => l.type === 'pageerror')));
const runnerConn = (page) => page.evaluate(() => [...window.__hub.conns].find(([, c]) => c.kind === 'ws' && !c.closed)[0]);
const actions = (page) => page.$$eval('#stage .ov-detail__actions button', (bs) => bs.map((b) => b.textContent.trim()));

test('session detail: a threshold chosen while another is in force keeps showing the one in force, with the waiting hint', async () => {
  const page = await open({
    sessions: { local: [{ session_id: S1, state: 'idle', session_type: 'claude', cwd: '/tmp/proj', session_name: 'agent', compact_at: 80 }] },
    types: [{ id: 'claude', label: 'Claude', resumable: true, takes_compact_at: true }],
  }, `.ov-row--session[data-sid="${S1}"]`);
  const conn = await runnerConn(page);
  await page.evaluate(([n, sid]) => window.__hub.event(n, {
    ev: 'context', session_id: sid, used_tokens: 1000, window_tokens: 200000, at: Date.now(), compact_at_percent: 70, compact_at_source: 'plugin',
  }), [conn, S1]);
  await page.click(`.ov-row--session[data-sid="${S1}"] .ov-sess-name`);
  await page.waitForSelector('#stage .ws-direct .xterm-rows');
  await page.evaluate(([sid]) => window.__ombrelApp.views().openSessionDetail('local', sid), [S1]);
  const sel = '#stage .detail-area select[data-role="compact-at"]';
  await page.waitForFunction((s) => document.querySelector(s)?.value === '70', sel);
  const hint = () => page.$eval(sel, (s) => s.parentElement.querySelector('.detail-hint').textContent);
  assert.equal(await hint(), 'Chosen: 80 %. Waiting for the ZI Didizizid plugin in the session.');
  assert.deepEqual(await page.$$eval(`${sel} option`, (os) => os.map((o) => o.textContent)),
    ['Not set', '50 %', '60 %', '70 %', '75 %', '80 %', '85 %', '90 %', '95 %']);

  await page.selectOption(sel, '60');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'set_compact_at'));
  assert.deepEqual((await sent(page, 'set_compact_at')).map((m) => [m.session_id, m.percent]), [[S1, 60]]);
  assert.equal(await page.$eval(sel, (s) => s.value), '70');

  // The session reports 60 chosen, then the plugin 60 in force.
  await page.evaluate(([sid]) => window.__hub.setSessions('local', [{ session_id: sid, state: 'idle', session_type: 'claude', cwd: '/tmp/proj', session_name: 'agent', compact_at: 60 }]), [S1]);
  await page.waitForFunction((s) => document.querySelector(s)?.parentElement.querySelector('.detail-hint').textContent.includes('60'), sel);
  await page.evaluate(([n, sid]) => window.__hub.event(n, {
    ev: 'context', session_id: sid, used_tokens: 1200, window_tokens: 200000, at: Date.now(), compact_at_percent: 60, compact_at_source: 'app',
  }), [conn, S1]);
  await page.waitForFunction((s) => document.querySelector(s)?.value === '60', sel);
  assert.equal(await hint(), 'Set here. The session keeps it after a restart.');
  noErrors(page);
  await page.context().close();
});

test('an offered session\'s detail: a refusal without other modes offers only "Try again", which restores and closes the detail', async () => {
  const page = await open({
    sessions: { local: [] },
    types: [{ id: 'claude', label: 'Claude', resumable: true, forkable: true }],
    restorable: { local: [{ session_id: S2, session_type: 'claude', name: 'old work', cwd: '/tmp/old', refused: 'still running elsewhere' }] },
  }, `[data-kind="restore"][data-sid="${S2}"]`);
  await page.click(`[data-kind="restore"][data-sid="${S2}"]`);
  await page.waitForSelector('#stage .recent-detail');
  assert.deepEqual(await actions(page), ['Try again']);
  const fields = await page.$$eval('#stage .ov-detail__field', (fs) => Object.fromEntries(fs.map((f) => [f.querySelector('dt').textContent, f.querySelector('dd').textContent])));
  assert.equal(fields['Not resumed'], 'still running elsewhere');
  assert.equal(fields.Folder, '/tmp/old');
  assert.ok(await page.$eval('body', (b) => b.classList.contains('drill')));
  await page.click('#stage .ov-detail__actions button');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'restore_session'));
  assert.deepEqual((await sent(page, 'restore_session')).map((m) => [m.session_id, m.mode ?? null]), [[S2, null]]);
  await page.waitForFunction(() => !document.querySelector('#stage .recent-detail'));
  noErrors(page);
  await page.context().close();
});

test('a recent conversation held by a background agent offers "Open as new", never "Bring to front"', async () => {
  const page = await open({
    sessions: { local: [] },
    types: [{ id: 'claude', label: 'Claude', resumable: true, forkable: true }],
    recent: { local: [{ session_id: R1, session_type: 'claude', title: 'held', project: '/tmp/held', last_ts: Date.now() - 60_000, count: 3, dir_exists: true, transcript_exists: true, external: { pid: 4242, kind: 'bg', name: 'claude' } }] },
  }, '.ov-runner-card');
  await page.evaluate(() => { localStorage.setItem('ombrel.externalactions', '1'); window.__ombrelApp.dashboard().openTab('local', 'open'); });
  await page.waitForSelector(`[data-kind="recent"][data-recent-id="${R1}"]`);
  await page.click(`[data-kind="recent"][data-recent-id="${R1}"]`);
  await page.waitForSelector('#stage .recent-detail');
  assert.deepEqual(await actions(page), ['Open as new']);
  const where = await page.$$eval('#stage .ov-detail__field', (fs) => fs.find((f) => f.querySelector('dt').textContent === 'Where').querySelector('dd').textContent);
  assert.equal(where, 'Outside Ombrel — held by a background agent (no window), pid 4242');
  await page.click('#stage .ov-detail__actions button');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'fork'));
  assert.deepEqual((await sent(page, 'fork')).map((m) => [m.session_type, m.prior_session_id, m.cwd]), [['claude', R1, '/tmp/held']]);
  noErrors(page);
  await page.context().close();
});
