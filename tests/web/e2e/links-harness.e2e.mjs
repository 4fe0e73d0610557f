// Links in a real shell's output through tools/page-harness: an address an agent
// broke over three indented rows opens whole from each of its rows, is dragged
// out whole, and its underline goes when the view loses the focus; a copy the
// clipboard refuses is not reported as done; with mouse reporting on, the click
// after one on the address reaches the program; a view closed during a hold on
// the address's buttons is not focused by the release.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { harnessSkip, openApp } from './support/harness.mjs';
import { wrappedAddress } from './support/addresses.mjs';

const skip = harnessSkip();

// The centre of cell (x, y) of the direct view's screen, 0-based.
const cell = (page, x, y) => page.evaluate(([cx, cy]) => {
  const term = window.__ombrelApp.views().direct.term.term;
  const r = term.element.querySelector('.xterm-screen').getBoundingClientRect();
  return { x: r.left + (cx + 0.5) * (r.width / term.cols), y: r.top + (cy + 0.5) * (r.height / term.rows) };
}, [x, y]);
// Points at cell (x, y) and waits for the address's underline and buttons. (The
// terminal takes a pointer back on the cell it left as no move: each hover here
// goes to another cell than the one before.)
async function hoverLong(page, x, y) {
  const p = await cell(page, x, y);
  await page.mouse.move(p.x, p.y);
  await page.mouse.move(p.x + 1, p.y);
  await page.waitForSelector('#stage .address-underline .address-buttons');
  return { x: p.x + 1, y: p.y };
}

