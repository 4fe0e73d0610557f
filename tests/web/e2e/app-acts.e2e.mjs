// Acting on sessions and views in the whole page against a stand-in hub: the inline
// rename of a sidebar row, the view menu's confirmations, and the direct view's
// detail face.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN, noPageErrors } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const shell = (sid, name) => ({ session_id: sid, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: name });
const FIXTURE = {
  runners: [{ id: 'local', label: 'local' }], sessions: { local: [shell(S1, 'one')] },
  types: [{ id: 'shell', label: 'Shell', resumable: false, renamable: true }],
};

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open() {
  const page = await openHubPage(browser, FIXTURE);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  return page;
}

const sent = (page, op) => page.evaluate((o) => window.__hub.calls.filter((x) => x.op === o).map((x) => x.msg), op);
const dialog = (page) => page.$eval('dialog[open]', (d) => [d.querySelector('.ov-modal__title')?.textContent,
  d.querySelector('.ov-modal__body')?.textContent, [...d.querySelectorAll('.ov-modal__foot button')].map((b) => b.textContent.trim())]);

async function menuItem(page, rowSel, label) {
  await page.click(rowSel, { button: 'right' });
  await page.waitForSelector('#ws-session-menu .ov-menu__item');
  await page.click(`#ws-session-menu .ov-menu__item >> text=${label}`);
}

test('rename from the session menu: Enter commits once with spaces typed, Escape sends nothing', async () => {
  const page = await open();
  const row = `.ov-row--session[data-sid="${S1}"] .ov-sess-name`;
  await menuItem(page, row, 'Rename…');
  const field = `${row} .ov-rename-input`;
  await page.waitForSelector(field);
  assert.deepEqual(await page.$eval(field, (i) => [i.value, i.placeholder, i.getAttribute('aria-label'), document.activeElement === i]),
    ['one', 'Name this session', 'Session name', true]);
  await page.keyboard.type('  my new name ');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__hub.calls.some((x) => x.op === 'rename_session'));
  assert.deepEqual((await sent(page, 'rename_session')).map((m) => [m.session_id, m.name]), [[S1, 'my new name']]);
  assert.equal(await page.$(field), null);

  await menuItem(page, row, 'Rename…');
  await page.waitForSelector(field);
  await page.keyboard.type('other');
  await page.keyboard.press('Escape');
  await page.waitForFunction((f) => !document.querySelector(f), field);
  assert.equal((await sent(page, 'rename_session')).length, 1);
  noPageErrors(page);
  await page.context().close();
});

test('the view menu: "close" asks and keeps the terminals; "close & terminate" kills each session once', async () => {
  const page = await open();
  const addView = async () => {
    await page.click('.ws-tabs .ov-views__add');
    await page.waitForSelector('.ws-tabs .ov-view[aria-selected="true"] .ov-inline-input');
    await page.keyboard.press('Escape');
  };
  const viewMenu = async (label) => {
    await page.click('.ws-tabs .ov-view[aria-selected="true"] .ov-view__menu', { button: 'right' });
    await page.click(`.ov-menu:popover-open .ov-menu__item >> text="${label}"`);
    await page.waitForSelector('dialog[open]');
  };
  const strip = () => page.$$eval('.ws-tabs .ov-view .ov-view__name', (ns) => ns.map((n) => n.textContent));
  await addView();
  await viewMenu('Close view');
  assert.deepEqual(await dialog(page), ['Close view?', 'Close “View 1”? The terminals keep running — this only removes the view layout.', ['Cancel', 'Close view']]);
  await page.click('dialog[open] .ov-modal__foot button >> text=Cancel');
  assert.deepEqual(await strip(), ['Main', 'View 1']);
  await viewMenu('Close view');
  await page.click('dialog[open] .ov-modal__foot button >> text=Close view');
  await page.waitForFunction(() => document.querySelectorAll('.ws-tabs .ov-view').length === 1);
  assert.equal((await sent(page, 'kill')).length, 0);

  await addView();
  await page.click('#stage .ov-emptypane__open');
  await page.click(`#stage .ov-emptypane__opt[data-key="local\\a ${S1}"]`);
  await page.waitForSelector(`#stage .ws-pane[data-sid="${S1}"] .xterm-rows`);
  await viewMenu('Close view & terminals');
  assert.deepEqual(await dialog(page), ['Close view & terminals?', 'Close “View 1” and terminate 1 terminal? The running sessions are killed.', ['Cancel', 'Close view & terminals']]);
  await page.click('dialog[open] .ov-modal__foot button >> text=Close view & terminals');
  await page.waitForFunction(() => window.__hub.calls.some((x) => x.op === 'kill'));
  assert.deepEqual((await sent(page, 'kill')).map((m) => m.session_id), [S1]);
  assert.deepEqual(await strip(), ['Main']);
  noPageErrors(page);
  await page.context().close();
});

