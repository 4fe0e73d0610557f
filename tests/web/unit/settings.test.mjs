// The settings panel's pure parts: item ids (a runner id may hold ":"), the groups
// around Machines, the default-folder tag, what an edit form sends, which plugins
// are listed, and the developer-mode gesture and its listeners.
import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { parseItemId, runnerItemId, partitionAroundMachines, isDefaultRoot } = await import('../../../web/js/core/settings/shell.js');
const { typeDef, shownPlugins, DRAWS } = await import('../../../web/js/core/settings/runner-editor.js');
const { createDevGesture, setDevMode, onDevModeChange, isDevMode, PHASE_CLICKS, IDLE_RESET_MS } = await import('../../../web/js/core/devmode.js');

test('item ids: runner pages, overviews, machines and static items; runner ids with ":"', () => {
  const cases = [
    ['runner:local', { kind: 'runner', rid: 'local', page: 'overview' }],
    ['runner:local:types', { kind: 'runner', rid: 'local', page: 'types' }],
    ['runner:a:b:paths', { kind: 'runner', rid: 'a:b', page: 'paths' }],
    ['runner:h:1:bus', { kind: 'runner', rid: 'h:1', page: 'bus' }],
    ['runner:x:y', { kind: 'runner', rid: 'x:y', page: 'overview' }],
    ['runner::types', { kind: 'runner', rid: ':types', page: 'overview' }],
    ['machines', { kind: 'machines' }],
    ['appearance', { kind: 'static', id: 'appearance' }],
  ];
  for (const [id, want] of cases) assert.deepEqual(parseItemId(id), want, id);
  for (const page of ['overview', 'types', 'paths', 'bus']) assert.deepEqual(parseItemId(runnerItemId('a:b', page)), { kind: 'runner', rid: 'a:b', page });
});

test('groups: "hub" above Machines, the others below, each in order', () => {
  const g = (id) => ({ id });
  const { above, below } = partitionAroundMachines([g('updates'), g('hub'), g('dev')]);
  assert.deepEqual(above.map((x) => x.id), ['hub']);
  assert.deepEqual(below.map((x) => x.id), ['updates', 'dev']);
});

test('the default tag: equal or under the root, backslashes and trailing slashes ignored', () => {
  const cases = [
    ['/home/u', '/home/u', true], ['/home/u/', '/home/u/src', true], ['/home/u', '/home/uv', false],
    ['C:\\', 'C:\\work', true], ['C:\\work', 'C:/work/', true], ['/srv', '', false],
  ];
  for (const [root, def, want] of cases) assert.equal(isDefaultRoot(root, def), want, `${root} ${def}`);
});

test('edit form: built-ins send their label only; empty resume arguments make a one-shot type', () => {
  assert.deepEqual(typeDef({ id: 'claude', origin: 'builtin' }, { label: ' Claude ', enabled: true, args: 'x', resumeArgs: 'y' }),
    { id: 'claude', label: 'Claude', enabled: true });
  assert.deepEqual(typeDef({ id: 'my', origin: 'sidecar' }, { label: 'Mine', enabled: false, args: ' -l \n\n --x ', resumeArgs: ' \n ' }),
    { id: 'my', label: 'Mine', enabled: false, args: ['-l', '--x'], resume_args: null });
  assert.deepEqual(typeDef({ id: 'my', origin: 'config_toml' }, { label: '', enabled: true, args: '', resumeArgs: '--resume\n{id}' }),
    { id: 'my', label: '', enabled: true, args: [], resume_args: ['--resume', '{id}'] });
});

test('plugins: the listed ones, then those offered to clients that draw restart plans', () => {
  assert.deepEqual(DRAWS, ['restart_planned']);
  const s = {
    plugins: [{ name: 'linker', enabled: true }],
    plugins_if_drawn: [{ name: 'updater', enabled: false, draws: 'restart_planned' }, { name: 'other', draws: ['pictures'] }, { name: 'linker', draws: 'restart_planned' }],
  };
  assert.deepEqual(shownPlugins(s).map((p) => p.name), ['linker', 'updater']);
  assert.deepEqual(shownPlugins(null), []);
});

test('developer gesture: ten Ctrl+Shift clicks within 3 s; a pause or a plain click starts over', () => {
  let now = 0;
  let flips = 0;
  const g = createDevGesture({ onToggle: () => { flips += 1; }, now: () => now });
  const cs = { ctrlKey: true, shiftKey: true };
  const run = (steps) => { for (const s of steps) { if (typeof s === 'number') now += s; else g.click(s); } };
  run(Array.from({ length: PHASE_CLICKS }, () => [100, cs]).flat());
  assert.equal(flips, 1);
  run(Array.from({ length: 9 }, () => [100, cs]).flat());
  run([IDLE_RESET_MS + 1, cs]);
  assert.equal(flips, 1, 'a pause over 3 s starts the count again');
  run(Array.from({ length: 8 }, () => [100, cs]).flat());
  assert.equal(flips, 1);
  assert.equal(g.click({ ctrlKey: true }), false);
  run(Array.from({ length: 9 }, () => [100, cs]).flat());
  assert.equal(flips, 1, 'a click without Shift reset the count');
  run([100, cs]);
  assert.equal(flips, 2);
});

test('developer mode: a throwing listener is logged and the others still run', () => {
  const mem = new Map();
  globalThis.localStorage = { getItem: (k) => mem.get(k) ?? null, setItem: (k, v) => mem.set(k, String(v)), removeItem: (k) => mem.delete(k) };
  const heard = [];
  const errors = [];
  const was = console.error;
  console.error = (...a) => errors.push(a[0]);
  const offA = onDevModeChange(() => { throw new Error('boom'); });
  const offB = onDevModeChange((on) => heard.push(on));
  try {
    setDevMode(true);
    assert.equal(isDevMode(), true);
    assert.equal(mem.get('ombrel.devmode'), '1');
    setDevMode(false);
    assert.equal(mem.has('ombrel.devmode'), false);
  } finally {
    console.error = was;
    offA();
    offB();
    delete globalThis.localStorage;
  }
  assert.deepEqual(heard, [true, false]);
  assert.deepEqual(errors, ['ombrel: devmode listener failed', 'ombrel: devmode listener failed']);
});
