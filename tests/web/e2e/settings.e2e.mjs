// The settings view on the whole page against a stand-in hub: the top bar opens and
// closes it, the rail's machine node, versioned changes and their refusal, the
// native add with its flash, the edit form, the runner-disk browser's time-out and
// its already-known root and its unexpected reply, the sample data's native add, and
// a segmented choice reporting once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { openBrowser, openPage, ORIGIN } from './serve_web.mjs';
import { fakeHubScript, openHubPage } from './support/fake-hub.mjs';

const SETTINGS = {
  version: 3,
  browse: { roots: ['/srv', '/home/u'], default_cwd: '/home/u/src' },
  catalog: [
    { id: 'claude', label: 'Claude Code', program: '', args: [], resume_args: null, resumable: true, enabled: true, origin: 'builtin', program_found: true, editable: true },
    { id: 'tool', label: 'Tool', program: '/usr/bin/tool', args: ['-a'], resume_args: ['--resume'], resumable: true, enabled: true, origin: 'sidecar', program_found: true, editable: true },
  ],
  caps: { can_set_browse_roots: true, can_system_browse: true, can_manage_types: true, can_add_custom_program: true, can_pick_program: true },
  plugins: [{ name: 'linker', enabled: true }],
  plugins_if_drawn: [{ name: 'updater', enabled: false, draws: 'restart_planned' }],
};
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [] }, settings: { local: SETTINGS } };

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function open() {
  const page = await openHubPage(browser, FIXTURE);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card');
  return page;
}
const sent = (page, op) => page.evaluate((o) => window.__hub.calls.filter((c) => c.op === o).map((c) => c.msg), op);
const waitSent = (page, op, n = 1) => page.waitForFunction(([o, k]) => window.__hub.calls.filter((c) => c.op === o).length >= k, [op, n]);
const railItems = (page) => page.$$eval('.ov-settingsshell__rail .ov-settingsshell__item', (ns) => ns.map((n) => n.dataset.id));
// The hub's answer to every runner connection: a fresh settings record.
const pushSettings = (page, body) => page.evaluate((b) => {
  window.__hub.settings.local = b;
  for (const [n, c] of window.__hub.conns) if (!c.closed && c.kind === 'ws') window.__hub.reply(n, { op: 'runner_settings', id: 'hub-0', ...b });
}, body);

test('a click on the selected machine node folds it and the next unfolds it; chosen from its child it stays open', async () => {
  const page = await open();
  await page.evaluate(() => window.ombrelOpenSettings('runner:local'));
  await page.waitForSelector('.ov-settingsshell__item[data-id="runner:local"][aria-selected="true"]');
  const NODE = '.ov-settingsshell__node--parent:has(> .ov-settingsshell__item[data-id="runner:local"])';
  const state = () => page.$eval(NODE, (n) => [n.classList.contains('ov-settingsshell__node--open'), n.querySelector('.ov-settingsshell__item').getAttribute('aria-expanded'),
    getComputedStyle(n.querySelector('.ov-settingsshell__sub')).display !== 'none']);
  assert.deepEqual(await state(), [true, 'true', true], 'opened at the machine: its pages show');
  const machine = '.ov-settingsshell__item[data-id="runner:local"]';
  for (const want of [false, true, false]) {
    await page.click(machine);
    assert.deepEqual(await state(), [want, String(want), want]);
  }
  await page.click(machine);
  await page.click('.ov-settingsshell__item[data-id="runner:local:types"]');
  await page.click(machine);
  assert.deepEqual(await state(), [true, 'true', true], 'chosen from its child: the node stays open');
  assert.equal(await page.$eval(machine, (n) => n.getAttribute('aria-selected')), 'true');
  await page.click(machine);
  assert.deepEqual(await state(), [false, 'false', false]);
  await page.context().close();
});

