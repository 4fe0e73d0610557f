// Links in a terminal of the whole page: a session mention opens the session it
// names; a long address an agent broke over rows goes to the desktop's opener
// whole; a one-row address is the web-links add-on's and is opened through the gate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';
import { wrappedAddress } from './support/addresses.mjs';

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
  const { url, rows } = wrappedAddress(cols);
  await print(page, `\x1b[2J\x1b[H${rows.join('\r\n')}\r\nftp://example.com/file.txt\r\n`);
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
