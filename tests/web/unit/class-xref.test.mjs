// Classes and custom properties between the style sheets and the code. A rule for a class that
// no code writes, a modifier or state class the code sets that no rule draws, a class the code
// tests that nothing sets, a block without any rule, a custom property set that nothing reads
// and one read without a fallback that nothing sets: each is a look the user never sees or a
// test that never holds. The kit's classes are also held to their naming: "ov-" and a block,
// "__" and an element, "--" and a modifier. The exceptions are listed below, one a line with its reason; a new
// finding fails, and so does an entry that no longer applies, so the lists stay true. An entry
// ending in "*" stands for the findings that begin with what is before it.
//
// How the code's side is read (where a class counts as written, how computed names are
// followed) is described in support/class-xref.mjs; the first test proves the reading on small
// fixtures, independent of the page's current state.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { crossReference, projectSources, scanCss } from './support/class-xref.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

// Classes a rule reads that no code of the page writes.
const UNWRITTEN_RULES = new Map([
  ['ov-chip--go', 'a chip state the kit offers; no view of this page asks for it'],
  ['scrollbar', 'xterm.js\'s own scrollbar (its scrollable element) builds it from joined names the reader cannot follow'],
  ['vertical', 'xterm.js\'s own scrollbar (its scrollable element) builds it from joined names the reader cannot follow'],
  ['slider', 'xterm.js\'s own scrollbar (its scrollable element) builds it from joined names the reader cannot follow'],
  ['active', 'xterm.js\'s own scrollbar marks the slider being dragged'],
  ['ov-notice--attention', 'a notice tone the kit offers; no view of this page asks for it'],
  ['ov-state__glyph--spin', 'a glyph of the kit\'s glyph set that no state of the state table draws'],
  ['ov-progress--*', 'the tones of the kit\'s progress bar; no view of this page makes one'],
]);

// Modifier classes ("--") and state classes (set on a condition, or set and taken away) that
// the code writes and no rule reads.
const UNDRAWN_CLASSES = new Map([
  ['ov-view--free', 'the strip\'s behaviour finds the draggable tabs by it'],
  ['ov-view--fixed', 'the counterpart of ov-view--free; the tab kinds (ov-view--settings …) carry the look'],
  ['ov-view__cell--other', 'a cell of any other state is the plain hollow cell of ov-view__cell'],
  ['ov-settingsshell__item--active', 'the rail\'s behaviour finds the selected item by it; aria-selected carries the look'],
  ['ov-ftree-folder--rail-hover', 'the tree\'s behaviour marks the folder whose rails it lights (ov-ftree-cell--lit)'],
  ['ov-ftree-folder--root', 'a folder at the top of its tree; the nesting tints carry the look'],
  ['ov-ftree-folder--plain', 'a folder without a count; drawn as every folder'],
  ['ov-emptypane__panel--new', 'the empty pane\'s behaviour finds its panels by them; hidden carries the look'],
  ['ov-emptypane__panel--open', 'the empty pane\'s behaviour finds its panels by them; hidden carries the look'],
  ['ov-emptypane--panel', 'the empty pane says a panel is open; the open panel itself is the look'],
  ['ov-row--new', 'the new-session row; its chip (ov-sess-state--new) carries the look'],
  ['ov-row--resume-live', 'a live resume row is the plain ov-row--resume surface'],
  ['ov-row--resume-screen', 'a screen row of the resume list; the surface modifier carries the look'],
  ['ov-row--dir-root', 'a listing\'s root row; drawn as every folder row'],
  ['ws-pane--empty', 'the page tells its empty panes apart in tests and tools; the kit\'s empty pane is the look'],
  ['ov-newcomp--empty', 'the composer without a runner is an empty box; nothing to draw'],
  ['update-pill--declined', 'the pill\'s badge tone (plain) carries the look; the class names the state for tools'],
  ['ov-btn--default', 'the default variant is the plain ov-btn'],
  ['ov-split--row', 'a row split is the plain ov-split; only ov-split--col changes the look'],
  ['ov-ctx--row', 'the row gauge is the plain ov-ctx; only ov-ctx--detail changes the look'],
  ['ov-edition--vorn', 'the vorn tile takes the edition tokens like every tile; only zan has a rule of its own'],
  ['ov-state--glyph', 'says the state mark is a glyph; the glyph classes carry the look'],
  ['ov-state__dot--*', 'the lower four dots of the dots glyph are drawn as every dot; only the upper four have rules (hidden for idle)'],
  ['ov-key--mod', 'a modifier key cap, drawn as every key cap'],
  ['ov-wordmark--big', 'the big wordmark differs by its edition word, which the builder adds'],
  ['ov-typemark--*', 'the type mark\'s type id, for tools; the mark\'s files carry the look'],
  ['ov-icon--*', 'an icon\'s name, for tools; the icon\'s drawing carries the look'],
  ['ov-hush--*', 'the sound chip\'s mode; its icon carries the look'],
  ['ov-busaddr--*', 'the address\'s kind, for tools; drawn alike'],
  ['ov-detail--headless', 'a detail without a head simply has none'],
  ['ov-busreq--ask', 'the request\'s kind; its words and buttons differ, its card does not'],
  ['ov-busreq--join', 'the request\'s kind; its words and buttons differ, its card does not'],
  ['ov-toggle--labelled', 'a toggle with a visible label; the label is the difference'],
  ['ov-empty--compact', 'the kit\'s compact empty state leaves out the mark; the page does not ask for one'],
  ['dragging-self', 'the session row being dragged is marked for the drag\'s own code and tools; no look is asked for it'],
  ['is-on', 'the wrench while its detail shows, beside aria-pressed; no look is asked for it'],
]);

