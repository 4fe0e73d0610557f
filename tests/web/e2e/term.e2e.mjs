// The terminal road against the real hub, runner and pseudo-terminals:
// tools/page-harness serves the page and carries the shell bridge.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

const CHROMIUM = '/usr/bin/chromium';
const HARNESS = path.join(process.env.OMBREL_BUILD_DIR ?? 'build/dev', 'page-harness');
const skip = !existsSync(HARNESS) ? `no ${HARNESS} (the page harness is not built)`
  : !existsSync(CHROMIUM) ? `no ${CHROMIUM}` : false;

async function startHarness(dir) {
  const child = spawn(HARNESS, ['--dir', dir, '--pages', 'tests/web/pages'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const base = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`page-harness exited with ${code}`)));
    lines.on('line', (l) => { const m = /^ready (\S+)/.exec(l); if (m) resolve(m[1]); });
  });
  return {
    base,
    stop: () => new Promise((r) => { child.once('exit', r); child.stdin.end(); }),
  };
}

const screen = (page) => page.evaluate(() => {
  const b = window.__termView.term.buffer.active;
  const out = [];
  for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
  return out.join('\n');
});
const count = (text, needle) => text.split(needle).length - 1;
const waitScreen = (page, needle, times = 1) => page.waitForFunction(([n, k]) => {
  const v = window.__termView;
  if (!v) return false;
  const b = v.term.buffer.active;
  let all = '';
  for (let i = 0; i < b.length; i++) all += `${b.getLine(i).translateToString(true)}\n`;
  return all.split(n).length - 1 >= k;
}, [needle, times], { timeout: 20000 });

async function callsOf(base) {
  const res = await fetch(new URL('/__harness/calls', base));
  const body = await res.json();
  return Array.isArray(body) ? body : (body.calls ?? []);
}

// The frames the page sent, from the harness's record of ombrel_send calls.
function sentFrames(calls) {
  return calls
    .map((c) => (Array.isArray(c) ? { cmd: c[0], args: c[1] } : { cmd: c.cmd ?? c.command ?? c.name, args: c.args ?? c.arguments }))
    .filter((c) => c.cmd === 'ombrel_send' && Array.isArray(c.args?.data))
    .map((c) => Uint8Array.from(c.args.data));
}

test('terminal road on the page harness', { skip }, async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'ombrel-term-e2e-'));
  const harness = await startHarness(dir);
  const { chromium } = await import('../../../web/node_modules/playwright-core/index.mjs');
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  t.after(async () => {
    await browser.close();
    await harness.stop();
    rmSync(dir, { recursive: true, force: true });
  });
  const context = await browser.newContext({ permissions: ['clipboard-read', 'clipboard-write'] });
  const page = await context.newPage();
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  const url = (q = '') => new URL(`/__test/term.html${q}`, harness.base).href;

  await page.goto(url());
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('$ '), null, { timeout: 20000 });
  assert.ok(consoleLines.some((l) => l.startsWith('ombrel: ipc connected ws local')), consoleLines.join('\n'));
  const sid = await page.getAttribute('#term', 'data-session-id');
  assert.match(sid, /^[0-9a-f-]{36}$/);

  await t.test('typing runs a command', async () => {
    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.type('echo hi-$((6*7))');
    await page.keyboard.press('Enter');
    await waitScreen(page, '\nhi-42');
  });

  await t.test('a progress report shows the strip as its state says, an unknown state as a normal progress', async () => {
    const bar = () => page.$eval('#term .term-progress', (b) => ({
      shown: b.style.display === 'block', colour: b.style.background, width: b.style.width, opacity: b.style.opacity,
    }));
    const normal = (width) => ({ shown: true, colour: 'var(--accent)', width, opacity: '1' });
    const cases = [
      ['1;40', normal('40%')],
      ['2;150', { shown: true, colour: 'var(--c-red)', width: '100%', opacity: '1' }],
      ['3', { shown: true, colour: 'var(--working)', width: '100%', opacity: '1' }],
      ['4;20', { shown: true, colour: 'var(--fg-muted)', width: '20%', opacity: '0.5' }],
      ['0', { shown: false }],
      ['7;30', normal('30%')],
      ['0', { shown: false }],
      ['12;65', normal('65%')],
      ['5', normal('0%')],
    ];
    for (const [i, [report, want]] of cases.entries()) {
      await page.keyboard.type(`printf '\\033]9;4;${report}\\007'; echo progress-$((${i}+100))`);
      await page.keyboard.press('Enter');
      await waitScreen(page, `\nprogress-${i + 100}`);
      const got = await bar();
      assert.deepEqual(want.shown ? got : { shown: got.shown }, want, `state and value ${report}`);
    }
  });

  await t.test('reloading with ?session attaches with a snapshot, nothing doubled', async () => {
    await page.goto(url(`?session=${sid}`));
    await waitScreen(page, 'hi-42');
    await page.waitForFunction(() => window.__termView && window.__termView.holdId === null);
    assert.equal(count(await screen(page), 'hi-42'), 1);
    await page.locator('.xterm-helper-textarea').focus();
    await page.keyboard.type('echo again-$((2+3))');
    await page.keyboard.press('Enter');
    await waitScreen(page, '\nagain-5');
    assert.equal(count(await screen(page), 'hi-42'), 1);
  });

  await t.test('a 200 KB paste reaches the program whole', async () => {
    await page.keyboard.type('cat > p.txt');
    await page.keyboard.press('Enter');
    await page.evaluate(() => {
      const line = `${'y'.repeat(79)}\n`;
      const dt = new DataTransfer();
      dt.setData('text/plain', line.repeat(2560));
      document.querySelector('.xterm-helper-textarea').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    });
    await page.keyboard.press('Control+D');
    await page.keyboard.type('wc -c p.txt');
    await page.keyboard.press('Enter');
    await waitScreen(page, '204800 p.txt');
  });

  await t.test('a read-only view sends no Stdin, seen or Resize', async () => {
    // Only the read-only page stays, so every frame sent from now on is its.
    await page.close();
    const ro = await context.newPage();
    const before = sentFrames(await callsOf(harness.base)).length;
    await ro.goto(url(`?session=${sid}&access=ro`));
    // The paste's echo scrolled the earlier lines away: the last answer is on screen.
    await waitScreen(ro, '204800 p.txt');
    await ro.setViewportSize({ width: 640, height: 360 });
    await ro.locator('.xterm-screen').click();
    await ro.keyboard.type('echo ro-$((1+1))');
    await ro.keyboard.press('Enter');
    await ro.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    const frames = sentFrames(await callsOf(harness.base)).slice(before);
    const dec = new TextDecoder();
    const bad = frames.filter((f) => f[0] === 1 || f[0] === 4 || (f[0] === 3 && JSON.parse(dec.decode(f.subarray(1))).op === 'seen'));
    assert.deepEqual(bad.map((f) => f[0]), []);
    assert.ok(!(await screen(ro)).includes('ro-2'));
    await ro.close();
  });
});