test('the settings button opens and closes the view; the rail holds This machine with its pages', async () => {
  const page = await open();
  await page.click('#settings-btn');
  await page.waitForSelector('#stage .ov-settingsshell');
  const items = await railItems(page);
  assert.ok(items.includes('appearance') && items.includes('runner:local') && items.includes('runner:local:types') && items.includes('runner:local:paths'), items.join());
  assert.ok(!items.includes('runner:local:bus'));
  assert.equal(await page.$eval('.ov-settingsshell__item[data-id="runner:local"] > span:last-child', (n) => n.textContent), 'This machine');
  assert.deepEqual(await page.$$eval('.ws-tabs .ov-view .ov-view__name', (ns) => ns.map((n) => n.textContent).sort()), ['Main', 'Settings']);
  assert.equal(await page.evaluate(() => window.__ombrelApp.vs.workspaces.map((v) => v.id).join()), 'direct,settings');
  await page.click('#settings-btn');
  await page.waitForSelector('#stage .ov-settingsshell', { state: 'detached' });
  assert.deepEqual(await page.$$eval('.ws-tabs .ov-view .ov-view__name', (ns) => ns.map((n) => n.textContent)), ['Main']);
  // Opened at an item from elsewhere.
  await page.evaluate(() => window.ombrelOpenSettings('runner:local:paths'));
  await page.waitForSelector('.set-root[data-flash="root:/srv"]');
  assert.deepEqual(await page.$$eval('.set-root', (ns) => ns.map((n) => [n.querySelector('.mono').textContent, !!n.querySelector('.ov-badge')])), [['/srv', false], ['/home/u', true]]);
  // Settings the runner cannot give: the error box; Retry asks again.
  await page.evaluate(() => {
    window.__hub.handlers.get_runner_settings = (n, m) => window.__hub.reply(n, { op: 'error', id: m.id, message: 'settings file is corrupt' });
    const r = window.__ombrelApp.store.runners.get('local');
    r.settings = null;
    window.__ombrelApp.settings.navigate('runner:local:types');
  });
  await page.waitForSelector('.set-error >> text=Settings unavailable — settings file is corrupt');
  const asked = (await sent(page, 'get_runner_settings')).length;
  await page.evaluate(() => { delete window.__hub.handlers.get_runner_settings; });
  await page.click('.set-error button');
  await waitSent(page, 'get_runner_settings', asked + 1);
  await page.waitForSelector('.set-type[data-type-id="tool"]');
  await page.context().close();
});

