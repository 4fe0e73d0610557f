// The pane tree's pure operations, the placing of opened sessions and the view
// strip's specs, against hand-worked fixtures.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const pt = await import('../../../web/js/core/pane-tree.js');
const vp = await import('../../../web/js/core/view-placement.js');
const vs = await import('../../../web/js/core/view-specs.js');
const pd = await import('../../../web/js/core/pane-drop.js');

const leaf = (id, sid) => ({ id, kind: 'leaf', sess: sid ? { rid: 'r', sid } : null });
const split = (id, dir, a, b, ra = 0.5) => ({ id, kind: 'split', dir, a, b, ra });

// p1 | (p3 over p4): a left column and a right column cut in two.
const sample = () => split('p0', 'row', leaf('p1', 's1'), split('p2', 'col', leaf('p3', 's3'), leaf('p4')));

test('leaves in tree order, parents, lookups', () => {
  const root = sample();
  assert.deepEqual(pt.leaves(root).map((l) => l.id), ['p1', 'p3', 'p4']);
  assert.equal(pt.parentOf(root.b.a, root).id, 'p2');
  assert.equal(pt.parentOf(root, root), null);
  assert.equal(pt.findLeaf(root, 'p4').id, 'p4');
});

test('collapseNode: root leaf empties; a leaf sibling or a split sibling takes the parent', () => {
  const lone = leaf('p1', 's1');
  assert.equal(pt.collapseNode(lone, lone), lone);
  assert.deepEqual(lone, { id: 'p1', kind: 'leaf', sess: null });

  const a = sample();
  const took = pt.collapseNode(a.b.b, a); // p4 goes, p3's session moves into p2
  assert.deepEqual(took, { id: 'p2', kind: 'leaf', sess: { rid: 'r', sid: 's3' } });
  assert.deepEqual(pt.leaves(a).map((l) => l.id), ['p1', 'p2']);

  const b = sample();
  const took2 = pt.collapseNode(b.a, b); // p1 goes, the column split rises into p0
  assert.equal(took2.id, 'p0');
  assert.equal(took2.dir, 'col');
  assert.deepEqual(pt.leaves(b).map((l) => l.id), ['p3', 'p4']);
});

test('splitting a leaf, plain and with a session on a side', () => {
  let n = 10;
  const id = () => `p${n++}`;
  const l = leaf('p1', 's1');
  const b = pt.splitLeaf(l, 'row', id);
  assert.deepEqual(l, { id: 'p1', kind: 'split', dir: 'row', ra: 0.5, a: leaf('p10', 's1'), b: leaf('p11') });
  assert.equal(b.id, 'p11');
  const rows = [['left', 'row', 'a'], ['right', 'row', 'b'], ['top', 'col', 'a'], ['bottom', 'col', 'b']];
  for (const [side, dir, where] of rows) {
    const t = leaf('q', 'old');
    const added = pt.splitWith(t, side, { rid: 'r', sid: 'new' }, id);
    assert.equal(t.dir, dir, side);
    assert.equal(t[where], added, side);
    assert.equal(t[where === 'a' ? 'b' : 'a'].sess.sid, 'old', side);
  }
});

test('layoutRects: a 1.5 unit gap, a takes (size − 1.5) × ra, filled leaves numbered', () => {
  const root = split('p0', 'row', leaf('p1', 's1'), split('p2', 'col', leaf('p3', 's3'), leaf('p4'), 0.25), 0.6);
  const out = pt.layoutRects(root, 0, 0, 101.5, 41.5, [], { n: 0 }, (l) => l.sess?.sid === 's3');
  assert.deepEqual(out, [
    { id: 'p1', x: 0, y: 0, w: 60, h: 41.5, filled: true, alert: false, num: 1 },
    { id: 'p3', x: 61.5, y: 0, w: 40, h: 10, filled: true, alert: true, num: 2 },
    { id: 'p4', x: 61.5, y: 11.5, w: 40, h: 30, filled: false, alert: false, num: null },
  ]);
});

test('neighbourPane: smallest gap, ties by centre distance, none past the edge', () => {
  // p1 | (p3 over p4), and p4 cut into p5 | p6.
  const root = split('p0', 'row', leaf('p1', 's1'),
    split('p2', 'col', leaf('p3', 's3'), split('p7', 'row', leaf('p5'), leaf('p6'))));
  const rows = [
    ['p1', 'left', null], ['p1', 'right', 'p3'], ['p3', 'left', 'p1'], ['p5', 'left', 'p1'],
    ['p3', 'down', 'p5'], ['p6', 'up', 'p3'], ['p5', 'right', 'p6'], ['p6', 'right', null], ['p1', 'up', null],
    ['nope', 'left', null],
  ];
  for (const [from, dir, want] of rows) assert.equal(pt.neighbourPane(root, from, dir), want, `${from} ${dir}`);
});

test('resizeSplitFor takes the nearest split of the matching direction', () => {
  const root = sample();
  assert.equal(pt.resizeSplitFor(root, 'p3', 'left').id, 'p0');
  assert.equal(pt.resizeSplitFor(root, 'p3', 'down').id, 'p2');
  assert.equal(pt.resizeSplitFor(root, 'p1', 'up'), null);
  assert.equal(pt.resizeSplitFor(root, 'px', 'left'), null);
});

