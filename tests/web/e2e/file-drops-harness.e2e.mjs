// A file dragged from the desktop onto a free view, against the real runner
// (tools/page-harness): the pane under the pointer is marked though another pane has the
// focus, the drop uploads into that pane's session, the runner stores the file's bytes and
// the pasted reference reaches that session's terminal; on the detail face nothing is sent.
// The agent sessions are a stand-in `claude` first on the search path.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, findFile, harnessSkip, startHarness, waitSent } from './support/harness.mjs';

const skip = harnessSkip();

const STAND_IN = `#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.400 (Claude Code)"; exit 0; fi
printf 'ready\\r\\n'
exec sleep 600
`;

test('a file dropped on an unfocused pane goes to that pane\'s session on the real runner', { skip }, async (t) => {
  const bin = mkdtempSync(path.join(tmpdir(), 'ombrel-standin-'));
  writeFileSync(path.join(bin, 'claude'), STAND_IN, { mode: 0o755 });
  const bytes = Buffer.from(Array.from({ length: 70_000 }, (_, i) => (i * 7) % 256));
  const file = path.join(bin, 'notes.pdf');
  writeFileSync(file, bytes);
  const searchPath = process.env.PATH;
  process.env.PATH = `${bin}:${searchPath}`;
  let h;
  try {
    h = await startHarness({ prefix: 'ombrel-drops-' });
  } finally {
    process.env.PATH = searchPath;
  }
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] });
  t.after(async () => {
    await browser.close();
    await h.stop();
    rmSync(bin, { recursive: true, force: true });
  });
  const page = await browser.newPage({ viewport: { width: 1400, height: 800 } });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(h.base);
  await page.waitForFunction(() => window.__ombrelApp?.store.runners.get('local')?.commands.some((c) => c.id === 'claude'));

  // Two agent sessions, then a free view of two panes holding them, read at the next load.
  const cwd = path.join(h.dir, 'home');
  for (let i = 0; i < 2; i++) await page.evaluate((dir) => window.__ombrelApp.conns.send('local', { op: 'spawn', session_type: 'claude', cwd: dir }), cwd);
  const sids = await (await page.waitForFunction(() => {
    const list = [...window.__ombrelApp.store.runners.get('local').sessions.values()].filter((s) => s.session_type === 'claude');
    return list.length === 2 && list.map((s) => s.session_id);
  })).jsonValue();
  // A free view of two panes holding them, built as the user does (the views are the
  // hub's shared document, so a copy written into local storage alone is not what loads).
  const CARD = '#sidebar .ov-runner-card[data-rid="local"]';
  await page.evaluate(() => window.__ombrelApp.views().addView());
  await page.keyboard.press('Escape');
  await page.click(`${CARD} .ov-row--session[data-sid="${sids[0]}"] .ov-sess-name`);
  await page.waitForSelector(`#stage .ws-pane[data-sid="${sids[0]}"]`);
  const first = await page.$eval(`#stage .ws-pane[data-sid="${sids[0]}"]`, (p) => p.dataset.paneId);
  await page.evaluate((id) => window.__ombrelApp.views().splitNode(id, 'row'), first);
  await page.click(`${CARD} .ov-row--session[data-sid="${sids[1]}"] .ov-sess-name`);
  await page.waitForSelector(`#stage .ws-pane[data-sid="${sids[1]}"]`);
  // the split gives its panes their own ids
  const [p1, p2] = await page.evaluate((ss) => ss.map((s) => document.querySelector(`#stage .ws-pane[data-sid="${s}"]`).dataset.paneId), sids);
  for (const id of [p1, p2]) {
    await page.waitForFunction((p) => document.querySelector(`#stage .ws-pane[data-pane-id="${p}"] .xterm-rows`)?.textContent.includes('ready'), id, { timeout: 30000 });
  }
  await page.evaluate((id) => window.__ombrelApp.views().focusPane(id), p1);
  assert.equal(await page.evaluate(() => window.__ombrelApp.vs.focusedPaneId), p1);

  // The browser's own drag of a file from disk (the DevTools protocol's drag input).
  const cdp = await page.context().newCDPSession(page);
  const drag = async (type, sel) => {
    const b = await page.locator(sel).boundingBox();
    await cdp.send('Input.dispatchDragEvent', { type, x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2), data: { items: [], files: [file], dragOperationsMask: 1 } });
  };
  const host = `#stage .ws-pane[data-pane-id="${p2}"] .termhost`;
  await drag('dragEnter', host);
  await drag('dragOver', host);
  assert.deepEqual(await page.$$eval('.file-over', (ns) => ns.map((n) => n.dataset.paneId)), [p2]);
  await drag('drop', host);
  assert.deepEqual(await page.$$eval('.file-over, #stage.drag-over, .drag-hint', (ns) => ns.length), 0);

  // The runner keeps the file's bytes, and the reference to its copy comes back into the
  // second session's terminal (rows joined, as a long path wraps).
  const rows = (id) => `#stage .ws-pane[data-pane-id="${id}"] .xterm-rows`;
  await page.waitForFunction((sel) => (document.querySelector(sel)?.textContent ?? '').replace(/\s/g, '').includes("[Attachment'notes.pdf'Path:"), rows(p2), { timeout: 30000 });
  const sent = await waitSent(h, (got) => got.some((x) => x.msg.op === 'upload_end'));
  const stored = findFile(h.dir, (p) => p.endsWith('notes.pdf'));
  assert.ok(stored, 'the runner stored the file');
  assert.deepEqual(readFileSync(stored), bytes);
  const mark = `[Attachment 'notes.pdf' Path:${stored}]`.replace(/\s/g, '');
  await page.waitForFunction((want) => (document.querySelector(`#stage .ws-pane[data-pane-id="${want[1]}"] .xterm-rows`)?.textContent ?? '').replace(/\s/g, '').includes(want[0]), [mark, p2], { timeout: 30000 });
  assert.deepEqual(sent.filter((x) => x.msg.op === 'upload_begin').map((x) => [x.msg.session_id, x.msg.filename, x.msg.total_len]), [[sids[1], 'notes.pdf', bytes.length]]);
  assert.ok(!(await page.$eval(`#stage .ws-pane[data-pane-id="${p1}"] .xterm-rows`, (r) => r.textContent)).includes('notes.pdf'));

  // On the detail face the drop is refused and nothing more is sent.
  await page.evaluate((id) => window.__ombrelApp.views().wv.togglePaneFace(id), p2);
  await page.waitForFunction((id) => window.__ombrelApp.views().wv.isPaneDetail(id), p2);
  const body = `#stage .ws-pane[data-pane-id="${p2}"] .ov-pane__body`;
  await drag('dragEnter', body);
  await drag('dragOver', body);
  await drag('drop', body);
  await page.waitForSelector('.ov-toast >> text=Flip back to the terminal to drop a file');
  assert.equal((await h.sent()).filter((x) => x.msg.op === 'upload_begin').length, 1);
  assert.deepEqual(errors, []);
});
