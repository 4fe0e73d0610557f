// Attention in the whole page against the stand-in hub: a wait raises one desktop
// notification and one sound while the page is not in front, a click on the
// notification opens the session, the dock hears the counts, the badge walks the
// waiting sessions oldest first.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN, noPageErrors } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';
import { startHarness, harnessSkip, waitSent } from './support/harness.mjs';
import { appendFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';

const S = ['1', '2', '3', '4'].map((d) => `${d.repeat(8)}-${d.repeat(4)}-4${d.repeat(3)}-8${d.repeat(3)}-${d.repeat(12)}`);
const sess = (sid, title) => ({ session_id: sid, state: 'working', session_type: 'shell', cwd: '/tmp', session_name: title, title });
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [sess(S[0], 'alpha'), sess(S[1], 'b'), sess(S[2], 'c'), sess(S[3], 'd')] } };

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

// Every play of a media element, its address in window.__plays.
const spyOnPlays = (page) => page.addInitScript(() => {
  window.__plays = [];
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function spy() {
    window.__plays.push(this.src);
    return play.call(this).catch(() => {});
  };
});

async function open() {
  const page = await openHubPage(browser, FIXTURE);
  await spyOnPlays(page);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S[3]}"]`);
  return page;
}

const runnerConn = (page) => page.evaluate(() => window.__hub.calls.find((x) => x.op === 'open:ws').conn);
const invokes = (page, cmd) => page.evaluate((c) => window.__hub.invokes.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const unread = (page, sid, on, since = Date.now()) => page.evaluate(async ([s, o, t]) => {
  const conn = window.__hub.calls.find((x) => x.op === 'open:ws').conn;
  window.__hub.event(conn, { ev: 'unread', session_id: s, unread: o, unread_since: t, now_ms: Date.now() });
}, [sid, on, since]);

test('a wait: one notification and one sound while in the background; the click opens it; dock counts; several names', async () => {
  const page = await open();
  // Headless pages all count as focused unless the emulation is switched off.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
  const other = await page.context().newPage();
  await other.bringToFront();
  assert.equal(await page.evaluate(() => document.hasFocus()), false);
  await unread(page, S[0], true);
  await page.waitForFunction(() => window.__hub.invokes.some((x) => x.cmd === 'notify_session'));
  assert.deepEqual(await invokes(page, 'notify_session'), [{ title: 'Ombrel Vask — waiting for you', body: 'alpha finished and is waiting.', rid: 'local', sid: S[0] }]);
  await page.waitForFunction(() => window.__plays.length > 0);
  const plays = await page.evaluate(() => window.__plays);
  assert.equal(plays.length, 1);
  assert.match(plays[0], /\/assets\/sounds\/synthetic-switch_001\.ogg$/);
  assert.equal(await page.$eval('#ombrel-badge', (b) => [b.hidden, b.textContent].join('|')), 'false|1 waiting');

  // the click on the notification opens the session and marks it seen
  await page.evaluate((sid) => window.__hub.emit('ombrel:notification-click', { rid: 'local', sid }), S[0]);
  await page.waitForFunction((sid) => window.__hub.calls.some((x) => x.op === 'seen' && x.msg.session_id === sid), S[0]);
  await page.waitForFunction((sid) => window.__hub.calls.some((x) => x.op === 'attach' && x.msg.session_id === sid), S[0]);
  await unread(page, S[0], false);
  await page.waitForSelector('#ombrel-badge[hidden]', { state: 'attached' });
  const rumble = await invokes(page, 'attention_rumble');
  assert.deepEqual(rumble, [{ unread: 0, fresh: false, loud: 0 }, { unread: 1, fresh: true, loud: 1 }, { unread: 0, fresh: false, loud: 0 }]);

  // three at once: the last notification names all three, the signalling one first
  for (const sid of S.slice(1)) await unread(page, sid, true);
  await page.waitForFunction(() => window.__hub.invokes.filter((x) => x.cmd === 'notify_session').length === 4);
  assert.equal((await invokes(page, 'notify_session')).at(-1).body, '3 waiting: d, b, c');
  await page.waitForSelector('#ombrel-badge:text("3 waiting")');

  // in front: nothing is raised
  await page.bringToFront();
  await page.waitForFunction(() => document.hasFocus());
  await unread(page, S[0], true);
  await page.waitForSelector('#ombrel-badge:text("4 waiting")');
  assert.equal((await invokes(page, 'notify_session')).length, 4);
  noPageErrors(page);
  await page.context().close();
});

test('the badge walks the waiting sessions oldest first, then again; seen-all marks them all', async () => {
  const page = await open();
  // Seconds apart, so a loaded machine's delays between the events cannot reorder them.
  const t0 = Date.now() - 60000;
  await unread(page, S[2], true, t0 + 30000);
  await unread(page, S[1], true, t0 + 10000);
  await unread(page, S[3], true, t0 + 20000);
  await page.waitForSelector('#ombrel-badge:text("3 waiting")');
  assert.equal(await page.$eval('#seen-all', (b) => b.hidden), false);
  const seenOrder = async (n) => {
    await page.waitForFunction((k) => window.__hub.calls.filter((x) => x.op === 'seen').length >= k, n);
    return page.evaluate(() => window.__hub.calls.filter((x) => x.op === 'seen').map((x) => x.msg.session_id));
  };
  for (let i = 1; i <= 4; i++) {
    await page.click('#ombrel-badge');
    await seenOrder(i);
  }
  assert.deepEqual(await seenOrder(4), [S[1], S[3], S[2], S[1]]);
  await page.click('#seen-all');
  assert.deepEqual((await seenOrder(7)).slice(4).sort(), [S[1], S[2], S[3]].sort());
  for (const sid of S.slice(1)) await unread(page, sid, false);
  await page.waitForSelector('#ombrel-badge[hidden]', { state: 'attached' });
  assert.equal(await page.$eval('#seen-all', (b) => b.hidden), true);
  await runnerConn(page);
  noPageErrors(page);
  await page.context().close();
});

// The same road from a real bell: the harness's login shells ring once in a folder
// named "ring" (its .profile says so); the real runner passes the bell on, the page
// behind another raises one notification with one sound, and a click on it opens
// the session.
test('a bell in a real shell while the page is behind another: one notification, one sound, the click opens it', { skip: harnessSkip() }, async () => {
  const harness = await startHarness({ prefix: 'ombrel-bell-' });
  appendFileSync(path.join(harness.dir, 'home/.profile'), "case \"$PWD\" in */ring) sleep 1; printf '\\a' ;; esac\n");
  const b = await openBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] });
  try {
    const context = await b.newContext();
    const page = await context.newPage();
    await spyOnPlays(page);
    await page.goto(harness.base);
    await page.waitForFunction(() => window.__ombrelApp?.store.runners.get('local')?.commands?.some((c) => c.id === 'shell'), null, { timeout: 60000 });
    // Behind another page: without focus emulation the page reports no focus.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Emulation.setFocusEmulationEnabled', { enabled: false });
    const other = await context.newPage();
    await other.bringToFront();
    await page.waitForFunction(() => !document.hasFocus());
    const ring = path.join(harness.dir, 'home/ring');
    mkdirSync(ring);
    await page.evaluate((cwd) => window.__ombrelApp.conns.send('local', { op: 'spawn', session_type: 'shell', cwd }), ring);
    const sid = await (await page.waitForFunction(() => [...window.__ombrelApp.store.runners.get('local').sessions.keys()][0])).jsonValue();
    const notified = async () => (await harness.calls()).filter((c) => c.cmd === 'notify_session').map((c) => c.args);
    let got = await notified();
    for (const end = Date.now() + 60000; !got.length && Date.now() < end;) {
      await new Promise((r) => setTimeout(r, 50));
      got = await notified();
    }
    assert.equal(got.length, 1, JSON.stringify(got));
    assert.equal(got[0].title, 'Ombrel Vask — waiting for you');
    assert.equal(got[0].sid, sid);
    assert.equal(got[0].rid, 'local');
    assert.match(got[0].body, / finished and is waiting\.$/);
    await page.waitForFunction(() => window.__plays.length > 0);
    assert.deepEqual((await page.evaluate(() => window.__plays)).map((u) => u.replace(/^.*\//, '')), ['synthetic-switch_001.ogg']);
    // The bell also marks the session as waiting; the click opens it and marks it seen.
    await page.waitForFunction((s) => window.__ombrelApp.store.runners.get('local').sessions.get(s).unread, sid, { timeout: 30000 });
    await fetch(harness.url('/__harness/emit?event=ombrel%3Anotification-click'), { method: 'POST', body: JSON.stringify({ rid: 'local', sid }) });
    await waitSent(harness, (m) => m.some((x) => x.msg.op === 'seen' && x.msg.session_id === sid), 30000);
    await page.waitForFunction((s) => !window.__ombrelApp.store.runners.get('local').sessions.get(s).unread, sid, { timeout: 30000 });
  } finally {
    await b.close();
    await harness.stop();
  }
});

// The page icon on the real hub: a session that only works (a shell retitling itself,
// never waiting) changes the store again and again, and the icon is not set anew.
test('a busy session that never waits leaves the page icon alone', { skip: harnessSkip() }, async () => {
  const harness = await startHarness({ prefix: 'ombrel-icon-' });
  // The shell in "busy" retitles itself every 0.3 s: each title is a store change.
  appendFileSync(path.join(harness.dir, 'home/.profile'), 'case "$PWD" in */busy) i=0; while sleep 0.3; do i=$((i+1)); printf "\\033]2;t%s\\033\\\\" $i; done ;; esac\n');
  const b = await openBrowser();
  try {
    const page = await b.newPage();
    await page.goto(harness.base);
    await page.waitForFunction(() => window.__ombrelApp?.store.runners.get('local')?.commands?.some((c) => c.id === 'shell'), null, { timeout: 60000 });
    await page.waitForFunction(() => document.getElementById('favicon')?.getAttribute('href')?.startsWith('data:'));
    await page.evaluate(() => {
      window.__icon = { writes: 0, changes: 0 };
      new MutationObserver((r) => { window.__icon.writes += r.length; }).observe(document.getElementById('favicon'), { attributes: true });
      window.__ombrelApp.store.addEventListener('change', () => { window.__icon.changes += 1; });
    });
    const busy = path.join(harness.dir, 'home/busy');
    mkdirSync(busy);
    await page.evaluate((cwd) => window.__ombrelApp.conns.send('local', { op: 'spawn', session_type: 'shell', cwd }), busy);
    // Many store changes from the working session, none of them a wait.
    await page.waitForFunction(() => window.__icon.changes >= 6, null, { timeout: 60000 });
    const seen = await page.evaluate(() => ({ ...window.__icon, unread: [...window.__ombrelApp.store.runners.get('local').sessions.values()].some((s) => s.unread) }));
    assert.equal(seen.unread, false);
    assert.equal(seen.writes, 0, JSON.stringify(seen));
  } finally {
    await b.close();
    await harness.stop();
  }
});
