// Files dropped on a terminal against a stand-in hub: the requests and chunk frames
// of a 5 MiB upload, the pasted attachment mark or picture path, the size limit,
// sessions that take no files, and failures that paste nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const AGENT = '11111111-1111-4111-8111-111111111111';
const SHELL = '22222222-2222-4222-8222-222222222222';
const UPLOAD = 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee';
const PREFIX = '0123456789abcdef0123456789abcdef';
const FIXTURE = {
  runners: [{ id: 'local', label: 'local' }],
  sessions: { local: [
    { session_id: AGENT, state: 'idle', session_type: 'claude', cwd: '/tmp', session_name: 'agent' },
    { session_id: SHELL, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: 'sh' },
  ] },
};

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

async function openOn(sid) {
  const page = await openHubPage(browser, FIXTURE);
  await page.addInitScript(([up, prefix]) => {
    const hub = () => window.__hub;
    const iv = setInterval(() => {
      if (!window.__hub) return;
      clearInterval(iv);
      hub().storedPath = (name) => `/tmp/ombrel-up/${prefix}-${name}`;
      hub().handlers.upload_begin = (n, m) => {
        if (hub().failBegin) hub().reply(n, { op: 'error', id: m.id, message: hub().failBegin });
        else { hub().uploadName = m.filename; hub().reply(n, { op: 'upload_ready', id: m.id, upload_id: up }); }
      };
      hub().handlers.upload_end = (n, m) => {
        const answer = () => hub().reply(n, { op: 'upload_done', id: m.id, path: hub().storedPath(hub().uploadName) });
        if (hub().holdEnd) hub().heldEnd = answer;
        else answer();
      };
    }, 0);
  }, [UPLOAD, PREFIX]);
  await page.goto(`${ORIGIN}/`);
  await page.click(`.ov-row--session[data-sid="${sid}"]`);
  await page.waitForSelector('#stage .termhost .xterm');
  return page;
}

// Drops files of the given names and sizes on the terminal.
const drop = (page, files) => page.evaluate((list) => {
  const dt = new DataTransfer();
  for (const [name, size] of list) dt.items.add(new File([new Uint8Array(size).fill(7)], name));
  const target = document.querySelector('#stage .termhost .xterm-screen') ?? document.querySelector('#stage .termhost');
  target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
}, files);
const calls = (page) => page.evaluate(() => window.__hub.calls.map(({ kind, op, msg, seq, len, text }) => ({ kind, op, msg, seq, len, text })));
const pasted = (page) => page.evaluate(() => window.__hub.calls.filter((c) => c.kind === 1).map((c) => c.text).join(''));

test('a 5 MiB PDF: upload_begin, 81 chunks numbered from 0, upload_end, then the attachment mark', async () => {
  const page = await openOn(AGENT);
  await drop(page, [['x.pdf', 5_242_880]]);
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.kind === 1 && c.text.includes('Attachment')));
  const got = await calls(page);
  const begin = got.find((c) => c.op === 'upload_begin').msg;
  assert.deepEqual({ ...begin, id: 0 }, { op: 'upload_begin', session_id: AGENT, filename: 'x.pdf', total_len: 5_242_880, id: 0 });
  const chunks = got.filter((c) => c.kind === 5);
  assert.equal(chunks.length, 81);
  assert.deepEqual(chunks.map((c) => c.seq), Array.from({ length: 81 }, (_, i) => i));
  assert.deepEqual([...new Set(chunks.slice(0, 80).map((c) => c.len))], [65_494]);
  assert.equal(chunks[80].len, 3_360);
  const order = got.map((c) => (c.kind === 5 ? 'chunk' : c.op)).filter((o) => o === 'upload_begin' || o === 'chunk' || o === 'upload_end');
  assert.equal(order[0], 'upload_begin');
  assert.equal(order.at(-1), 'upload_end');
  assert.equal(got.find((c) => c.op === 'upload_end').msg.upload_id, UPLOAD);
  assert.ok((await pasted(page)).includes(`[Attachment 'x.pdf' Path:/tmp/ombrel-up/${PREFIX}-x.pdf] `));
  assert.equal(await page.$$eval('.upload-overlay', (n) => n.length), 0);
  // A picture pastes its path alone.
  await drop(page, [['PHOTO.PNG', 10]]);
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.kind === 1 && c.text.includes('PHOTO.PNG')));
  const text = await pasted(page);
  assert.ok(text.includes(`/tmp/ombrel-up/${PREFIX}-PHOTO.PNG`) && !text.includes("'PHOTO.PNG'"), text);
  await page.context().close();
});

test('refusals and failures: too large, a shell session, a runner error, a stored path with ESC', async () => {
  const page = await openOn(AGENT);
  const toasts = () => page.$$eval('.ov-toast', (ns) => ns.map((n) => n.textContent));
  await drop(page, [['big.bin', 5_242_881]]);
  await page.waitForSelector('.ov-toast >> text=File is too large (max 5 MiB)');
  await page.evaluate(() => { window.__hub.failBegin = 'disk full'; });
  await drop(page, [['a.txt', 3]]);
  await page.waitForSelector('.ov-toast >> text=Upload failed: disk full');
  await page.evaluate(() => { window.__hub.failBegin = null; window.__hub.storedPath = () => '/tmp/evil\u001b[201~\r.txt'; });
  await drop(page, [['b.txt', 3]]);
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'upload_end'));
  await page.waitForFunction(() => [...document.querySelectorAll('.ov-toast')].filter((n) => n.textContent.startsWith('Upload failed:')).length >= 2);
  const got = await calls(page);
  assert.equal(got.filter((c) => c.op === 'upload_begin').length, 2, 'the large file sent nothing');
  assert.equal(await pasted(page), '');
  assert.ok((await toasts()).length >= 3);
  await page.context().close();
  const sh = await openOn(SHELL);
  await drop(sh, [['x.pdf', 10]]);
  await sh.waitForSelector('.ov-toast >> text=Drop is available for Claude and Codex sessions');
  assert.equal((await calls(sh)).filter((c) => c.op === 'upload_begin' || c.kind === 5).length, 0);
  await sh.context().close();
});

test('the progress overlay stays on the stage while the views are redrawn under a running upload', async () => {
  const page = await openOn(AGENT);
  await page.evaluate(() => { window.__hub.holdEnd = true; });
  await drop(page, [['notes.txt', 100]]);
  await page.waitForFunction(() => typeof window.__hub.heldEnd === 'function');
  assert.equal(await page.$eval('#stage .upload-overlay .upload-label', (n) => n.textContent), 'Uploading notes.txt…');
  // A new view, then back to the direct view: the stage is drawn anew twice.
  await page.evaluate(() => window.__ombrelApp.views().addView());
  await page.waitForSelector('#stage .ws-free');
  assert.equal(await page.$$eval('#stage .upload-overlay', (ns) => ns.length), 1, 'after a view switch');
  await page.evaluate(() => window.__ombrelApp.views().switchView(0));
  await page.waitForSelector('#stage .ws-direct');
  assert.equal(await page.$$eval('#stage .upload-overlay', (ns) => ns.length), 1, 'after switching back');
  await page.evaluate(() => window.__hub.heldEnd());
  await page.waitForSelector('#stage .upload-overlay', { state: 'detached' });
  await page.context().close();
});