// Classes the code tests (classList.contains, querySelector, closest, matches) that no code writes.
const UNTESTED_CLASSES = new Map([
  ['ov-state__glyph--spin', 'the heartbeat looks for spinning glyphs, which no state of the state table draws'],
]);

// Blocks ("ov-" and a name) that no rule reads at all, not even an element or a modifier.
const STRUCTURE_ONLY_BLOCKS = new Map([
  ['ov-tabpanel', 'a tab\'s panel: a plain box; role and hidden do the work'],
  ['ov-settingspanel', 'a settings page\'s panel; its sections and items carry the look'],
  ['ov-consentset', 'a consent setting is an ov-setting row; its update finds its parts by the ov-consentset__ classes'],
  ['ov-cta', 'the call-to-action button is a primary ov-btn; the class names it for tools'],
  ['ov-sess-typeslot', 'the row\'s slot for its type mark, found by the row\'s update'],
  ['ov-sess-verb', 'the new-session row\'s verb, inside the row\'s first line, which carries the look'],
  ['ov-sess-addr', 'the new-session row\'s address, inside the row\'s second line, which carries the look'],
  ['ov-running', 'the sidebar\'s Running part: a plain box around the layout switch and the rows'],
  ['ov-restore', 'the sidebar\'s restore part: a plain box around its head and list'],
  ['ov-tree', 'the sidebar\'s row tree: role tree; the rows carry the look'],
  ['ov-rows', 'the dashboard finds a runner\'s row list by it'],
  ['ov-expired-toggle', 'the expired rows\' toggle is an ov-btn; the class names it for tests'],
  ['ov-group-draft', 'the new-group row is an ov-row; the class names it for tests'],
  ['ov-target-draft', 'the new-target row is an ov-row; the class names it for tests'],
  ['ov-newcomp', 'the new-session composer: a plain box; the dashboard finds it by the class'],
  ['ov-inline-input', 'the dashboard finds the inline editor by it; the row\'s name styles carry the look'],
  ['ov-rename-input', 'the dashboard finds the rename field by it'],
]);

