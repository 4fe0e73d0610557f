// The detail panels in the whole page against a stand-in hub: a session's detail
// face with its compaction threshold, the detail of a session offered for
// restoring, and the detail of a saved connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, ORIGIN, noPageErrors } from './serve_web.mjs';
import { fakeHubScript, openHubPage } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const S2 = '22222222-2222-4222-8222-222222222222';
const R1 = '55555555-5555-4555-8555-555555555555';

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open(fixture, ready) {
  const page = await openHubPage(browser, { runners: [{ id: 'local', label: 'local' }], ...fixture });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(ready);
  return page;
}

const sent = (page, op) => page.evaluate((o) => window.__hub.calls.filter((x) => x.op === o).map((x) => x.msg), op);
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
  noPageErrors(page);
  await page.context().close();
});

test('the context meter: the row shows the reading the detail shows; the cache stage waits for the turn to settle', async () => {
  const page = await open({
    sessions: { local: [{ session_id: S1, state: 'working', session_type: 'claude', cwd: '/tmp/proj', session_name: 'agent' },
      { session_id: S2, state: 'idle', session_type: 'shell', cwd: '/tmp/proj', session_name: 'sh' }] },
    types: [{ id: 'claude', label: 'Claude', resumable: true, takes_compact_at: true }, { id: 'shell', label: 'Shell', resumable: false }],
  }, `.ov-row--session[data-sid="${S2}"]`);
  const conn = await runnerConn(page);
  const slot = (sid) => `.ov-row--session[data-sid="${sid}"] .ov-sess-ctx`;
  // Before any reading an agent's row has the unknown meter; a shell's row none.
  await page.waitForFunction((s) => !document.querySelector(s)?.hidden, slot(S1));
  assert.equal(await page.$eval(`${slot(S1)} .ov-ctx`, (m) => m.dataset.level), 'unknown');
  assert.equal(await page.$eval(slot(S2), (s) => [s.hidden, s.childElementCount].join()), 'true,0');
  // The turn ends with a reading of 160k of 200k whose prompt cache is 160 s into its 300 s.
  await page.evaluate(([n, sid]) => {
    window.__hub.event(n, { ev: 'status', session_id: sid, state: 'idle' });
    window.__hub.event(n, {
      ev: 'context', session_id: sid, used_tokens: 160000, window_tokens: 200000, at: Date.now(), cache_at_ms: Date.now() - 160000, cache_ttl_s: 300,
    });
  }, [conn, S1]);
  const meter = (sel) => page.$eval(sel, (m) => [m.querySelector('.ov-ctx__text').textContent, m.dataset.level, m.dataset.cache]);
  await page.waitForFunction((s) => document.querySelector(`${s} .ov-ctx`)?.dataset.level === 'warn', slot(S1));
  assert.deepEqual(await meter(`${slot(S1)} .ov-ctx`), ['80 %', 'warn', 'none']);
  await page.evaluate(([sid]) => window.__ombrelApp.views().openSessionDetail('local', sid), [S1]);
  await page.waitForSelector('#stage .detail-area .ov-ctx--detail');
  assert.deepEqual(await meter('#stage .detail-area .ov-ctx--detail'), ['80 %', 'warn', 'none']);
  // Once the turn has settled (its end moved 10 s back) both show the cache's stage.
  await page.evaluate(([sid]) => {
    const { store } = window.__ombrelApp;
    const s = store.session('local', sid);
    store.runners.get('local').sessions.set(sid, { ...s, rested_at: s.rested_at - 10000 });
    store.dispatchEvent(new Event('change'));
    window.__ombrelApp.dashboard().patch(true);
  }, [S1]);
  await page.waitForFunction(() => document.querySelector('#stage .detail-area .ov-ctx--detail')?.dataset.cache === 'soon');
  assert.equal(await page.$eval(`${slot(S1)} .ov-ctx`, (m) => m.dataset.cache), 'soon');
  noPageErrors(page);
  await page.context().close();
});