test('"Settings" flips the direct view to the session\'s detail face and back to its terminal', async () => {
  const page = await open();
  const row = `.ov-row--session[data-sid="${S1}"] .ov-sess-name`;
  await page.click(row);
  await page.waitForSelector('#stage .ws-direct .xterm-rows');
  const faces = () => page.$eval('#stage .ws-direct', (p) => [p.querySelector('.termhost').hidden, p.querySelector('.detail-area').hidden]);
  assert.deepEqual(await faces(), [false, true]);
  await menuItem(page, row, 'Settings');
  await page.waitForFunction(() => !document.querySelector('#stage .ws-direct .detail-area').hidden);
  // The terminal steps aside once the detail's card has slid over it.
  await page.waitForFunction(() => document.querySelector('#stage .ws-direct .termhost').hidden);
  assert.deepEqual(await faces(), [true, false]);
  assert.ok((await page.textContent('#stage .ws-direct .detail-area')).length > 0);
  await menuItem(page, row, 'Settings');
  await page.waitForFunction(() => document.querySelector('#stage .ws-direct .detail-area').hidden);
  assert.deepEqual(await faces(), [false, true]);
  assert.equal((await sent(page, 'attach')).length, 1);
  noPageErrors(page);
  await page.context().close();
});

test('the card\'s composer: a shell started in a folder chosen with the picker opens in the direct view', async () => {
  const page = await openHubPage(browser, {
    ...FIXTURE, roots: ['/home/u'],
    types: [{ id: 'shell', label: 'Shell', resumable: false }, { id: 'ssh', label: 'SSH', needs_params: true, params: ['user', 'port', 'host'] }],
    dirs: { '/home/u': [{ name: 'proj', path: '/home/u/proj' }, { name: 'gone', path: '/home/u/gone' }], '/home/u/proj': [{ name: 'src', path: '/home/u/proj/src' }] },
  });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  await page.click('.ov-rtabs__new');
  await page.waitForSelector('.ov-newcomp');
  // Two kinds: a strip; the shell row first, without a folder.
  assert.deepEqual(await page.$$eval('.ov-newcomp .ov-seg__opt', (ns) => ns.map((n) => n.textContent)), ['Shell', 'Remote']);
  assert.ok(await page.textContent('.ov-newcomp .ov-newcomp__note'));
  await page.click('.ov-newcomp [data-cmd="shell"] .ov-sess-pick');
  await page.waitForSelector('.folder-pick-pop .ov-fpick__row[data-path="/home/u/proj"]');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.path), '/home/u');
  // Keys: Down to "proj", Right expands it (one browse_dir at a time), Right again to "src", Left back, Enter chooses.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowRight');
  await page.waitForSelector('.folder-pick-pop .ov-fpick__row[data-path="/home/u/proj/src"]');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.path), '/home/u/proj/src');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.path), '/home/u/proj');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('.folder-pick-pop'));
  await page.waitForSelector('.ov-newcomp [data-cmd="shell"][data-cwd="/home/u/proj"]');
  await page.click('.ov-newcomp [data-cmd="shell"] .ov-sess-newgo');
  await page.waitForFunction(() => window.__hub.calls.some((x) => x.op === 'spawn'));
  const spawn = (await sent(page, 'spawn'))[0];
  assert.deepEqual([spawn.session_type, spawn.cwd], ['shell', '/home/u/proj']);
  await page.waitForFunction(() => window.__hub.calls.filter((x) => x.op === 'attach').length >= 1);
  const attach = (await sent(page, 'attach')).at(-1);
  assert.notEqual(attach.session_id, S1);
  await page.waitForSelector(`#stage .ws-direct[data-sid="${attach.session_id}"]`);

  // Remote: a blank address starts nothing; a bad host is refused before anything is sent; a good one connects with params in order.
  await page.click('.ov-rtabs__new');
  await page.waitForSelector('.ov-newcomp');
  if (!(await page.$('.ov-newcomp [data-cmd="ssh"]'))) {
    await page.click('.ov-newcomp .ov-seg__opt >> text=Remote');
    await page.waitForSelector('.ov-newcomp [data-cmd="ssh"]');
  }
  const addr = '.ov-newcomp [data-cmd="ssh"] .ov-sess-addr-input';
  await page.fill(addr, '-oProxyCommand=x');
  await page.press(addr, 'Enter');
  await page.fill(addr, 'me@box:2222');
  await page.press(addr, 'Enter');
  await page.waitForFunction(() => window.__hub.calls.some((x) => x.op === 'spawn_with_params'));
  const dial = await sent(page, 'spawn_with_params');
  assert.equal(dial.length, 1);
  assert.deepEqual([dial[0].session_type, dial[0].params], ['ssh', [['user', 'me'], ['port', '2222'], ['host', 'box']]]);
  noPageErrors(page);
  await page.context().close();
});

