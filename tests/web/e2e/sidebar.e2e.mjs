// The sidebar's own behaviour on the whole page behind the stand-in hub: the
// "By time" order held while a name is edited (in the menu's field or the
// kit's own) or a drag runs and put right once after; the expired
// conversations' switch; view badges; ages and their refresh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const [A, B, C] = ['a', 'b', 'c'].map((x) => `${x.repeat(8)}-1111-4111-8111-111111111111`);
const shell = (sid, name) => ({ session_id: sid, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: name });
const recent = (id, title, extra = {}) => ({ session_id: id, session_type: 'claude', title, project: '/tmp', last_ts: 1000, ...extra });
const FIXTURE = {
  runners: [{ id: 'local', label: 'local' }],
  sessions: { local: [shell(A, 'alpha'), shell(B, 'beta'), shell(C, 'gamma')] },
  recent: { local: [recent('r1', 'kept'), recent('r2', 'gone one', { transcript_exists: false }), recent('r3', 'gone two', { transcript_exists: false })] },
};

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open() {
  const page = await openHubPage(browser, FIXTURE);
  await page.addInitScript(() => { if (!sessionStorage.getItem('__seeded')) { sessionStorage.setItem('__seeded', '1'); localStorage.clear(); } });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${C}"]`);
  return page;
}
// Two animation frames: a redraw the page asked for by then has run.
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const order = (page) => page.$$eval('#sidebar .ov-rows[data-layout="time"] .ov-row--session[data-sid]', (rs) => rs.map((r) => r.dataset.sid));
// An activity event for a session, on the page's runner link.
const active = (page, sid, ts) => page.evaluate(([s, t]) => {
  const conn = window.__hub.calls.find((c) => c.runner === 'local' && c.op === 'list').conn;
  window.__hub.event(conn, { ev: 'activity', session_id: s, last_ts: t });
}, [sid, ts]);

test('the Running layout switch: its knob stands 24 px further on per stop, on its track', async () => {
  const page = await open();
  const knob = () => page.$eval('#sidebar .ov-layout-switch', (g) => {
    const k = getComputedStyle(g, '::after'), track = getComputedStyle(g, '::before');
    const x = k.transform === 'none' ? 0 : new DOMMatrix(k.transform).m41;
    return { x, knob: [k.content, k.width], track: parseFloat(track.width), checked: g.querySelector('[aria-checked="true"]').textContent };
  });
  const seen = [];
  for (const label of ['Own list', 'By time', 'By folder', 'Own list']) {
    await page.click(`#sidebar .ov-layout-switch [role="radio"]:has-text("${label}")`);
    await page.waitForFunction((l) => document.querySelector('#sidebar .ov-layout-switch [aria-checked="true"]')?.textContent === l, label);
    seen.push(await knob());
  }
  assert.deepEqual(seen.map((k) => [k.checked, k.x]), [['Own list', 0], ['By time', 24], ['By folder', 48], ['Own list', 0]]);
  for (const k of seen) {
    assert.deepEqual(k.knob, ['""', '8px'], 'a knob is drawn');
    assert.ok(k.x + 8 <= k.track, `the knob stays on its track (${JSON.stringify(k)})`);
  }
  await page.context().close();
});