test('session detail: other sessions\' changes leave the compaction choice in place', async () => {
  const page = await open({
    sessions: { local: [{ session_id: S1, state: 'idle', session_type: 'claude', cwd: '/tmp/proj', session_name: 'agent' },
      { session_id: S2, state: 'idle', session_type: 'shell', cwd: '/tmp/proj', session_name: 'sh' }] },
    types: [{ id: 'claude', label: 'Claude', resumable: true, takes_compact_at: true }, { id: 'shell', label: 'Shell', resumable: false }],
  }, `.ov-row--session[data-sid="${S2}"]`);
  const conn = await runnerConn(page);
  await page.evaluate(([n, sid]) => window.__hub.event(n, {
    ev: 'context', session_id: sid, used_tokens: 1000, window_tokens: 200000, at: Date.now(), compact_at_percent: 70, compact_at_source: 'plugin',
  }), [conn, S1]);
  await page.evaluate(([sid]) => window.__ombrelApp.views().openSessionDetail('local', sid), [S1]);
  const sel = '#stage .detail-area select[data-role="compact-at"]';
  await page.waitForFunction((s) => document.querySelector(s)?.value === '70', sel);
  await page.$eval(sel, (s) => { s.__kept = true; });
  // The other session is busy: every event changes the store.
  for (let i = 1; i <= 5; i++) {
    const ts = Date.now() + i;
    await page.evaluate(([n, sid, at]) => window.__hub.event(n, { ev: 'activity', session_id: sid, last_ts: at }), [conn, S2, ts]);
    await page.waitForFunction(([sid, at]) => window.__ombrelApp.store.session('local', sid).last_at === at, [S2, ts]);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  await page.evaluate(() => window.__ombrelApp.views().refreshDetailFaces());
  assert.equal(await page.$eval(sel, (s) => s.__kept === true), true, 'the same choice element');
  // A new reading of this session's own still patches its meter, and the choice stays.
  await page.evaluate(([n, sid]) => window.__hub.event(n, {
    ev: 'context', session_id: sid, used_tokens: 100000, window_tokens: 200000, at: Date.now(), compact_at_percent: 70, compact_at_source: 'plugin',
  }), [conn, S1]);
  await page.waitForFunction(() => document.querySelector('#stage .detail-area .ov-ctx--detail .ov-ctx__text')?.textContent === '50 %');
  assert.equal(await page.$eval(sel, (s) => s.__kept === true), true, 'the same choice element after a reading');
  noPageErrors(page);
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
  noPageErrors(page);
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
  noPageErrors(page);
  await page.context().close();
});

const BOOK = {
  v: 3, groups: [{ id: 'g1', name: 'Work' }], recent: [], recentMax: 10,
  targets: [{ host: 'box.example', user: 'me', port: 2222, name: 'Box', group: 'g1', screens: [{ n: 1 }] }],
};
const SSH_TYPES = [
  { id: 'claude', label: 'Claude', resumable: true },
  { id: 'ssh', label: 'SSH', needs_params: true, params: ['user', 'port', 'host'] },
  { id: 'ssh-screen', label: 'SSH screen', needs_params: true, reattaches: true, params: ['user', 'port', 'host', 'screen'] },
];

async function openWithBook(extra = {}) {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.addInitScript((b) => localStorage.setItem('ombrel-sshbook', JSON.stringify(b)), BOOK);
  await page.addInitScript(fakeHubScript, { runners: [{ id: 'local', label: 'local' }], sessions: { local: [] }, types: SSH_TYPES, ...extra });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('.ov-runner-card');
  await page.evaluate(() => window.__ombrelApp.dashboard().openTab('local', 'open'));
  await page.waitForSelector('.ov-open__kinds');
  await page.click('.ov-open__kinds [data-value="ssh"]');
  await page.waitForSelector('[data-kind="target"]');
  return page;
}

test('the remote list shows the saved machine in its group; its detail connects a screen through the re-attaching dialler', async () => {
  const page = await openWithBook();
  const rows = await page.$$eval('#sidebar [data-kind="target"]', (rs) => rs.map((r) => [r.dataset.tkey, r.querySelector('.ov-sess-name').textContent, r.querySelector('.ov-sess-addr').textContent]));
  assert.deepEqual(rows, [['me@box.example:2222', 'Box', 'me@box.example:2222'], ['me@box.example:2222#1', 'Screen 1', 'me@box.example:2222']]);
  assert.ok(await page.$('#sidebar .ov-ftree-folder[data-key="@stored/g1"]'));
  // The machine and its screen sit in one bordered card whose first row is lifted.
  const card = await page.$eval('#sidebar [data-tkey="me@box.example:2222"]', (row) => {
    const c = row.parentElement;
    const screen = c.querySelector('[data-tkey="me@box.example:2222#1"]');
    return [c.classList.contains('ov-conn-card'), c.querySelector(':scope > .ov-row') === row, getComputedStyle(c).borderTopWidth,
      getComputedStyle(row).backgroundColor !== getComputedStyle(screen).backgroundColor];
  });
  assert.deepEqual(card, [true, true, '1px', true]);
  await page.click('#sidebar [data-tkey="me@box.example:2222"] .ov-sess-name');
  await page.waitForSelector('#stage .target-detail');
  assert.deepEqual(await actions(page), ['Connect (one-off)', 'Screen 1', '+ New screen', 'Rename', 'Remove']);
  await page.click('#stage .ov-detail__actions button >> text=Screen 1');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'spawn_with_params'));
  assert.deepEqual((await sent(page, 'spawn_with_params')).map((m) => [m.session_type, m.params]),
    [['ssh-screen', [['user', 'me'], ['port', '2222'], ['host', 'box.example'], ['screen', '1']]]]);
  // Once spawned, the screen is the most recently used entry of the book.
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('ombrel-sshbook')).recent[0] === 'me@box.example:2222#1');
  await page.waitForSelector('#stage .ws-direct .xterm-rows');
  noPageErrors(page);
  await page.context().close();
});

