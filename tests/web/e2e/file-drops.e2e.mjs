// Files dragged over the stage, dropped and pasted, against a stand-in hub: the drags are the
// browser's own (trusted drag events carrying files from disk, sent through the DevTools
// protocol), so the page sees what it sees when a file comes from the desktop. Which terminal
// a drop is for, the pane mark and the stage hint, the depth of nested enters and leaves, a
// drag without a target, the detail face's refusal, and pastes of text, files and both.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openBrowser, ORIGIN, noPageErrors } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const A1 = '11111111-1111-4111-8111-111111111111';
const A2 = '22222222-2222-4222-8222-222222222222';
const UPLOAD = 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee';
const agent = (sid, name) => ({ session_id: sid, state: 'idle', session_type: 'claude', cwd: '/tmp', session_name: name });
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [agent(A1, 'one'), agent(A2, 'two')] } };
const leaf = (id, sid) => ({ id, kind: 'leaf', sess: sid ? { rid: 'local', sid } : null });
// A free view of two panes, the first holding A1, the second A2.
const SPLIT = {
  v: 1, activeWs: 1, wsPid: 9, workspaces: [{ id: 'direct', kind: 'direct' },
    { id: 'ws1', kind: 'free', name: 'Two', color: 'var(--view-2)', root: { id: 'p3', kind: 'split', dir: 'row', ra: 0.5, a: leaf('p1', A1), b: leaf('p2', A2) } }],
};

let browser;
let dir;
let file;
before(async () => {
  browser = await openBrowser();
  dir = mkdtempSync(path.join(tmpdir(), 'ombrel-drops-'));
  file = path.join(dir, 'notes.pdf');
  writeFileSync(file, 'a small file');
});
after(async () => {
  await browser?.close();
  rmSync(dir, { recursive: true, force: true });
});

async function open(storage) {
  const page = await openHubPage(browser, FIXTURE);
  await page.addInitScript(([up, items]) => {
    if (items && !sessionStorage.getItem('__seeded')) {
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }
    const iv = setInterval(() => {
      const hub = window.__hub;
      if (!hub) return;
      clearInterval(iv);
      hub.handlers.upload_begin = (n, m) => { hub.uploadName = m.filename; hub.reply(n, { op: 'upload_ready', id: m.id, upload_id: up }); };
      hub.handlers.upload_end = (n, m) => hub.reply(n, { op: 'upload_done', id: m.id, path: `/tmp/up/${hub.uploadName}` });
    }, 0);
    // What the page answered to the drag at each "dragover", read once every handler ran.
    window.__over = [];
    window.addEventListener('dragover', (e) => setTimeout(() => window.__over.push([e.defaultPrevented, e.dataTransfer.dropEffect]), 0), true);
    // The stage's marks right after each "dragleave" was handled, before the next "dragover"
    // of the same step could put them back.
    window.__leaves = [];
    window.addEventListener('dragleave', () => window.__leaves.push(document.getElementById('stage')?.classList.contains('drag-over') ?? null));
  }, [UPLOAD, storage ?? null]);
  await page.goto(`${ORIGIN}/`);
  page.cdp = await page.context().newCDPSession(page);
  return page;
}

// One step of a drag of `files` from outside the window, at the centre of `sel` (or a point).
async function dragAt(page, type, where, files) {
  const p = typeof where === 'string' ? await page.locator(where).first().boundingBox() : where;
  const x = Math.round(p.x + (p.width ?? 0) / 2);
  const y = Math.round(p.y + (p.height ?? 0) / 2);
  await page.cdp.send('Input.dispatchDragEvent', { type, x, y, data: { items: [], files, dragOperationsMask: 1 } });
}
const marks = (page) => page.evaluate(() => ({
  fileOver: [...document.querySelectorAll('.file-over')].map((n) => n.dataset.paneId ?? n.id),
  dragOver: document.getElementById('stage').classList.contains('drag-over'),
  hint: [...document.querySelectorAll('#stage .drag-hint')].map((n) => n.textContent),
}));
const begins = (page) => page.evaluate(() => window.__hub.calls.filter((c) => c.op === 'upload_begin').map((c) => c.msg.session_id));
const lastOver = async (page) => {
  await page.waitForFunction(() => window.__over.length > 0);
  return page.evaluate(() => window.__over.splice(0).at(-1));
};
// Whether the stage hint stood after each "dragleave" since the last call.
const leaves = (page) => page.evaluate(() => window.__leaves.splice(0));
const toasts = (page) => page.$$eval('.ov-toast', (ns) => ns.map((n) => n.textContent));