test('By time: the order held while a name is edited and while a drag runs, put right after', async () => {
  const page = await open();
  await page.click('#sidebar .ov-layout-switch [role="radio"]:has-text("By time")');
  await page.waitForSelector('#sidebar .ov-rows[data-layout="time"]');
  const now = Date.now();
  await active(page, A, now - 3000);
  await active(page, B, now - 2000);
  await active(page, C, now - 1000);
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('#sidebar .ov-rows[data-layout="time"] .ov-row--session[data-sid]')].map((r) => r.dataset.sid)) === want, JSON.stringify([C, B, A]));

  // a rename field open: activity moves nothing
  await page.evaluate((s) => window.__ombrelApp.dashboard().startRenameSession('local', s), B);
  await page.waitForSelector('#sidebar input');
  await active(page, A, now);
  await page.waitForFunction(([s, at]) => window.__ombrelApp.store.session('local', s).last_at === at, [A, now]);
  await frames(page);
  assert.deepEqual(await order(page), [C, B, A]);
  // Closed: put right at once, not at the next age refresh (30 s).
  await page.keyboard.press('Escape');
  await frames(page);
  assert.deepEqual(await order(page), [A, C, B]);

  // the kit's own name field (Enter on the name): held as well, put right once it closes
  await page.focus(`#sidebar .ov-row--session[data-sid="${C}"] .ov-sess-name`);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#sidebar .ov-row--session[data-sid="${C}"] .ov-sess-name .ov-inline-input`);
  await active(page, C, now + 500);
  await page.waitForFunction(([s, at]) => window.__ombrelApp.store.session('local', s).last_at === at, [C, now + 500]);
  await frames(page);
  assert.deepEqual(await order(page), [A, C, B]);
  assert.ok(await page.$(`#sidebar .ov-row--session[data-sid="${C}"] .ov-inline-input`), 'the field is still open');
  await page.keyboard.press('Escape');
  await frames(page);
  assert.deepEqual(await order(page), [C, A, B]);
  // The kit's field left for elsewhere (its name unchanged, so no rename
  // goes out and nothing else redraws): put right as it closes too.
  await page.focus(`#sidebar .ov-row--session[data-sid="${A}"] .ov-sess-name`);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#sidebar .ov-row--session[data-sid="${A}"] .ov-sess-name .ov-inline-input`);
  await active(page, A, now + 700);
  await page.waitForFunction(([s, at]) => window.__ombrelApp.store.session('local', s).last_at === at, [A, now + 700]);
  await frames(page);
  assert.deepEqual(await order(page), [C, A, B]);
  await page.evaluate(() => document.activeElement.blur());
  await frames(page);
  assert.deepEqual(await order(page), [A, C, B]);

  // a drag under way: held, and put right once when it ends
  const row = await page.$(`#sidebar .ov-row--session[data-sid="${B}"]`);
  await row.dispatchEvent('dragstart', { dataTransfer: await page.evaluateHandle(() => new DataTransfer()) });
  assert.ok(await page.evaluate(() => document.body.classList.contains('is-dragging')));
  await active(page, B, now + 1000);
  await page.waitForFunction(([s, at]) => window.__ombrelApp.store.session('local', s).last_at === at, [B, now + 1000]);
  await frames(page);
  assert.deepEqual(await order(page), [A, C, B]);
  await row.dispatchEvent('dragend');
  await frames(page);
  assert.deepEqual(await order(page), [B, A, C]);
  await page.context().close();
});

test('expired conversations: hidden until the switch is pressed, then drawn disabled with the verb "expired"; the switch is kept', async () => {
  const page = await open();
  await page.click('#sidebar .ov-rtab:has-text("Open")');
  await page.waitForSelector('#sidebar .ov-expired-toggle');
  const titles = () => page.$$eval('#sidebar [data-kind="recent"]', (rs) => rs.map((r) => r.querySelector('.ov-sess-name')?.textContent));
  assert.deepEqual(await titles(), ['kept']);
  assert.deepEqual(await page.$eval('#sidebar .ov-expired-toggle', (b) => [b.textContent, b.getAttribute('aria-pressed')]), ['Show expired (2)', 'false']);
  await page.click('#sidebar .ov-expired-toggle');
  await page.waitForFunction(() => document.querySelectorAll('#sidebar [data-kind="recent"]').length === 3);
  assert.deepEqual(await page.$eval('#sidebar .ov-expired-toggle', (b) => [b.textContent, b.getAttribute('aria-pressed')]), ['Hide expired (2)', 'true']);
  const gone = await page.$$eval('#sidebar [data-kind="recent"]', (rs) => rs.filter((r) => r.querySelector('.ov-sess-verb')?.textContent === 'expired')
    .map((r) => [r.querySelector('.ov-sess-name')?.textContent, r.matches('[aria-disabled="true"], .ov-row--disabled') || !!r.querySelector('[disabled]')]));
  assert.deepEqual(gone.sort(), [['gone one', true], ['gone two', true]]);
  assert.equal(await page.evaluate(() => localStorage.getItem('ombrel.showexpired')), '1');
  await page.reload();
  await page.waitForSelector('#sidebar .ov-runner-card');
  await page.click('#sidebar .ov-rtab:has-text("Open")');
  await page.waitForFunction(() => document.querySelectorAll('#sidebar [data-kind="recent"]').length === 3);
  await page.context().close();
});

