// The keyboard's place across the page's redraws, against the real runner and hub
// through tools/page-harness. Each road redraws what held the focus, or draws the
// terminal the keys are meant for later than they are typed; the keys must end where
// the user meant them, never in a session they did not choose, and none may be lost.
// Where the order of the runner's answers decides the window in which keys arrive,
// the test holds the answers back to force it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessSkip, openApp, startHarness, waitSent } from './support/harness.mjs';

const skip = harnessSkip();

// A program named as the agent: it keeps a transcript of the conversation it is
// started for (so the runner offers it for restoring), says how it was started,
// then echoes what it reads.
function fakeAgent(dir) {
  mkdirSync(path.join(dir, 'home', 'work'), { recursive: true });
  mkdirSync(path.join(dir, 'bin'), { recursive: true });
  const projects = path.join(dir, 'claude', 'projects', 'work');
  mkdirSync(projects, { recursive: true });
  writeFileSync(path.join(dir, 'bin', 'claude'), `#!/bin/sh
for a in "$@"; do case "$a" in ????????-????-????-????-????????????) echo '{}' > '${projects}'/"$a.jsonl";; esac; done
echo "agent started: $*"
exec cat
`);
  chmodSync(path.join(dir, 'bin', 'claude'), 0o755);
}

// A harness's `prepare` that writes the fake agent and puts it first on the search path
// the harness starts with (`env` is the harness's environment).
const withFakeAgent = (env) => (dir) => { fakeAgent(dir); env.PATH = `${path.join(dir, 'bin')}:${process.env.PATH}`; };

async function newPage(browser, h, errors) {
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 800 } })).newPage();
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(h.base);
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');
  await page.waitForFunction(() => window.__ombrelApp?.store.runners.get('local')?.status === 'open' && !window.__ombrelApp.conns.isSettling('local'),
    null, { timeout: 20000 });
  return page;
}

// What holds the keyboard: "body", or a short description of the element.
const focusOf = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  const pane = a.closest('.ws-pane')?.dataset.paneId;
  return [a.localName, a.className, a.dataset.value ?? '', pane ? `pane:${pane}` : '', a.closest('#sidebar') ? 'sidebar' : ''].join(' ').trim();
});

const rowsOf = (page, sel) => page.evaluate((s) => document.querySelector(`${s} .xterm-rows`)?.textContent ?? '', sel);
const waitRows = (page, sel, has, ms = 20000) => page.waitForFunction(([s, yes]) => {
  const text = document.querySelector(`${s} .xterm-rows`)?.textContent ?? '';
  return yes.every((x) => text.includes(x));
}, [sel, has], { timeout: ms });

// Holds every answer of the local runner's link from now on; release(ops) lets
// those through (all when none are named), in the order they came.
async function holdRunner(page) {
  await page.evaluate(() => {
    const c = window.__ombrelApp.conns.connFor('local');
    const pass = c.dispatchEvent.bind(c);
    const held = [];
    c.dispatchEvent = (ev) => {
      if (ev.type !== 'json') return pass(ev);
      held.push(ev);
      return true;
    };
    window.__release = (ops) => {
      for (const ev of held.filter((x) => !ops || ops.includes(x.detail?.op))) {
        held.splice(held.indexOf(ev), 1);
        pass(ev);
      }
      if (!ops) c.dispatchEvent = pass;
    };
    window.__heldOps = () => held.map((x) => x.detail?.op ?? x.detail?.ev);
  });
  return {
    release: (ops) => page.evaluate((o) => window.__release(o), ops ?? null),
    ops: () => page.evaluate(() => window.__heldOps()),
  };
}

// How many input frames the page has sent to any session.
const stdinCount = async (h) => (await h.calls()).filter((c) => c.cmd === 'ombrel_send' && Array.isArray(c.args?.data) && c.args.data[0] === 1).length;

// A shell started in the work folder and placed by the page's own open; its id.
const startShell = (page, cwd) => page.evaluate((w) => new Promise((resolve) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', w, (s) => {
  window.__ombrelApp.views().openFromSidebar('local', s);
  resolve(s);
})), cwd);

