// Folder listings with injected timers: one request per runner at a time, the 15 s
// give-up, gone and unreadable folders, stale ids.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createDirListings, NO_ANSWER_MS, GONE_ERRORS } from '../../../web/js/core/dir-listings.js';

function rig({ open = true } = {}) {
  const sent = [];
  const timers = new Map();
  let n = 0;
  let changes = 0;
  const dl = createDirListings({
    request: (rid, path) => { if (!open) return null; const id = `r${++n}`; sent.push([rid, path, id]); return id; },
    changed: () => { changes += 1; },
    setTimer: (fn, ms) => { timers.set(++n, { fn, ms }); return n; },
    clearTimer: (id) => timers.delete(id),
  });
  return { dl, sent, timers, changes: () => changes };
}
const E = (...names) => names.map((x) => ({ name: x, path: `/r/${x}` }));

test('three folders expanded quickly: one browse_dir at a time, in order', () => {
  const r = rig();
  for (const p of ['/a', '/b', '/c', '/b']) assert.equal(r.dl.get('m', p), null);
  assert.deepEqual(r.sent.map((s) => s[1]), ['/a']);
  assert.equal(r.dl.pending('m').path, '/a');
  assert.equal(r.dl.answer('m', r.sent[0][2], E('x'), null), true);
  assert.deepEqual(r.sent.map((s) => s[1]), ['/a', '/b']);
  assert.equal(r.dl.answer('m', r.sent[1][2], E('y'), null), true);
  assert.deepEqual(r.sent.map((s) => s[1]), ['/a', '/b', '/c']);
  assert.deepEqual(r.dl.get('m', '/a'), E('x'));
  assert.equal(r.sent.length, 3, 'a known, fresh listing is not asked again');
  r.dl.get('other', '/a');
  assert.equal(r.sent.length, 4, 'each runner has its own lane');
});

test('no answer in 15 s: failed, entries kept, the next folder asked, a late reply ignored', () => {
  const r = rig();
  r.dl.get('m', '/a');
  r.dl.answer('m', r.sent[0][2], E('x'), null);
  r.dl.refreshPath('m', '/a');
  assert.deepEqual(r.dl.get('m', '/a'), E('x'));
  r.dl.get('m', '/b');
  const late = r.sent[1][2];
  const timer = [...r.timers.values()].at(-1);
  assert.equal(timer.ms, NO_ANSWER_MS);
  timer.fn();
  assert.equal(r.changes(), 1);
  assert.equal(r.dl.failed('m', '/a'), true);
  assert.deepEqual(r.dl.get('m', '/a'), E('x'));
  assert.equal(r.sent.at(-1)[1], '/b');
  assert.equal(r.dl.answer('m', late, E('z'), null), false);
  assert.equal(r.dl.failed('m', '/a'), true);
});

test('gone folders lose their entries; unreadable ones keep them; stale ids change nothing', () => {
  const rows = [['path not found', []], ['cannot access directory', E('x')], [GONE_ERRORS[3], []], [GONE_ERRORS[2], []]];
  for (const [message, want] of rows) {
    const r = rig();
    r.dl.get('m', '/a');
    r.dl.answer('m', r.sent[0][2], E('x'), null);
    r.dl.refresh('m');
    r.dl.get('m', '/a');
    assert.equal(r.dl.answer('m', 'stale-id', null, message), false);
    assert.equal(r.dl.answer('m', r.sent[1][2], null, message), true, message);
    assert.deepEqual(r.dl.get('m', '/a'), want, message);
    assert.equal(r.dl.failed('m', '/a'), true, message);
  }
});

test('a runner without an open link gets no request; a dropped lane forgets its flight', () => {
  const r = rig({ open: false });
  r.dl.get('m', '/a');
  assert.equal(r.dl.pending('m'), null);
  const s = rig();
  s.dl.get('m', '/a');
  s.dl.get('m', '/b');
  s.dl.drop('m');
  assert.equal(s.dl.pending('m'), null);
  assert.equal(s.timers.size, 0);
  assert.equal(s.dl.answer('m', s.sent[0][2], E('x'), null), false);
});
