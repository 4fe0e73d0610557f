// The page scripts that client_core generates, run in Node against fakes of
// the page: location, local storage, a synchronous request, the window's
// events. webstore_test.cpp writes the scripts into OMBREL_SCRIPTS_DIR and
// runs this file with `node --test`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';

const dir = process.env.OMBREL_SCRIPTS_DIR;
const read = (name) => fs.readFileSync(path.join(dir, name), 'utf8');
const plain = (v) => JSON.parse(JSON.stringify(v));

class FakeStorage {
  constructor(entries) { this.map = new Map(Object.entries(entries)); }
  get length() { return this.map.size; }
  key(i) { return [...this.map.keys()][i] ?? null; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
  entries() { return Object.fromEntries(this.map); }
}

function page({ protocol = 'ombrel:', storage = {}, status = 200, body = '{}', sendThrows = false } = {}) {
  const requests = [];
  const listeners = {};
  const ctx = {
    location: { protocol },
    localStorage: new FakeStorage(storage),
    document: { title: 'before' },
    addEventListener(type, fn) { (listeners[type] ??= []).push(fn); },
    XMLHttpRequest: class {
      open(method, url, async) { this.request = { method, url, async }; }
      send() {
        requests.push(this.request);
        if (sendThrows) throw new Error('network down');
        this.status = status;
        this.responseText = body;
      }
    },
  };
  ctx.window = ctx;
  vm.createContext(ctx);
  return {
    ctx,
    requests,
    storage: () => ctx.localStorage.entries(),
    fire: (type) => (listeners[type] ?? []).forEach((fn) => fn()),
    run: (name) => vm.runInContext(read(name), ctx),
  };
}

const mine = { 'ombrel-webstore-gen': '7', 'ombrel.a': '1', 'ombrel.devreload': '1', other: 'x' };

test('start script sets the record and the title', () => {
  const p = page();
  p.run('start.js');
  assert.deepEqual(plain(p.ctx.__OMBREL__), { edition: 'ardu', transport: 'ipc', instance: 7 });
  assert.equal(p.ctx.document.title, 'before');
  p.fire('DOMContentLoaded');
  assert.equal(p.ctx.document.title, 'Ombrel "Vask"');
});

test('restore: a backup of the same generation changes nothing', () => {
  const p = page({ storage: mine, body: JSON.stringify({ 'ombrel-webstore-gen': '7', 'ombrel.a': '2', 'ombrel.b': '3' }) });
  p.run('restore.js');
  assert.deepEqual(p.requests, [{ method: 'GET', url: '/__ombrel/webstore', async: false }]);
  assert.deepEqual(p.storage(), mine);
});

test('restore: a newer backup is the whole picture, devreload untouched', () => {
  const backup = {
    'ombrel-webstore-gen': '8', 'ombrel.b': '3', 'ombrel.devreload': '0', foreign: 'y', 'ombrel.n': 5,
  };
  const p = page({ storage: mine, body: JSON.stringify(backup) });
  p.run('restore.js');
  assert.deepEqual(p.storage(), { 'ombrel-webstore-gen': '8', 'ombrel.b': '3', 'ombrel.devreload': '1', other: 'x' });
});

test('restore: a fresh origin is filled, devreload never planted', () => {
  const p = page({
    storage: { other: 'x' },
    body: JSON.stringify({ 'ombrel-webstore-gen': '1', 'ombrel-lang': 'cs', 'ombrel.devreload': '1' }),
  });
  p.run('restore.js');
  assert.deepEqual(p.storage(), { other: 'x', 'ombrel-webstore-gen': '1', 'ombrel-lang': 'cs' });
});

test('restore: an unreadable generation counts as 0', () => {
  const p = page({ storage: { 'ombrel-webstore-gen': 'abc', 'ombrel.a': '1' }, body: '{"ombrel-webstore-gen":"1"}' });
  p.run('restore.js');
  assert.deepEqual(p.storage(), { 'ombrel-webstore-gen': '1' });
  const q = page({ storage: { 'ombrel-webstore-gen': '2', 'ombrel.a': '1' }, body: '{"ombrel-webstore-gen":"9x"}' });
  q.run('restore.js');
  assert.deepEqual(q.storage(), { 'ombrel-webstore-gen': '2', 'ombrel.a': '1' });
});

test('restore: failures leave storage alone', () => {
  const cases = [
    { status: 404, body: '{"ombrel-webstore-gen":"99","ombrel.z":"1"}' },
    { sendThrows: true },
    { body: '{"ombrel-webstore-gen":"99",' },
    { body: 'null' },
  ];
  for (const c of cases) {
    const p = page({ storage: mine, ...c });
    p.run('restore.js');
    assert.deepEqual(p.storage(), mine, JSON.stringify(c));
  }
  const empty = page({ storage: { 'ombrel.devreload': '1' }, body: '' });
  empty.run('restore.js');
  assert.deepEqual(empty.storage(), { 'ombrel.devreload': '1' });
});

test('restore: off the app origin nothing is asked', () => {
  for (const protocol of ['ombrel-assets:', 'http:', 'https:']) {
    const p = page({ protocol, storage: { other: 'x' }, body: '{"ombrel.a":"1"}' });
    p.run('restore.js');
    assert.deepEqual(p.requests, []);
    assert.deepEqual(p.storage(), { other: 'x' });
  }
});

test('move: told on the old origin only', () => {
  const moved = page({ protocol: 'ombrel:' });
  moved.run('start.js');
  moved.run('move.js');
  assert.equal(moved.ctx.__OMBREL__.moveTo, undefined);

  const old = page({ protocol: 'ombrel-assets:' });
  old.run('start.js');
  old.run('move.js');
  assert.deepEqual(plain(old.ctx.__OMBREL__), { edition: 'ardu', transport: 'ipc', instance: 7, moveTo: 'ombrel://localhost/' });

  const bare = page({ protocol: 'ombrel-assets:' });
  bare.run('move.js');
  assert.deepEqual(plain(bare.ctx.__OMBREL__), { moveTo: 'ombrel://localhost/' });

  const hostile = page({ protocol: 'ombrel-assets:' });
  hostile.run('move-hostile.js');
  assert.equal(hostile.ctx.__OMBREL__.moveTo, 'x");globalThis.pwned=1;("');
  assert.equal(hostile.ctx.pwned, undefined);
});
