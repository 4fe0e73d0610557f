// The dashboard's pure rules: who stays in Running, age bands, the own order and
// where a dragged row may land.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const d = await import('../../../web/js/dashboard.js');

test('a session stays in Running unless unreachable or of no known state', () => {
  const rows = [
    [{ state: 'working' }, true], [{ state: 'dead' }, true], [{ state: 'failed' }, true],
    [{ state: 'idle', unreachable: true }, false], [{ state: 'unknown' }, false], [{}, false], [null, false],
  ];
  for (const [s, want] of rows) assert.equal(d.staysInRunning(s), want, JSON.stringify(s));
});

test('age bands', () => {
  const now = 1_000_000_000;
  const h = 3_600_000;
  const rows = [[now - 1, 'fresh'], [now - h + 1, 'fresh'], [now - h, 'day'], [now - 24 * h, 'week'], [now - 168 * h, 'old'], [null, 'old'], [0, 'old']];
  for (const [ts, want] of rows) assert.equal(d.ageBand(ts, now), want, String(ts));
});

test('own order: known keys by index, unknown keys last in their given order; by time with missing times as 0', () => {
  const items = ['c', 'x', 'a', 'y', 'b'].map((k) => ({ k }));
  assert.deepEqual(d.ownOrdered(items, ['a', 'b', 'c'], (i) => i.k).map((i) => i.k), ['a', 'b', 'c', 'x', 'y']);
  assert.deepEqual(d.ownOrdered(items, undefined, (i) => i.k).map((i) => i.k), ['c', 'x', 'a', 'y', 'b']);
  const s = [{ id: 1, last_ts: 5 }, { id: 2 }, { id: 3, last_ts: 9 }];
  assert.deepEqual(d.byTime(s).map((x) => x.id), [3, 1, 2]);
});

test('own order to store: absent keys keep their places while their sessions may come back', () => {
  const cases = [
    // stored, drawn, keepAbsent, stored next
    [['c', 'a', 'b'], [], true, ['c', 'a', 'b']],
    [['c', 'a', 'b'], ['a'], true, ['c', 'a', 'b']],
    [['c', 'a', 'b'], ['c', 'b', 'x'], true, ['c', 'a', 'b', 'x']],
    [['c', 'a', 'b'], ['c', 'b', 'x'], false, ['c', 'b', 'x']],
    [['c', 'a', 'b'], [], false, []],
  ];
  for (const [stored, drawn, keep, want] of cases) assert.deepEqual(d.ownOrderKept(stored, drawn, keep), want, JSON.stringify([stored, drawn, keep]));
});

test('drop marks: none where the drop would not move the row', () => {
  const keys = ['a', 'b', 'c', 'd'];
  const rows = [
    ['b', 'c', false, null], ['b', 'a', true, null], ['b', 'b', false, null],
    ['b', 'c', true, 'after'], ['b', 'a', false, 'before'], ['a', 'd', false, 'before'], ['d', 'a', true, 'after'],
    ['z', 'a', false, null],
  ];
  for (const [drag, target, lower, want] of rows) assert.equal(d.dropMark(keys, drag, target, lower), want, `${drag}→${target} ${lower}`);
  assert.deepEqual(d.moveKey(keys, 'b', 'c', 'after'), ['a', 'c', 'b', 'd']);
  assert.deepEqual(d.moveKey(keys, 'd', 'a', 'before'), ['d', 'a', 'b', 'c']);
});

test('composer kinds: agents, shells and diallers; one merged row for the base and screen diallers', () => {
  const c = (id, o = {}) => ({ id, ...o });
  const k = d.composerKinds([c('claude'), c('bash', { resumable: false }), c('ssh', { needs_params: true }), c('ssh-screen', { needs_params: true, reattaches: true }),
    c('mosh', { needs_params: true }), null, { label: 'no id' }]);
  assert.deepEqual([k.agents, k.shells, k.rows].map((l) => l.map((x) => x.id)), [['claude'], ['bash'], ['ssh', 'mosh']]);
  assert.deepEqual([k.base.id, k.screen.id, k.merged.id, k.kinds], ['ssh', 'ssh-screen', 'ssh', ['agent', 'shell', 'ssh']]);
  const only = d.composerKinds([c('scr', { needs_params: true, reattaches: true }), c('telnet', { needs_params: true, reattaches: true })]);
  assert.deepEqual([only.merged.id, only.base, only.rows.map((x) => x.id), only.kinds], ['scr', null, ['scr', 'telnet'], ['ssh']]);
  assert.deepEqual(d.composerKinds(undefined).kinds, []);
});

test('folder picker rows: the open root, children of expanded folders, and notes for loading, empty and failed', () => {
  const known = { '/r': [{ name: 'a', path: '/r/a' }, { name: 'b', path: '/r/b' }], '/r/a': [], '/r/b': [{ name: 'c', path: '/r/b/c' }] };
  const list = (p) => known[p] ?? null;
  const shape = (rows) => rows.map((x) => (x.note ? `${x.depth}:(${x.note})` : `${x.depth}:${x.path}${x.open ? '+' : ''}`));
  assert.deepEqual(shape(d.pickerRows('/r', new Set(), list)), ['0:/r+', '1:/r/a', '1:/r/b']);
  assert.deepEqual(shape(d.pickerRows('/r', new Set(['/r/a', '/r/b', '/r/b/c']), list, (p) => p === '/r/b')),
    ['0:/r+', '1:/r/a+', '2:(empty)', '1:/r/b+', '2:/r/b/c+', '3:(loading)', '2:(failed)']);
  assert.deepEqual(shape(d.pickerRows('/x', new Set(), list)), ['0:/x+', '1:(loading)']);
});