test('a right click opens a session\'s actions only on a row that offers them: not on an ended session\'s row', async () => {
  const S2 = '22222222-2222-4222-8222-222222222222';
  const page = await openHubPage(browser, { ...FIXTURE, sessions: { local: [shell(S1, 'one'), { ...shell(S2, 'ended'), state: 'dead' }] } });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S2}"] .ov-row__slot button`);
  await page.evaluate(() => {
    const r = window.__ombrelApp.requests;
    const orig = r.openWindowMenu;
    window.__menus = [];
    r.openWindowMenu = (...a) => { window.__menus.push([a[2], a[0]?.classList.contains('sess-menu')]); return orig(...a); };
  });
  await page.click(`.ov-row--session[data-sid="${S2}"] .ov-sess-name`, { button: 'right' });
  await page.click(`.ov-row--session[data-sid="${S1}"] .ov-sess-name`, { button: 'right' });
  await page.waitForSelector('#ws-session-menu .ov-menu__item');
  assert.deepEqual(await page.evaluate(() => window.__menus), [[S1, true]]);
  noPageErrors(page);
  await page.context().close();
});

test('the folder picker\'s look: the roots as chips with the chosen one marked, the paths button a quiet icon; the Remote kind\'s book button', async () => {
  const page = await openHubPage(browser, {
    ...FIXTURE, roots: ['/home/u', '/srv/data'],
    types: [{ id: 'shell', label: 'Shell', resumable: false }, { id: 'ssh', label: 'SSH', needs_params: true }],
    dirs: { '/home/u': [{ name: 'proj', path: '/home/u/proj' }], '/srv/data': [] },
  });
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector(`.ov-row--session[data-sid="${S1}"]`);
  await page.click('.ov-rtabs__new');
  await page.click('.ov-newcomp [data-cmd="shell"] .ov-sess-pick');
  await page.waitForSelector('.folder-pick-pop .ov-fpick__row[data-path="/home/u/proj"]');
  const look = () => page.$$eval('.folder-pick-pop .ov-fpick__roots > button', (bs) => bs.map((b) => {
    const cs = getComputedStyle(b);
    return [b.getAttribute('aria-label') ?? b.textContent, b.getAttribute('aria-pressed'), cs.backgroundColor, cs.borderTopColor, parseFloat(cs.borderTopLeftRadius) >= 8];
  }));
  const [home, srv, gear] = await look();
  assert.deepEqual([home[0], home[1], srv[0], srv[1], gear[0]], ['u', 'true', 'data', 'false', 'Browse paths — settings']);
  // Not the browser's own grey buttons: rounded chips, the chosen one in the accent's tint and border.
  assert.ok(home[4] && srv[4], 'pill chips');
  assert.notEqual(home[2], srv[2], 'the chosen root is filled differently');
  assert.notEqual(home[3], srv[3], 'the chosen root has its own border');
  assert.equal(gear[2], 'rgba(0, 0, 0, 0)', 'the paths button is a ghost');
  assert.equal(await page.$eval('.folder-pick-pop .ov-fpick__roots', (r) => getComputedStyle(r).display), 'flex');
  // Choosing the other root marks it instead.
  await page.click('.folder-pick-pop .ov-fpick__root[title="/srv/data"]');
  await page.waitForSelector('.folder-pick-pop .ov-fpick__root[title="/srv/data"][aria-pressed="true"]');
  const [home2, srv2] = await look();
  assert.deepEqual([home2[2], srv2[2]], [srv[2], home[2]]);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.folder-pick-pop:popover-open'));

  // Remote: a head with the book button, which opens the book view.
  await page.click('.ov-newcomp .ov-seg__opt >> text=Remote');
  await page.waitForSelector('.ov-newcomp [data-cmd="ssh"]');
  const book = '.ov-newcomp .ov-remote__head button[aria-label="Connections"]';
  assert.equal(await page.$eval(book, (b) => b.title), 'Your saved connections — add, group and rename them');
  await page.click(book);
  await page.waitForSelector('#stage .book-view');
  noPageErrors(page);
  await page.context().close();
});