test('a free view: the pane under the pointer is marked and takes the drop, focused or not', async () => {
  const page = await open({ 'ombrel-vs.workspaces': JSON.stringify(SPLIT) });
  await page.waitForSelector(`#stage .ws-pane[data-sid="${A2}"] .xterm-screen`);
  await page.waitForSelector(`#stage .ws-pane[data-sid="${A1}"] .xterm-screen`);
  const p1 = `#stage .ws-pane[data-pane-id="p1"] .termhost`;
  const p2 = `#stage .ws-pane[data-pane-id="p2"] .termhost`;
  await dragAt(page, 'dragEnter', p2, [file]);
  await dragAt(page, 'dragOver', p2, [file]);
  assert.deepEqual(await marks(page), { fileOver: ['p2'], dragOver: false, hint: [] });
  assert.deepEqual(await lastOver(page), [true, 'copy']);
  // Over the other pane the mark moves with the pointer.
  await dragAt(page, 'dragOver', p1, [file]);
  assert.deepEqual(await marks(page), { fileOver: ['p1'], dragOver: false, hint: [] });
  await dragAt(page, 'dragOver', p2, [file]);
  await dragAt(page, 'drop', p2, [file]);
  assert.deepEqual(await marks(page), { fileOver: [], dragOver: false, hint: [] });
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.kind === 1 && c.text?.includes('notes.pdf')));
  assert.deepEqual(await begins(page), [A2], 'the unfocused pane under the pointer takes the file');
  noPageErrors(page);
  await page.context().close();
});

test('the direct view: the stage hint, counted through nested enters and leaves', async () => {
  const page = await open();
  await page.click(`.ov-row--session[data-sid="${A1}"]`);
  await page.waitForSelector('#stage .termhost .xterm-screen');
  // Entering the stage, then an element inside it, then leaving that one: still over the
  // stage, so the hint stays; leaving the stage takes it away.
  const stage = await page.locator('#stage').boundingBox();
  await dragAt(page, 'dragEnter', { x: stage.x + 4, y: stage.y + stage.height / 2 }, [file]);
  assert.deepEqual(await marks(page), { fileOver: [], dragOver: true, hint: ['Drop a file to attach'] });
  await leaves(page);
  // (A step onto another element sends "dragenter" there, "dragleave" of the one left, then
  // "dragover"; the hint must stand already after the leave, or it flickers.)
  await dragAt(page, 'dragOver', '#stage .termhost .xterm-screen', [file]);
  await dragAt(page, 'dragOver', '#stage .termhost .xterm-screen', [file]);
  assert.deepEqual(await lastOver(page), [true, 'copy']);
  await dragAt(page, 'dragOver', { x: stage.x + 4, y: stage.y + stage.height / 2 }, [file]);
  await dragAt(page, 'dragOver', { x: stage.x + 4, y: stage.y + stage.height / 2 }, [file]);
  assert.deepEqual(await marks(page), { fileOver: [], dragOver: true, hint: ['Drop a file to attach'] });
  assert.deepEqual(await lastOver(page), [true, 'copy']);
  const inner = await leaves(page);
  assert.ok(inner.length >= 2 && inner.every((on) => on === true), `hint after each inner leave: ${inner}`);
  // Out of the stage, over the sidebar: the last leave takes the hint away.
  await dragAt(page, 'dragOver', '#sidebar', [file]);
  assert.deepEqual(await marks(page), { fileOver: [], dragOver: false, hint: [] });
  assert.equal((await leaves(page)).at(-1), false);
  await dragAt(page, 'dragCancel', '#sidebar', [file]);
  // A drop anywhere on the stage goes to the terminal of the direct view.
  await dragAt(page, 'dragEnter', '#stage .termhost', [file]);
  await dragAt(page, 'dragOver', '#stage .termhost', [file]);
  await dragAt(page, 'drop', '#stage .termhost', [file]);
  assert.deepEqual(await marks(page), { fileOver: [], dragOver: false, hint: [] });
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'upload_end'));
  assert.deepEqual(await begins(page), [A1]);
  noPageErrors(page);
  await page.context().close();
});

test('without a target the drag is not taken', async () => {
  // A free view whose only pane is empty: no terminal anywhere.
  const page = await open({ 'ombrel-vs.workspaces': JSON.stringify({ ...SPLIT, workspaces: [SPLIT.workspaces[0], { ...SPLIT.workspaces[1], root: leaf('p1', null) }] }) });
  await page.waitForSelector('#stage .ws-pane .ov-emptypane');
  await dragAt(page, 'dragEnter', '#stage .ws-pane', [file]);
  await dragAt(page, 'dragOver', '#stage .ws-pane', [file]);
  assert.deepEqual(await marks(page), { fileOver: [], dragOver: false, hint: [] });
  assert.deepEqual(await lastOver(page), [false, 'none']);
  await dragAt(page, 'dragCancel', '#stage .ws-pane', [file]);
  assert.deepEqual(await begins(page), []);
  await page.context().close();
});

