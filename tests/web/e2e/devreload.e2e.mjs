// Development reload: off unless asked for; when on, it keeps the first build stamp
// and reloads the page once a later stamp differs.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, openPage, ORIGIN } from './serve_web.mjs';

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

function stampServer() {
  const state = { stamp: '1700000000000', hits: 0, status: 200, waiters: [] };
  // Resolves once the stamp has been read n times.
  state.read = (n) => new Promise((resolve) => {
    state.waiters.push({ n, resolve });
    state.tick();
  });
  state.tick = () => {
    state.waiters = state.waiters.filter((w) => (state.hits >= w.n ? (w.resolve(), false) : true));
  };
  state.override = (p) => {
    if (p !== '/devreload.stamp') return null;
    state.hits++;
    state.tick();
    return { status: state.status, contentType: 'text/plain', body: state.stamp };
  };
  return state;
}

test('polls the stamp every second and reloads once it changes', async () => {
  const stamps = stampServer();
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' }, override: stamps.override });
  await page.clock.install();
  await page.goto(`${ORIGIN}/`);
  await page.evaluate(() => localStorage.setItem('ombrel.devreload', '1'));
  await page.reload();
  await page.waitForConsole('[devreload] active (poll 1000');
  await page.clock.runFor(3000);
  await stamps.read(3);
  stamps.status = 500; // a failed read changes nothing
  const failedFrom = stamps.hits;
  await page.clock.runFor(2000);
  await stamps.read(failedFrom + 2);
  assert.ok(!page.consoleLines.some((l) => l.text.startsWith('[devreload] reload')));
  const reloaded = page.waitForEvent('load');
  stamps.status = 200;
  stamps.stamp = '1700000000001';
  await page.clock.runFor(1000);
  await reloaded;
  await page.waitForConsole('[devreload] reload (build 1700000000001)');
  await page.context().close();
});

test('does nothing without the switch', async () => {
  const stamps = stampServer();
  const page = await openPage(browser, { record: { edition: 'ardu', transport: 'ipc' }, override: stamps.override });
  await page.clock.install();
  await page.goto(`${ORIGIN}/`);
  await page.waitForConsole('ombrel: application started');
  await page.clock.runFor(5000);
  assert.equal(stamps.hits, 0);
  assert.ok(!page.consoleLines.some((l) => l.text.startsWith('[devreload]')));
  await page.context().close();
});