// Custom properties that the code or a rule sets and nothing reads.
const UNREAD_PROPERTIES = new Map([
  ['--c-amber', 'a palette hue of the kit; the roles point at their own values'],
  ['--c-ink', 'a palette hue of the kit; the roles point at their own values'],
  ['--start', 'the start role of the kit; no rule of this page draws a start control'],
  ['--on-start', 'the start role of the kit; no rule of this page draws a start control'],
  ['--sp-6', 'the largest space of the scale; no rule needs it'],
  ['--waiting-bg-peak', 'the peak of the kit\'s waiting fill; no look of this page asks for it'],
  ['--edition-vorn-icon-edge', 'the vorn icon\'s edge in the brand files (tools/brand); the page\'s tiles stroke --edition-tile-edge'],
  ['--edition-zan-icon-edge', 'the zan icon\'s edge in the brand files (tools/brand); the page\'s tiles stroke --edition-tile-edge'],
  ['--edition-tavi-icon-edge', 'the tavi icon\'s edge in the brand files (tools/brand); the page\'s tiles stroke --edition-tile-edge'],
  ['--edition-zan-line', 'an edition card\'s top line; no card of this page draws one'],
  ['--edition-tavi-line', 'an edition card\'s top line; no card of this page draws one'],
]);

// Custom properties a rule reads without a fallback that nothing sets.
const UNSET_PROPERTIES = new Map([]);

// Classes computed from data the reading cannot follow: each stands for every rule it matches,
// so a rule for a value nothing passes goes unseen. Listed, so that a new one is a decision.
const COMPUTED_FROM_DATA = new Map([
  ['ov-conn--*', 'a connection\'s state'],
  ['ov-badge--*', 'a badge tone passed through the builders\' records'],
  ['ov-btn--*', 'a button variant passed in an action record'],
  ['ov-icon--*', 'an icon name passed in an action record'],
  ['ov-icon--cache-*', 'the cache stage of a context gauge'],
  ['ov-split--*', 'a split\'s direction, from the workspace\'s layout tree'],
  ['ov-view--*', 'a view tab\'s kind, from the view specs'],
  ['ov-edition--*', 'the edition of the build'],
  ['ov-mark__px--*', 'a pixel layer\'s key ("16@1.25" with "@" and "." turned into "-")'],
  ['ov-row--reorder-*', 'where a dragged row would land'],
  ['ov-busaddr--*', 'a bus address\'s kind'],
  ['ov-pane__drop--*', 'the drop zone and the dragged kind'],
  ['st-*', 'the state the OSC probe decodes from a sequence'],
]);

// Classes of the kit, or beginning "ov-", that are not named block__element--modifier.
const MISNAMED_CLASSES = new Map([]);

const LISTS = {
  unwritten: ['UNWRITTEN_RULES', UNWRITTEN_RULES],
  undrawn: ['UNDRAWN_CLASSES', UNDRAWN_CLASSES],
  untested: ['UNTESTED_CLASSES', UNTESTED_CLASSES],
  ruleless: ['STRUCTURE_ONLY_BLOCKS', STRUCTURE_ONLY_BLOCKS],
  unreadProps: ['UNREAD_PROPERTIES', UNREAD_PROPERTIES],
  unsetProps: ['UNSET_PROPERTIES', UNSET_PROPERTIES],
  computed: ['COMPUTED_FROM_DATA', COMPUTED_FROM_DATA],
  misnamed: ['MISNAMED_CLASSES', MISNAMED_CLASSES],
};

const covers = (entry, name) => entry === name || (entry.endsWith('*') && name.startsWith(entry.slice(0, -1)));

/** The lines that say what differs between the findings and their list. */
function differences(found, listName, list) {
  const out = [];
  for (const [name, where] of found) {
    if (![...list.keys()].some((e) => covers(e, name))) out.push(`new finding ${name}  (${where}): fix it, or add it to ${listName} with its reason`);
  }
  for (const entry of list.keys()) {
    if (![...found.keys()].some((n) => covers(entry, n))) out.push(`${listName} lists ${entry}, which no longer applies: remove the entry`);
  }
  return out;
}

