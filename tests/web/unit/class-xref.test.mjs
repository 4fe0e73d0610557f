// Classes between the style sheets and the code: every class a rule of the kit's or the page's
// style sheets reads is written by some module (or the page), and every modifier or state class
// ("--") a module writes is read by some rule. A rule nobody's markup matches, or a state the
// code sets that nothing draws, is a look the user never sees. The few exceptions are listed,
// each with its reason; an entry that no longer applies fails too, so the lists stay true.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { crossReference, cssClasses, scriptStrings, classWords } from './support/class-xref.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

// Classes a rule reads that no module of this page writes.
const RULES_FOR_MARKUP_ELSEWHERE = new Map([
  ['xterm-viewport', 'xterm.js builds its own elements'],
  ['xterm-cursor', 'xterm.js builds its own elements'],
  ['xterm-scrollable-element', 'xterm.js builds its own elements'],
  ['xterm-rows', 'xterm.js builds its own elements'],
  ['xterm-focus', 'xterm.js builds its own elements'],
  ['xterm-cursor-block', 'xterm.js builds its own elements'],
  ['xterm-cursor-bar', 'xterm.js builds its own elements'],
  ['xterm-cursor-underline', 'xterm.js builds its own elements'],
  ['ov-badge--brand', 'a badge tone the kit offers; no view of this page uses it'],
  ['ov-state__glyph--spin', 'a glyph of the kit\'s glyph set that no state of the state table draws'],
  ['ov-mark__px--16-1-25', 'the 125 % pixel layer: key "16@1.25" with "@" and "." turned into "-"'],
  ['ov-mark__px--20-1-25', 'the 125 % pixel layer: key "20@1.25" with "@" and "." turned into "-"'],
]);

// Modifier and state classes the code writes that no rule reads.
const UNDRAWN_MODIFIERS = new Map([
  ['ov-view--free', 'the strip\'s behaviour finds the draggable tabs by it'],
  ['ov-view--fixed', 'the counterpart of ov-view--free; the tab kinds (ov-view--settings …) carry the look'],
  ['ov-settingsshell__item--active', 'the rail\'s behaviour finds the selected item by it; aria-selected carries the look'],
  ['ov-ftree-folder--rail-hover', 'the tree\'s behaviour marks the folder whose rails it lights (ov-ftree-cell--lit)'],
  ['ov-emptypane__panel--new', 'the empty pane\'s behaviour finds its panels by them; hidden carries the look'],
  ['ov-emptypane__panel--open', 'the empty pane\'s behaviour finds its panels by them; hidden carries the look'],
  ['ov-emptypane--panel', 'the empty pane says a panel is open; the open panel itself is the look'],
  ['ov-row--new', 'the new-session row; its chip (ov-sess-state--new) carries the look'],
  ['ws-pane--empty', 'the page tells its empty panes apart in tests and tools; the kit\'s empty pane is the look'],
  ['ov-newcomp--empty', 'the composer without a runner is an empty box; nothing to draw'],
  ['update-pill--declined', 'the pill\'s badge tone (plain) carries the look; the class names the state for tools'],
  ['ov-state--glyph', 'says the state mark is a glyph; the glyph classes carry the look'],
  ['ov-key--mod', 'a modifier key cap, drawn as every key cap'],
  ['ov-wordmark--big', 'the big wordmark differs by its edition word, which the builder adds'],
  ['ov-icon--*', 'an icon\'s name, for tools; the icon\'s drawing carries the look'],
  ['ov-detail--headless', 'a detail without a head simply has none'],
  ['ov-busreq--ask', 'the request\'s kind; its words and buttons differ, its card does not'],
  ['ov-busreq--join', 'the request\'s kind; its words and buttons differ, its card does not'],
  ['ov-busaddr--*', 'the address\'s kind, for tools; drawn alike'],
  ['ov-toggle--labelled', 'a toggle with a visible label; the label is the difference'],
  ['ov-row--resume-screen', 'a screen row of the resume list; the surface modifier carries the look'],
  ['ov-ftree-folder--root', 'a folder at the top of its tree; the nesting tints carry the look'],
  ['ov-ftree-folder--plain', 'a folder without a count; drawn as every folder'],
  ['ov-row--dir-root', 'a listing\'s root row; drawn as every folder row'],
  // An option of a kit builder that no view of this page calls with it; the kit gives it no look.
  ['ov-empty--compact', 'the kit\'s compact empty state; the page does not ask for one'],
]);

const xref = crossReference(root);

function check(found, ...lists) {
  const listed = new Map(lists.flatMap((l) => [...l]));
  const missing = [...found].filter(([c]) => !listed.has(c)).map(([c, where]) => `${c}  (${where})`);
  const stale = [...listed.keys()].filter((c) => !found.has(c));
  return { missing, stale };
}

test('every class a style rule reads is written by the code, or listed with its reason', () => {
  const { missing, stale } = check(xref.unwritten, RULES_FOR_MARKUP_ELSEWHERE);
  assert.deepEqual(missing, [], 'rules that match nothing the code makes');
  assert.deepEqual(stale.filter((c) => RULES_FOR_MARKUP_ELSEWHERE.has(c)), [], 'listed, but now written by the code');
});

test('every modifier or state class the code writes is read by a rule, or listed with its reason', () => {
  const { missing, stale } = check(xref.unread, UNDRAWN_MODIFIERS);
  assert.deepEqual(missing, [], 'modifiers the code writes that no rule draws');
  assert.deepEqual(stale.filter((c) => UNDRAWN_MODIFIERS.has(c)), [], 'listed, but now read by a rule');
});

test('the reader finds classes where the page writes them, and only there', () => {
  // Selectors: classes of rules, not of at-rule preludes, strings, comments or numbers.
  const css = '@media (resolution: 1.25dppx) { .a--b > .c:is(.d) { x: y; } }\n/* .no */ [data-x=".no2"] .e::before { content: ".no3"; }\n@keyframes k { 12.5% { opacity: 0; } }';
  assert.deepEqual([...cssClasses(css).keys()], ['a--b', 'c', 'd', 'e']);
  // Code: strings and the fixed parts of templates; a "${…}" after "--" is a prefix; regular
  // expressions and comments hold no classes; a selector in a string is a reading.
  const js = "const a = el('div', { class: cx('ov-x', `ov-x--${tone}`, { 'ov-x--on': on }) }); // 'ov-no'\n" +
    "const r = /'ov-no2'/.test(s); q.querySelector('.ov-read'); const t = { tone: 'go' };";
  const { strings, prefixes, keys } = scriptStrings(js);
  assert.deepEqual(strings.flatMap(classWords).filter((w) => w.startsWith('ov-')), ['ov-x', 'ov-x--', 'ov-x--on']);
  assert.deepEqual(prefixes, ['ov-x--']);
  assert.ok(keys.includes('tone') && strings.includes('go'));
});
