// A session's second view and the keyboard, against the real runner through
// tools/page-harness: a view that opens a session at another height or width
// than the session's shows the rows the runner holds, and so does another
// window's; the empty pane's start buttons keep clear of a scrollbar; what is
// typed right after a session is opened or started goes to that session.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { harnessSkip, openApp } from './support/harness.mjs';

const skip = harnessSkip();
const { Terminal: Headless } = createRequire(new URL('../../../web/package.json', import.meta.url))('@xterm/headless');

// A terminal view is named by "direct" (the direct view's) or by a session id
// (that session's view on screen).

// The visible rows of a terminal view, right-trimmed.
const rowsOf = (page, which) => page.evaluate((w) => {
  const v = window.__ombrelApp.views();
  const view = w === 'direct' ? v.direct.term : v.termViewFor('local', w);
  const b = view.term.buffer.active;
  const out = [];
  for (let y = 0; y < view.term.rows; y++) out.push(b.getLine(b.viewportY + y)?.translateToString(true) ?? '');
  return out;
}, which);

// Waits until a view's attach is answered and what it brought is on its screen.
const settled = (page, which) => page.waitForFunction((w) => {
  const v = window.__ombrelApp.views();
  const view = w === 'direct' ? v.direct.term : v.termViewFor('local', w);
  return !!view && view.holdId === null;
}, which, { timeout: 20000 });

const DIRECT = 'direct';

