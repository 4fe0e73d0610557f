// The start record, the tab identity and the boot's choice of edition pack.

import { test } from 'node:test';
import assert from 'node:assert/strict';

const ENV = new URL('../../../web/js/env.js', import.meta.url).href;
const { ombrelConfig } = await import(ENV);
const build = await import('../../../web/js/core/build.js');
const chrome = await import('../../../web/js/core/chrome.js');
const registry = await import('../../../web/js/core/registry.js');

// RFC 9562: 8-4-4-4-12 lower-case hex, version 4, variant 10x.
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test('ombrelConfig takes defaults for missing and ill-typed fields', () => {
  const defaults = { edition: 'qel', transport: 'socket', wsBase: '', features: {}, instance: 0, moveTo: '' };
  assert.deepEqual(ombrelConfig(undefined), defaults);
  assert.deepEqual(ombrelConfig('ardu'), defaults);
  assert.deepEqual(ombrelConfig({ edition: 3, transport: null, wsBase: [], features: [], instance: '2', moveTo: {} }), defaults);
  assert.deepEqual(ombrelConfig({ instance: NaN }).instance, 0);
  const full = { edition: 'ardu', transport: 'ipc', wsBase: 'wss://h', features: { noThirdPartyMarks: true }, instance: 2, moveTo: 'ombrel://localhost/' };
  const got = ombrelConfig(full);
  assert.deepEqual(got, full);
  assert.notEqual(got.features, full.features);
});

let instance = 0;
async function identityWith(sessionStorage, cryptoApi) {
  const saved = {
    s: Object.getOwnPropertyDescriptor(globalThis, 'sessionStorage'),
    c: Object.getOwnPropertyDescriptor(globalThis, 'crypto'),
  };
  Object.defineProperty(globalThis, 'sessionStorage', { configurable: true, get: sessionStorage });
  if (cryptoApi !== undefined) Object.defineProperty(globalThis, 'crypto', { configurable: true, value: cryptoApi });
  try {
    const mod = await import(`${ENV}?instance=${++instance}`);
    return mod.clientTabIdentity();
  } finally {
    if (saved.s) Object.defineProperty(globalThis, 'sessionStorage', saved.s); else delete globalThis.sessionStorage;
    Object.defineProperty(globalThis, 'crypto', saved.c);
  }
}

function memoryStorage(init = {}) {
  const data = new Map(Object.entries(init));
  return { data, getItem: (k) => data.get(k) ?? null, setItem: (k, v) => data.set(k, String(v)) };
}

test('the tab identity keeps the tab id and counts loads', async () => {
  const store = memoryStorage();
  const first = await identityWith(() => store);
  assert.match(first.client_tab, UUID_V4);
  assert.equal(first.client_load, 1);
  const second = await identityWith(() => store);
  assert.deepEqual(second, { client_tab: first.client_tab, client_load: 2 });
  assert.equal(store.data.get('ombrel-client-load'), '2');
  const odd = memoryStorage({ 'ombrel-client-tab': 'kept', 'ombrel-client-load': 'x7' });
  assert.deepEqual(await identityWith(() => odd), { client_tab: 'kept', client_load: 1 });
});

test('storage that throws gives a fresh UUID and load 1, storing nothing', async () => {
  const a = await identityWith(() => { throw new Error('denied'); });
  const b = await identityWith(() => { throw new Error('denied'); });
  assert.match(a.client_tab, UUID_V4);
  assert.equal(a.client_load, 1);
  assert.notEqual(a.client_tab, b.client_tab);
  const failingSet = { getItem: () => null, setItem: () => { throw new Error('quota'); } };
  assert.equal((await identityWith(() => failingSet)).client_load, 1);
});

test('without randomUUID the UUID is made from random bytes, version and variant set', async () => {
  for (const cryptoApi of [{ getRandomValues: (b) => b.fill(0xff) }, {}]) {
    const id = await identityWith(() => memoryStorage(), cryptoApi);
    assert.match(id.client_tab, UUID_V4);
  }
  const ones = await identityWith(() => memoryStorage(), { getRandomValues: (b) => b.fill(0xff) });
  assert.equal(ones.client_tab, 'ffffffff-ffff-4fff-bfff-ffffffffffff');
});

test('edition pack, runs and shown edition', () => {
  const rows = [
    // claimed, transport, pack, runs, shown
    ['ardu', 'ipc', 'ardu', true, 'ardu'],
    ['zan', 'ipc', 'ardu', true, 'zan'],
    ['zan', 'socket', 'qel', false, null],
    ['tavi', 'socket', 'tavi', true, 'tavi'],
    ['tavi', 'ipc', 'ardu', true, 'ardu'],
    ['qel', 'socket', 'qel', true, 'qel'],
    ['ardu', 'socket', 'qel', true, 'qel'],
    ['other', 'socket', 'qel', false, null],
  ];
  for (const [claimed, transport, pack, runs, shown] of rows) {
    assert.equal(build.packFor(claimed, transport), pack, `${claimed}/${transport}`);
    assert.equal(build.editionRuns(claimed, transport), runs, `${claimed}/${transport}`);
    if (runs) assert.equal(build.shownEdition(pack, claimed), shown);
  }
  assert.equal(build.claimedEdition({ edition: '' }), 'qel');
  assert.equal(build.claimedEdition(ombrelConfig(undefined)), 'qel');
});

test('window titles, words and product titles', () => {
  const rows = [
    [chrome.chromeLabels('ardu', 0), { title: 'Ombrel Vask', instanceText: '' }],
    [chrome.chromeLabels('ardu', 2), { title: 'Ombrel Vask #2', instanceText: '#2' }],
    [chrome.chromeLabels('zan'), { title: 'Ombrel Vask Zan', instanceText: '' }],
    [chrome.chromeLabels('tavi', -1), { title: 'Ombrel Vask · Tavi', instanceText: '' }],
    [chrome.chromeLabels('qel', '2'), { title: 'Ombrel Vask · Qel', instanceText: '' }],
    [chrome.chromeLabels('nova'), { title: 'Ombrel Vask · Nova', instanceText: '' }],
  ];
  for (const [got, want] of rows) assert.deepEqual(got, want);
  assert.deepEqual(build.SUPPORTED_EDITIONS.map(chrome.editionWord), ['Vorn', 'Zan', 'Tavi', 'Qel']);
  assert.deepEqual(['ardu', 'zan', 'tavi', 'qel', 'x'].map(chrome.brandEdition), ['vorn', 'zan', 'tavi', null, null]);
  assert.equal(chrome.productTitle('vorn', 'v1.0.32'), 'Ombrel Vask 1.0.32');
  assert.equal(chrome.productTitle('tavi', 'vv2'), 'Ombrel Vask Tavi v2');
  assert.equal(chrome.productTitle(null), 'Ombrel Vask');
});

test('registry slots and lists', () => {
  assert.equal(registry.capability('nothing-here'), undefined);
  assert.deepEqual(registry.contributions('empty-list'), []);
  assert.deepEqual(registry.contributions('empty-list'), registry.contributions('empty-list'));
  registry.provide('slot', 1);
  registry.provide('slot', 2);
  assert.equal(registry.capability('slot'), 2);
  registry.contribute('list', 'a');
  registry.contribute('list', 'b');
  assert.deepEqual(registry.contributions('list'), ['a', 'b']);
});
