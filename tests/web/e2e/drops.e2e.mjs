// Dropping sidebar rows onto panes in the whole page against a stand-in hub, with
// real drags: a new-session row, a recent conversation, a saved connection and an
// offer to restore each start their session into the pane they were dropped on
// (filling its centre or splitting it on the dropped side); the direct view takes
// them as one replace-only target, but not a recent conversation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, ORIGIN, noPageErrors } from './serve_web.mjs';
import { fakeHubScript } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const S2 = '22222222-2222-4222-8222-222222222222';
const R1 = '55555555-5555-4555-8555-555555555555';
const BOOK = { v: 3, groups: [], recent: [], recentMax: 10, targets: [{ host: 'box.example', user: 'me', name: 'Box' }] };
const FIXTURE = {
  runners: [{ id: 'local', label: 'local' }],
  sessions: { local: [{ session_id: S1, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: 'one' }] },
  types: [
    { id: 'shell', label: 'Shell', resumable: false },
    { id: 'claude', label: 'Claude', resumable: true, forkable: true },
    { id: 'ssh', label: 'SSH', needs_params: true, params: ['user', 'port', 'host'] },
  ],
  recent: { local: [{ session_id: R1, session_type: 'claude', title: 'earlier work', project: '/tmp/proj', last_ts: Date.now() - 60_000, count: 2, dir_exists: true, transcript_exists: true }] },
  restorable: { local: [{ session_id: S2, session_type: 'claude', name: 'old work', cwd: '/tmp/old' }] },
};

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open() {
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' } });
  await page.addInitScript((b) => localStorage.setItem('ombrel-sshbook', JSON.stringify(b)), BOOK);
  await page.addInitScript(fakeHubScript, FIXTURE);
  // Resumes, forks and restores start a new session as the runner would.
  await page.addInitScript(() => {
    const wait = setInterval(() => {
      if (!window.__hub) return;
      clearInterval(wait);
      for (const op of ['resume', 'fork', 'restore_session']) {
        window.__hub.handlers[op] = (n, m, rid) => {
          const sid = `77777777-7777-4777-8777-${String(window.__hub.next++).padStart(12, '0')}`;
          window.__hub.reply(n, { op: 'spawned', id: m.id, session_id: sid });
          window.__hub.setSessions(rid, [...window.__hub.sessions[rid], { session_id: sid, state: 'idle', session_type: 'claude', cwd: m.cwd ?? '/tmp/old' }]);
        };
      }
    }, 0);
  });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`#sidebar [data-kind="restore"][data-sid="${S2}"]`);
  return page;
}

const sent = (page, op) => page.evaluate((o) => window.__hub.calls.filter((x) => x.op === o).map((x) => x.msg), op);
const tab = (page, name) => page.evaluate((n) => window.__ombrelApp.dashboard().openTab('local', n), name);

// The sidebar rows that can be dropped, each made visible first.
const ROWS = {
  async newTile(page) {
    await tab(page, 'new');
    await page.waitForSelector('#sidebar .ov-newcomp');
    if (!(await page.$('#sidebar .ov-newcomp [data-cmd="shell"]'))) await page.click('#sidebar .ov-newcomp .ov-seg__opt >> text=Shell');
    if (!(await page.$('#sidebar .ov-newcomp [data-cmd="shell"][data-cwd="/tmp"]'))) {
      await page.click('#sidebar .ov-newcomp [data-cmd="shell"] .ov-sess-pick');
      await page.waitForSelector('.folder-pick-pop .ov-fpick__row');
      await page.keyboard.press('Enter');
    }
    return '#sidebar .ov-newcomp [data-cmd="shell"][data-cwd="/tmp"] .ov-sess-name';
  },
  async recent(page) {
    await tab(page, 'open');
    await page.click('#sidebar .ov-open__kinds [data-value="agent"]');
    return `#sidebar [data-kind="recent"][data-recent-id="${R1}"] .ov-sess-name`;
  },
  async target(page) {
    await tab(page, 'open');
    await page.click('#sidebar .ov-open__kinds [data-value="ssh"]');
    return '#sidebar [data-kind="target"] .ov-sess-name';
  },
  async restore(page) {
    await tab(page, 'restore');
    return `#sidebar [data-kind="restore"][data-sid="${S2}"] .ov-sess-name`;
  },
  async session(page) {
    await tab(page, 'running');
    return `#sidebar .ov-row--session[data-sid="${S1}"] .ov-sess-name`;
  },
};

