// The settings view on tools/page-harness, against the real runner and its
// runner-settings.json: the top bar opens and closes it, the rail's machine
// node, a versioned change and the runner's refusal of the same change from a
// second page still on the old version, "+ Add command…" through the desktop's
// file dialog (the harness's --pick) into the file, and a picked folder that is
// already a root. The runner-disk browser's time-out stays with the stand-in hub
// (settings.e2e.mjs): the real runner always answers.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessSkip, runnerSettings, startHarness, waitSent } from './support/harness.mjs';

const skip = harnessSkip();

const version = (page) => page.evaluate(() => window.__ombrelApp.store.runners.get('local')?.settings?.version);

test('settings on the harness: the view, versioned changes, the native add, the paths', { skip }, async (t) => {
  // The program the desktop's file dialog picks for "+ Add command…".
  const bin = mkdtempSync(path.join(tmpdir(), 'ombrel-setpick-'));
  const picked = path.join(bin, 'mine-tool');
  writeFileSync(picked, '#!/bin/sh\nexit 0\n');
  chmodSync(picked, 0o755);
  const h = await startHarness({ args: ['--pick', picked], prefix: 'ombrel-seth-' });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  const errors = [];
  t.after(async () => {
    await browser.close();
    await h.stop();
    rmSync(bin, { recursive: true, force: true });
  });
  // `hold` on a page holds what the harness sends it until `release()`: the page
  // does not yet know what the runner has changed meanwhile.
  const open = async () => {
    const page = await (await browser.newContext()).newPage();
    page.on('pageerror', (e) => errors.push(String(e)));
    const held = [];
    let hold = false;
    await page.routeWebSocket(/\/__bridge\?/, (ws) => {
      const server = ws.connectToServer();
      server.onMessage((m) => (hold ? held.push(() => ws.send(m)) : ws.send(m)));
      ws.onMessage((m) => server.send(m));
    });
    page.hold = () => { hold = true; };
    page.release = () => { hold = false; for (const f of held.splice(0)) f(); };
    await page.goto(h.base);
    await page.waitForSelector('#sidebar .ov-runner-card');
    await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.settings?.version !== undefined);
    return page;
  };
  const page = await open();

  await t.test('the settings button opens and closes the view; the rail shows This machine with its pages, no Bus', async () => {
    await page.click('#settings-btn');
    await page.waitForSelector('#stage .ov-settingsshell');
    const items = await page.$$eval('.ov-settingsshell__rail .ov-settingsshell__item', (ns) => ns.map((n) => n.dataset.id));
    for (const id of ['runner:local', 'runner:local:types', 'runner:local:paths']) assert.ok(items.includes(id), items.join());
    assert.ok(!items.includes('runner:local:bus'), items.join());
    const label = (id) => page.$eval(`.ov-settingsshell__item[data-id="${id}"] > span:last-child`, (n) => n.textContent);
    assert.deepEqual([await label('runner:local'), await label('runner:local:types'), await label('runner:local:paths')],
      ['This machine', 'Terminal types', 'Paths']);
    await page.click('#settings-btn');
    await page.waitForSelector('#stage .ov-settingsshell', { state: 'detached' });
    // The paths page shows the runner's one root, its default folder marked.
    await page.evaluate(() => window.ombrelOpenSettings('runner:local:paths'));
    const home = path.join(h.dir, 'home');
    await page.waitForSelector(`.set-root[data-flash="root:${home}"]`);
    assert.deepEqual(await page.$$eval('.set-root .mono', (ns) => ns.map((n) => n.textContent)), [home]);
  });

  await t.test('a type switched off carries the version; a second page on the old version gets the runner\'s refusal', async () => {
    const other = await open();
    for (const p of [page, other]) await p.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
    const row = '.set-type[data-type-id="shell"]';
    for (const p of [page, other]) await p.waitForSelector(`${row} [role="switch"][aria-checked="true"]`);
    const v = await version(page);
    assert.equal(await version(other), v);
    other.hold();
    await page.click(`${row} [role="switch"]`);
    const got = await waitSent(h, (s) => s.some((x) => x.msg.op === 'set_session_type_enabled'));
    const req = got.find((x) => x.msg.op === 'set_session_type_enabled').msg;
    assert.deepEqual({ ...req, id: 0 }, { op: 'set_session_type_enabled', type_id: 'shell', enabled: false, base_version: v, id: 0 });
    await page.waitForSelector(`${row} [role="switch"][aria-checked="false"]`);
    // The switch turns at the click; the new version comes with the runner's answer.
    await page.waitForFunction((want) => window.__ombrelApp.store.runners.get('local')?.settings?.version === want, v + 1);
    assert.deepEqual(runnerSettings(h).session_types, [{ id: 'shell', enabled: false }]);
    // The same change from the second page, which has not heard of the first yet.
    assert.equal(await version(other), v);
    const asked = async () => (await h.sent()).filter((x) => x.msg.op === 'get_runner_settings').length;
    const before = await asked();
    await other.click(`${row} [role="switch"]`);
    const again = await waitSent(h, (s) => s.filter((x) => x.msg.op === 'set_session_type_enabled').length === 2);
    const refused = again.filter((x) => x.msg.op === 'set_session_type_enabled').at(-1).msg;
    assert.deepEqual([refused.base_version, refused.enabled], [v, false]);
    other.release();
    await other.waitForSelector(`.ov-toast >> text=Settings: settings changed (version ${v + 1}); refetch and retry`);
    for (const end = Date.now() + 20000; await asked() === before && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
    assert.ok(await asked() > before, 'the settings are asked again');
    await other.waitForFunction((want) => window.__ombrelApp.store.runners.get('local')?.settings?.version === want, v + 1);
    await other.waitForSelector(`${row} [role="switch"][aria-checked="false"]`);
    await other.context().close();
  });

  await t.test('+ Add command… asks the desktop, whose dialog picks the program; the new type flashes and is in the file', async () => {
    await page.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
    const v = await version(page);
    await page.click('.set-add');
    await page.fill('.set-cid', 'mine');
    await page.fill('.set-cargs', '--x\n--y');
    // The flash is short: a watcher notes it however loaded the machine is.
    await page.evaluate(() => {
      window.__flashed = false;
      new MutationObserver(() => {
        if (document.querySelector('.set-type[data-flash="type:mine"].set-flash')) window.__flashed = true;
      }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
    });
    await page.click('.set-cadd');
    await page.waitForFunction(() => window.__flashed);
    assert.ok(await version(page) > v);
    const asked = (await h.calls()).filter((c) => c.cmd === 'ombrel_add_custom_type').map((c) => c.args);
    assert.deepEqual(asked, [{ id: 'mine', label: 'mine', args: ['--x', '--y'] }]);
    const file = JSON.stringify(runnerSettings(h));
    assert.ok(file.includes(picked) && file.includes('"mine"'), file);
  });

  await t.test('the runner-disk browser: picking a folder that is already a root sends nothing', async () => {
    await page.evaluate(() => window.ombrelOpenSettings('runner:local:paths'));
    await page.click('.set-browse');
    const home = path.join(h.dir, 'home');
    // Down from the file system's root to the harness's home, one listing at a time.
    const steps = ['/', ...home.split('/').filter(Boolean).map((_, i, parts) => `/${parts.slice(0, i + 1).join('/')}`)];
    for (const step of steps) {
      await page.click(`.sysbrowse .sysbrowse__row[data-path="${step}"]`);
      await page.waitForFunction((want) => document.querySelector('.sysbrowse .sysbrowse__path')?.textContent === want, step);
    }
    const count = async () => (await h.sent()).filter((x) => x.msg.op === 'set_browse_roots').length;
    const before = await count();
    await page.click('.sysbrowse .sysbrowse__pick');
    await page.waitForSelector('.sysbrowse', { state: 'detached' });
    // A later request proves the pick had its turn: nothing was sent before it.
    await page.evaluate(() => window.__ombrelApp.settings.navigate('runner:local:types'));
    assert.equal(await count(), before);
    assert.deepEqual(runnerSettings(h).browse_roots, [home]);
  });

  assert.deepEqual(errors, []);
});

// The runner's settings and its folder list (which says whether the runner serves
// settings) come as two replies; each order is forced by holding one of them back.
test('settings on the harness: a runner\'s page is editable whichever of its settings and its folder list comes first', { skip }, async (t) => {
  const h = await startHarness({ prefix: 'ombrel-setorder-' });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(async () => { await browser.close(); await h.stop(); });
  const dec = new TextDecoder();
  const opOf = (m) => {
    if (typeof m === 'string' || m.length < 6 || m[4] !== 3) return null;
    try { return JSON.parse(dec.decode(m.subarray(5))).op ?? null; } catch { return null; }
  };
  for (const held of ['dirs', 'runner_settings']) {
    await t.test(`the ${held === 'dirs' ? 'settings' : 'folder list'} first`, async () => {
      const page = await (await browser.newContext()).newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      const kept = [];
      let hold = true;
      await page.routeWebSocket(/\/__bridge\?/, (ws) => {
        const server = ws.connectToServer();
        server.onMessage((m) => (hold && opOf(m) === held ? kept.push(() => ws.send(m)) : ws.send(m)));
        ws.onMessage((m) => server.send(m));
      });
      await page.goto(h.base);
      await page.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');
      // The other reply is in; the held one is not.
      if (held === 'dirs') await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.settings?.version !== undefined);
      else await page.waitForFunction(() => window.__ombrelApp.store.runners.get('local')?.settingsApi === true);
      await page.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
      if (held === 'dirs') await page.waitForSelector('.set-page >> text=This runner doesn\'t support settings management yet — showing what it reports.');
      else await page.waitForSelector('.set-page .set-loading');
      // The held reply is on its way: it may come after the page is drawn.
      for (const end = Date.now() + 20000; !kept.length; await new Promise((r) => setTimeout(r, 20))) {
        if (Date.now() > end) throw new Error(`no ${held} reply came`);
      }
      hold = false;
      for (const f of kept.splice(0)) f();
      await page.waitForSelector('.set-page .set-type');
      assert.equal(await page.$('.set-page >> text=This runner doesn\'t support settings management yet — showing what it reports.'), null);
      assert.deepEqual(errors, []);
      await page.context().close();
    });
  }
});