test('an empty pane\'s composer: the new session fills that pane', async () => {
  const page = await open();
  await page.click('.ws-tabs .ov-views__add');
  await page.keyboard.press('Escape');
  await page.click('#stage .ov-emptypane__new');
  await page.click('#stage .ov-newcomp [data-cmd="shell"] .ov-sess-pick');
  await page.waitForSelector('.folder-pick-pop .ov-fpick__row');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#stage .ov-newcomp [data-cwd="/tmp"]');
  await page.click('#stage .ov-newcomp [data-cmd="shell"] .ov-sess-newgo');
  await page.waitForSelector('#stage .ws-pane[data-sid^="33333333"] .xterm-rows');
  assert.equal(await page.$$eval('#stage .ws-pane', (n) => n.length), 1);
  assert.equal(await page.$$eval('.ws-tabs .ov-view', (n) => n.length), 2);
  noPageErrors(page);
  await page.context().close();
});

test('resuming the shown session from its sidebar row keeps the keyboard in the sidebar while the new session opens', async () => {
  const NEW = '66666666-6666-4666-8666-666666666666';
  const dead = { session_id: S1, state: 'dead', session_type: 'agent', cwd: '/tmp', session_name: 'one' };
  const page = await openHubPage(browser, {
    runners: [{ id: 'local', label: 'local' }], sessions: { local: [dead] },
    types: [{ id: 'agent', label: 'Agent', resumable: true }],
  });
  await page.addInitScript(([old, fresh]) => {
    const wait = setInterval(() => {
      if (!window.__hub) return;
      clearInterval(wait);
      window.__hub.handlers.resume_session = (n, m, rid) => {
        window.__hub.reply(n, { op: 'spawned', id: m.id, session_id: fresh });
        window.__hub.setSessions(rid, [old, { session_id: fresh, state: 'idle', session_type: 'agent', cwd: '/tmp', session_name: 'one' }]);
      };
    }, 0);
  }, [dead, NEW]);
  await page.goto(`${ORIGIN}/`);
  await page.click(`.ov-row--session[data-sid="${S1}"] .ov-sess-name`);
  await page.waitForSelector(`#stage .ws-direct[data-sid="${S1}"]`);
  await page.focus(`.ov-row--session[data-sid="${S1}"] button[aria-label="Restart"]`);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#stage .ws-direct[data-sid="${NEW}"] .xterm-rows`);
  assert.ok(await page.evaluate(() => document.getElementById('sidebar').contains(document.activeElement)));
  noPageErrors(page);
  await page.context().close();
});