// What the runner's screen holds: the page opens a connection of its own to
// the runner, attaches read-only (so the size stays with the view under
// test), and the runner's snapshot is written into a terminal of the size it
// was taken at. The rows carry that width as `cols`.
async function runnerRows(page, sid) {
  const reply = await page.evaluate(async (s) => {
    const S = window.__OMBREL_SHELL__;
    const enc = new TextEncoder();
    const dec = new TextDecoder();
    const ch = new S.Channel();
    const frames = [];
    ch.onmessage = (b) => frames.push(b);
    const conn = await S.invoke('ombrel_open', { kind: 'ws', runner: 'local', role: 'full', onFrame: ch });
    const send = (o) => S.invoke('ombrel_send', { conn, data: [3, ...enc.encode(JSON.stringify(o))] });
    await send({ op: 'attach', id: 7700001, session_id: s, since_seq: null, label: 'check', kind: 'browser', access: 'ro' });
    const answer = () => {
      for (const f of frames) {
        if (f[0] !== 3) continue;
        try {
          const m = JSON.parse(dec.decode(f.subarray(1)));
          if (m.id === 7700001) return m;
        } catch { /* not JSON */ }
      }
      return null;
    };
    const end = Date.now() + 20000;
    while (!answer() && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
    const m = answer();
    if (m?.view_id) await send({ op: 'detach', id: 7700002, session_id: s, view_id: m.view_id });
    await S.invoke('ombrel_close', { conn });
    return m;
  }, sid);
  assert.equal(reply?.op, 'attached', JSON.stringify(reply));
  const { cols, rows } = reply.effective_size;
  const term = new Headless({ cols, rows, allowProposedApi: true });
  await new Promise((r) => term.write(Buffer.from(reply.snapshot_b64, 'base64'), r));
  const b = term.buffer.active;
  const out = [];
  for (let y = 0; y < rows; y++) out.push(b.getLine(b.viewportY + y)?.translateToString(true) ?? '');
  term.dispose();
  // The width rides along unseen, so that the rows compare as plain rows.
  Object.defineProperty(out, 'cols', { value: cols });
  return out;
}

// Waits until the view's rows are the runner's, and gives both.
async function sameAsRunner(page, which, sid) {
  const end = Date.now() + 20000;
  for (;;) {
    const mine = await rowsOf(page, which);
    const theirs = await runnerRows(page, sid);
    if (JSON.stringify(mine) === JSON.stringify(theirs) || Date.now() > end) return { mine, theirs };
  }
}

// The rows from "29" on, up to the prompt after "rA".
const tail = (rows) => {
  const i = rows.indexOf('29');
  return i < 0 ? rows : rows.slice(i, i + 4);
};

test('second views and the keyboard on the harness', { skip }, async (t) => {
  const { h, browser, page, errors } = await openApp(t, { prefix: 'ombrel-attach-', viewport: { width: 1400, height: 900 } });
  const work = path.join(h.dir, 'home', 'work');
  mkdirSync(work, { recursive: true });
  let sid = null;

  await t.test('a pane lower than the session\'s screen shows the rows the runner holds', async () => {
    sid = await page.evaluate((cwd) => new Promise((resolve) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', cwd, (s) => {
      window.__ombrelApp.views().openTerminal('local', s);
      resolve(s);
    })), work);
    const sel = `#stage .ws-direct[data-sid="${sid}"]`;
    await page.waitForSelector(`${sel} .xterm-rows`);
    await settled(page, DIRECT);
    await page.waitForFunction((s) => document.querySelector(`${s} .xterm-rows`).textContent.includes('$'), sel);
    await page.keyboard.type('clear; seq 1 30; echo; echo rA\n');
    await page.waitForFunction((s) => /rA/.test(document.querySelector(`${s} .xterm-rows`).textContent), sel);
    const tall = await page.evaluate(() => window.__ombrelApp.views().direct.term.term.rows);
    // A free view split in two, the session opened in its upper half.
    await page.click('.ws-tabs .ov-views__add');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#stage .ws-pane .ov-emptypane');
    const top = await page.evaluate(() => {
      const v = window.__ombrelApp.views();
      const id = v.activeView().root.id;
      v.splitNode(id, 'col');
      const upper = v.activeView().root.a.id;
      v.focusPane(upper);
      return upper;
    });
    await page.evaluate((s) => window.__ombrelApp.views().openFromSidebar('local', s), sid);
    await page.waitForSelector(`#stage .ws-pane[data-pane-id="${top}"][data-sid="${sid}"] .xterm-rows`);
    await settled(page, sid);
    const low = await page.evaluate((s) => window.__ombrelApp.views().termViewFor('local', s).term.rows, sid);
    assert.ok(low < tall - 5, `the pane (${low} rows) is lower than the direct view (${tall} rows)`);
    const { mine, theirs } = await sameAsRunner(page, sid, sid);
    assert.deepEqual(mine, theirs);
    assert.deepEqual(tail(mine), ['29', '30', '', 'rA']);
  });

  await t.test('a session reopened in a window made lower meanwhile shows the rows the runner holds', async () => {
    // Back in the direct view, which drives the size again, with the rows the
    // pane had sent to the history; then away from it.
    await page.click('.ws-tabs .ov-view--direct');
    await page.waitForSelector(`#stage .ws-direct[data-sid="${sid}"] .xterm-rows`);
    await settled(page, DIRECT);
    const tall = await page.evaluate(() => window.__ombrelApp.views().direct.term.term.rows);
    await page.waitForFunction(([s, n]) => window.__ombrelApp.store.ownership('local', s).effRows === n, [sid, tall], { timeout: 20000 });
    const back = await sameAsRunner(page, DIRECT, sid);
    assert.deepEqual(back.mine, back.theirs);
    assert.deepEqual(back.mine.slice(0, 3), ['1', '2', '3']);
    await page.evaluate(() => window.__ombrelApp.views().backToDashboard());
    await page.setViewportSize({ width: 1400, height: 560 });
    await page.evaluate((s) => window.__ombrelApp.views().openTerminal('local', s), sid);
    await page.waitForSelector(`#stage .ws-direct[data-sid="${sid}"] .xterm-rows`);
    await settled(page, DIRECT);
    const low = await page.evaluate(() => window.__ombrelApp.views().direct.term.term.rows);
    assert.ok(low < tall - 5, `the view (${low} rows) is lower than before (${tall} rows)`);
    const { mine, theirs } = await sameAsRunner(page, DIRECT, sid);
    assert.deepEqual(mine, theirs);
    assert.deepEqual(tail(mine), ['29', '30', '', 'rA']);
  });

  await t.test('after a change of width a view shows the rows the runner holds, wrapped lines and all', async () => {
    // A shell in the direct view, and a free view of two panes side by side
    // whose left pane shows it half as wide. Lines that wrap in one width and
    // not in the other are printed in each; the view's terminal would wrap
    // them anew where the runner cuts or pads its rows.
    const wsid = await page.evaluate((cwd) => new Promise((resolve) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', cwd, (s) => {
      window.__ombrelApp.views().openTerminal('local', s);
      resolve(s);
    })), work);
    const direct = `#stage .ws-direct[data-sid="${wsid}"]`;
    await page.waitForSelector(`${direct} .xterm-rows`);
    await settled(page, DIRECT);
    await page.waitForFunction((s) => document.querySelector(`${s} .xterm-rows`).textContent.includes('$'), direct);
    const colsOf = (which) => page.evaluate((w) => {
      const v = window.__ombrelApp.views();
      return (w === 'direct' ? v.direct.term : v.termViewFor('local', w)).term.cols;
    }, which);
    // Waits until the runner took this view's width.
    const sized = (which) => page.waitForFunction(([w, s]) => {
      const v = window.__ombrelApp.views();
      const view = w === 'direct' ? v.direct.term : v.termViewFor('local', w);
      return !!view && view.holdId === null && window.__ombrelApp.store.ownership('local', s).effCols === view.term.cols;
    }, [which, wsid], { timeout: 20000 });
    const shows = (which, text) => page.waitForFunction(([w, x]) => {
      const v = window.__ombrelApp.views();
      const view = w === 'direct' ? v.direct.term : v.termViewFor('local', w);
      const b = view?.term.buffer.active;
      if (!b) return false;
      for (let y = 0; y < view.term.rows; y++) if (b.getLine(b.viewportY + y)?.translateToString(true).includes(x)) return true;
      return false;
    }, [which, text], { timeout: 20000 });
    const typeInto = async (which, text) => {
      await page.evaluate((w) => {
        const v = window.__ombrelApp.views();
        (w === 'direct' ? v.direct.term : v.termViewFor('local', w)).focus();
      }, which);
      await page.keyboard.type(text);
    };
    const same = async (which, label) => {
      const { mine, theirs } = await sameAsRunner(page, which, wsid);
      assert.deepEqual(mine, theirs, label);
    };
    await sized(DIRECT);
    const wide = await colsOf(DIRECT);
    // Another window shows the session at the size this one gives it.
    const other = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
    other.on('pageerror', (e) => errors.push(String(e)));
    await other.goto(h.base);
    await other.waitForFunction(() => window.__ombrelApp?.store.runners.get('local')?.status === 'open' && !window.__ombrelApp.conns.isSettling('local'));
    await other.evaluate((s) => window.__ombrelApp.views().openTerminal('local', s), wsid);
    await other.waitForFunction(() => window.__ombrelApp.views().direct.term?.mode === 'observer');
    await settled(other, DIRECT);
    // The other window's rows are the runner's, once it shows the width the runner has.
    const otherSame = async (label) => {
      await other.waitForFunction(([s, c]) => window.__ombrelApp.views().direct.term.term.cols === c
        && window.__ombrelApp.store.ownership('local', s).effCols === c, [wsid, (await runnerRows(page, wsid)).cols], { timeout: 20000 });
      const end = Date.now() + 20000;
      let mine;
      let theirs;
      do {
        mine = await rowsOf(other, DIRECT);
        theirs = await runnerRows(page, wsid);
      } while (JSON.stringify(mine) !== JSON.stringify(theirs) && Date.now() < end);
      assert.deepEqual(mine, theirs, label);
    };
    let freeId = null;
    // Back and forth, a few times: the rows once went wrong only now and then.
    for (let round = 1; round <= 4; round += 1) {
      await typeInto(DIRECT, `clear; printf 'w${round}%0${Math.floor(wide * 1.5) - 2}d\\n' 1 2; echo wide-${round}-done\n`);
      await shows(DIRECT, `wide-${round}-done`);
      await same(DIRECT, `round ${round}: the direct view before the pane`);
      await otherSame(`round ${round}: the other window, the direct view before the pane`);
      if (freeId === null) {
        await page.click('.ws-tabs .ov-views__add');
        await page.keyboard.press('Escape');
        await page.waitForSelector('#stage .ws-pane .ov-emptypane');
        freeId = await page.evaluate(() => {
          const v = window.__ombrelApp.views();
          v.splitNode(v.activeView().root.id, 'row');
          v.focusPane(v.activeView().root.a.id);
          return v.activeView().id;
        });
        await page.evaluate((s) => window.__ombrelApp.views().openFromSidebar('local', s), wsid);
      } else {
        await page.click(`.ws-tabs #tab-${freeId}`);
      }
      await page.waitForSelector(`#stage .ws-pane[data-sid="${wsid}"] .xterm-rows`);
      await sized(wsid);
      const narrow = await colsOf(wsid);
      assert.ok(narrow * 1.5 < wide, `the pane (${narrow} columns) is much narrower than the direct view (${wide})`);
      await same(wsid, `round ${round}: the pane after the direct view`);
      await otherSame(`round ${round}: the other window, the pane after the direct view`);
      // Lines that wrap in the pane but not in the direct view, then a move to a row and column.
      await typeInto(wsid, `printf 'n${round}%0${Math.floor(narrow * 1.5) - 2}d\\n' 1 2; printf '\\033[4;3HZ${round}\\n'; echo narrow-${round}-done\n`);
      await shows(wsid, `narrow-${round}-done`);
      await same(wsid, `round ${round}: the pane after its own lines`);
      await otherSame(`round ${round}: the other window, the pane after its own lines`);
      await page.click('.ws-tabs .ov-view--direct');
      await page.waitForSelector(`${direct} .xterm-rows`);
      await sized(DIRECT);
      await same(DIRECT, `round ${round}: the direct view after the pane`);
      await otherSame(`round ${round}: the other window, the direct view after the pane`);
    }
    await other.close();
  });

  await t.test('a session started from an empty pane\'s composer takes what is typed next', async () => {
    await page.click('.ws-tabs .ov-views__add');
    await page.keyboard.press('Escape');
    const pane = '#stage .ws-pane:has(.ov-emptypane)';
    await page.waitForSelector(pane);
    const paneId = await page.$eval(pane, (n) => n.dataset.paneId);
    // The folder the composer starts in, chosen beforehand.
    await page.evaluate((cwd) => {
      const d = window.__ombrelApp.dashboard();
      d.pick('local').folder = cwd;
      d.invalidate();
      d.render();
    }, work);
    await page.click(`${pane} .ov-emptypane__new`);
    await page.waitForSelector(`${pane} .ov-newcomp`);
    if (!(await page.$(`${pane} .ov-newcomp [data-cmd="shell"]`))) await page.click(`${pane} .ov-newcomp .ov-seg__opt >> text=Shell`);
    // The start buttons keep clear of the panel's right edge by an overlay scrollbar's width
    // (WebKitGTK lays its scrollbar over the content; Chromium gives it room of its own).
    const clear = await page.$$eval(`${pane} .ov-emptypane__panel--new .ov-sess-newgo`, (gos) => gos.map((go) => {
      const panel = go.closest('.ov-emptypane__panel');
      const inner = panel.getBoundingClientRect().left + panel.clientLeft + panel.clientWidth;
      return inner - go.getBoundingClientRect().right;
    }));
    assert.ok(clear.length > 0 && clear.every((d) => d >= 21), `the start buttons' room at the panel's edge: ${clear}`);
    const before = await page.evaluate(() => [...window.__ombrelApp.store.runners.get('local').sessions.keys()]);
    await page.click(`${pane} .ov-newcomp [data-cmd="shell"] .ov-sess-newgo`);
    const tile = `#stage .ws-pane[data-pane-id="${paneId}"]`;
    const started = await (await page.waitForFunction(([sel, old]) => {
      const sid = document.querySelector(sel)?.dataset.sid;
      return sid && !old.includes(sid) && document.querySelector(`${sel} .xterm-rows`) ? sid : null;
    }, [tile, before], { timeout: 20000 })).jsonValue();
    await page.waitForFunction((sel) => document.querySelector(`${sel} .xterm-rows`)?.textContent.includes('$'), tile, { timeout: 20000 });
    // No click: the keys go wherever the page put the focus.
    await page.keyboard.type('echo ran-$((40+2))\n');
    await page.waitForFunction((sel) => document.querySelector(`${sel} .xterm-rows`)?.textContent.includes('ran-42'), tile, { timeout: 20000 });
    assert.equal(await page.evaluate((s) => window.__ombrelApp.views().termViewFor('local', s)?.term.textarea === document.activeElement, started), true);
  });

  await t.test('a key typed between the press on a sidebar row and its release reaches the session the click opens', async () => {
    await page.click('.ws-tabs .ov-view--direct');
    const folder = path.join(work, 'typed');
    mkdirSync(folder, { recursive: true });
    // Started without being shown: only the click opens it.
    const typed = await page.evaluate((cwd) => new Promise((resolve) => {
      window.__ombrelApp.requests.spawnInFolder('local', 'shell', cwd, resolve);
    }), folder);
    const row = `#sidebar .ov-row--session[data-sid="${typed}"]`;
    await page.waitForSelector(row);
    await page.waitForFunction((s) => window.__ombrelApp.views().direct.current?.sid !== s, typed);
    const box = await (await page.$(row)).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // A busy web view may hand a key over before the button's release: the
    // first key arrives while the row holds the press.
    await page.mouse.down();
    await page.keyboard.type('e');
    await page.mouse.up();
    await page.keyboard.type('cho typed-$((1+1))\n');
    const sel = `#stage .ws-direct[data-sid="${typed}"]`;
    await page.waitForFunction((s) => document.querySelector(`${s} .xterm-rows`)?.textContent.includes('typed-2'), sel, { timeout: 20000 });
  });

  assert.deepEqual(errors, []);
});