// A new free view whose one pane shows a new shell; the pane's id and the session's.
async function viewWithShell(page, cwd) {
  await page.click('.ws-tabs .ov-views__add');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#stage .ws-pane .ov-emptypane');
  const sid = await startShell(page, cwd);
  const sel = `#stage .ws-pane[data-sid="${sid}"]`;
  await page.waitForSelector(`${sel} .xterm-rows`);
  await waitRows(page, sel, ['$']);
  return { sid, sel, paneId: await page.$eval(sel, (n) => n.dataset.paneId) };
}

test('the keyboard keeps its place across redraws', { skip }, async (t) => {
  const env = {};
  const { h, browser, page, errors } = await openApp(t, { prefix: 'ombrel-keyboard-', env, prepare: withFakeAgent(env) });
  const work = path.join(h.dir, 'home', 'work');

  await t.test('a split gives the new pane the keyboard; a start there takes the keys typed before its terminal came', async () => {
    const { sel } = await viewWithShell(page, work);
    await page.evaluate((w) => Object.assign(window.__ombrelApp.dashboard().pick('local'), { folder: w, kind: 'shell' }), work);
    await page.click(`${sel} .xterm-screen`);
    await page.keyboard.press('Alt+Shift+D');
    const b = await (await page.waitForFunction(() => document.querySelector('#stage .ws-pane.ws-pane--empty')?.dataset.paneId)).jsonValue();
    const bSel = `#stage .ws-pane[data-pane-id="${b}"]`;
    assert.match(await focusOf(page), new RegExp(`pane:${b}`));
    // The pane that gave the keyboard away shows the cursor of a terminal without it.
    assert.equal(await page.$eval(`${sel} .xterm`, (x) => x.classList.contains('focus')), false);
    await page.keyboard.type('n');
    assert.equal(await page.$$eval('#sidebar .ov-rtabs__newregion:not([hidden])', (n) => n.length), 0, 'the sidebar composer opened');
    assert.match(await focusOf(page), new RegExp(`pane:${b}`));

    // The start's answer and the sessions list held: the keys come before the pane is
    // placed, then while it waits for the list; the terminal gets them all.
    const held = await holdRunner(page);
    const spawns = (await h.sent()).filter((x) => x.msg.op === 'spawn').length;
    await page.click(`${bSel} [data-cmd="shell"] .ov-sess-newgo`);
    await page.keyboard.type('echo typed-');
    await waitSent(h, (g) => g.filter((x) => x.msg.op === 'spawn').length > spawns);
    await page.waitForFunction(() => window.__heldOps().includes('spawned'), null, { timeout: 20000 });
    await held.release(['spawned']);
    await page.waitForSelector(`${bSel}[data-sid]`);
    assert.doesNotMatch(await focusOf(page), /ov-pane__adopt|ov-pane__menu/);
    await page.keyboard.type('at-$((6*7))\n');
    await held.release();
    // What the shell printed, not the line it echoed (a late resize may cut that one short).
    await waitRows(page, bSel, ['typed-at-42']);
    assert.equal((await h.sent()).filter((x) => x.msg.op === 'spawn').length, spawns + 1);
    assert.equal(await page.$$eval('#sidebar .ov-rtabs__newregion:not([hidden])', (n) => n.length), 0);
    assert.match(await focusOf(page), /xterm-helper-textarea/);
    assert.match(await focusOf(page), new RegExp(`pane:${b}`));
  });

  // The new pane's composer stays the same under the pointer while the store changes:
  // drawn anew between the press and the release, the start would never happen.
  await t.test('keys typed while a start button is held down go to the session it starts', async () => {
    await page.click('#stage .ws-pane[data-sid] .xterm-screen');
    await page.keyboard.press('Alt+Shift+D');
    const c = await (await page.waitForFunction(() => document.querySelector('#stage .ws-pane.ws-pane--empty')?.dataset.paneId)).jsonValue();
    const cSel = `#stage .ws-pane[data-pane-id="${c}"]`;
    const goButton = page.locator(`${cSel} [data-cmd="shell"] .ov-sess-newgo`);
    await goButton.waitFor();
    const go = await goButton.boundingBox();
    await page.mouse.move(go.x + go.width / 2, go.y + go.height / 2);
    await page.mouse.down();
    await page.keyboard.type('echo pressed-');
    await page.mouse.up();
    await page.keyboard.type('then-$((6*7))\n');
    await waitRows(page, `${cSel}[data-sid]`, ['pressed-then-42']);
    // one start: the blank typed over the pressed button did not press it again
    assert.equal(await page.$$eval('#stage .ws-direct', (n) => n.length), 0);
  });

  await t.test('the roads that draw the focused pane anew give the keyboard to its terminal', async () => {
    const { sel: aSel } = await viewWithShell(page, work);
    await page.click(`${aSel} .xterm-screen`);
    await page.keyboard.press('Alt+Shift+D');
    await page.waitForSelector('#stage .ws-pane.ws-pane--empty');
    const sid2 = await page.evaluate((w) => new Promise((resolve) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', w, resolve)), work);
    await page.evaluate((s) => window.__ombrelApp.views().openFromSidebar('local', s), sid2);
    const bSel = `#stage .ws-pane[data-sid="${sid2}"]`;
    await page.waitForSelector(`${bSel} .xterm-rows`);
    const viewTab = await page.evaluate(() => window.__ombrelApp.vs.activeWs + 1);
    const paneOf = (s) => page.$eval(s, (n) => n.dataset.paneId);
    const roads = [
      ['a view switched to', async () => {
        await page.keyboard.press('Alt+1');
        await page.waitForSelector('#stage .ws-free', { state: 'detached' });
        await page.keyboard.press(`Alt+${viewTab}`);
        await page.waitForSelector(`${bSel} .xterm-rows`);
        return paneOf(bSel);
      }],
      ['a pane dropped on another\'s centre (the two swap)', async () => {
        const target = await paneOf(bSel);
        await page.dragAndDrop(`${aSel} .ov-pane__head .ov-pane__name`, `${bSel} .xterm-screen`);
        await page.waitForFunction(([s, id]) => document.querySelector(s)?.dataset.paneId === id, [aSel, target]);
        return target;
      }],
      ['a sibling closed', async () => {
        await page.click(`${aSel} .xterm-screen`);
        await page.keyboard.press('Control+Shift+W');
        await page.waitForSelector(aSel, { state: 'detached' });
        // (the split takes over the pane left, under the split's own id)
        return paneOf(bSel);
      }],
    ];
    for (const [road, run] of roads) {
      const want = await run();
      await page.waitForFunction(() => document.activeElement?.classList.contains('xterm-helper-textarea'), null, { timeout: 20000 }).catch(() => {});
      assert.match(await focusOf(page), new RegExp(`xterm-helper-textarea.* pane:${want}`), road);
    }
  });

  await t.test('a views document applied while Settings is open leaves the keyboard on its control, out of every session', async () => {
    const app = (p) => p.evaluate(() => {
      const v = window.__ombrelApp.views();
      if (v.__counted) return;
      v.__counted = true;
      window.__renders = 0;
      const draw = v.renderWorkspaces;
      v.renderWorkspaces = (...a) => { window.__renders += 1; return draw(...a); };
    });
    await app(page);
    await page.click('#settings-btn');
    await page.evaluate(() => window.ombrelOpenSettings('runner:local:types'));
    const sw = '.ov-settingsshell__panel .ov-switch[aria-label="Bash"]';
    await page.waitForSelector(sw);
    const other = await newPage(browser, h, errors);
    // Two roads to an applied document: this window's own, announced again after its
    // control link came back, and one another window saved.
    const roads = [
      ['the control link dropped and back', async () => {
        const hellos = (await h.sent()).filter((x) => x.msg.op === 'hello');
        assert.deepEqual(await h.drop(hellos.at(0).conn), { dropped: true });
        // (the link comes back with a hello of its own)
        await waitSent(h, (g) => g.filter((x) => x.msg.op === 'hello').length > hellos.length);
      }],
      ['another window saved its views', async () => {
        await other.click('.ws-tabs .ov-views__add');
        await other.keyboard.press('Escape');
      }],
    ];
    for (const [road, run] of roads) {
      await page.focus(sw);
      const renders = await page.evaluate(() => window.__renders);
      const typed = await stdinCount(h);
      await run();
      await page.waitForFunction((n) => window.__renders > n, renders, { timeout: 20000 });
      await page.keyboard.type('ls');
      assert.equal(await page.evaluate(() => { const v = window.__ombrelApp.vs; return v.workspaces[v.activeWs].kind; }), 'settings', road);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Bash', road);
      assert.equal(await stdinCount(h), typed, `${road}: keys went into a session`);
    }
    await other.context().close();
  });

  await t.test('settings drawn again keep the keyboard: a switch flipped, a choice the desktop announces back', async () => {
    // A runner switch flipped from the keyboard: the runner's answer draws the page anew.
    const sw = '.ov-settingsshell__panel .ov-switch[aria-label="Media support"]';
    await page.focus(sw);
    const was = await page.$eval(sw, (n) => n.getAttribute('aria-checked'));
    const v0 = await page.evaluate(() => window.__ombrelApp.store.runners.get('local')?.settings?.version);
    await page.keyboard.press('Space');
    await page.waitForFunction(([s, w]) => document.querySelector(s)?.getAttribute('aria-checked') !== w, [sw, was], { timeout: 20000 });
    // The runner's answer, and the redraw it brings, come before the second press: a change
    // sent on a version the runner has moved past is refused, as it should be.
    await page.waitForFunction((v) => window.__ombrelApp.store.runners.get('local')?.settings?.version !== v, v0, { timeout: 20000 });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Media support');
    await page.keyboard.press('Space');
    await page.waitForFunction(([s, w]) => document.querySelector(s)?.getAttribute('aria-checked') === w, [sw, was], { timeout: 20000 });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Media support');

    // The attention choices, arrowed through: each pick is saved and announced back.
    await page.evaluate(() => window.ombrelOpenSettings('attention'));
    const group = '.set-attention [role="radiogroup"]';
    await page.waitForSelector(group);
    const groups = await page.$$(group);
    const pick = await groups.at(-1).$('[role="radio"][aria-checked="true"]');
    await pick.focus();
    const label = await groups.at(-1).evaluate((g) => g.getAttribute('aria-label'));
    const saves = async () => (await h.calls()).filter((c) => c.cmd === 'attention_set_prefs').length;
    for (let i = 0; i < 3; i += 1) {
      const before = await page.evaluate(() => document.activeElement?.dataset.value);
      const saved = await saves();
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction((b) => document.activeElement?.dataset.value && document.activeElement.dataset.value !== b, before, { timeout: 20000 });
      const want = await page.evaluate(() => document.activeElement.dataset.value);
      // The desktop announces every change it saved, this one too (its file watcher does
      // in the program); the page reads the choices again and draws the rows anew.
      const end = Date.now() + 20000;
      while (await saves() === saved && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      await page.evaluate(() => { document.querySelector('.set-attention').firstElementChild.__drawn = true; });
      await h.emit('ombrel:attention-style-changed', null);
      await page.waitForFunction(() => !document.querySelector('.set-attention').firstElementChild?.__drawn, null, { timeout: 20000 });
      assert.equal(await page.evaluate(([g, l]) => {
        const a = document.activeElement;
        return a?.closest(g)?.getAttribute('aria-label') === l && a.getAttribute('aria-checked') === 'true' ? a.dataset.value : `lost: ${a?.localName}`;
      }, [group, label]), want);
    }
  });

  await t.test('the composers keep the keyboard: kind tabs arrowed through, an address typed while the sidebar redraws', async () => {
    await page.click('#settings-btn');
    await page.waitForFunction(() => { const v = window.__ombrelApp.vs; return v.workspaces[v.activeWs].kind === 'free'; });
    await page.evaluate(() => { window.__ombrelApp.dashboard().pick('local').kind = 'agent'; });
    // A pane's composer and the sidebar's: from the first kind to the last by arrows.
    await page.click('.ws-tabs .ov-views__add');
    await page.keyboard.press('Escape');
    await page.click('#stage .ws-pane .ov-emptypane__new');
    for (const where of ['#stage .ws-pane .ov-newcomp', '#sidebar .ov-rtabs__newregion .ov-newcomp']) {
      if (where.startsWith('#sidebar')) {
        await page.evaluate(() => { window.__ombrelApp.dashboard().pick('local').kind = 'agent'; });
        await page.click('#sidebar .ov-runner-card[data-rid="local"] .ov-rtabs__new');
      }
      const radios = `${where} > [role="radiogroup"] [role="radio"]`;
      await page.waitForSelector(radios);
      const kinds = await page.$$eval(radios, (n) => n.map((x) => x.dataset.value));
      assert.ok(kinds.length > 1, `${where}: ${kinds}`);
      await page.focus(`${radios}[data-value="${kinds[0]}"]`);
      for (const kind of kinds.slice(1)) {
        await page.keyboard.press('ArrowRight');
        await page.waitForFunction(([r, k]) => document.querySelector(`${r}[data-value="${k}"]`)?.getAttribute('aria-checked') === 'true', [radios, kind]);
        // (the composer is drawn anew for the chosen kind)
        await page.waitForFunction(() => !window.__ombrelApp.dashboard().scheduled);
        assert.equal(await page.evaluate((r) => (document.activeElement?.matches(r) ? document.activeElement.dataset.value : `lost: ${document.activeElement?.localName}`), radios), kind, where);
      }
    }

    // An address half typed when a session appears elsewhere: the sidebar is drawn anew.
    const input = '#sidebar .ov-rtabs__newregion .ov-sess-addr-input';
    await page.focus(input);
    await page.keyboard.type('user@ho');
    const rebuilds = await page.evaluate(() => window.__ombrelApp.dashboard().rebuilds);
    await page.evaluate((w) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', w, () => {}), work);
    await page.waitForFunction((n) => window.__ombrelApp.dashboard().rebuilds > n, rebuilds, { timeout: 20000 });
    await page.keyboard.type('st');
    assert.equal(await page.evaluate((i) => (document.activeElement?.matches(i) ? document.activeElement.value : `lost: ${document.activeElement?.localName}`), input), 'user@host');
  });

  await t.test('the folder picker and the session rows keep the keyboard', async () => {
    // A root chip and a folder chosen from the keyboard; the choice gives it back to the composer.
    await page.click('#sidebar .ov-rtabs__newregion .ov-newcomp [role="radio"][data-value="shell"]');
    const trigger = '#sidebar .ov-rtabs__newregion [data-cmd="shell"] .ov-sess-pick';
    await page.waitForSelector(trigger);
    await page.focus(trigger);
    await page.keyboard.press('Enter');
    const chip = '.folder-pick-pop .ov-fpick__root';
    await page.waitForSelector(chip);
    await page.focus(chip);
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate((c) => document.activeElement?.matches(c) ?? false, chip), true, await focusOf(page));
    const row = `.folder-pick-pop .ov-fpick__row[data-path="${path.dirname(work)}"]`;
    await page.waitForSelector(row);
    await page.focus(row);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.folder-pick-pop', { state: 'detached' });
    await page.waitForFunction(() => !window.__ombrelApp.dashboard().scheduled);
    assert.equal(await page.evaluate((tg) => document.activeElement?.matches(tg) ?? false, trigger), true, await focusOf(page));

    // "n" and "r" on a focused session row: the tab they open takes the keyboard.
    const cases = [['n', '#sidebar .ov-rtabs__newregion :is(button, input)'], ['r', '#rtab-local-open']];
    for (const [key, want] of cases) {
      await page.evaluate(() => window.__ombrelApp.dashboard().openTab('local', 'running'));
      const sessionRow = '#sidebar .ov-row--session[data-rid="local"]';
      await page.waitForSelector(sessionRow);
      await page.waitForFunction(() => !window.__ombrelApp.dashboard().scheduled);
      await page.focus(sessionRow);
      await page.keyboard.press(key);
      await page.waitForFunction(() => !window.__ombrelApp.dashboard().scheduled);
      assert.equal(await page.evaluate((w) => document.activeElement?.matches(w) ?? false, want), true, `${key}: ${await focusOf(page)}`);
    }
  });

  await t.test('a connection\'s detail drawn anew keeps the keyboard', async () => {
    await page.evaluate(() => {
      const { docs } = window.__ombrelApp;
      const book = structuredClone(docs.book());
      book.targets.push({ host: 'box.example', name: 'Box' });
      docs.saveBook(book);
      window.__ombrelApp.views().showDirectDetail('target', { rid: 'local', key: '@box.example:', type: '' });
    });
    const detail = '#stage .direct-detail button:visible';
    await page.waitForSelector(detail);
    await page.focus(detail);
    const was = await page.evaluate(() => document.activeElement.textContent);
    await page.evaluate(() => {
      const { docs } = window.__ombrelApp;
      const book = structuredClone(docs.book());
      book.targets.find((x) => x.host === 'box.example').name = 'Box again';
      docs.saveBook(book);
    });
    await page.waitForFunction(() => document.querySelector('#stage .direct-detail')?.textContent.includes('Box again'));
    assert.equal(await page.evaluate(() => (document.activeElement?.closest('.direct-detail') ? document.activeElement.textContent : 'lost')), was);
  });

  assert.deepEqual(errors, []);
});

test('"Resume all" after a restart: the keys typed at once go to the terminal the restore refills', { skip }, async (t) => {
  const env = {};
  let h = await startHarness({ prefix: 'ombrel-keyboard-restore-', env, prepare: withFakeAgent(env) });
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(async () => { await browser.close(); await h.stop(); });
  const errors = [];
  const page = await newPage(browser, h, errors);
  const work = path.join(h.dir, 'home', 'work');

  // An agent's session in a pane of a free view, known by its conversation.
  await page.click('.ws-tabs .ov-views__add');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#stage .ws-pane .ov-emptypane');
  const sid = await page.evaluate((w) => new Promise((resolve) => window.__ombrelApp.requests.spawnInFolder('local', 'claude', w, (s) => {
    window.__ombrelApp.views().openFromSidebar('local', s);
    resolve(s);
  })), work);
  await waitRows(page, `#stage .ws-pane[data-sid="${sid}"]`, ['agent started:']);
  await page.waitForFunction(() => {
    const v = window.__ombrelApp.vs;
    return v.workspaces[v.activeWs]?.root?.sess?.key;
  }, null, { timeout: 20000 });
  // and an empty pane beside it
  await page.click(`#stage .ws-pane[data-sid="${sid}"] .xterm-screen`);
  await page.keyboard.press('Alt+Shift+D');
  await page.waitForSelector('#stage .ws-pane.ws-pane--empty');

  // The program stops and starts again over the same folder, on the same address: the
  // page comes back with its views and the runner offers the session for restoring.
  const port = new URL(h.base).port;
  await h.stop({ keep: true });
  h = await startHarness({ dir: h.dir, env, args: ['--port', port] });
  await page.goto(h.base);
  await page.waitForFunction(() => window.__ombrelApp?.store.runners.get('local')?.status === 'open' && !window.__ombrelApp.conns.isSettling('local'),
    null, { timeout: 20000 });
  await page.waitForSelector('#stage .ws-pane .pane-notlive button', { timeout: 20000 });
  // The empty pane is the focused one: the keys go to the pane the restore refills.
  await page.click('#stage .ws-pane.ws-pane--empty .ov-emptypane__intro');
  await page.evaluate(() => window.__ombrelApp.dashboard().openTab('local', 'restore'));
  const resumeAll = '#sidebar .ov-restore__head button';
  await page.waitForSelector(resumeAll);

  // Every answer held until the keys are typed: they come before the refilled terminal.
  const held = await holdRunner(page);
  await page.click(resumeAll);
  await page.keyboard.type('resumed-at-once\n');
  await waitSent(h, (g) => g.some((x) => x.msg.op === 'restore_sessions'));
  assert.equal(await page.$$eval('#sidebar .ov-rtabs__newregion:not([hidden])', (n) => n.length), 0);
  await held.release();
  const pane = '#stage .ws-pane[data-sid]';
  await page.waitForFunction((old) => {
    const n = document.querySelector('#stage .ws-pane[data-sid]');
    return n && n.dataset.sid !== old && n.querySelector('.xterm-rows');
  }, sid, { timeout: 20000 });
  await waitRows(page, pane, ['resumed-at-once']);
  assert.match(await focusOf(page), /xterm-helper-textarea/);
  // (the Open tab is the sidebar's, which a lost "r" would have opened)
  assert.notEqual(await page.evaluate(() => window.__ombrelApp.dashboard().currentTab(window.__ombrelApp.store.runners.get('local'))), 'open');
  assert.deepEqual(errors, []);
});