test('sound chips in the rows: cycle sound, off, notifications off; off globally they only explain; ended rows have none', async () => {
  const S2 = '22222222-2222-4222-8222-222222222222';
  const S3 = '77777777-7777-4777-8777-777777777777';
  const page = await openHubPage(browser, {
    ...FIXTURE, sessions: { local: [shell(S1, 'one'), shell(S2, 'two'), { ...shell(S3, 'gone'), state: 'dead' }] },
  });
  await page.goto(`${ORIGIN}/`);
  const chip = (sid) => `.ov-row--session[data-sid="${sid}"] .ov-row__slot .ov-hush`;
  const look = (sid) => page.$eval(chip(sid), (b) => [b.getAttribute('aria-label'), [...b.classList].filter((c) => c.startsWith('ov-hush--')).join(' '),
    b.getAttribute('aria-disabled'), b.tabIndex]);
  const waitLabel = (sid, label) => page.waitForFunction(([sel, l]) => document.querySelector(sel)?.getAttribute('aria-label') === l, [chip(sid), label]);
  await page.waitForSelector(chip(S2));
  assert.deepEqual(await look(S1), ['Mute', 'ov-hush--sound', null, 0]);
  assert.equal(await page.$(chip(S3)), null);

  // A row update that leaves the chip's look alone keeps the chip and its focus.
  await page.focus(chip(S1));
  await page.evaluate(([a, b]) => window.__hub.setSessions('local', window.__hub.sessions.local.map((s) => (s.session_id === a ? { ...s, session_name: b } : s))), [S1, 'renamed']);
  await page.waitForFunction((sid) => document.querySelector(`.ov-row--session[data-sid="${sid}"] .ov-sess-name`)?.textContent === 'renamed', S1);
  assert.ok(await page.$eval(chip(S1), (b) => document.activeElement === b));

  // sound → sound off (kept in the page) → notifications off (a mute sent to the runner); the row is not opened.
  await page.click(chip(S1));
  await waitLabel(S1, 'Sound off');
  assert.deepEqual(await look(S1), ['Sound off', 'ov-hush--nosound ov-hush--ind', null, 0]);
  await page.click(chip(S1));
  await page.waitForFunction(() => window.__hub.calls.some((x) => x.op === 'mute'));
  assert.deepEqual((await sent(page, 'mute')).map((m) => [m.session_id, m.on]), [[S1, true]]);
  await page.evaluate((a) => { const c = window.__hub.calls.find((x) => x.op === 'mute'); window.__hub.event(c.conn, { ev: 'mute', session_id: a, muted: true }); }, S1);
  await waitLabel(S1, 'Notifications off');
  assert.deepEqual(await sent(page, 'attach'), []);

  // The global switch off: a session in sound mode shows "sound off", out of the tab
  // order, and a click only explains.
  const colour = () => page.$eval('#sound-toggle', (b) => getComputedStyle(b).color);
  const on = await colour();
  await page.click('#sound-toggle');
  await waitLabel(S2, 'Sound off');
  assert.notEqual(await colour(), on, 'the switch is dimmed while off');
  assert.deepEqual(await look(S2), ['Sound off', 'ov-hush--nosound ov-hush--glob', 'true', -1]);
  assert.match(await page.$eval(chip(S2), (b) => b.title), /^Sound is off globally/);
  await page.click(chip(S2), { force: true });
  await page.waitForSelector('.ov-toast:has-text("Sound is off globally")');
  assert.equal((await sent(page, 'mute')).length, 1);
  await page.click('#sound-toggle');
  await waitLabel(S2, 'Mute');
  noPageErrors(page);
  await page.context().close();
});

