import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { SyncDocs } = await import('../../../web/js/core/sync-docs.js');
const { readRunnerOrder, orderRunners, moveRunnerOrder, capRunnerOrder, RUNNER_ORDER_CAP } = await import('../../../web/js/core/runner-order.js');
const { cleanOwnOrder } = await import('../../../web/js/app/local-docs.js');

function make() {
  const sent = [];
  let can = true;
  const d = new SyncDocs({ send: (m) => sent.push(m), canSend: () => can });
  return { d, sent, setCan: (v) => { can = v; } };
}

test('push: only with a version, a control link, not suppressed, and a changed wire', () => {
  const { d, sent, setCan } = make();
  assert.equal(d.push('views', 'a'), false, 'no version yet');
  d.markSeed('views', 3);
  setCan(false);
  assert.equal(d.push('views', 'a'), false);
  setCan(true);
  d.suppressed(() => assert.equal(d.push('views', 'a'), false));
  assert.equal(d.push('views', 'a'), true);
  assert.equal(d.push('views', 'a'), false, 'unchanged');
  assert.deepEqual(sent, [{ op: 'put_workspace', name: 'views', base_version: 3, workspace: 'a' }]);
  d.clear();
  assert.equal(d.push('views', 'b'), false);
});

test('a push before the link opens is held, and taken once when it opens', () => {
  // The desktop's hub announces the documents as soon as the link exists,
  // which can be before the page may send on it.
  const { d, sent, setCan } = make();
  setCan(false);
  d.markSeed('views', 0);
  d.markSeed('sshbook', 0);
  assert.equal(d.push('views', 'a'), false);
  assert.equal(d.push('sshbook', 'b'), false);
  assert.equal(d.push('views', 'a'), false);
  assert.equal(d.push('ownlist', 'c'), false, 'no version: nothing to hold');
  assert.deepEqual(sent, []);
  setCan(true);
  const held = d.takeHeld();
  assert.deepEqual(held.sort(), ['sshbook', 'views']);
  assert.deepEqual(d.takeHeld(), []);
  assert.equal(d.push('views', 'a'), true, 'a held push was not marked as sent');
  setCan(false);
  assert.equal(d.push('views', 'z'), false);
  d.clear();
  assert.deepEqual(d.takeHeld(), [], 'a closed link forgets what it held');
});

test('classify: stale wins over a different body, then echo, seed, apply', () => {
  const { d } = make();
  const cases = [
    [null, null, 1, '', 'seed'],
    [null, null, 1, '{"v":1}', 'apply'],
    [4, 'x', 4, 'y', 'stale'],
    [4, 'x', 3, '', 'stale'],
    [4, 'x', 5, 'x', 'echo'],
    [4, 'x', 5, '', 'seed'],
    [4, 'x', 5, 'y', 'apply'],
  ];
  for (const [held, last, version, body, want] of cases) {
    d.clear();
    if (held !== null) d.markApplied('n', held, last);
    assert.equal(d.classify('n', version, body), want, JSON.stringify([held, last, version, body]));
  }
});

test('two writes within one round trip: the echo of the first is not taken over the second, which goes again', () => {
  const { d, sent } = make();
  d.markSeed('views', 1);
  assert.equal(d.push('views', 'two panes'), true);
  assert.equal(d.push('views', 'one pane'), true);
  // The hub stored the first as version 2 and refuses the second (its base is 1).
  assert.equal(d.classify('views', 2, 'two panes'), 'echo');
  assert.equal(d.takeEcho('views', 2, 'two panes'), true, 'the later text must go again');
  assert.equal(d.push('views', 'one pane'), true);
  assert.deepEqual(sent.at(-1), { op: 'put_workspace', name: 'views', base_version: 2, workspace: 'one pane' });
  assert.equal(d.classify('views', 3, 'one pane'), 'echo');
  assert.equal(d.takeEcho('views', 3, 'one pane'), false);
  // Another window's text is taken as before.
  assert.equal(d.classify('views', 4, 'two panes'), 'apply');
});

test('readRunnerOrder: duplicates, empties, long ids, 600 ids, NaN seen, wrong v', () => {
  assert.equal(readRunnerOrder({ v: 2, order: [] }), null);
  assert.equal(readRunnerOrder({ v: 1, order: 'a' }), null);
  const long = 'x'.repeat(257);
  const r = readRunnerOrder({ v: 1, order: ['a', '', 'a', 5, long, 'b'], seen: { a: 1, b: NaN, zz: 3 } });
  assert.deepEqual(r, { v: 1, order: ['a', 'b'], seen: { a: 1 } });
  const many = readRunnerOrder({ v: 1, order: Array.from({ length: 600 }, (_, i) => `r${i}`) });
  assert.equal(many.order.length, 512);
});

test('orderRunners and moveRunnerOrder: absent runners keep their slots; the cap drops the oldest absent', () => {
  const rs = [{ id: 'c' }, { id: 'x' }, { id: 'a' }];
  assert.deepEqual(orderRunners(rs, ['a', 'c']).map((r) => r.id), ['a', 'c', 'x']);
  const doc = { v: 1, order: ['a', 'g1', 'b', 'g2', 'c'], seen: {} };
  const moved = moveRunnerOrder(doc, ['c', 'a', 'b'], 99);
  assert.deepEqual(moved.order, ['c', 'g1', 'a', 'g2', 'b']);
  assert.deepEqual(moved.seen, { c: 99, a: 99, b: 99 });
  // 300 ids, 3 shown: 256 remain, the 44 absent with the oldest seen go
  const order = Array.from({ length: 300 }, (_, i) => `r${i}`);
  const seen = Object.fromEntries(order.map((id, i) => [id, 1000 + i]));
  const big = moveRunnerOrder({ v: 1, order, seen }, ['r299', 'r0', 'r150'], 5000);
  assert.equal(big.order.length, RUNNER_ORDER_CAP);
  assert.ok(big.order.includes('r0') && big.order.includes('r150') && big.order.includes('r299'));
  const gone = order.filter((id) => !big.order.includes(id));
  assert.deepEqual(gone, order.slice(1, 45));
  assert.equal(capRunnerOrder({ v: 1, order: ['a'], seen: { a: 'x' } }, []).seen.a, undefined);
});

test('ownlist caps: 256 runners, 4,096 keys, 256 characters, lists only', () => {
  const order = Object.fromEntries(Array.from({ length: 300 }, (_, i) => [`r${i}`, ['k']]));
  order.r0 = [...Array.from({ length: 5000 }, (_, i) => `k${i}`)];
  order.r1 = ['ok', 'y'.repeat(257), 7];
  order.r2 = 'not a list';
  const clean = cleanOwnOrder(order);
  assert.equal(Object.keys(clean).length, 255);
  assert.equal(clean.r0.length, 4096);
  assert.deepEqual(clean.r1, ['ok']);
  assert.equal(clean.r2, undefined);
  assert.deepEqual(cleanOwnOrder([1]), {});
});