test('validWorkspaceViews', () => {
  const deep = (n) => (n === 0 ? leaf('x') : split(`s${n}`, 'row', deep(n - 1), leaf(`l${n}`)));
  const rows = [
    [[{ id: 'direct', kind: 'direct' }, { id: 'ws1', kind: 'free', root: sample() }], true],
    [[{ id: 'ws1', kind: 'free', root: deep(99) }], true],
    [[{ id: 'ws1', kind: 'free', root: deep(100) }], false],
    [[{ id: 1, kind: 'direct' }], false],
    [[{ id: 'ws1', kind: 'free' }], false],
    [[{ id: 'ws1', kind: 'free', root: split('p', 'diag', leaf('a'), leaf('b')) }], false],
    [[{ id: 'ws1', kind: 'free', root: { kind: 'leaf' } }], false],
    [[{ id: 'x', kind: 'settings' }], false],
    ['nope', false],
  ];
  rows.forEach(([views, want], i) => assert.equal(pt.validWorkspaceViews(views), want, String(i)));
});

test('placing from the sidebar and for attention', () => {
  const L = (id, sid) => ({ id, sess: sid ? { rid: 'r', sid } : null });
  const ctx = { leaves: [L('p1', 'a'), L('p2'), L('p3')], focusedPaneId: 'p3', others: [{ index: 2, leaves: [L('p9', 'z')] }] };
  assert.deepEqual(vp.resolveSidebarOpen(ctx, 'r', 'a'), { act: 'focus', paneId: 'p1' });
  assert.deepEqual(vp.resolveSidebarOpen(ctx, 'r', 'b'), { act: 'fill', paneId: 'p3' });
  assert.deepEqual(vp.resolveSidebarOpen({ ...ctx, focusedPaneId: 'p1' }, 'r', 'b'), { act: 'fill', paneId: 'p2' });
  const full = { leaves: [L('p1', 'a')], focusedPaneId: 'p1', others: ctx.others };
  assert.deepEqual(vp.resolveSidebarOpen(full, 'r', 'z'), { act: 'switch', index: 2, paneId: 'p9' });
  assert.deepEqual(vp.resolveSidebarOpen(full, 'r', 'q'), { act: 'direct' });
  assert.deepEqual(vp.resolveAttentionOpen(ctx, 'r', 'b'), { act: 'direct' });
  assert.deepEqual(vp.resolveAttentionOpen(ctx, 'r', 'z'), { act: 'switch', index: 2, paneId: 'p9' });
  assert.deepEqual(vp.resolveAttentionOpen(ctx, 'r', 'a'), { act: 'focus', paneId: 'p1' });
});

test('nextWaiting: oldest first, since ≤ 0 last, ties in given order, skip falls back to the first', () => {
  const w = [{ id: 'a', since: 0 }, { id: 'b', since: 30 }, { id: 'c', since: 10 }, { id: 'd', since: 10 }, { id: 'e', since: -1 }];
  assert.equal(vp.nextWaiting(w).id, 'c');
  assert.equal(vp.nextWaiting(w, (x) => x.since > 0).id, 'a');
  assert.equal(vp.nextWaiting(w, (x) => x.id === 'c').id, 'd');
  assert.equal(vp.nextWaiting(w, () => true).id, 'c');
  assert.equal(vp.nextWaiting([]), null);
});

test('view specs: kinds, tiles numbered in tree order, unknown cells, alerts', () => {
  const sessions = { s1: { state: 'idle' }, s3: { state: 'working', compacting: true } };
  const look = {
    session: (rid, sid) => sessions[sid] ?? null,
    isUnread: (rid, sid) => sid === 's1',
    isEphemeral: (k) => k === 'book' || k === 'settings' || k === 'bus',
  };
  const state = {
    activeWs: 2, directSess: { rid: 'r', sid: 'gone' },
    workspaces: [
      { id: 'direct', kind: 'direct', name: 'Main', color: 'c0' },
      { id: 'book', kind: 'book', name: 'Connections', color: 'c1' },
      { id: 'ws1', kind: 'free', name: 'View 1', color: 'c2', root: sample() },
    ],
  };
  const specs = vs.viewSpecs(state, look);
  assert.deepEqual(specs[0], { id: 'direct', name: 'Main', kind: 'direct', colour: 'c0', selected: false, state: 'unknown', alert: false });
  assert.equal(specs[1].kind, 'settings');
  assert.deepEqual(specs[2].layout, { row: [{ filled: true, alert: true, num: 1, state: 'waiting' },
    { col: [{ filled: true, alert: false, num: 2, state: 'compacting' }, { filled: false }] }] });
  assert.equal(specs[2].alert, true);
  assert.equal(specs[2].selected, true);
  assert.deepEqual(vs.viewSpecs({ ...state, directSess: null }, look)[0].empty, true);
  assert.deepEqual(vs.kitLayout(specs[2].layout).children[1], { dir: 'col', children: [{ state: 'compacting', alert: false, num: 2 }, { empty: true }] });
});

test('a drop zone is the centre between 30 % and 70 % on both axes, else the nearest edge (ties left, right, top, bottom)', () => {
  const rows = [
    [0.5, 0.5, 'centre'], [0.3, 0.7, 'centre'], [0.29, 0.5, 'left'], [0.71, 0.5, 'right'], [0.5, 0.29, 'top'], [0.5, 0.71, 'bottom'],
    [0.1, 0.1, 'left'], [0.9, 0.9, 'right'], [0.5, 0.1, 'top'], [0.2, 0.9, 'bottom'], [0.2, 0.25, 'left'],
  ];
  for (const [fx, fy, zone] of rows) assert.equal(pd.dropZone(fx, fy), zone, `${fx},${fy}`);
  assert.deepEqual(pd.dropBox('centre'), { left: 15, top: 15, width: 70, height: 70 });
  assert.deepEqual(pd.dropBox('right'), { left: 50, top: 0, width: 50, height: 100 });
  assert.deepEqual(pd.dropBox('top'), { left: 0, top: 0, width: 100, height: 50 });
});
