// The OSC probe on a terminal of the whole page: a prompt mark's exit 0 in green
// with BEL, a progress in amber, a title shown not at all, and the 201st row
// pushing out the oldest; an OSC cut across two payloads shown by no arrangement
// of them (one burst here; every cut, apart and in bursts, in the view's unit test);
// the panel folded to its head and unfolded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, ORIGIN } from './serve_web.mjs';
import { openHubPage } from './support/fake-hub.mjs';

const S = '11111111-1111-4111-8111-111111111111';
const FIXTURE = { runners: [{ id: 'local', label: 'local' }], sessions: { local: [{ session_id: S, state: 'idle', session_type: 'shell', cwd: '/tmp', session_name: 'sh' }] } };

let browser;
before(async () => { browser = await openBrowser(); });
after(async () => { await browser?.close(); });

// The page with the probe switched on and the session's view attached.
async function openProbe() {
  const page = await openHubPage(browser, FIXTURE);
  await page.addInitScript(() => localStorage.setItem('ombrel.oscdebug', '1'));
  await page.goto(`${ORIGIN}/`);
  await page.click(`.ov-row--session[data-sid="${S}"]`);
  await page.waitForSelector('#stage .termhost .osc-dbg');
  await page.waitForFunction(() => window.__hub.calls.some((c) => c.op === 'attach'));
  return page;
}

test('the probe lists OSC rows newest first, with colours, and keeps 200', async () => {
  const page = await openProbe();
  const out = (text) => page.evaluate(([sid, t]) => window.__hub.stdout('local', sid, t), [S, text]);
  await out('\x1b]133;D;0\x07');
  await page.waitForSelector('.osc-dbg-row');
  const row = await page.$eval('.osc-dbg-row', (r) => ({ term: r.querySelector('.osc-dbg-term').textContent, mean: r.querySelector('.osc-dbg-mean').textContent, colour: getComputedStyle(r.querySelector('.osc-dbg-mean')).color }));
  assert.deepEqual(row, { term: 'BEL', mean: 'command done, exit 0', colour: 'rgb(143, 191, 127)' });
  await out('\x1b]9;4;1;40\x07\x1b]2;t\x07');
  await page.waitForFunction(() => document.querySelectorAll('.osc-dbg-row').length === 2);
  const top = await page.$eval('.osc-dbg-row', (r) => [r.querySelector('.osc-dbg-mean').textContent, getComputedStyle(r.querySelector('.osc-dbg-mean')).color]);
  assert.deepEqual(top, ['progress: normal 40%', 'rgb(229, 181, 103)']);
  await out(Array.from({ length: 199 }, (_, i) => `\x1b]7;/d${i}\x07`).join(''));
  await page.waitForFunction(() => document.querySelector('.osc-dbg-n').textContent === '(201)');
  assert.equal(await page.$$eval('.osc-dbg-row', (r) => r.length), 200);
  assert.equal(await page.$eval('.osc-dbg-row:last-child .osc-dbg-mean', (n) => n.textContent), 'progress: normal 40%');
  await page.context().close();
});

test('an OSC cut across two payloads that arrive in one burst is not shown', async () => {
  const page = await openProbe();
  const out = (...frames) => page.evaluate(([sid, fs]) => { for (const f of fs) window.__hub.stdout('local', sid, f); }, [S, frames]);
  const rows = () => page.$$eval('.osc-dbg-row .osc-dbg-mean', (n) => n.map((x) => x.textContent));
  // The second payload also holds a whole OSC, which shows that it was read.
  await out('x', '\x1b]133;D', ';1\x07\x1b]133;A\x07');
  await page.waitForSelector('.osc-dbg-row >> text=prompt-start (ready/idle)');
  assert.deepEqual(await rows(), ['prompt-start (ready/idle)']);
  await page.context().close();
});

test('the fold button hides the rows and keeps the head; unfolding shows them again', async () => {
  const page = await openProbe();
  await page.evaluate((sid) => window.__hub.stdout('local', sid, '\x1b]133;A\x07'), S);
  await page.waitForSelector('.osc-dbg-row');
  const look = () => page.$eval('.osc-dbg', (p) => {
    const fold = p.querySelector('.osc-dbg-head button:last-child');
    const shown = (n) => n.getBoundingClientRect().height > 0;
    return { fold: [fold.textContent, fold.title], body: shown(p.querySelector('.osc-dbg-body')), head: shown(p.querySelector('.osc-dbg-head')), high: p.getBoundingClientRect().height };
  });
  const open = await look();
  assert.deepEqual([open.fold, open.body, open.head], [['–', 'Collapse'], true, true]);
  await page.click('.osc-dbg-head button[title="Collapse"]');
  const folded = await look();
  assert.deepEqual([folded.fold[0], folded.body, folded.head], ['+', false, true]);
  assert.ok(folded.high < open.high, 'the folded panel is only its head');
  // rows keep arriving while folded, counted in the head
  await page.evaluate((sid) => window.__hub.stdout('local', sid, '\x1b]133;B\x07'), S);
  await page.waitForFunction(() => document.querySelector('.osc-dbg-n').textContent === '(2)');
  await page.click('.osc-dbg-head button:last-child');
  const again = await look();
  assert.deepEqual([again.fold[0], again.body], ['–', true]);
  assert.equal(await page.$$eval('.osc-dbg-row', (r) => r.length), 2);
  await page.context().close();
});