test('the machines follow the runners: the rail and the page when one joins and leaves; connection words and session counts as they change', async () => {
  const page = await open();
  await page.evaluate(() => window.ombrelOpenSettings('runner:local'));
  await page.waitForSelector('.set-page[data-item="runner:local"] .set-idcard');
  assert.ok(!(await railItems(page)).includes('machines'));
  const control = await page.evaluate(() => [...window.__hub.conns].find(([, c]) => c.kind === 'control')[0]);
  // A second runner connects: "All machines", and this machine's node by its name.
  await page.evaluate((n) => window.__hub.event(n, { ev: 'runner_added', runner: { id: 'two', label: 'two' } }), control);
  await page.waitForSelector('.ov-settingsshell__item[data-id="machines"]');
  assert.deepEqual((await railItems(page)).filter((id) => id.startsWith('runner:') || id === 'machines'),
    ['machines', 'runner:local', 'runner:local:types', 'runner:local:paths']);
  assert.equal(await page.$eval('.set-idcard .set-title', (n) => n.textContent), 'local', 'the page names the machine once there are two');
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('two')?.status === 'open');

  // The list: a row per machine, laid out, its words and counts kept current.
  await page.click('.ov-settingsshell__item[data-id="machines"]');
  const row = '.set-machine[data-rid="two"]';
  await page.waitForSelector(row);
  await page.waitForFunction((r) => document.querySelector(`${r} .set-status`)?.dataset.conn === 'open', row);
  const look = await page.$eval(row, (b) => {
    const cs = getComputedStyle(b);
    const [name, status] = [b.querySelector('.set-machine__name'), b.querySelector('.set-status')].map((n) => n.getBoundingClientRect());
    return { display: cs.display, width: Math.round(b.getBoundingClientRect().width) === Math.round(b.parentElement.getBoundingClientRect().width), apart: status.left - name.right >= 8 };
  });
  assert.deepEqual(look, { display: 'flex', width: true, apart: true });
  const rows = await page.$$eval('.set-machine', (bs) => bs.map((b) => b.getBoundingClientRect().top));
  assert.ok(rows[1] > rows[0], 'one machine a row');
  await page.evaluate(() => window.__hub.setSessions('two', [{ session_id: '99999999-9999-4999-8999-999999999999', state: 'idle', session_type: 'shell', cwd: '/tmp' }]));
  await page.waitForFunction((r) => document.querySelector(`${r} .set-machine__count`)?.textContent === '1 session', row);
  // Its connection drops: the word says so (the link comes back on its own soon after).
  await page.evaluate((r) => {
    window.__conn = [];
    new MutationObserver(() => window.__conn.push(document.querySelector(`${r} .set-status`)?.dataset.conn)).observe(document.querySelector(r), { childList: true, subtree: true });
  }, row);
  await page.evaluate(() => window.__hub.drop([...window.__hub.conns].find(([, c]) => c.kind === 'ws' && c.runner === 'two' && !c.closed)[0]));
  await page.waitForFunction(() => window.__conn.includes('closed'));

  // It leaves: its page, if open, gives way; the rail goes back to "This machine".
  await page.click(row);
  await page.waitForSelector('.set-page[data-item="runner:two"]');
  await page.evaluate((n) => window.__hub.event(n, { ev: 'runner_removed', id: 'two' }), control);
  await page.waitForFunction(() => !document.querySelector('.ov-settingsshell__item[data-id="machines"]'));
  await page.waitForSelector('.set-page:not([data-item="runner:two"])');
  assert.equal(await page.$eval('.ov-settingsshell__item[data-id="runner:local"] > span:last-child', (n) => n.textContent), 'This machine');
  await page.context().close();
});

test('the right to act changes: the open settings page is drawn again for it', async () => {
  // The desktop pack with an identity service whose answer the test sets.
  const pack = `${await readFile(new URL('../../../web/js/editions/ardu/entry.js', import.meta.url), 'utf8')}
provide('identity', () => ({ access: () => (window.__viewOnly ? 'ro' : 'rw'), viewOnly: () => !!window.__viewOnly }));
`;
  const page = await openPage(browser, {
    record: { edition: 'ardu', transport: 'ipc' },
    override: (p) => (p === '/js/editions/ardu/entry.js' ? { status: 200, contentType: 'text/javascript', body: pack } : null),
  });
  await page.addInitScript(fakeHubScript, FIXTURE);
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card');
  await page.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
  await page.waitForSelector('.set-type[data-type-id="tool"] button >> text=Edit');
  await page.evaluate(() => {
    window.__viewOnly = true;
    // Any news from the runner: here a session that starts.
    window.__hub.setSessions('local', [{ session_id: '88888888-8888-4888-8888-888888888888', state: 'idle', session_type: 'claude', cwd: '/srv' }]);
  });
  await page.waitForFunction(() => !document.querySelector('.set-type button:not([role="switch"])') && !!document.querySelector('.set-page [role="switch"][disabled]'));
  await page.context().close();
});