test('own list: the stored order holds while the runner\'s list is still on its way, whatever order the list comes in', async () => {
  const page = await openHubPage(browser, { runners: [{ id: 'local', label: 'local' }], sessions: { local: [shell(C, 'gamma'), shell(B, 'beta'), shell(A, 'alpha')] } });
  await page.addInitScript((o) => { localStorage.setItem('ombrel-ownlist', JSON.stringify({ v: 1, order: { local: o } })); }, [A, B, C].map((s) => `sid:${s}`));
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${C}"]`);
  assert.deepEqual(await page.$$eval('#sidebar .ov-row--session[data-sid]', (rs) => rs.map((r) => r.dataset.sid)), [A, B, C]);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('ombrel-ownlist'))).order.local, [A, B, C].map((s) => `sid:${s}`));
  await page.context().close();
});

test('the attach log: opening a session from the sidebar logs attach.send with the first 8 characters of its id', async () => {
  const page = await openHubPage(browser, FIXTURE);
  await page.addInitScript(() => localStorage.setItem('ombrel.attachlog', '1'));
  const logged = [];
  page.on('console', (m) => logged.push(m));
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${B}"]`);
  await page.click(`.ov-row--session[data-sid="${B}"] .ov-sess-name`);
  await page.waitForSelector(`#stage .ws-direct[data-sid="${B}"] .xterm-rows`);
  const sends = [];
  for (const m of logged) {
    const [head, , data] = m.args();
    if (/^%c\[attach \d+ms\] attach\.send$/.test(String(await head?.jsonValue()))) sends.push(await data.jsonValue());
  }
  assert.deepEqual(sends, [{ sid: B.slice(0, 8), src: 'openTerminal' }]);
  await page.context().close();
});

test('Up and Down walk the rows from the active one, clamped at the ends; each row reached opens and keeps the focus', async () => {
  const page = await openHubPage(browser, FIXTURE);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${C}"]`);
  const rows = await page.$$eval('#sidebar .ov-row--session[data-sid]', (rs) => rs.map((r) => r.dataset.sid));
  await page.focus(`#sidebar .ov-row--session[data-sid="${rows[0]}"]`);
  const walk = [];
  for (const key of ['ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowDown', 'ArrowUp', 'ArrowUp', 'ArrowUp']) {
    await page.keyboard.press(key);
    walk.push(await page.evaluate(() => [document.querySelector('#sidebar .ov-row--session.ov-row--active')?.dataset.sid,
      document.activeElement?.closest?.('.ov-row--session')?.dataset.sid]));
  }
  const [a, b, c] = rows;
  // no active row at first: Down takes the first
  assert.deepEqual(walk, [[a, a], [b, b], [c, c], [c, c], [b, b], [a, a], [a, a]]);
  await page.waitForSelector(`#stage .ws-direct[data-sid="${a}"]`);
  await page.context().close();
});

test('a session shown in a free view: its row\'s view badge names the view and the terminal in the page\'s language', async () => {
  const page = await openHubPage(browser, FIXTURE);
  await page.addInitScript(() => localStorage.setItem('ombrel.locale', 'cs'));
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${A}"]`);
  await page.evaluate(() => window.__ombrelApp.views().addView());
  await page.waitForSelector('#stage .ws-pane--empty');
  await page.click(`.ov-row--session[data-sid="${A}"] .ov-sess-name`);
  await page.waitForSelector(`#stage .ws-pane[data-sid="${A}"]`);
  const tag = `#sidebar .ov-row--session[data-sid="${A}"] .ov-vnum`;
  await page.waitForSelector(tag);
  const name = await page.evaluate(() => window.__ombrelApp.views().activeView()?.name);
  assert.equal(await page.$eval(tag, (n) => n.getAttribute('aria-label')), `Otevřít pohled „${name}“ · terminál 1`);
  await page.context().close();
});