test('the book view: "+ New" saves a typed address, and an address typed in the composer is saved by dropping it on a group', async () => {
  const page = await openWithBook();
  await page.click('#connections-btn');
  await page.waitForSelector('#stage .book-view .ov-ftree');
  await page.click('#stage .book-view .ov-book__head button');
  await page.waitForSelector('#stage .ov-target-draft input');
  await page.keyboard.type('root@new.host:22');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('ombrel-sshbook')).targets.some((m) => m.host === 'new.host'));
  await page.waitForSelector('#stage .book-view [data-tkey="root@new.host:22"]');
  assert.equal(await page.$('#stage .ov-target-draft'), null);

  // A blank host is refused with a toast and saves nothing.
  const dropAddress = (address, key) => page.evaluate(([a, k]) => {
    const dt = new DataTransfer();
    dt.setData('text/x-ombrel-address', a);
    const target = document.querySelector(`#stage .book-view .ov-ftree-folder[data-key="${k}"]`);
    target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
  }, [address, key]);
  await dropAddress('', '@stored/g1');
  await page.waitForFunction(() => document.body.textContent.includes('Type an address (user@host[:port]) before dropping it into the book'));
  await dropAddress('ops@gate.example:2200', '@stored/g1');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('ombrel-sshbook')).targets.some((m) => m.host === 'gate.example'));
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('ombrel-sshbook')).targets.find((m) => m.host === 'gate.example'));
  assert.deepEqual(saved, { host: 'gate.example', user: 'ops', port: 2200, group: 'g1' });
  await page.waitForFunction(() => document.body.textContent.includes('Saved ops@gate.example:2200 to the book'));

  // A new group under "Connections": named inline, saved, and its folder takes the focus.
  await page.click('#stage .book-view .ov-ftree-folder[data-key="@stored"] button[aria-label="New group"]');
  await page.waitForSelector('#stage .book-view .ov-group-draft input');
  await page.keyboard.type('Ops');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('ombrel-sshbook')).groups.some((g) => g.name === 'Ops'));
  const id = await page.evaluate(() => JSON.parse(localStorage.getItem('ombrel-sshbook')).groups.find((g) => g.name === 'Ops').id);
  await page.waitForFunction((k) => document.activeElement?.matches?.(`.ov-ftree-folder[data-key="${k}"]`), `@stored/${id}`);
  noPageErrors(page);
  await page.context().close();
});