test('types: a change carries the version; the new settings redraw; a refusal is toasted and the settings asked again', async () => {
  const page = await open();
  await page.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
  await page.waitForSelector('.set-type[data-type-id="tool"]');
  assert.deepEqual(await page.$$eval('.ov-setting .ov-setting__label', (ns) => ns.map((n) => n.textContent)), ['Linker', 'Automatic restart']);
  await page.click('.set-type[data-type-id="tool"] [role="switch"]');
  await waitSent(page, 'set_session_type_enabled');
  const [req] = await sent(page, 'set_session_type_enabled');
  assert.deepEqual({ ...req, id: 0 }, { op: 'set_session_type_enabled', type_id: 'tool', enabled: false, base_version: 3, id: 0 });
  await pushSettings(page, { ...SETTINGS, version: 4, catalog: SETTINGS.catalog.map((c) => (c.id === 'tool' ? { ...c, enabled: false } : c)) });
  await page.waitForSelector('.set-type[data-type-id="tool"] [role="switch"][aria-checked="false"]');
  // A second page still on the old version: the hub refuses.
  await page.evaluate(() => {
    window.__hub.handlers.set_session_type_enabled = (n, m) => window.__hub.reply(n, { op: 'error', id: m.id, message: 'settings changed meanwhile (version 5, you sent 4)' });
  });
  const asked = (await sent(page, 'get_runner_settings')).length;
  await page.click('.set-type[data-type-id="claude"] [role="switch"]');
  await page.waitForSelector('.ov-toast >> text=Settings: settings changed meanwhile (version 5, you sent 4)');
  await waitSent(page, 'get_runner_settings', asked + 1);
  await page.context().close();
});

test('edit form: a custom type with empty resume arguments sends null; a built-in sends its label only', async () => {
  const page = await open();
  await page.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
  await page.click('.set-type[data-type-id="tool"] .set-edit');
  await page.fill('.set-type[data-type-id="tool"] .set-resume-args', '');
  await page.fill('.set-type[data-type-id="tool"] .set-spawn-args', '-a\n\n -b ');
  await page.click('.set-type[data-type-id="tool"] .set-save');
  await page.click('.set-type[data-type-id="claude"] .set-edit');
  await page.fill('.set-type[data-type-id="claude"] .set-label', ' Claude ');
  await page.click('.set-type[data-type-id="claude"] .set-save');
  await waitSent(page, 'upsert_session_type', 2);
  const defs = (await sent(page, 'upsert_session_type')).map((m) => [m.base_version, m.def]);
  assert.deepEqual(defs, [
    [3, { id: 'tool', label: 'Tool', enabled: true, args: ['-a', '-b'], resume_args: null }],
    [3, { id: 'claude', label: 'Claude', enabled: true }],
  ]);
  await page.context().close();
});

test('add command: the desktop picks the program, the new row flashes once the version moves', async () => {
  const page = await open();
  await page.evaluate(() => { window.__hub.answers.ombrel_add_custom_type = () => true; });
  await page.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
  await page.click('.set-add');
  await page.fill('.set-cid', 'mine');
  await page.fill('.set-cargs', '--x\n--y');
  await page.click('.set-cadd');
  await page.waitForFunction(() => window.__hub.invokes.some((c) => c.cmd === 'ombrel_add_custom_type'));
  const inv = await page.evaluate(() => window.__hub.invokes.find((c) => c.cmd === 'ombrel_add_custom_type').args);
  assert.deepEqual(inv, { id: 'mine', label: 'mine', args: ['--x', '--y'] });
  await page.waitForSelector('.ov-toast >> text=Command added');
  const row = { id: 'mine', label: 'mine', program: '/opt/mine', args: ['--x', '--y'], resume_args: null, resumable: false, enabled: true, origin: 'sidecar', program_found: true, editable: true };
  await pushSettings(page, { ...SETTINGS, version: 4, catalog: [...SETTINGS.catalog, row] });
  await page.waitForSelector('.set-type[data-flash="type:mine"].set-flash');
  // An empty id keeps the dialog open with its note.
  await page.click('.set-add');
  await page.click('.set-cadd');
  await page.waitForSelector('.set-form .set-error:not([hidden]) >> text=id is required');
  await page.context().close();
});

