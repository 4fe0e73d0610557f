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
