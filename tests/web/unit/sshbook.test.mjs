import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const B = await import('../../../web/js/core/sshbook.js');

const book = (over = {}) => B.sanitizeBook({ v: 3, groups: [], targets: [], recent: [], ...over });

test('machine rules: hosts, users and ports', () => {
  const cases = [
    [{ host: '-oProxyCommand=x' }, false], [{ host: 'a@b' }, false], [{ host: '[::1]' }, true],
    [{ host: 'h', user: '-x' }, false], [{ host: 'h', user: 'a b' }, false], [{ host: 'h', user: 'u\u0001' }, false],
    [{ host: 'h', user: 'u'.repeat(65) }, false], [{ host: 'h', port: 0 }, false], [{ host: 'h', port: 65536 }, false],
    [{ host: 'h', port: 22, user: 'me' }, true], [{ host: 'h;rm' }, false], [{ host: '' }, false],
  ];
  for (const [m, ok] of cases) assert.equal(B.upsertTarget(B.emptyBook(), m).targets.length, ok ? 1 : 0, JSON.stringify(m));
});

test('hand fixtures: v1 migrated, v2 taken, v3 cleaned; newer and unreadable', () => {
  const v1 = { v: 1, groups: ['work/db'], targets: [{ host: 'a', group: 'work/db' }, { host: 'b', group: 'home' }, { host: 'c', group: 'nope/x' }], recent: ['@a:'] };
  const r1 = B.readBook(v1);
  assert.equal(r1.status, 'ok');
  // machines' paths that are not among the stored groups are dropped, not made groups
  assert.deepEqual(r1.book.groups, [{ id: 'g1', name: 'work' }, { id: 'g2', name: 'db', parent: 'g1' }]);
  assert.deepEqual(r1.book.targets.map((m) => [m.host, m.group]), [['a', 'g2'], ['b', undefined], ['c', undefined]]);
  assert.deepEqual(B.readBook({ v: 1, groups: ['work/db'], targets: [{ host: 'a', group: ' work ' }] }).book.targets[0].group, 'g1');
  assert.deepEqual(r1.book.recent, ['@a:']);
  const v2 = { v: 2, groups: [{ id: 'g', name: 'G' }], targets: [{ host: 'Box', user: 'me', port: 2222, group: 'g', screens: [{ n: 3 }, { n: 1, name: ' main ' }, { n: 3 }] }, { host: 'box', user: 'me', port: 2222 }], recentMax: 7 };
  const r2 = B.readBook(v2);
  assert.deepEqual(r2.book.targets, [{ host: 'Box', user: 'me', port: 2222, group: 'g', screens: [{ n: 1, name: 'main' }, { n: 3 }] }]);
  assert.equal(r2.book.recentMax, 7);
  assert.deepEqual(B.readBook({ v: 4 }).status, 'newer');
  assert.deepEqual([B.readBook('x').status, B.readBook({}).status], ['unreadable', 'unreadable']);
  // every group of a parent loop goes to the top, whatever the list's order
  for (const groups of [
    [{ id: 'a', name: 'A', parent: 'b' }, { id: 'b', name: 'B', parent: 'a' }],
    [{ id: 'b', name: 'B', parent: 'a' }, { id: 'a', name: 'A', parent: 'b' }],
    // d hangs below the loop: its chain never ends, so it runs past the hop limit
    [{ id: 'a', name: 'A', parent: 'c' }, { id: 'b', name: 'B', parent: 'a' }, { id: 'c', name: 'C', parent: 'b' }, { id: 'd', name: 'D', parent: 'a' }],
  ]) {
    const looped = book({ groups, targets: [{ host: 'h', group: 'a' }] });
    assert.deepEqual(looped.groups.filter((g) => g.parent).map((g) => g.id), [], JSON.stringify(groups));
    assert.equal(looped.targets[0].group, 'a');
  }
  assert.deepEqual(book({ recentMax: 0, targets: [{ host: 'h' }], recent: ['@h:'] }).recent, []);
});