test('ages count on every 30 s on session, restore and recent rows alike, the full local date and time as their tooltip; the head icons are 15 px', async () => {
  const T0 = Date.parse('2026-03-01T12:00:00Z');
  const ts = T0 - 9 * 60_000;
  const D = `${'d'.repeat(8)}-1111-4111-8111-111111111111`;
  const page = await openHubPage(browser, {
    ...FIXTURE,
    types: [{ id: 'shell', label: 'Shell', resumable: false }, { id: 'claude', label: 'Claude', resumable: true }, { id: 'ssh', label: 'SSH', needs_params: true }],
    recent: { local: [recent('r1', 'kept', { last_ts: ts })] },
    restorable: { local: [{ session_id: D, name: 'offered', cwd: '/tmp', last_ts: ts, session_type: 'shell' }] },
  });
  await page.clock.install({ time: T0 });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar [data-kind="restore"]');
  await active(page, A, ts);
  const age = (sel) => page.$eval(`#sidebar ${sel} .ov-sess-ago`, (n) => [n.textContent, n.title]);
  const full = await page.evaluate((x) => new Date(x).toLocaleString(), ts);
  const ageIs = (sel, text) => page.waitForFunction(([s, want]) => document.querySelector(`#sidebar ${s} .ov-sess-ago`)?.textContent === want, [sel, text]);

  // The card opens on Restore.
  const restoreRow = `[data-kind="restore"][data-sid="${D}"]`;
  await page.waitForSelector(restoreRow);
  await ageIs(restoreRow, '9m ago');
  assert.deepEqual(await age(restoreRow), ['9m ago', full]);
  await page.clock.fastForward(60_000);
  await ageIs(restoreRow, '10m ago');

  await page.click('#sidebar .ov-rtab:has-text("Running")');
  const sessionRow = `.ov-row--session[data-sid="${A}"]`;
  await ageIs(sessionRow, '10m ago');
  assert.deepEqual(await age(sessionRow), ['10m ago', full]);

  await page.click('#sidebar .ov-rtab:has-text("Open")');
  const recentRow = '[data-kind="recent"][data-recent-id="r1"]';
  await ageIs(recentRow, '10m ago');
  assert.deepEqual(await age(recentRow), ['10m ago', full]);
  await page.clock.fastForward(60_000);
  await ageIs(recentRow, '11m ago');

  const px = (sel) => page.$eval(sel, (b) => [b.querySelector('svg').getAttribute('width'), b.querySelector('svg').getAttribute('height')]);
  assert.deepEqual(await px('#sidebar .ov-runner-card button[aria-label="Settings — This machine"]'), ['15', '15']);
  await page.click('#sidebar .ov-open__kinds [role="radio"][data-value="ssh"]');
  await page.waitForSelector('#sidebar .ov-remote__head');
  assert.deepEqual(await px('#sidebar .ov-remote__head button[aria-label="Connections"]'), ['15', '15']);
  await page.context().close();
});

// Two machines, one with diallers of both kinds.
const TWO = {
  runners: [{ id: 'local', label: 'local' }, { id: 'two', label: 'two' }],
  sessions: { local: [shell(A, 'alpha')], two: [] },
  types: [
    { id: 'shell', label: 'Shell', resumable: false },
    { id: 'ssh', label: 'SSH', needs_params: true, params: ['user', 'port', 'host'] },
    { id: 'ssh-screen', label: 'SSH screen', needs_params: true, reattaches: true, params: ['user', 'port', 'host', 'screen'] },
  ],
};
async function openTwo() {
  const page = await openHubPage(browser, TWO);
  await page.addInitScript(() => { if (!sessionStorage.getItem('__seeded')) { sessionStorage.setItem('__seeded', '1'); localStorage.clear(); } });
  await page.setViewportSize({ width: 1400, height: 800 });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="two"]');
  return page;
}
const cards = (page) => page.$$eval('#sidebar [data-ov-runner-order] > .ov-runner-card', (cs) => cs.map((c) => c.dataset.rid));

