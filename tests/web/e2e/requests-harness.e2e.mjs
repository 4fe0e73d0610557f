// The answers to the page's session requests, from the real runner through
// tools/page-harness: the page's ids are numbers and the runner echoes them as
// numbers, and every waiting request is settled by its id. A refused request
// shows its failure text with the runner's own words; an accepted one ends
// its wait, so a later close of the runner link reports nothing.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessSkip, startHarness, waitSent } from './support/harness.mjs';

const skip = harnessSkip();
const countOp = (got, op) => got.filter((x) => x.msg.op === op).length;

// Every toast the page shows from now on, as text, oldest first (window.__toasts).
const recordToasts = (page) => page.evaluate(() => {
  window.__toasts = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        for (const x of n.matches('.ov-toast') ? [n] : n.querySelectorAll('.ov-toast')) window.__toasts.push(x.textContent.trim());
      }
    }
  }).observe(document.body, { childList: true, subtree: true });
});
const toasts = (page) => page.evaluate(() => window.__toasts.slice());
const waitToast = async (page, prefix) => (await page.waitForFunction(
  (p) => window.__toasts.find((x) => x.startsWith(p)), prefix, { timeout: 20000 })).jsonValue();

// The page's own call of a request function of the shell: requests.<name>(...args).
const call = (page, name, ...args) => page.evaluate(([n, a]) => window.__ombrelApp.requests[n](...a), [name, args]);

test('answers to the page\'s session requests on the harness', { skip }, async (t) => {
  const h = await startHarness({ prefix: 'ombrel-answers-' });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(async () => { await browser.close(); await h.stop(); });
  const work = path.join(h.dir, 'home', 'work');
  const gone = path.join(work, 'gone');
  mkdirSync(gone, { recursive: true });
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 800 } })).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(h.base);
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.status === 'open');
  await recordToasts(page);

  await t.test('a start in a folder removed after it was picked: "Start failed: " and the runner\'s text', async () => {
    await page.click('#sidebar .ov-runner-card[data-rid="local"] .ov-rtabs__new');
    await page.waitForSelector('.ov-newcomp');
    if (!(await page.$('.ov-newcomp [data-cmd="shell"]'))) await page.click('.ov-newcomp .ov-seg__opt >> text=Shell');
    await page.click('.ov-newcomp [data-cmd="shell"] .ov-sess-pick');
    // down the tree from the home folder: open each level, then choose the last
    const chain = [path.dirname(work), work, gone];
    for (const [i, dir] of chain.entries()) {
      const row = `.folder-pick-pop .ov-fpick__row[data-path="${dir}"]`;
      await page.waitForSelector(row);
      await page.focus(row);
      await page.keyboard.press(i < chain.length - 1 ? 'ArrowRight' : 'Enter');
    }
    await page.waitForSelector(`.ov-newcomp [data-cmd="shell"][data-cwd="${gone}"]`);
    rmSync(gone, { recursive: true });
    const before = countOp(await h.sent(), 'spawn');
    await page.click('.ov-newcomp [data-cmd="shell"] .ov-sess-newgo');
    const spawn = (await waitSent(h, (g) => countOp(g, 'spawn') > before)).filter((x) => x.msg.op === 'spawn').at(-1).msg;
    assert.equal(typeof spawn.id, 'number');
    const shown = await waitToast(page, 'Start failed: ');
    assert.ok(shown.length > 'Start failed: '.length, shown);
    assert.equal(await page.evaluate(() => window.__ombrelApp.conns.pendingSpawns.size), 0);
  });

  await t.test('each request kind that can fail shows its failure text; a failed restart is no longer respawning', async () => {
    const bogus = '00000000-0000-4000-8000-000000000000';
    // a conversation of a type this runner does not have: refused whatever agents the machine has
    const row = { session_id: bogus, session_type: 'no-such-type', project: work };
    const cases = [
      ['restoreSession', ['local', { session_id: bogus }, null], 'Restore failed: '],
      ['resumeSession', ['local', bogus], 'Resume failed: '],
      ['restartSession', ['local', bogus], 'Restart failed: '],
      ['putOffRestart', ['local', bogus], 'The restart was not put off: '],
      ['resumeRecent', ['local', row, null], 'Resume failed: '],
      ['grabRecent', ['local', row, null], 'Take over failed: '],
      ['setSessionCompactAt', ['local', bogus, 50], 'The threshold was not set: '],
      ['setSessionMail', ['local', bogus, false], 'The mail switch was not set: '],
    ];
    // a connect where this client is offered SSH: a host the runner refuses
    if (await page.evaluate(() => (window.__ombrelApp.store.runners.get('local').commands ?? []).some((c) => c.id === 'ssh' && c.needs_params))) {
      cases.push(['connectTarget', ['local', { host: '-oProxyCommand=x' }, 'ssh', null], 'Connect failed: ']);
    }
    for (const [name, args, prefix] of cases) {
      const seen = (await toasts(page)).filter((x) => x.startsWith(prefix)).length;
      const id = await call(page, name, ...args);
      assert.equal(typeof id, 'number', name);
      await page.waitForFunction(([p, k]) => window.__toasts.filter((x) => x.startsWith(p)).length > k, [prefix, seen], { timeout: 20000 });
      const text = (await toasts(page)).filter((x) => x.startsWith(prefix)).at(-1);
      assert.ok(text.length > prefix.length, `${name}: ${text}`);
      assert.equal(await page.evaluate((k) => window.__ombrelApp.conns.pendingSpawns.has(k), `local#${id}`), false, name);
    }
    assert.equal(await call(page, 'isRespawning', 'local', bogus), false);
    assert.ok(!(await toasts(page)).some((x) => x.startsWith('Restore didn’t complete')));
  });

  await t.test('an accepted put-off ends its wait: the runner link closing afterwards reports nothing', async () => {
    await page.evaluate((cwd) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', cwd, () => {}), work);
    const sid = await (await page.waitForFunction(() => [...window.__ombrelApp.store.runners.get('local').sessions.values()]
      .find((s) => s.session_type === 'shell' && s.state !== 'dead')?.session_id, null, { timeout: 20000 })).jsonValue();
    const id = await page.evaluate((s) => new Promise((resolve) => {
      const conn = window.__ombrelApp.conns.connFor('local');
      let mine = null;
      conn.addEventListener('json', (e) => { if (mine !== null && e.detail?.id === mine) resolve([mine, e.detail.op]); });
      mine = window.__ombrelApp.requests.putOffRestart('local', s);
    }), sid);
    assert.equal(id[1], 'ok');
    assert.equal(await page.evaluate((k) => window.__ombrelApp.conns.pendingSpawns.has(k), `local#${id[0]}`), false);
    const runnerConn = (await h.sent()).find((x) => x.msg.op === 'put_off_restart').conn;
    const before = (await toasts(page)).length;
    assert.deepEqual(await h.drop(runnerConn), { dropped: true });
    await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local').status === 'closed');
    await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local').status === 'open', null, { timeout: 20000 });
    const after = (await toasts(page)).slice(before);
    assert.ok(!after.some((x) => /connection lost|not put off/.test(x)), after.join('\n'));
  });

  assert.deepEqual(errors, []);
});