test('links on the harness', { skip }, async (t) => {
  const { h, page, errors } = await openApp(t, {
    prefix: 'ombrel-links-', viewport: { width: 1200, height: 800 },
    prepare: (dir) => mkdirSync(path.join(dir, 'home', 'work'), { recursive: true }),
  });
  const work = path.join(h.dir, 'home', 'work');
  const sid = await page.evaluate((cwd) => new Promise((resolve) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', cwd, (s) => {
    window.__ombrelApp.views().openTerminal('local', s);
    resolve(s);
  })), work);
  const rows = `#stage .ws-direct[data-sid="${sid}"] .xterm-rows`;
  await page.waitForSelector(rows);
  await page.waitForFunction((s) => document.querySelector(s).textContent.includes('$'), rows);

  // The address as an agent draws it: three rows after a quote bar, each filled to the edge.
  const cols = await page.evaluate(() => window.__ombrelApp.views().direct.term.term.cols);
  const { url, rows: lines } = wrappedAddress(cols);
  writeFileSync(path.join(work, 'addr.txt'), `${lines.join('\n')}\nend-of-address\n`);
  await page.keyboard.type('clear; cat addr.txt\n');
  await page.waitForFunction((s) => document.querySelector(s).textContent.includes('end-of-address'), rows);
  const opened = async () => (await h.calls()).filter((c) => c.cmd === 'opener.openUrl').map((c) => c.args.url);

  await t.test('a click on each row of the address opens it whole', async () => {
    for (const y of [0, 1, 2]) {
      const p = await cell(page, 8, y);
      await page.mouse.move(p.x, p.y);
      await page.mouse.move(p.x + 1, p.y);
      await page.waitForFunction(() => document.querySelector('#stage .xterm-screen')?.classList.contains('xterm-cursor-pointer'));
      await page.mouse.click(p.x + 1, p.y);
      await page.waitForFunction(async (n) => (await (await fetch('/__harness/calls')).json()).filter((c) => c.cmd === 'opener.openUrl').length === n, y + 1);
    }
    assert.deepEqual(await opened(), [url, url, url]);
  });

  await t.test('a release on the underline after its press goes no further than the underline', async () => {
    await hoverLong(page, 9, 1);
    await page.evaluate(() => {
      window.__termUps = 0;
      window.__ombrelApp.views().direct.term.term.element.addEventListener('mouseup', () => { window.__termUps += 1; });
    });
    const n = (await opened()).length;
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(async (k) => (await (await fetch('/__harness/calls')).json()).filter((c) => c.cmd === 'opener.openUrl').length === k, n + 1);
    assert.equal(await page.evaluate(() => window.__termUps), 0);
  });

  await t.test('its buttons are two squares side by side', async () => {
    await page.mouse.move(1, 1);
    await page.waitForSelector('#stage .address-underline', { state: 'detached' });
    await hoverLong(page, 8, 1);
    const look = await page.$eval('#stage .address-buttons', (g) => {
      const r = g.getBoundingClientRect();
      const b = getComputedStyle(g.querySelector('.address-buttons__btn'));
      return { w: r.width, h: r.height, ground: b.backgroundColor, border: b.borderTopWidth, cursor: b.cursor };
    });
    assert.deepEqual(look, { w: look.h * 2, h: look.h, ground: 'rgba(0, 0, 0, 0)', border: '0px', cursor: 'pointer' });
    assert.ok(look.h >= 18);
  });

  await t.test('dragged from its underline, it arrives whole', async () => {
    await page.evaluate(() => {
      const zone = document.createElement('div');
      zone.id = 'zone';
      zone.style.cssText = 'position:fixed;left:0;top:0;width:120px;height:120px;z-index:10000;';
      zone.addEventListener('dragover', (e) => e.preventDefault());
      zone.addEventListener('drop', (e) => {
        e.preventDefault();
        window.__dropped = { uri: e.dataTransfer.getData('text/uri-list'), plain: e.dataTransfer.getData('text/plain') };
      });
      document.body.append(zone);
    });
    const from = await hoverLong(page, 8, 2);
    await page.mouse.down();
    for (let i = 1; i <= 5; i += 1) await page.mouse.move(from.x - ((from.x - 60) * i) / 5, from.y - ((from.y - 60) * i) / 5);
    await page.mouse.up();
    await page.waitForFunction(() => window.__dropped);
    assert.deepEqual(await page.evaluate(() => window.__dropped), { uri: url, plain: url });
    await page.evaluate(() => document.getElementById('zone').remove());
  });

  await t.test('the view losing the focus takes the underline and its buttons away', async () => {
    await page.evaluate(() => window.__ombrelApp.views().direct.term.focus());
    await hoverLong(page, 10, 1);
    await page.evaluate(() => document.activeElement.blur());
    await page.waitForSelector('#stage .address-underline', { state: 'detached' });
  });

  await t.test('a copy the clipboard refuses is not reported as done', async () => {
    // (Chromium grants a focused page the clipboard whatever it is told: the refusal is the page's own)
    await page.evaluate(() => {
      window.__copied = 0;
      document.addEventListener('ombrel:clipboard-set', () => { window.__copied += 1; });
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
    });
    await page.mouse.move(1, 1);
    await hoverLong(page, 12, 1);
    const warned = page.waitForEvent('console', (m) => m.text().startsWith('ombrel: copy failed'));
    await page.click('#stage .address-buttons__btn[aria-label="Copy address"]');
    await warned;
    // (what the copy's settling set off has run after one more turn)
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.evaluate(() => window.__copied), 0);
    assert.equal(await page.$$eval('.ov-toast', (n) => n.filter((x) => x.textContent.includes('Copied')).length), 0);
  });

  await t.test('with mouse reporting on, a click in the terminal after one on the underline reaches the program whole', async () => {
    // A program that turns mouse reporting on and writes what it reads to a
    // file until it reads "q".
    writeFileSync(path.join(work, 'mouse.py'), [
      'import os, sys, termios, tty',
      'fd = sys.stdin.fileno()',
      'saved = termios.tcgetattr(fd)',
      'tty.setraw(fd)',
      "os.write(1, b'\\x1b[?1000h\\x1b[?1006hmouse-on')",
      "with open('mouse.log', 'ab', buffering=0) as log:",
      '    while True:',
      '        got = os.read(fd, 256)',
      '        log.write(got)',
      "        if b'q' in got:",
      '            break',
      "os.write(1, b'\\x1b[?1006l\\x1b[?1000l\\r\\n')",
      'termios.tcsetattr(fd, termios.TCSADRAIN, saved)',
      '',
    ].join('\n'));
    await page.mouse.move(1, 1);
    await page.evaluate(() => window.__ombrelApp.views().direct.term.focus());
    await page.keyboard.type('clear; cat addr.txt; python3 mouse.py\n');
    await page.waitForFunction((s) => document.querySelector(s).textContent.includes('mouse-on'), rows);
    await hoverLong(page, 9, 1);
    const n = (await opened()).length;
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction(async (k) => (await (await fetch('/__harness/calls')).json()).filter((c) => c.cmd === 'opener.openUrl').length === k, n + 1);
    const p = await cell(page, 20, 12);
    await page.mouse.click(p.x, p.y);
    const log = path.join(work, 'mouse.log');
    const want = '\x1b[<0;21;13M\x1b[<0;21;13m';
    const end = Date.now() + 20000;
    let got = '';
    while (!got.includes(want) && Date.now() < end) {
      await new Promise((r) => setTimeout(r, 50));
      got = existsSync(log) ? readFileSync(log, 'latin1') : '';
    }
    assert.equal(got, want);
    await page.keyboard.type('q');
    await page.waitForFunction(() => !window.__ombrelApp.views().direct.term.term.element.classList.contains('enable-mouse-events'));
  });

  await t.test('a view closed during a hold on its buttons is not focused by the release', async () => {
    await page.mouse.move(1, 1);
    await hoverLong(page, 14, 1);
    const btn = await page.$eval('#stage .address-buttons__btn[aria-label="Open address"]', (b) => {
      const r = b.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    await page.mouse.move(btn.x, btn.y);
    await page.mouse.down();
    await page.evaluate(() => {
      const view = window.__ombrelApp.views().direct.term;
      window.__focusedAfter = 0;
      view.term.focus = () => { window.__focusedAfter += 1; };
      view.dispose();
    });
    await page.mouse.up();
    await page.mouse.click(1, 1);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.evaluate(() => window.__focusedAfter), 0);
  });

  assert.deepEqual(errors, []);
});