test('the book view: "Edit address…" moves a saved machine to a checked address with its name, group and screens; a refused or abandoned edit changes nothing', async () => {
  const page = await openWithBook();
  await page.click('#connections-btn');
  const OLD = 'me@box.example:2222';
  await page.waitForSelector(`#stage .book-view [data-tkey="${OLD}"]`);
  const book = () => page.evaluate(() => JSON.parse(localStorage.getItem('ombrel-sshbook')));
  const before = await book();
  const editAddress = async (key) => {
    await page.click(`#stage .book-view [data-tkey="${key}"] button[aria-label="Edit or remove"]`);
    await page.waitForSelector('#ws-target-menu:popover-open');
    assert.deepEqual(await page.$$eval('#ws-target-menu .ov-menu__item', (is) => is.map((i) => i.textContent.trim())), ['Rename…', 'Edit address…', 'Remove']);
    await page.click('#ws-target-menu .ov-menu__item >> text=Edit address…');
    await page.waitForFunction(() => document.activeElement?.matches('#stage .ov-target-draft input'));
  };

  // The draft starts from the machine's address, focused.
  await editAddress(OLD);
  assert.equal(await page.$eval('#stage .ov-target-draft input', (i) => i.value), OLD);
  // Refused addresses: a toast each, and the book stays as it was.
  for (const [typed, toast] of [['-oProxyCommand=x', 'That host name is not valid'], ['-l@box.example', 'That user name is not valid'], ['me@box.example:70000', 'The port must be a number from 1 to 65535']]) {
    await page.fill('#stage .ov-target-draft input', typed);
    await page.keyboard.press('Enter');
    await page.waitForFunction((text) => [...document.querySelectorAll('.ov-toast')].some((n) => n.textContent.includes(text)), toast);
    await page.waitForSelector('#stage .ov-target-draft', { state: 'detached' });
    assert.deepEqual(await book(), before, typed);
    await editAddress(OLD);
  }
  // Escape leaves it alone.
  await page.fill('#stage .ov-target-draft input', 'ops@elsewhere.example');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#stage .ov-target-draft', { state: 'detached' });
  assert.deepEqual(await book(), before);

  // A good address moves the machine: the default port is dropped, the rest kept.
  await editAddress(OLD);
  await page.fill('#stage .ov-target-draft input', 'ops@box2.example');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => JSON.parse(localStorage.getItem('ombrel-sshbook')).targets.some((m) => m.host === 'box2.example'));
  assert.deepEqual((await book()).targets, [{ host: 'box2.example', user: 'ops', name: 'Box', group: 'g1', screens: [{ n: 1 }] }]);
  // A machine without a port is keyed with an empty one.
  await page.waitForSelector('#stage .book-view [data-tkey="ops@box2.example:"]');
  await page.waitForSelector('#stage .book-view [data-tkey="ops@box2.example:#1"]');
  assert.equal(await page.$(`#stage .book-view [data-tkey="${OLD}"]`), null);
  noPageErrors(page);
  await page.context().close();
});