test('machines reordered by dragging a card\'s head: the order is drawn, kept and stored; dragged rows select no text', async () => {
  const page = await openTwo();
  assert.deepEqual(await cards(page), ['local', 'two']);
  const head = await page.locator('#sidebar .ov-runner-card[data-rid="two"] .ov-runner-card__host').boundingBox();
  const first = await page.locator('#sidebar .ov-runner-card[data-rid="local"]').boundingBox();
  await page.mouse.move(head.x + 4, head.y + head.height / 2);
  await page.mouse.down();
  // The browser gives a drag's moves at its own pace: move a pixel at a time until the place shows.
  const marked = () => page.evaluate(() => document.querySelector('#sidebar [data-ov-drop]')?.dataset.ovDrop ?? null);
  await page.mouse.move(first.x + 40, first.y + 10, { steps: 5 });
  for (let i = 0; i < 20 && await marked() !== 'before'; i++) await page.mouse.move(first.x + 40, first.y + 10 + (i % 2));
  assert.equal(await marked(), 'before');
  await page.mouse.up();
  await page.waitForFunction(() => [...document.querySelectorAll('#sidebar [data-ov-runner-order] > .ov-runner-card')].map((c) => c.dataset.rid).join() === 'two,local');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('ombrel-runnerorder'))).order.join(), 'two,local');
  await page.reload();
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');
  assert.deepEqual(await cards(page), ['two', 'local']);

  // A web view that starts a selection on the press must not select a dragged row's text: the
  // page's own style sheets say so (Chromium's defaults alone would hide the fault).
  const noSelect = await page.evaluate((sid) => {
    const own = (sel) => {
      const n = document.querySelector(sel);
      const rules = [...document.styleSheets].flatMap((s) => { try { return [...s.cssRules]; } catch { return []; } });
      return rules.some((r) => r.selectorText && n.matches(r.selectorText) && (r.style.userSelect === 'none' || r.style.webkitUserSelect === 'none'));
    };
    return [own(`#sidebar .ov-row--session[data-sid="${sid}"]`), own('#sidebar .ov-runner-card[data-rid="local"] [data-ov-runner-handle]')];
  }, A);
  assert.deepEqual(noSelect, [true, true]);
  await page.context().close();
});

test('machines reordered by keys and by the card\'s menu: both ways, the focus kept in the moved card, announced in the page\'s language, no rebuild', async () => {
  const page = await openHubPage(browser, TWO);
  await page.addInitScript(() => { if (!sessionStorage.getItem('__seeded')) { sessionStorage.setItem('__seeded', '1'); localStorage.clear(); localStorage.setItem('ombrel.locale', 'cs'); } });
  await page.setViewportSize({ width: 1400, height: 800 });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="two"]');
  const list = '#sidebar [data-ov-runner-order]';
  assert.deepEqual(await page.$eval(list, (n) => [n.getAttribute('role'), n.getAttribute('aria-label'), n.hasAttribute('data-ov-order-off')]), ['list', 'Stroje', false]);
  const rebuilds = () => page.evaluate(() => window.__ombrelApp.dashboard().rebuilds);
  const focusedCard = () => page.evaluate(() => document.activeElement?.closest('.ov-runner-card')?.dataset.rid ?? document.activeElement?.tagName);
  const live = () => page.$eval(`${list} > .ov-runner-order__live`, (n) => n.textContent.trim());
  const settled = async (want) => {
    await page.waitForFunction((w) => [...document.querySelectorAll('#sidebar [data-ov-runner-order] > .ov-runner-card')].map((c) => c.dataset.rid).join() === w, want);
    await page.waitForFunction((w) => JSON.parse(localStorage.getItem('ombrel-runnerorder') ?? '{}').order?.join() === w, want);
    await frames(page);
  };
  const before = await rebuilds();
  await page.focus('#sidebar .ov-runner-card[data-rid="two"] .ov-runner-card__fold');
  // Up moves the second card first (the pane shortcut on the same keys leaves it to the card).
  await page.keyboard.press('Alt+Shift+ArrowUp');
  await settled('two,local');
  assert.equal(await focusedCard(), 'two');
  assert.equal(await live(), 'two přesunut na pozici 1 z 2');
  // Down again, from the same focus: the card moves back, the announcement is still there.
  await page.keyboard.press('Alt+Shift+ArrowDown');
  await settled('local,two');
  assert.equal(await focusedCard(), 'two');
  assert.equal(await live(), 'two přesunut na pozici 2 z 2');
  assert.equal(await rebuilds(), before, 'a reorder patches the cards in place');
  // The card's menu: "Move up" moves it, and the focus stays in the moved card.
  await page.click('#sidebar .ov-runner-card[data-rid="two"] .ov-runner-card__actions button[aria-label^="Akce"]');
  await page.click('.ov-menu .ov-menu__item:has-text("Posunout nahoru")');
  await settled('two,local');
  assert.equal(await focusedCard(), 'two');
  assert.equal(await rebuilds(), before);
  await page.context().close();

  // Signed in view-only (a stand-in identity): the list says the order is off and nothing drags.
  const ro = await openHubPage(browser, TWO);
  await ro.addInitScript(() => {
    import('/js/core/registry.js').then((r) => r.provide('identity', () => ({ access: () => 'ro', viewOnly: () => true, ready: () => Promise.resolve() })));
  });
  await ro.goto(`${ORIGIN}/`);
  await ro.waitForSelector('#sidebar .ov-runner-card[data-rid="two"]');
  assert.deepEqual(await ro.$eval(list, (n) => [n.hasAttribute('data-ov-order-off'), n.querySelectorAll('[data-ov-runner-handle][draggable]').length]), [true, 0]);
  await ro.context().close();
});