async function addView(page) {
  await page.click('.ws-tabs .ov-views__add');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#stage .ws-pane .ov-emptypane');
}

// A real drag from `from` to a point of `to` (fractions of its box), looking at the
// stage's drop highlight just before letting go.
async function drag(page, from, to, at = [0.5, 0.5]) {
  await page.waitForSelector(from);
  const a = await (await page.$(from)).boundingBox();
  const b = await (await page.$(to)).boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 8, a.y + a.height / 2, { steps: 2 });
  const x = b.x + b.width * at[0];
  const y = b.y + b.height * at[1];
  await page.mouse.move(x, y, { steps: 4 });
  await page.mouse.move(x + 1, y, { steps: 1 });
  const mark = await page.evaluate(() => {
    const o = document.querySelector('#stage .pane-drop');
    return o ? [o.dataset.zone, o.title] : null;
  });
  await page.mouse.up();
  return mark;
}

const NEW_SID = { newTile: '33333333', recent: '77777777', target: '44444444', restore: '77777777' };
const OP = { newTile: 'spawn', recent: 'resume', target: 'spawn_with_params', restore: 'restore_session' };

test('each launching row dropped on an empty pane starts its session in that pane', async () => {
  const page = await open();
  for (const kind of ['newTile', 'recent', 'target', 'restore']) {
    await addView(page);
    const row = await ROWS[kind](page);
    const before = (await sent(page, OP[kind])).length;
    const mark = await drag(page, row, '#stage .ws-pane');
    assert.deepEqual(mark, ['centre', 'Replace'], kind);
    await page.waitForSelector(`#stage .ws-pane[data-sid^="${NEW_SID[kind]}"] .xterm-rows`);
    assert.equal((await sent(page, OP[kind])).length, before + 1, kind);
    assert.equal(await page.$$eval('#stage .ws-pane', (n) => n.length), 1, kind);
  }
  const [spawn] = await sent(page, 'spawn');
  assert.deepEqual([spawn.session_type, spawn.cwd], ['shell', '/tmp']);
  const [resume] = await sent(page, 'resume');
  assert.deepEqual([resume.session_type, resume.prior_session_id, resume.cwd], ['claude', R1, '/tmp/proj']);
  const [dial] = await sent(page, 'spawn_with_params');
  assert.deepEqual([dial.session_type, dial.params], ['ssh', [['user', 'me'], ['host', 'box.example']]]);
  assert.deepEqual((await sent(page, 'restore_session')).map((m) => [m.session_id, m.mode ?? null]), [[S2, null]]);
  noPageErrors(page);
  await page.context().close();
});

test('a launching row dropped on a pane\'s edge splits it, the new session on that side', async () => {
  const page = await open();
  await addView(page);
  assert.equal(await drag(page, await ROWS.session(page), '#stage .ws-pane') !== null, true);
  await page.waitForSelector(`#stage .ws-pane[data-sid="${S1}"] .xterm-rows`);
  const mark = await drag(page, await ROWS.restore(page), `#stage .ws-pane[data-sid="${S1}"]`, [0.95, 0.5]);
  assert.deepEqual(mark, ['right', 'Add to side']);
  await page.waitForSelector('#stage .ws-pane[data-sid^="77777777"] .xterm-rows');
  assert.deepEqual(await page.$$eval('#stage .ws-pane', (ns) => ns.map((n) => (n.dataset.sid ?? '').slice(0, 8))), ['11111111', '77777777']);
  const root = await page.evaluate(() => JSON.parse(localStorage['ombrel-vs.workspaces']).workspaces[1].root);
  assert.equal(root.dir, 'row');
  noPageErrors(page);
  await page.context().close();
});