test('add command: the runner\'s new settings before the desktop\'s answer still flash the new row', async () => {
  const page = await open();
  const row = { id: 'mine', label: 'mine', program: '/opt/mine', args: [], resume_args: null, resumable: false, enabled: true, origin: 'sidecar', program_found: true, editable: true };
  await page.evaluate((body) => {
    // The desktop answers only once the page has drawn the runner's new settings.
    window.__hub.answers.ombrel_add_custom_type = async () => {
      window.__hub.settings.local = body;
      for (const [n, c] of window.__hub.conns) if (!c.closed && c.kind === 'ws') window.__hub.reply(n, { op: 'runner_settings', id: 'hub-0', ...body });
      while (!document.querySelector('.set-type[data-type-id="mine"]')) await new Promise((r) => setTimeout(r, 10));
      window.__flashed = false;
      new MutationObserver(() => { if (document.querySelector('.set-type[data-type-id="mine"].set-flash')) window.__flashed = true; })
        .observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
      return true;
    };
  }, { ...SETTINGS, version: 4, catalog: [...SETTINGS.catalog, row] });
  await page.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
  await page.click('.set-add');
  await page.fill('.set-cid', 'mine');
  await page.click('.set-cadd');
  await page.waitForFunction(() => window.__flashed === true);
  await page.context().close();
});

test('runner-disk browser: a path held back shows its unavailable text; a folder already a root sends nothing', async () => {
  const page = await open();
  await page.evaluate(() => {
    window.__hub.handlers.browse_system = (n, m) => {
      if (m.path === '/hang') return true;
      if (m.path === '/odd') { window.__hub.reply(n, { id: m.id, listing: { path: '/odd', entries: [] } }); return true; }
      const listing = m.path
        ? { path: m.path, parent: '', fs_root: false, entries: [{ name: 'x', path: `${m.path}/x`, is_dir: true }] }
        : { path: '', parent: null, fs_root: false, entries: [{ name: '/', path: '/', is_dir: true }, { name: 'hang', path: '/hang', is_dir: true }, { name: 'odd', path: '/odd', is_dir: true }, { name: 'srv', path: '/srv', is_dir: true }] };
      window.__hub.reply(n, { op: 'dir_listing', id: m.id, listing });
      return true;
    };
  });
  await page.evaluate(() => window.ombrelOpenSettings('runner:local:paths'));
  await page.click('.set-browse');
  await page.waitForSelector('.sysbrowse .sysbrowse__row[data-path="/srv"]');
  await page.click('.sysbrowse .sysbrowse__row[data-path="/srv"]');
  await page.waitForSelector('.sysbrowse .sysbrowse__path >> text=/srv');
  const before = (await sent(page, 'set_browse_roots')).length;
  await page.click('.sysbrowse .sysbrowse__pick');
  await page.waitForSelector('.sysbrowse', { state: 'detached' });
  assert.equal((await sent(page, 'set_browse_roots')).length, before);
  // A reply of that id that is neither a listing nor an error is named as unexpected.
  await page.click('.set-browse');
  await page.click('.sysbrowse .sysbrowse__row[data-path="/odd"]');
  await page.waitForSelector('.sysbrowse .set-error >> text=unexpected reply: (no op)');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.sysbrowse', { state: 'detached' });
  await page.click('.set-browse');
  await page.click('.sysbrowse .sysbrowse__row[data-path="/hang"]');
  await page.waitForSelector('.sysbrowse .sysbrowse__timeout', { timeout: 10000 });
  assert.equal(await page.$eval('.sysbrowse .sysbrowse__path', (n) => n.textContent), 'unavailable');
  assert.ok(await page.$eval('.sysbrowse .sysbrowse__pick', (b) => b.disabled));
  await page.context().close();
});