test('a pane head\'s restart countdown counts down each second, in the direct view (with its notice) and in a tile', async () => {
  const planned = { ...shell(S1, 'one'), restart_planned: { why: 'plugins', in_ms: 125_000 } };
  const page = await openHubPage(browser, { ...FIXTURE, sessions: { local: [planned] } });
  await page.goto(`${ORIGIN}/`);
  await page.click(`.ov-row--session[data-sid="${S1}"] .ov-sess-name`);
  const counts = async (head) => {
    const sel = `${head} .ov-sess-restart[data-restart="soon"] .ov-sess-restart__in`;
    await page.waitForSelector(sel);
    const first = await page.$eval(sel, (n) => n.textContent);
    assert.match(first, /^2:0\d$/);
    await page.waitForFunction(([s, f]) => document.querySelector(s)?.textContent !== f, [sel, first], { timeout: 5000 });
  };
  await counts('#stage .ws-direct .ov-pane__head');
  // The planned restart's notice sits over the direct view's terminal as over a tile's, with its answers.
  const notice = '#stage .ws-direct .pane-body-wrap > .restart-notice';
  await page.waitForSelector(notice);
  assert.deepEqual(await page.$$eval(`${notice} button`, (bs) => bs.map((b) => b.textContent.trim())), ['Not now', 'Restart now']);
  await page.click('.ws-tabs .ov-views__add');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#stage .ws-pane .ov-emptypane');
  await page.dragAndDrop(`.ov-row--session[data-sid="${S1}"] .ov-sess-name`, '#stage .ws-pane');
  await counts(`#stage .ws-pane[data-sid="${S1}"] .ov-pane__head`);
  noPageErrors(page);
  await page.context().close();
});

test('a session the runner restarted: its notice over the terminal, whose "Hide" carries a 12 px icon, and hides it', async () => {
  const restarted = { ...shell(S1, 'one'), restarted_by_runner: { at_ms: Date.now() - 60_000, why: 'plugins' } };
  const page = await openHubPage(browser, { ...FIXTURE, sessions: { local: [restarted] } });
  await page.goto(`${ORIGIN}/`);
  await page.click('.ws-tabs .ov-views__add');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#stage .ws-pane .ov-emptypane');
  await page.dragAndDrop(`.ov-row--session[data-sid="${S1}"] .ov-sess-name`, '#stage .ws-pane');
  const hide = `#stage .ws-pane[data-sid="${S1}"] .restart-notice button[aria-label="Hide"]`;
  await page.waitForSelector(hide);
  assert.deepEqual(await page.$eval(`${hide} .ov-icon`, (i) => { const r = i.getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)]; }), [12, 12]);
  await page.click(hide);
  await page.waitForSelector(`#stage .ws-pane[data-sid="${S1}"] .restart-notice`, { state: 'detached' });
  noPageErrors(page);
  await page.context().close();
});

test('an inactive window: the top bar\'s name fades, and comes back with the focus', async () => {
  const page = await open();
  const opacity = () => page.$eval('#topbar .logo', (n) => getComputedStyle(n).opacity);
  await page.evaluate(() => { window.__focused = document.hasFocus(); document.hasFocus = () => window.__focused; });
  await page.evaluate(() => { window.__focused = false; window.dispatchEvent(new Event('blur')); });
  assert.equal(await opacity(), '0.6');
  await page.evaluate(() => { window.__focused = true; window.dispatchEvent(new Event('focus')); });
  assert.equal(await opacity(), '1');
  noPageErrors(page);
  await page.context().close();
});