test('the composer\'s screen choice: screens A to I, "…" reachable beside the start button, a picked screen kept when collapsed, and started with its number', async () => {
  const page = await openTwo();
  await page.evaluate(() => window.__ombrelApp.dashboard().openTab('local', 'new'));
  await page.click('#sidebar .ov-runner-card[data-rid="local"] [role="radio"][data-value="ssh"]');
  const group = '#sidebar .ov-runner-card[data-rid="local"] .ov-screenradio';
  await page.waitForSelector(group);
  const shown = () => page.$$eval(`${group} [role="radio"]`, (rs) => rs.filter((r) => !r.hidden).map((r) => `${r.textContent}${r.tabIndex === 0 ? '*' : ''}`).join(' '));
  assert.equal(await shown(), '–* A B C');
  assert.equal(await page.$eval(`${group} [data-value="4"]`, (r) => r.getAttribute('aria-label')), 'Screen D');
  const hit = () => page.$eval(`${group} .ov-screenradio__more`, (m) => {
    const b = m.getBoundingClientRect();
    return document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2) === m;
  });
  assert.equal(await hit(), true);
  await page.click(`${group} .ov-screenradio__more`);
  assert.equal(await shown(), '–* A B C D E F G H I');
  assert.equal(await hit(), true, 'the expanded group\'s "…" is not under the start button');
  await page.click(`${group} [data-value="4"]`);
  await page.click(`${group} .ov-screenradio__more`);
  assert.equal(await shown(), '– A B C D*', 'collapsing keeps the picked screen, and the tab stop on a shown option');
  const row = page.locator(`#sidebar .ov-runner-card[data-rid="local"] .ov-row:has(${group.replace('#sidebar .ov-runner-card[data-rid="local"] ', '')})`);
  await row.locator('.ov-sess-addr-input').fill('me@box.example');
  await row.locator('.ov-sess-newgo').click();
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'spawn_with_params'));
  const spawned = await page.evaluate(() => window.__hub.calls.filter((c) => c.op === 'spawn_with_params').map((c) => [c.msg.session_type, c.msg.params]));
  assert.deepEqual(spawned, [['ssh-screen', [['user', 'me'], ['host', 'box.example'], ['screen', '4']]]]);
  await page.context().close();
});

test('a Czech page: the restore row\'s tooltip names the folder; an empty pane\'s machine menu says a machine is not connected in Czech', async () => {
  const { CS } = await import('../../../web/js/core/i18n/cs.js');
  const { EN } = await import('../../../web/js/core/i18n/en.js');
  const page = await openHubPage(browser, { ...TWO, restorable: { local: [{ session_id: C, session_type: 'shell', cwd: '/tmp/proj', name: 'kept' }] } });
  await page.addInitScript(() => {
    localStorage['ombrel.locale'] = 'cs';
    // The second machine's link never opens.
    const shell = window.__OMBREL_SHELL__;
    const invoke = shell.invoke.bind(shell);
    shell.invoke = (cmd, args) => (cmd === 'ombrel_open' && args?.runner === 'two' ? new Promise(() => {}) : invoke(cmd, args));
  });
  await page.goto(`${ORIGIN}/`);
  const restore = `#sidebar [data-kind="restore"][data-sid="${C}"]`;
  await page.waitForSelector(restore);
  assert.equal(await page.$eval(restore, (r) => r.title), CS.resume.dragTooltip.replace('{folder}', '/tmp/proj'));
  assert.ok(EN.resume.dragTooltip.endsWith('{folder}'));
  await page.evaluate(() => window.__ombrelApp.views().addView());
  await page.waitForSelector('#stage .ov-emptypane__menuhost .ov-menu__item', { state: 'attached' });
  const items = await page.$$eval('#stage .ov-emptypane__menuhost .ov-menu__item', (bs) => bs.map((b) => b.textContent.trim()));
  const two = items.find((x) => x.startsWith('two'));
  const words = Object.values(CS.machine.conn);
  assert.ok(words.some((w) => two === `two · ${w}`), `${items.join(' | ')} in Czech`);
  await page.context().close();
});