test('the direct view takes a session, a new-session row, a connection and an offer, but not a recent conversation', async () => {
  const page = await open();
  await page.waitForSelector('#stage > .empty');
  // a recent conversation: no highlight, nothing sent, the placeholder stays
  assert.equal(await drag(page, await ROWS.recent(page), '#stage'), null);
  assert.equal((await sent(page, 'resume')).length, 0);
  assert.ok(await page.$('#stage > .empty'));
  // a session row opens that session
  assert.deepEqual(await drag(page, await ROWS.session(page), '#stage'), ['centre', 'Replace']);
  await page.waitForSelector(`#stage .ws-direct[data-sid="${S1}"] .xterm-rows`);
  // the others start theirs, shown in the direct view in place of what it showed (edges too)
  for (const kind of ['newTile', 'target', 'restore']) {
    const before = (await sent(page, OP[kind])).length;
    assert.deepEqual(await drag(page, await ROWS[kind](page), '#stage', [0.05, 0.5]), ['centre', 'Replace'], kind);
    await page.waitForSelector(`#stage .ws-direct[data-sid^="${NEW_SID[kind]}"] .xterm-rows`);
    assert.equal((await sent(page, OP[kind])).length, before + 1, kind);
  }
  assert.equal((await sent(page, 'resume')).length, 0);
  assert.equal(await page.$$eval('.ws-tabs .ov-view', (n) => n.length), 1);
  noPageErrors(page);
  await page.context().close();
});

test('a pane dragged by its head is drawn at 0.45 while it moves, and the drop highlight fades in over --dur', async () => {
  const page = await open();
  await addView(page);
  await drag(page, await ROWS.session(page), '#stage .ws-pane');
  await page.waitForSelector(`#stage .ws-pane[data-sid="${S1}"] .xterm-rows`);
  await drag(page, await ROWS.restore(page), `#stage .ws-pane[data-sid="${S1}"]`, [0.95, 0.5]);
  await page.waitForSelector('#stage .ws-pane[data-sid^="77777777"] .xterm-rows');
  const from = await (await page.$(`#stage .ws-pane[data-sid="${S1}"] .ov-pane__name`)).boundingBox();
  const to = await (await page.$('#stage .ws-pane[data-sid^="77777777"]')).boundingBox();
  await page.evaluate(() => {
    window.__fades = [];
    new MutationObserver((ms) => {
      for (const m of ms) for (const n of m.addedNodes) {
        if (n.classList?.contains('pane-drop')) window.__fades.push(n.getAnimations().map((a) => [a.effect.getTiming().duration, a.effect.getKeyframes()[0]?.opacity ?? null]));
      }
    }).observe(document.getElementById('stage'), { childList: true, subtree: true });
  });
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(from.x + from.width / 2 + 8, from.y + from.height / 2, { steps: 2 });
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 4 });
  await page.mouse.move(to.x + to.width / 2 + 1, to.y + to.height / 2, { steps: 1 });
  const during = await page.evaluate((sid) => ({
    dragged: getComputedStyle(document.querySelector(`#stage .ws-pane[data-sid="${sid}"]`)).opacity,
    other: getComputedStyle(document.querySelector('#stage .ws-pane[data-sid^="77777777"]')).opacity,
    dur: parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--dur')) * 1000,
    fades: window.__fades,
  }), S1);
  await page.keyboard.press('Escape');
  await page.mouse.up();
  assert.deepEqual([during.dragged, during.other], ['0.45', '1']);
  assert.ok(during.fades.length > 0);
  assert.deepEqual(during.fades[0], [[during.dur, '0']]);
  await page.waitForFunction(() => !document.querySelector('#stage .ws-pane.dragging'));
  noPageErrors(page);
  await page.context().close();
});