test('sample data: changes stay in the sample record; a native add asks the runner for its settings again', async () => {
  const page = await openHubPage(browser, FIXTURE);
  await page.addInitScript(() => localStorage.setItem('ombrel.mocksettings', '1'));
  await page.goto(`${ORIGIN}/`);
  await page.waitForSelector('#sidebar .ov-runner-card');
  await page.evaluate(() => { window.__hub.answers.ombrel_add_custom_type = () => true; });
  await page.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
  await page.waitForSelector('.set-type[data-type-id="myshell"]');
  await page.click('.set-type[data-type-id="myshell"] [role="switch"]');
  await page.waitForSelector('.set-type[data-type-id="myshell"] [role="switch"][aria-checked="false"]');
  assert.equal((await sent(page, 'set_session_type_enabled')).length, 0);
  const asked = (await sent(page, 'get_runner_settings')).length;
  await page.click('.set-add');
  await page.fill('.set-cid', 'mine');
  await page.click('.set-cadd');
  await page.waitForSelector('.ov-toast >> text=Command added');
  await waitSent(page, 'get_runner_settings', asked + 1);
  assert.equal(await page.evaluate(() => window.__ombrelApp.store.runners.get('local').settings.catalog.some((c) => c.id === 'mine')), false);
  await page.context().close();
});

test('a segmented choice calls its handler once although the kit reports the click twice', async () => {
  const page = await open();
  const n = await page.evaluate(async () => {
    const { pickSeg } = await import('/js/core/seg-pick.js');
    const { hydrate } = await import('/vendor/ombrel-ui/ui.js');
    let calls = 0;
    const g = pickSeg({ label: 'x', value: 'a', options: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }], onPick: () => { calls += 1; } });
    document.body.append(g);
    hydrate(g);
    g.querySelector('[data-value="b"]').click();
    await new Promise((r) => setTimeout(r, 0));
    g.querySelector('[data-value="a"]').click();
    return calls;
  });
  assert.equal(n, 2);
  await page.context().close();
});

test('the machine card\'s settings button opens its overview; the grants follow the picking grant, with their descriptions', async () => {
  const page = await open();
  await pushSettings(page, { ...SETTINGS, version: 9, caps: { ...SETTINGS.caps, can_system_browse: false, can_add_custom_program: true, can_pick_program: false } });
  await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local').settings.version === 9);
  await page.click('#sidebar .ov-runner-card button[aria-label="Settings — This machine"]');
  await page.waitForSelector('#stage .set-page[data-item="runner:local"] .set-grant');
  assert.deepEqual(await page.$$eval('#stage .set-grant', (cs) => cs.map((c) => [c.textContent, c.classList.contains('on'), c.title])), [
    ['Set folders', true, 'edit the folder roots offered for new sessions — allowed'],
    ['Browse the whole disk', false, 'browse the runner disk beyond the allowed roots — not allowed'],
    ['Manage session types', true, 'add / edit / enable / disable session types — allowed'],
    ['Add a program', false, 'pick a program off the runner disk to add as a command — not allowed'],
  ]);
  await page.context().close();
});

