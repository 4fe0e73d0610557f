// The stored views: what a load takes, cleans or refuses whole, and what a save writes.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const vst = await import('../../../web/js/core/view-state.js');

const memStorage = (init = {}) => {
  const m = new Map(Object.entries(init));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), m };
};
const leaf = (id, sess) => ({ id, kind: 'leaf', sess });
const S = (sid) => ({ rid: 'local', sid });
const direct = { id: 'direct', kind: 'direct', name: 'Main', color: 'var(--view-direct)' };

test('a whole document is taken; duplicates emptied, ids counted past every tail', () => {
  const doc = {
    v: 1, wsPid: 3, activeWs: 9, directSess: { rid: 'local', sid: 'd' },
    workspaces: [direct, { id: 'settings', kind: 'settings' }, {
      id: 'ws7', kind: 'free', name: 'Mine', color: 'var(--view-2)',
      root: { id: 'p12', kind: 'split', dir: 'row', ra: 0.3, a: leaf('p13', S('a')), b: leaf('p14', S('a')) },
    }],
  };
  const state = vst.createViewState();
  assert.equal(vst.loadViews(state, memStorage({ [vst.STORE_KEY]: JSON.stringify(doc) })), true);
  assert.equal(state.workspaces.length, 2);
  assert.equal(state.activeWs, 1);
  assert.deepEqual(state.directSess, { rid: 'local', sid: 'd' });
  assert.equal(state.wsPid, 15);
  const root = state.workspaces[1].root;
  assert.deepEqual([root.a.sess, root.b.sess, root.ra], [S('a'), null, 0.3]);
  assert.equal(vst.nextPid(state), 'p15');
});

test('documents refused whole', () => {
  const free = { id: 'ws1', kind: 'free', name: 'V', root: leaf('p1', null) };
  const rows = [
    ['first view not direct', { v: 1, workspaces: [free, direct] }],
    ['version 2', { v: 2, workspaces: [direct] }],
    ['no list', { v: 1 }],
    ['bad tree', { v: 1, workspaces: [direct, { id: 'ws1', kind: 'free', root: { id: 'p', kind: 'split', dir: 'row', a: leaf('x', null) } }] }],
    ['second direct', { v: 1, workspaces: [direct, direct] }],
  ];
  for (const [name, doc] of rows) {
    const state = vst.createViewState();
    assert.equal(vst.applyStoredViews(state, doc), false, name);
    assert.deepEqual(state.workspaces, [vst.directView()], name);
  }
  const state = vst.createViewState();
  assert.equal(vst.loadViews(state, memStorage({ [vst.STORE_KEY]: '{not json' })), false);
  assert.equal(vst.loadViews(state, { getItem() { throw new Error('denied'); } }), false);
});

test('ratios and references are cleaned as they are read', () => {
  const ratios = [[0.3, 0.3], [0.01, 0.05], [0.99, 0.95], [0, 0.5], [1, 0.5], [-2, 0.5], ['0.3', 0.5], [null, 0.5], [undefined, 0.5], [Number.NaN, 0.5]];
  for (const [ra, want] of ratios) assert.equal(vst.cleanRatio(ra), want, String(ra));
  const refs = [
    [{ rid: 'r', sid: 's', key: 'k' }, { rid: 'r', sid: 's', key: 'k' }],
    [{ rid: 'r', sid: 's', key: 7 }, { rid: 'r', sid: 's' }],
    [{ rid: 'r' }, null], [{ rid: 1, sid: 's' }, null], [{ rid: '', sid: 's' }, null], ['r:s', null],
  ];
  for (const [ref, want] of refs) assert.deepEqual(vst.cleanSess(ref), want, JSON.stringify(ref));
  const state = vst.createViewState();
  vst.applyStoredViews(state, {
    v: 1, directSess: { rid: 'r' },
    workspaces: [direct, { id: 'ws1', kind: 'free', root: { id: 'p1', kind: 'split', dir: 'col', ra: 1e9, a: leaf('p2', { sid: 's' }), b: leaf('p3', S('x')) } }],
  });
  const root = state.workspaces[1].root;
  assert.deepEqual([root.ra, root.a.sess, root.b.sess, state.directSess], [0.5, null, S('x'), null]);
});

test('a save leaves passing views out and counts the active index among the rest', () => {
  const state = vst.createViewState();
  state.workspaces.push({ id: 'settings', kind: 'settings', name: 'Settings' },
    { id: 'ws2', kind: 'free', name: 'View 1', color: 'var(--view-1)', root: leaf('p1', S('a')) });
  state.activeWs = 2;
  const store = memStorage();
  vst.saveViews(state, store);
  const doc = JSON.parse(store.m.get(vst.STORE_KEY));
  assert.deepEqual(doc.workspaces.map((v) => v.id), ['direct', 'ws2']);
  assert.equal(doc.activeWs, 1);
  state.activeWs = 1;
  vst.saveViews(state, store);
  assert.equal(JSON.parse(store.m.get(vst.STORE_KEY)).activeWs, 0);
  const again = vst.createViewState();
  assert.equal(vst.applyStoredViews(again, doc), true);
  assert.deepEqual(again.workspaces[1].root, leaf('p1', S('a')));
  vst.saveViews(state, { setItem() { throw new Error('full'); } });
});

test('a hub views document replaces the free views and keeps the direct one', () => {
  const state = vst.createViewState();
  state.workspaces.push({ id: 'ws1', kind: 'free', name: 'Old', color: 'var(--view-1)', root: leaf('p1', null) });
  state.activeWs = 1;
  assert.equal(vst.applyHubViews(state, { v: 1, views: [{ id: 'ws9', kind: 'free', name: 'New', root: leaf('p40', S('a')) }] }), true);
  assert.deepEqual(state.workspaces.map((v) => v.id), ['direct', 'ws9']);
  assert.equal(state.activeWs, 1);
  assert.equal(state.wsPid, 41);
  assert.equal(vst.applyHubViews(state, { v: 1, views: [{ id: 'x', kind: 'free' }] }), false);
  assert.equal(vst.freeViewColour(state), 'var(--view-2)');
});

test('a hub views document leaves the passing views where they are, and a shown one shown', () => {
  const state = vst.createViewState();
  state.workspaces.push({ id: 'settings', kind: 'settings', name: 'Settings' }, { id: 'ws1', kind: 'free', name: 'Old', root: leaf('p1', null) });
  state.activeWs = 1;
  assert.equal(vst.applyHubViews(state, { v: 1, views: [{ id: 'ws9', kind: 'free', name: 'New', root: leaf('p40', S('a')) }] }), true);
  assert.deepEqual(state.workspaces.map((v) => v.id), ['direct', 'settings', 'ws9']);
  assert.equal(state.activeWs, 1);
  // The shown free view gone: the next free view, not the passing one in its place.
  state.activeWs = 2;
  assert.equal(vst.applyHubViews(state, { v: 1, views: [{ id: 'ws7', kind: 'free', name: 'Other', root: leaf('p41', null) }] }), true);
  assert.deepEqual([state.workspaces.map((v) => v.id), state.activeWs], [['direct', 'settings', 'ws7'], 2]);
});