test('a detail face refuses the drop with the flip-back text', async () => {
  const page = await open({ 'ombrel-vs.workspaces': JSON.stringify(SPLIT) });
  await page.waitForSelector(`#stage .ws-pane[data-sid="${A2}"] .xterm-screen`);
  await page.evaluate(() => window.__ombrelApp.views().wv.togglePaneFace('p2'));
  await page.waitForFunction(() => window.__ombrelApp.views().wv.isPaneDetail('p2'));
  const body = '#stage .ws-pane[data-pane-id="p2"] .ov-pane__body';
  await dragAt(page, 'dragEnter', body, [file]);
  await dragAt(page, 'dragOver', body, [file]);
  assert.deepEqual((await marks(page)).fileOver, ['p2']);
  await dragAt(page, 'drop', body, [file]);
  await page.waitForSelector('.ov-toast >> text=Flip back to the terminal to drop a file');
  assert.deepEqual(await marks(page), { fileOver: [], dragOver: false, hint: [] });
  // The other pane still takes files.
  await dragAt(page, 'dragEnter', '#stage .ws-pane[data-pane-id="p1"] .termhost', [file]);
  await dragAt(page, 'dragOver', '#stage .ws-pane[data-pane-id="p1"] .termhost', [file]);
  await dragAt(page, 'drop', '#stage .ws-pane[data-pane-id="p1"] .termhost', [file]);
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'upload_end'));
  assert.deepEqual(await begins(page), [A1]);
  await page.context().close();

  // The direct view's detail face too.
  const direct = await open();
  await direct.click(`.ov-row--session[data-sid="${A1}"]`);
  await direct.waitForSelector('#stage .termhost .xterm-screen');
  await direct.evaluate(() => window.__ombrelApp.views().toggleDirectFace());
  await direct.waitForFunction(() => window.__ombrelApp.vs.directFace === 'detail');
  const stage = await direct.locator('#stage').boundingBox();
  const mid = { x: stage.x + stage.width / 2, y: stage.y + stage.height / 2 };
  await dragAt(direct, 'dragEnter', mid, [file]);
  await dragAt(direct, 'dragOver', mid, [file]);
  await dragAt(direct, 'drop', mid, [file]);
  await direct.waitForSelector('.ov-toast >> text=Flip back to the terminal to drop a file');
  assert.deepEqual(await begins(direct), []);
  await direct.context().close();
});

test('pastes: text is the terminal\'s, text with a file too; a file alone is attached', async () => {
  const page = await open();
  await page.click(`.ov-row--session[data-sid="${A1}"]`);
  await page.waitForSelector('#stage .termhost .xterm-screen');
  await page.click('#stage .termhost .xterm-screen');
  const paste = (text, withFile = true) => page.evaluate(([t, f]) => {
    const dt = new DataTransfer();
    if (t) dt.setData('text/plain', t);
    if (f) dt.items.add(new File(['pdf bytes'], 'copied.pdf', { type: 'application/pdf' }));
    const ev = new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true });
    document.activeElement.dispatchEvent(ev);
    return ev.defaultPrevented;
  }, [text, withFile]);
  // Copied text is the terminal's.
  await paste('plain words', false);
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.kind === 1 && c.text.includes('plain words')));
  // Text and a file on the clipboard: the terminal pastes the text, nothing is uploaded.
  await paste('with a file');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.kind === 1 && c.text.includes('with a file')));
  assert.deepEqual(await begins(page), []);
  // A file alone is attached to the session.
  await paste(null);
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.kind === 1 && c.text.includes("[Attachment 'copied.pdf'")));
  assert.deepEqual(await begins(page), [A1]);
  // On the detail face a pasted file is refused with the flip-back text.
  await page.evaluate(() => window.__ombrelApp.views().toggleDirectFace());
  await page.waitForFunction(() => window.__ombrelApp.vs.directFace === 'detail');
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['x'], 'late.pdf'));
    document.querySelector('#stage .termhost').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await page.waitForSelector('.ov-toast >> text=Flip back to the terminal to drop a file');
  assert.deepEqual(await begins(page), [A1]);
  assert.ok((await toasts(page)).length >= 1);
  noPageErrors(page);
  await page.context().close();
});