// ---- the reading, on fixtures --------------------------------------------------------------

const KINDS = ['unwritten', 'undrawn', 'untested', 'ruleless', 'unreadProps', 'unsetProps', 'misnamed'];

// Each case: style sheet, modules, and the findings it must give (kinds left out: none).
const CASES = [
  // What it must catch.
  {
    name: 'a rule for a word a module spells but never writes as a class',
    css: '.ov-btn {} .copy {}',
    js: "el('button', { class: 'ov-btn', text: t('copy') });",
    expect: { unwritten: ['copy'] },
  },
  {
    name: 'a rule for an option value no caller passes',
    css: '.ov-chip {} .ov-chip--active {} .ov-chip--open {}',
    js: "export function chip({ state = 'default' } = {}) { return el('b', { class: cx('ov-chip', { [`ov-chip--${state}`]: state !== 'default' }) }); }\n" +
      "chip({ state: on ? 'active' : 'default' }); const open = 'open';",
    expect: { unwritten: ['ov-chip--open'] },
  },
  {
    name: 'a rule for an option of a builder nobody calls',
    css: '.ov-bar {} .ov-bar--hot {}',
    js: "export function bar({ tone } = {}) { return el('div', { class: cx('ov-bar', tone && `ov-bar--${tone}`) }); }",
    expect: { unwritten: ['ov-bar--hot'] },
    computed: [],
  },
  {
    name: 'a class the code only tests',
    css: '.is-open {}',
    js: "if (menu.classList.contains('is-open')) close();",
    expect: { unwritten: ['is-open'], untested: ['is-open'] },
  },
  {
    name: 'a modifier built from a variable',
    css: '.ov-lamp {}',
    js: "const base = 'ov-lamp'; const n = el('i', { class: base }); n.classList.toggle(base + '--on', on);",
    expect: { undrawn: ['ov-lamp--on'] },
  },
  {
    name: 'a state class without "--"',
    css: '.btn {} .ov-fp {}',
    js: "const b = el('button', { class: 'btn' }); b.classList.toggle('muted', !on);\n" +
      "const cxs = (...names) => names.filter(Boolean).join(' '); el('b', { class: cxs('ov-fp', here && 'is-active') });\n" +
      // Present or absent is a state; a choice between two names is not.
      "el('i', { class: `btn ${sel ? 'selected' : ''}` }); el('i', { class: wide ? 'wide' : 'narrow' });",
    expect: { undrawn: ['muted', 'is-active', 'selected'] },
  },
  {
    name: 'a block with no rule at all',
    css: '',
    js: "el('span', { class: cx('ov-wordmark', { 'ov-wordmark--big': big }) }, el('span', { class: 'ov-wordmark__name' }));",
    expect: { ruleless: ['ov-wordmark'], undrawn: ['ov-wordmark--big'] },
  },
  {
    name: 'custom properties the code sets and no rule reads',
    css: '.ov-w { font-size: var(--ov-w-size, 12px); }',
    js: "group.style.setProperty('--ov-knob', `${i * 24}px`); el('span', { class: 'ov-w', style: { '--ov-w-size': `${s}px`, '--ov-wordmark-size': `${s}px` } });\n" +
      "lane.style.setProperty(`--ov-lane-${d.n}`, c);",
    expect: { unreadProps: ['--ov-knob', '--ov-wordmark-size', '--ov-lane-*'] },
  },
  {
    name: 'a token nothing reads, and a property read without a fallback that nothing sets',
    css: ':root { --bg: #000; --edition-tile-edge: red; } body { background: var(--bg); width: var(--ov-gone); height: var(--ov-maybe, 2px); }',
    js: '',
    expect: { unreadProps: ['--edition-tile-edge'], unsetProps: ['--ov-gone'] },
  },
  {
    name: 'comments, regular expressions and selectors write nothing',
    css: '.ov-no {} .ov-no2 {} .ov-read {}',
    js: "// el('i', { class: 'ov-no' })\nconst r = /class: 'ov-no2'/; q.querySelector('.ov-read');",
    expect: { unwritten: ['ov-no', 'ov-no2', 'ov-read'], untested: ['ov-read'] },
  },
  {
    name: 'kit classes not named block__element--modifier',
    css: '.ov-Row {} .ov-row__a__b {} .plain {} .ov-row {}',
    js: [{ file: 'web/vendor/ombrel-ui/markup.js', src: "el('i', { class: cx('ov-row', 'ov-row_x', 'ov-row--on', 'ov-row----x', 'loose', 'plain') }); el('b', { class: 'ov-Row ov-row__a__b' });" },
      { file: 'web/js/page.js', src: "el('i', { class: 'plain ov-page--x' });" }],
    expect: { misnamed: ['ov-Row', 'ov-row__a__b', 'ov-row_x', 'ov-row----x', 'loose', 'plain'], undrawn: ['ov-row--on', 'ov-row----x', 'ov-page--x'] },
  },
  // What it must not report.
  {
    name: 'a builder\'s option through a wrapper that spreads its record',
    css: '.ov-btn {} .ov-btn--default {} .ov-btn--ghost {} .ov-btn--primary {} .ov-btn--danger {}',
    js: "export function button({ variant = 'default' } = {}) { return el('button', { class: cx('ov-btn', `ov-btn--${variant}`) }); }\n" +
      "const cta = (o = {}) => button({ variant: 'ghost', ...o }); cta({ variant: 'primary' }); button();",
    expect: { unwritten: ['ov-btn--danger'] },
    computed: [],
  },
  {
    name: 'a helper that takes the class',
    css: '.dir-ico {}',
    js: "function span(className, text) { const e = document.createElement('span'); if (className) e.className = className; e.textContent = text; return e; }\nspan('dir-ico', 'x');",
    expect: {},
    computed: [],
  },
  {
    name: 'markup in a template',
    css: '.ov-mark {} .ov-mark__h {} .ov-mark__h--mono {}',
    js: "const art = (mono) => `<svg class=\"ov-mark\"><rect class=\"ov-mark__h${mono ? ' ov-mark__h--mono' : ''}\"/></svg>`; art(true);",
    expect: {},
    computed: [],
  },
  {
    name: 'a classList held in a name, a class from another module, a value from a local function',
    css: '.cursor-blink-off {} .ov-menu {} .ov-menu--open {} .ov-popup--open {}',
    js: [
      { file: 'web/js/blink.js', src: "export const OFF_CLASS = 'cursor-blink-off';" },
      { file: 'web/js/term.js', src: "import { OFF_CLASS } from './blink.js';\nconst cl = host.classList; cl.toggle(OFF_CLASS, off);\n" +
        "const openClass = (m) => (m.popup ? 'ov-popup--open' : 'ov-menu--open'); el('div', { class: 'ov-menu' }).classList.add(openClass(m));" },
    ],
    expect: {},
    computed: [],
  },
  {
    name: 'a value from a table or a guarded list of the module',
    css: '.ov-note {} .ov-note--plain {} .ov-note--error {} .ov-hush {} .ov-hush--sound {} .ov-hush--sleep {} .ov-ico--a {} .ov-g--dots {} .ov-g--dot {}',
    js: "const ICONS = { plain: 'info', error: 'error' }; const CLS = { a: 'ov-ico--a' };\n" +
      "const STATES = { working: { glyph: 'dots' }, stopped: { glyph: 'dot' } }; const sn = (x) => (typeof x === 'string' && Object.hasOwn(STATES, x) ? x : 'stopped');\n" +
      "const info = STATES[sn(d.state)]; el('i', { class: `ov-g--${info.glyph}` });\n" +
      "export function note({ tone = 'plain' } = {}) { const t = Object.hasOwn(ICONS, tone) ? tone : 'plain'; return el('p', { class: cx('ov-note', `ov-note--${t}`) }); }\n" +
      "note({ tone: 'error' }); el('i', { class: CLS[k] });\n" +
      "export function hush({ mode = 'sound' } = {}) { const m = ['sound', 'sleep'].includes(mode) ? mode : 'sound'; return el('b', { class: cx('ov-hush', `ov-hush--${m}`) }); }\nhush(d);\n" +
      "el('i', { class: `ov-note--${['plain', 'error'].includes(d.tone) ? d.tone : 'plain'}` });",
    expect: {},
    computed: [],
  },
  {
    name: 'a class computed from data stands for the rules it matches',
    css: '.ov-tone {} .ov-tone--a {} .ov-tone--b {}',
    js: "el('i', { class: cx('ov-tone', `ov-tone--${d.tone}`) });",
    expect: {},
    computed: ['ov-tone--*'],
  },
  {
    name: 'computed custom property names and numbers',
    css: ':root { --view-1: red; --view-2: blue; --edition-zan-tile: #000; } .ov-tab { color: var(--ov-view-colour); } .ov-dot--0 {} .ov-dot--1 {}',
    js: "const colour = (n) => `var(--view-${(n % 6) + 1})`; const v = (k) => `var(--edition-${e}-${k})`; v('tile');\n" +
      "el('b', { class: 'ov-tab', style: { '--ov-view-colour': colour(i) } });\n" +
      "for (let i = 0; i < 2; i++) el('i', { class: `ov-dot--${i}` });",
    expect: {},
    computed: [],
  },
  {
    name: 'classes that xterm.js makes',
    css: '.cursor-hidden .xterm-cursor {}',
    js: "host.classList.toggle('cursor-hidden', !visible);",
    external: ['xterm-cursor'],
    expect: {},
  },
];

