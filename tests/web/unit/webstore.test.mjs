import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

const { snapshot, installBackup, moveTarget, moveIfOld, GENERATION } = await import('../../../web/js/core/webstore.js');
const { listenShell } = await import('../../../web/js/core/shell-listen.js');

// A Storage-like class whose prototype the backup wraps, as the page's Storage.prototype.
class MemStorage {
  constructor() { this.m = new Map(); }
  get length() { return this.m.size; }
  key(i) { return [...this.m.keys()][i] ?? null; }
  getItem(k) { return this.m.has(k) ? this.m.get(k) : null; }
  setItem(k, v) { this.m.set(k, String(v)); }
  removeItem(k) { this.m.delete(k); }
  clear() { this.m.clear(); }
}

const until = async (fn) => { while (!fn()) await sleep(5); };

test('snapshot: only the page keys, never the transient or generation key', () => {
  const s = new MemStorage();
  for (const [k, v] of [['ombrel-theme', 'dark'], ['ombrel.locale', 'cs'], ['ombrel.devreload', '1'], [GENERATION, '4'], ['other', 'x'], ['ombrelx', 'y']]) s.setItem(k, v);
  assert.deepEqual(snapshot(s), { 'ombrel-theme': 'dark', 'ombrel.locale': 'cs' });
});

test('backup: ten quick changes give one save, each save raises the generation, a failed save retries', async () => {
  const s = new MemStorage();
  s.setItem('ombrel-a', '0');
  const saved = [];
  let fail = false;
  let tries = 0;
  const first = await installBackup({ storage: s, save: async (json) => { tries++; if (fail) throw new Error('backup too large (5000000 bytes)'); saved.push(JSON.parse(json)); }, debounceMs: 30, win: null });
  assert.equal(first, true);
  assert.deepEqual(saved, [{ 'ombrel-a': '0', [GENERATION]: '1' }]);
  for (let i = 1; i <= 10; i++) s.setItem('ombrel-a', String(i));
  await until(() => saved.length === 2);
  assert.deepEqual(saved[1], { 'ombrel-a': '10', [GENERATION]: '2' });
  s.setItem('ombrel-a', '10');
  await sleep(100);
  assert.equal(saved.length, 2, 'the same value again saves nothing');
  fail = true;
  const before = tries;
  s.setItem('ombrel-b', 'x');
  await until(() => tries === before + 1);
  await sleep(100);
  assert.equal(tries, before + 1, 'a refused save waits for the next change');
  assert.equal(saved.length, 2);
  assert.equal(s.getItem('ombrel-b'), 'x', 'the page storage is untouched');
  fail = false;
  s.setItem('ombrel-c', 'y');
  await until(() => saved.length === 3);
  assert.equal(saved[2]['ombrel-b'], 'x');
});

test('move: only to another origin and only after a good backup', async () => {
  assert.equal(moveTarget('ombrel://localhost/', 'ombrel://localhost/index.html'), '');
  assert.equal(moveTarget('ombrel://localhost/', 'http://old.localhost/'), 'ombrel://localhost/');
  assert.equal(moveTarget('', 'http://x/'), '');
  assert.equal(moveTarget('::', 'http://x/'), '');
  const replaced = [];
  const loc = { href: 'http://old.localhost/', replace: (u) => replaced.push(u) };
  assert.equal(await moveIfOld({ moveTo: 'ombrel://localhost/', location: loc, backedUp: Promise.resolve(false) }), false);
  assert.equal(await moveIfOld({ moveTo: 'ombrel://localhost/', location: loc, backedUp: Promise.resolve(true) }), true);
  assert.deepEqual(replaced, ['ombrel://localhost/']);
});

test('listenShell: payloads, no bridge, a stop before listen resolved still ends', async () => {
  let ended = 0;
  let resolveListen;
  const handlers = [];
  const shell = { listen: (name, h) => { handlers.push(h); return new Promise((r) => { resolveListen = () => r(() => { ended++; }); }); } };
  const got = [];
  const stop = listenShell('keymap:action', (p) => got.push(p), shell);
  handlers[0]({ event: 'keymap:action', payload: 'pane.close' });
  stop();
  resolveListen();
  await sleep(0);
  assert.deepEqual([got, ended], [['pane.close'], 1]);
  const noop = listenShell('x', () => {}, undefined);
  noop();
});
