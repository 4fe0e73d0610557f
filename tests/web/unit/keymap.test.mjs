import './support/fallbacks.mjs';
import test from 'node:test';
import assert from 'node:assert/strict';

const { bindings, shortcutFor, shortcutRows, formatChord, nativeActionGate } = await import('../../../web/js/core/keymap.js');

const ev = (o) => ({ type: 'keydown', isComposing: false, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, code: '', ...o });

test('matching on Linux and macOS', () => {
  const lin = bindings(false);
  const mac = bindings(true);
  const cases = [
    [lin, false, { ctrlKey: true, shiftKey: true, key: 'T' }, 'tab.new'],
    [lin, false, { ctrlKey: true, key: 't' }, null],
    [lin, false, { key: 'n' }, null],
    [lin, false, { ctrlKey: true, code: 'Tab', key: 'Tab' }, 'tab.next'],
    [lin, false, { ctrlKey: true, shiftKey: true, code: 'Tab', key: 'Tab' }, 'tab.prev'],
    [lin, false, { altKey: true, code: 'Digit3', key: '3' }, 'tab.goto.3'],
    [lin, false, { altKey: true, shiftKey: true, key: 'D' }, 'pane.split.right'],
    [lin, false, { altKey: true, shiftKey: true, key: '_' }, 'pane.split.down'],
    [lin, false, { altKey: true, key: 'F4' }, null],
    [lin, false, { altKey: true, key: 'ArrowLeft' }, 'pane.focus.left'],
    [lin, false, { ctrlKey: true, shiftKey: true, key: 'T', type: 'keyup' }, null],
    [lin, false, { ctrlKey: true, shiftKey: true, key: 'T', isComposing: true }, null],
    [mac, true, { metaKey: true, key: 'w' }, null],
    [mac, false, { metaKey: true, key: 'w' }, null],
    [mac, false, { ctrlKey: true, metaKey: true, key: 'ArrowUp' }, 'pane.resize.up'],
    [mac, true, { ctrlKey: true, metaKey: true, key: 'ArrowUp' }, null],
    [mac, true, { metaKey: true, key: 't' }, 'tab.new'],
    [mac, true, { metaKey: true, key: 'q' }, null],
  ];
  for (const [bound, native, e, want] of cases) assert.equal(shortcutFor(ev(e), bound, native)?.id ?? null, want, JSON.stringify(e));
});

test('display texts', () => {
  const rows = Object.fromEntries(shortcutRows(false).map((r) => [r.id, r.chords.map((c) => c.text)]));
  assert.deepEqual(rows['tab.new'], ['Ctrl+Shift+T']);
  assert.deepEqual(rows['tab.goto'], ['Alt+1–9']);
  assert.deepEqual(rows['pane.focus'], ['Alt+←/→/↑/↓']);
  assert.deepEqual(rows['pane.split.down'], ['Alt+Shift+-']);
  assert.deepEqual(rows['window.close'], ['Alt+F4']);
  assert.equal(rows['app.quit'], undefined);
  const macRows = Object.fromEntries(shortcutRows(true).map((r) => [r.id, r.chords.map((c) => c.text)]));
  assert.deepEqual(macRows['tab.goto'], ['⌘1–9']);
  assert.deepEqual(macRows['pane.focus'], ['⌥⌘← → ↑ ↓']);
  assert.deepEqual(macRows['tab.next'], ['⇧⌘]', '⌃Tab']);
  assert.equal(formatChord({ mods: 'meta+ctrl', code: 'BracketLeft' }, false), 'Ctrl+Win+[');
});

test('the shell action gate: unknown ids, 400 ms for non-repeating actions', () => {
  let t = 0;
  const gate = nativeActionGate(() => t);
  assert.equal(gate('nope'), null);
  assert.equal(gate('pane.close').op, 'close');
  t = 300;
  assert.equal(gate('pane.close'), null);
  t = 800;
  assert.equal(gate('pane.close').op, 'close');
  assert.equal(gate('tab.next').op, 'tab.step');
  assert.equal(gate('tab.next').op, 'tab.step');
});