test('a pane\'s wrench flips it to the session\'s detail and "Back to terminal" flips it back', async () => {
  const page = await open({
    sessions: { local: [{ session_id: S1, state: 'idle', session_type: 'shell', cwd: '/tmp/proj', session_name: 'sh' }] },
    types: [{ id: 'shell', label: 'Shell', resumable: false }],
  }, `.ov-row--session[data-sid="${S1}"]`);
  await page.evaluate(() => window.__ombrelApp.views().addView());
  await page.waitForSelector('#stage .ws-pane--empty');
  await page.click(`.ov-row--session[data-sid="${S1}"] .ov-sess-name`);
  const pane = `#stage .ws-pane[data-sid="${S1}"]`;
  await page.waitForSelector(`${pane} .xterm-rows`);
  const faces = () => page.$eval(pane, (p) => [p.querySelector('.termhost').hidden, p.querySelector('.detail-area').hidden]);
  // The detail slides down over the pane's body and back up: its transform runs both ways.
  // The card slides over the terminal, which is still drawn under it until the card is in place.
  await page.$eval(pane, (p) => {
    window.__slides = [];
    window.__under = [];
    const area = p.querySelector('.detail-area');
    area.addEventListener('transitionstart', (e) => {
      if (e.propertyName === 'transform' && e.target === area) window.__under.push(p.querySelector('.termhost').hidden ? 'empty' : 'terminal');
    });
    area.addEventListener('transitionend', (e) => {
      if (e.propertyName === 'transform') window.__slides.push(e.target.classList.contains('rd-open') ? 'down' : 'up');
    });
  });
  await page.click(`${pane} .ov-pane__actions button[aria-label="Detail & settings"]`);
  await page.waitForSelector(`${pane} .detail-area .ov-settingsshell`);
  assert.equal(await page.$eval(`${pane} .ov-pane__actions button[aria-label="Back to terminal"]`, (b) => b.getAttribute('aria-pressed')), 'true');
  await page.waitForFunction(() => window.__slides.includes('down'));
  assert.deepEqual(await page.evaluate(() => window.__under), ['terminal']);
  await page.waitForFunction((p) => document.querySelector(`${p} .termhost`).hidden, pane);
  assert.deepEqual(await faces(), [true, false]);
  const look = await page.$eval(pane, (p) => {
    const area = p.querySelector('.detail-area');
    const wrap = p.querySelector('.pane-body-wrap').getBoundingClientRect();
    const r = area.getBoundingClientRect();
    const card = getComputedStyle(area.firstElementChild);
    const rail = p.querySelector('.ov-settingsshell__rail').getBoundingClientRect();
    const back = p.querySelector('.ov-settingsshell__item[data-id="back"]');
    return {
      duration: getComputedStyle(area).transitionDuration.split(', ')[0], transform: getComputedStyle(area).transform,
      covers: [r.top - wrap.top, r.left - wrap.left, r.width - wrap.width, r.height - wrap.height].map(Math.round),
      card: [card.borderTopWidth, card.borderTopLeftRadius, card.borderBottomLeftRadius, card.borderBottomRightRadius, card.boxShadow !== 'none'],
      backAtBottom: Math.round(rail.bottom - back.getBoundingClientRect().bottom) <= 9, backBorder: getComputedStyle(back).borderTopWidth,
    };
  });
  assert.deepEqual(look, { duration: '0.26s', transform: 'none', covers: [0, 0, 0, 0], card: ['0px', '0px', '8px', '8px', true], backAtBottom: true, backBorder: '1px' });
  await page.click(`${pane} .ov-settingsshell__item[data-id="back"]`);
  await page.waitForFunction((p) => document.querySelector(`${p} .detail-area`).hidden, pane);
  assert.deepEqual(await page.evaluate(() => window.__slides), ['down', 'up']);
  assert.deepEqual(await faces(), [false, true]);
  assert.equal((await sent(page, 'attach')).length, 1);
  noPageErrors(page);
  await page.context().close();
});

test('a stopped conversation\'s start button resumes it in its folder and opens the new session', async () => {
  const NEW = '77777777-7777-4777-8777-777777777777';
  const page = await open({
    sessions: { local: [] },
    types: [{ id: 'claude', label: 'Claude', resumable: true }],
    recent: { local: [{ session_id: R1, session_type: 'claude', title: 'old talk', project: '/tmp/app', last_ts: Date.now() - 60_000, dir_exists: true, transcript_exists: true }] },
  }, '.ov-runner-card');
  await page.evaluate(([sid]) => {
    window.__hub.handlers.resume = (n, m, rid) => {
      window.__hub.reply(n, { op: 'spawned', id: m.id, session_id: sid });
      window.__hub.setSessions(rid, [{ session_id: sid, state: 'idle', session_type: 'claude', cwd: m.cwd, session_name: 'old talk' }]);
    };
    window.__ombrelApp.dashboard().openTab('local', 'open');
  }, [NEW]);
  await page.click(`[data-kind="recent"][data-recent-id="${R1}"] .ov-sess-newgo`);
  await page.waitForSelector(`#stage .ws-direct[data-sid="${NEW}"]`);
  assert.deepEqual((await sent(page, 'resume')).map((m) => [m.session_type, m.prior_session_id, m.cwd]), [['claude', R1, '/tmp/app']]);
  await page.waitForSelector(`.ov-row--session.ov-row--active[data-sid="${NEW}"]`);
  noPageErrors(page);
  await page.context().close();
});
