// The focused terminal's cursor, a real shell's through tools/page-harness: the
// page blinks it on its own clock (the renderer's blink stays off), hiding its
// fill in the off phase; a terminal that loses the focus, or reduced motion,
// leaves it shown and still.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { harnessSkip, openApp } from './support/harness.mjs';

const skip = harnessSkip();
const CURSOR = 'rgb(122, 216, 248)';

// The host's off class and the drawn cursor's classes and fill, as one reading.
const reading = (page) => page.evaluate(() => {
  const host = window.__ombrelApp.views().direct.term.host;
  const c = host.querySelector('.xterm-cursor');
  return { off: host.classList.contains('cursor-blink-off'), classes: c ? [...c.classList].sort().join(' ') : null, fill: c ? getComputedStyle(c).backgroundColor : null };
});
// Waits until the page's readings have shown the cursor both in its off and in its on phase.
const bothPhases = (page) => page.waitForFunction(() => {
  const host = window.__ombrelApp.views().direct.term.host;
  const c = host.querySelector('.xterm-cursor');
  if (!c) return false;
  const seen = (window.__phases ??= {});
  seen[host.classList.contains('cursor-blink-off') ? 'off' : 'on'] = getComputedStyle(c).backgroundColor;
  return seen.off && seen.on;
}).then(() => page.evaluate(() => window.__phases));

test('the focused cursor blinks on the page\'s clock; blurred or with reduced motion it stays shown', { skip }, async (t) => {
  const { h, page } = await openApp(t, { prefix: 'ombrel-blink-', prepare: (dir) => mkdirSync(path.join(dir, 'home', 'work'), { recursive: true }) });
  // A real shell whose prompt puts the cursor on the screen.
  const sid = await page.evaluate((cwd) => new Promise((resolve) => window.__ombrelApp.requests.spawnInFolder('local', 'shell', cwd, (s) => {
    window.__ombrelApp.views().openTerminal('local', s);
    resolve(s);
  })), path.join(h.dir, 'home', 'work'));
  await page.waitForFunction((s) => document.querySelector(`#stage .ws-direct[data-sid="${s}"] .xterm-rows`)?.textContent.includes('$'), sid);
  await page.evaluate(() => window.__ombrelApp.views().direct.term.focus());
  assert.deepEqual(await bothPhases(page), { off: 'rgba(0, 0, 0, 0)', on: CURSOR });
  assert.equal((await reading(page)).classes, 'xterm-cursor xterm-cursor-block', 'no blink of the renderer\'s own');

  // The focus elsewhere: the class goes and the cursor is drawn steady (unfocused).
  await page.evaluate(() => document.activeElement.blur());
  await page.waitForFunction(() => !window.__ombrelApp.views().direct.term.host.classList.contains('cursor-blink-off'));
  assert.deepEqual(await page.evaluate(async () => (await import('/js/cursor-blink.js')).blinkState().running), false);

  // Reduced motion: focused, yet no blink and the cursor filled.
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.evaluate(() => window.__ombrelApp.views().direct.term.focus());
  await page.waitForSelector('#stage .xterm-rows.xterm-focus .xterm-cursor-block');
  const still = await page.evaluate(async () => [(await import('/js/cursor-blink.js')).blinkState(), (await import('/js/motion-clock.js')).clockState()]);
  assert.deepEqual([still[0].running, still[0].off, still[1].running], [false, false, false]);
  assert.deepEqual(await reading(page), { off: false, classes: 'xterm-cursor xterm-cursor-block', fill: CURSOR });
  // Motion allowed again: it blinks again.
  await page.evaluate(() => { window.__phases = {}; });
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  assert.deepEqual(await bothPhases(page), { off: 'rgba(0, 0, 0, 0)', on: CURSOR });
});
