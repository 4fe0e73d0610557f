// Links in a terminal of the whole page: a session mention opens the session it
// names; a long address an agent broke over rows goes to the desktop's opener
// whole; a one-row address is the web-links add-on's and is opened through the gate.
// A long address: a click on any of its rows opens it whole, it can be dragged
// out, its underline goes when the view loses the focus, a copy the clipboard
// refuses is not reported as done, and a view closed during a hold is not
// focused by the release.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const S1 = '11111111-1111-4111-8111-111111111111';
const S2 = '22222222-2222-4222-8222-222222222222';
const sh = (sid, name) => ({ session_id: sid, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: name });
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [sh(S1, 'one'), sh(S2, 'build')] } };

let browser;
before(async () => { browser = await openBrowser({ args: [`--unsafely-treat-insecure-origin-as-secure=${ORIGIN}`] }); });
after(async () => { await browser?.close(); });

async function open() {
  const page = await openHubPage(browser, FIXTURE);
  await page.addInitScript(() => {
    const iv = setInterval(() => {
      if (!window.__OMBREL_SHELL__) return;
      clearInterval(iv);
      window.__opened = [];
      window.__OMBREL_SHELL__.opener = { openUrl: (u) => { window.__opened.push(u); return Promise.resolve(); } };
    }, 0);
  });
  await page.goto(`${ORIGIN}/`);
  await page.click(`.ov-row--session[data-sid="${S1}"]`);
  await page.waitForSelector('#stage .termhost .xterm-rows');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'attach'));
  return page;
}
const print = (page, text) => page.evaluate(([sid, t]) => window.__hub.stdout('local', sid, t), [S1, text]);
// The centre of cell (x, y) of the terminal's screen, 0-based.
async function cell(page, x, y) {
  return page.evaluate(([cx, cy]) => {
    const term = window.__ombrelApp.views().direct.term.term;
    const r = term.element.querySelector('.xterm-screen').getBoundingClientRect();
    const w = r.width / term.cols;
    const h = r.height / term.rows;
    return { x: r.left + (cx + 0.5) * w, y: r.top + (cy + 0.5) * h };
  }, [x, y]);
}
async function clickCell(page, x, y) {
  const p = await cell(page, x, y);
  await page.mouse.move(p.x, p.y);
  await page.mouse.move(p.x + 1, p.y);
  // The link layer marks a hovered link with a pointer cursor; click once it has found one.
  await page.waitForFunction(() => document.querySelector('#stage .xterm-screen')?.classList.contains('xterm-cursor-pointer'));
  await page.mouse.click(p.x + 1, p.y);
}

test('a session mention opens the session it names', async () => {
  const page = await open();
  await print(page, '\x1b[2J\x1b[Hsee \u28ff[build] now\r\n');
  await page.waitForFunction(() => document.querySelector('#stage .xterm-rows').textContent.includes('[build]'));
  const attaches = () => page.evaluate((sid) => window.__hub.calls.filter((c) => c.op === 'attach' && c.msg.session_id === sid).length, S2);
  await clickCell(page, 7, 0);
  await page.waitForFunction((sid) => window.__hub.calls.some((c) => c.op === 'attach' && c.msg.session_id === sid), S2);
  assert.ok(await attaches() >= 1);
  await page.context().close();
});

test('a long address over indented rows is opened whole; ftp is never opened', async () => {
  const page = await open();
  const cols = await page.evaluate(() => window.__ombrelApp.views().direct.term.term.cols);
  const url = `https://example.com/${'abcdefghij'.repeat(Math.ceil((cols * 2) / 10))}`;
  const first = `\u258e See ${url}`.slice(0, cols);
  const took0 = first.length - 6;
  const second = `\u258e   ${url.slice(took0)}`.slice(0, cols);
  const took1 = second.length - 4;
  const third = `\u258e   ${url.slice(took0 + took1)}`;
  await print(page, `\x1b[2J\x1b[H${first}\r\n${second}\r\n${third}\r\nftp://example.com/file.txt\r\n`);
  await page.waitForFunction(() => document.querySelector('#stage .xterm-rows').textContent.includes('ftp://'));
  // Hovered: one underline of three spans and the two buttons; the buttons copy and open it.
  const p = await cell(page, 6, 1);
  await page.mouse.move(p.x, p.y);
  await page.mouse.move(p.x + 1, p.y);
  await page.waitForSelector('#stage .address-underline .address-buttons');
  assert.equal(await page.$$eval('#stage .address-underline__line', (n) => n.length), 3);
  await page.click('#stage .address-buttons__btn[aria-label="Copy address"]');
  await page.waitForSelector('.ov-toast >> text=Copied to clipboard');
  await page.hover('#stage .address-buttons__btn[aria-label="Open address"]');
  await page.click('#stage .address-buttons__btn[aria-label="Open address"]');
  await page.waitForFunction(() => window.__opened.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__opened), [url]);
  const { openExternal } = await page.evaluate(async () => {
    const m = await import('/js/core/open-external.js');
    return { openExternal: [m.openExternal('ftp://example.com/x'), m.openExternal('mailto:a@b.c?attach=/etc/passwd'), m.openExternal('mailto:a@b.c?Subject=hi')] };
  });
  assert.deepEqual(openExternal, [false, false, true]);
  assert.deepEqual(await page.evaluate(() => window.__opened.slice(1)), ['mailto:a@b.c?Subject=hi']);
  await page.context().close();
});