test('group parents: only the group whose own parent fails moves to the top', () => {
  const chain = (n, top) => Array.from({ length: n }, (_, i) => ({ id: `c${i}`, name: `C${i}`, parent: i + 1 < n ? `c${i + 1}` : top }));
  const parents = (groups) => Object.fromEntries(book({ groups }).groups.map((g) => [g.id, g.parent ?? null]));
  const cases = [
    // a parent that is not kept: p1 goes to the top, g stays below p1
    [[{ id: 'g', name: 'G', parent: 'p1' }, { id: 'p1', name: 'P1', parent: 'unknown' }], { g: 'p1', p1: null }],
    [[{ id: 'p1', name: 'P1', parent: 'unknown' }, { id: 'g', name: 'G', parent: 'p1' }], { g: 'p1', p1: null }],
    // a parent dropped for a blank name counts as not kept
    [[{ id: 'g', name: 'G', parent: 'p1' }, { id: 'p1', name: 'P1', parent: 'p2' }, { id: 'p2', name: ' ' }], { g: 'p1', p1: null }],
    // six ancestors are kept; the seventh hop drops only the deepest group's parent
    [chain(7), { c0: 'c1', c1: 'c2', c2: 'c3', c3: 'c4', c4: 'c5', c5: 'c6', c6: null }],
    [chain(8), { c0: null, c1: 'c2', c2: 'c3', c3: 'c4', c4: 'c5', c5: 'c6', c6: 'c7', c7: null }],
    // a chain ending in an unknown parent is measured from the group that becomes the top
    [chain(7, 'gone'), { c0: 'c1', c1: 'c2', c2: 'c3', c3: 'c4', c4: 'c5', c5: 'c6', c6: null }],
  ];
  for (const [groups, want] of cases) assert.deepEqual(parents(groups), want, JSON.stringify(groups));
});

test('edits: screens, groups, recent, address; inputs unchanged', () => {
  let b = B.upsertTarget(B.emptyBook(), { host: 'h' });
  const key = B.targetKey({ host: 'h' });
  for (let i = 0; i < 9; i++) b = B.addScreen(b, key).book;
  const before = JSON.stringify(b);
  assert.equal(B.addScreen(b, key).n, null, 'a tenth screen');
  b = B.removeScreen(b, key, 2);
  assert.equal(B.addScreen(b, key).n, 2);
  assert.equal(JSON.stringify(B.upsertTarget(B.emptyBook(), { host: 'h' })).includes('screens'), false);
  assert.ok(before.includes('"n":9'));
  const g = B.addGroup(b, ' Work ', undefined, () => 0.5);
  assert.equal(g.id, 'giiiiiii');
  const sub = B.addGroup(g.book, 'Sub', g.id, () => 0.1);
  let b2 = B.upsertTarget(sub.book, { host: 'k', group: sub.id });
  b2 = B.removeGroup(b2, g.id);
  assert.equal(b2.groups.find((x) => x.id === sub.id).parent, undefined);
  b2 = B.touchRecent(b2, { machine: { host: 'h' }, screen: { n: 1 } });
  assert.deepEqual(b2.recent, [`${key}#1`]);
  const moved = B.editTargetAddress(b2, key, { host: 'h2', user: 'me', port: 2200 });
  assert.deepEqual(moved.recent, []);
  assert.equal(moved.targets.at(-1).host, 'h2');
  assert.equal(moved.targets.at(-1).screens.length, 8);
  assert.equal(B.targetLabel({ host: 'h', user: 'u', port: 22 }), 'u@h');
  assert.equal(B.targetLabel({ host: 'h', port: 2200 }), 'h:2200');
  assert.deepEqual(B.sections(moved).map((s) => s.key).slice(0, 3), ['@new', '@recent', '@stored']);
});

test('keys and addresses: empty parts stay empty in the key; the address leaves out port 22', () => {
  const cases = [
    [{ host: 'Box' }, '@box:', 'Box'],
    [{ host: 'box', user: 'me', port: 2222 }, 'me@box:2222', 'me@box:2222'],
    [{ host: 'box', port: 22 }, '@box:22', 'box'],
  ];
  for (const [m, key, address] of cases) {
    assert.equal(B.targetKey(m), key);
    assert.equal(B.screenKey(m, 3), `${key}#3`);
    assert.equal(B.addressOf(m), address);
  }
});
