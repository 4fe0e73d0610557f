// Terminal pictures against the real runner (tools/page-harness): an agent
// session — a stand-in `claude` first on the search path, which answers
// --version as Claude Code does and prints a picture with
// tools/kitty_picture.py — gets the picture switch, so the runner keeps its
// picture; a page reloaded afterwards gets it back from the runner's replay,
// and once the session is gone the page keeps no picture of it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from '../../../web/node_modules/playwright-core/index.mjs';
import { CHROMIUM, harnessSkip, startHarness } from './support/harness.mjs';
import { paintedCells, quarters } from './support/pictures.mjs';

const skip = harnessSkip();

// The stand-in clears its screen, so the picture's cells are the first two rows.
const standIn = (picture) => `#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.400 (Claude Code)"; exit 0; fi
printf '\\033[2J\\033[H'
python3 ${JSON.stringify(path.resolve('tools/kitty_picture.py'))} ${JSON.stringify(picture)} --cols 8 --rows 2
printf '\\r\\npicture files: %s\\r\\n' "\${OMBREL_PICTURE_FILES:-none}"
exec sleep 600
`;

const hasBitmap = () => {
  const v = window.__ombrelApp?.views().direct?.term;
  return !!v && [...v.kitty.pictures.values()].some((p) => p.bitmap);
};

test('an agent session\'s picture comes back after a page reload', { skip }, async (t) => {
  const bin = mkdtempSync(path.join(tmpdir(), 'ombrel-standin-'));
  const picture = path.join(bin, 'pic.png');
  writeFileSync(picture, quarters());
  writeFileSync(path.join(bin, 'claude'), standIn(picture), { mode: 0o755 });
  // The harness's runner finds its programs on the search path it starts with.
  const searchPath = process.env.PATH;
  process.env.PATH = `${bin}:${searchPath}`;
  let h;
  try {
    h = await startHarness({ prefix: 'ombrel-picreplay-' });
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

  await page.evaluate((cwd) => window.__ombrelApp.conns.send('local', { op: 'spawn', session_type: 'claude', cwd }), path.join(h.dir, 'home'));
  const sid = await (await page.waitForFunction(() => [...window.__ombrelApp.store.runners.get('local').sessions.values()]
    .find((s) => s.session_type === 'claude')?.session_id)).jsonValue();
  const open = async () => {
    await page.click(`.ov-row--session[data-sid="${sid}"] .ov-sess-name`);
    await page.waitForFunction(hasBitmap, null, { timeout: 30000 });
  };

  await open();
  await page.waitForFunction(() => document.querySelector('#stage .xterm-rows')?.textContent.includes('picture files:'));
  const first = await paintedCells(page);
  // The runner turned the switch on for this session.
  assert.doesNotMatch(first.text, /picture files: none/);
  assert.deepEqual(first.wrong, []);

  // A new page knows nothing of the picture: it comes with the attach.
  await page.reload();
  await page.waitForSelector('#sidebar .ov-runner-card[data-rid="local"]');
  await open();
  const again = await paintedCells(page);
  assert.deepEqual(again.wrong, []);
  assert.ok(again.text.includes('picture files:'));
  assert.ok(!again.text.includes('\u{10EEEE}'));

  // Its view closed while it runs: the picture is laid by for a later view.
  // The session then leaves the runner's list: the page lets the picture go.
  const laidBy = () => page.evaluate(async () => (await import('/js/kitty.js')).laidByNow().keys);
  await page.evaluate(() => window.__ombrelApp.views().backToDashboard());
  assert.deepEqual(await laidBy(), [`local:${sid}`]);
  await page.evaluate((s) => window.__ombrelApp.conns.send('local', { op: 'kill', session_id: s }), sid);
  await page.waitForFunction((s) => !window.__ombrelApp.store.session('local', s), sid);
  assert.deepEqual(await laidBy(), []);
  assert.deepEqual(errors, []);
});