// Prints an address broken over three indented rows, as an agent draws it; gives the address.
async function printLong(page) {
  const cols = await page.evaluate(() => window.__ombrelApp.views().direct.term.term.cols);
  const url = `https://example.com/${'abcdefghij'.repeat(Math.ceil((cols * 2) / 10))}`;
  const first = `\u258e See ${url}`.slice(0, cols);
  const took0 = first.length - 6;
  const second = `\u258e   ${url.slice(took0)}`.slice(0, cols);
  const took1 = second.length - 4;
  const third = `\u258e   ${url.slice(took0 + took1)}`;
  await print(page, `\x1b[2J\x1b[H${first}\r\n${second}\r\n${third}\r\nend\r\n`);
  await page.waitForFunction(() => document.querySelector('#stage .xterm-rows').textContent.includes('end'));
  return url;
}
// Points at cell (x, y) and waits for the address's underline and buttons.
async function hoverLong(page, x, y) {
  const p = await cell(page, x, y);
  await page.mouse.move(p.x, p.y);
  await page.mouse.move(p.x + 1, p.y);
  await page.waitForSelector('#stage .address-underline .address-buttons');
  return p;
}

test('a long address opens whole from each of its rows, is dragged out whole, and its underline goes with the focus', async () => {
  const page = await open();
  const url = await printLong(page);
  for (const y of [0, 1, 2]) {
    await clickCell(page, 8, y);
    await page.waitForFunction((n) => window.__opened.length === n, y + 1);
  }
  assert.deepEqual(await page.evaluate(() => window.__opened), [url, url, url]);

  // The buttons: two squares side by side, drawn by the page's rule.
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

  // A real drag from the underline onto a drop zone of the page.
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
  await page.mouse.move(from.x + 1, from.y);
  await page.mouse.down();
  for (let i = 1; i <= 5; i += 1) await page.mouse.move(from.x + 1 - ((from.x - 60) * i) / 5, from.y - ((from.y - 60) * i) / 5);
  await page.mouse.up();
  await page.waitForFunction(() => window.__dropped);
  assert.deepEqual(await page.evaluate(() => window.__dropped), { uri: url, plain: url });
  await page.evaluate(() => document.getElementById('zone').remove());

  // The view losing the focus takes the underline and its buttons away.
  await page.evaluate(() => window.__ombrelApp.views().direct.term.focus());
  await hoverLong(page, 8, 1);
  await page.evaluate(() => document.activeElement.blur());
  await page.waitForSelector('#stage .address-underline', { state: 'detached' });
  await page.context().close();
});

test('a copy the clipboard refuses is not reported; a view closed during a hold is not focused by the release', async () => {
  const page = await open();
  await printLong(page);
  await page.evaluate(() => {
    window.__copied = 0;
    document.addEventListener('ombrel:clipboard-set', () => { window.__copied += 1; });
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
  });
  await hoverLong(page, 8, 1);
  const warned = page.waitForEvent('console', (m) => m.text().startsWith('ombrel: copy failed'));
  await page.click('#stage .address-buttons__btn[aria-label="Copy address"]');
  await warned;
  // (what the copy's settling set off has run after one more turn)
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await page.evaluate(() => window.__copied), 0);
  assert.equal(await page.$$eval('.ov-toast', (n) => n.filter((x) => x.textContent.includes('Copied')).length), 0);

  // Held by a press on a button; the view goes before the release.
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
  await page.context().close();
});