test('the reading finds each kind of finding, and only those', () => {
  for (const c of CASES) {
    const scripts = Array.isArray(c.js) ? c.js : [{ file: 'web/js/a.js', src: c.js }];
    const x = crossReference({ sheets: [{ file: 'web/a.css', src: c.css }], scripts, external: new Set(c.external ?? []) });
    for (const kind of KINDS) assert.deepEqual([...x[kind].keys()].sort(), (c.expect[kind] ?? []).slice().sort(), `${c.name}: ${kind}`);
    if (c.computed) assert.deepEqual([...x.computed.keys()], c.computed, `${c.name}: computed`);
  }
});

test('the style sheet reader takes classes from selectors only', () => {
  const css = '@media (resolution: 1.25dppx) { .a--b > .c:is(.d) { x: y; } }\n/* .no */ [data-x=".no2"] .e::before { content: ".no3"; }\n@keyframes k { 12.5% { opacity: 0; } }';
  assert.deepEqual([...scanCss(css).classes.keys()], ['a--b', 'c', 'd', 'e']);
});

test('a listed exception that no longer applies fails, and so does a new finding', () => {
  const found = new Map([['ov-a--x', 'a.js:1'], ['ov-icon--b', 'a.js:2']]);
  const list = new Map([['ov-icon--*', 'r'], ['ov-gone', 'r']]);
  assert.deepEqual(differences(found, 'L', list), [
    'new finding ov-a--x  (a.js:1): fix it, or add it to L with its reason',
    'L lists ov-gone, which no longer applies: remove the entry',
  ]);
});

// ---- the page ------------------------------------------------------------------------------

let xref = null;
const page = () => (xref ??= crossReference(projectSources(root)));

for (const [kind, [listName, list]] of Object.entries(LISTS)) {
  test(`the page: ${listName} holds exactly the ${kind} findings`, () => {
    const diff = differences(page()[kind], listName, list);
    assert.ok(diff.length === 0, `\n${diff.join('\n')}\n`);
  });
}