test('the settings look: switched-off custom types dimmed and struck through, grants marked, rows ruled, the runner-disk browser\'s size', async () => {
  const page = await open();
  await pushSettings(page, {
    ...SETTINGS, version: 5,
    catalog: [...SETTINGS.catalog.map((c) => (c.id === 'tool' ? { ...c, enabled: false } : c)),
      { id: 'codex', label: 'Codex', program: '', args: [], resume_args: null, resumable: true, enabled: false, origin: 'builtin', program_found: true, editable: true }],
    caps: { ...SETTINGS.caps, can_pick_program: false },
  });
  await page.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
  await page.waitForSelector('.set-type[data-type-id="tool"] [role="switch"][aria-checked="false"]');
  const types = await page.$$eval('.set-type', (rows) => rows.map((r) => [r.dataset.typeId, getComputedStyle(r).opacity,
    getComputedStyle(r.querySelector('.set-row__name')).textDecorationLine, getComputedStyle(r).borderBottomWidth]));
  assert.deepEqual(types, [['claude', '1', 'none', '1px'], ['codex', '1', 'none', '1px'], ['tool', '0.6', 'line-through', '1px']]);
  assert.equal(await page.$eval('.set-page', (p) => getComputedStyle(p).maxWidth), '720px');
  await page.evaluate(() => window.ombrelOpenSettings('runner:local'));
  await page.waitForSelector('#stage .set-grant');
  const teal = await page.evaluate(() => { const i = document.createElement('i'); i.style.color = 'var(--brand-teal)'; document.body.append(i); const c = getComputedStyle(i).color; i.remove(); return c; });
  const grants = await page.$$eval('#stage .set-grant', (cs) => cs.map((c) => [c.classList.contains('on'), getComputedStyle(c, '::before').content, getComputedStyle(c, '::before').color]));
  assert.deepEqual(grants.map(([on, content, colour]) => [on, content, colour === teal]),
    [[true, '"✓ "', true], [true, '"✓ "', true], [true, '"✓ "', true], [false, '"· "', false]]);
  await page.evaluate(() => {
    window.__hub.handlers.browse_system = (n, m) => {
      window.__hub.reply(n, { op: 'dir_listing', id: m.id, listing: { path: '', parent: null, fs_root: false, entries: [{ name: 'srv', path: '/srv', is_dir: true }] } });
      return true;
    };
  });
  await page.evaluate(() => window.ombrelOpenSettings('runner:local:paths'));
  await page.click('.set-browse');
  await page.waitForSelector('.sysbrowse .sysbrowse__row[data-path="/srv"]');
  const box = await page.$eval('.sysbrowse', (d) => {
    const row = d.querySelector('.sysbrowse__row[data-path="/srv"]');
    row.classList.add('selected');
    const i = document.createElement('i'); i.style.color = 'var(--accent)'; document.body.append(i);
    const accent = getComputedStyle(i).color; i.remove();
    return { width: d.getBoundingClientRect().width, maxHeight: getComputedStyle(d).maxHeight, vw: innerWidth, vh: innerHeight, selected: getComputedStyle(row).color === accent };
  });
  assert.equal(Math.round(box.width), Math.round(Math.min(box.vw * 0.94, 540)));
  assert.equal(box.maxHeight, `${Math.min(box.vh * 0.8, 560)}px`);
  assert.ok(box.selected);
  await page.context().close();
});

test('outside the desktop app, a chord the browser keeps for itself is drawn muted with the title "Desktop app only"', async () => {
  const page = await open();
  // The page as a web browser shows it: no desktop shell while the page is drawn.
  await page.evaluate(() => {
    const shell = window.__OMBREL_SHELL__;
    window.__OMBREL_SHELL__ = undefined;
    try { window.ombrelOpenSettings('shortcuts'); } finally { window.__OMBREL_SHELL__ = shell; }
  });
  await page.waitForSelector('.set-chords .ov-shortcut');
  const chords = await page.$$eval('.set-chords .ov-shortcut:not([hidden])', (ks) => ks.map((k) => ({
    name: k.getAttribute('aria-label'), title: k.getAttribute('title'), muted: k.classList.contains('ov-shortcut--muted'),
    opacity: getComputedStyle(k).opacity, key: getComputedStyle(k.querySelector('.ov-key')).borderTopStyle,
  })));
  const tabNew = chords.find((c) => /^Ctrl\+Shift\+T\b/.test(c.name));
  const split = chords.find((c) => /^Alt\+Shift\+D\b/.test(c.name));
  assert.deepEqual(tabNew, { name: 'Ctrl+Shift+T Desktop app only', title: 'Desktop app only', muted: true, opacity: '0.5', key: 'dashed' });
  assert.deepEqual(split, { name: 'Alt+Shift+D', title: null, muted: false, opacity: '1', key: 'solid' });
  await page.context().close();
});
