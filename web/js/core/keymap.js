// The window's view and pane commands and their keyboard chords: the table of
// actions, the default chords of macOS and of other systems, the matching of a
// key event, and the texts that show a chord.

const DIRS = ['left', 'right', 'up', 'down'];
const ARROW = { left: 'ArrowLeft', right: 'ArrowRight', up: 'ArrowUp', down: 'ArrowDown' };

export const ACTIONS = [
  { id: 'tab.new', op: 'tab.new' },
  { id: 'pane.close', op: 'close' },
  { id: 'window.close', op: 'window.close' },
  { id: 'app.quit', op: 'app.quit' },
  { id: 'pane.split.right', op: 'pane.split', arg: 'row' },
  { id: 'pane.split.down', op: 'pane.split', arg: 'col' },
  { id: 'tab.next', op: 'tab.step', arg: 1, repeat: true },
  { id: 'tab.prev', op: 'tab.step', arg: -1, repeat: true },
  ...[1, 2, 3, 4, 5, 6, 7, 8, 9].map((d) => ({ id: `tab.goto.${d}`, op: 'tab.goto', arg: d - 1, row: 'tab.goto' })),
  { id: 'tab.move.left', op: 'tab.move', arg: -1, row: 'tab.move', repeat: true },
  { id: 'tab.move.right', op: 'tab.move', arg: 1, row: 'tab.move', repeat: true },
  ...DIRS.map((d) => ({ id: `pane.focus.${d}`, op: 'pane.focus', arg: d, row: 'pane.focus', repeat: true })),
  ...DIRS.map((d) => ({ id: `pane.resize.${d}`, op: 'pane.resize', arg: d, row: 'pane.resize', repeat: true })),
];
const BY_ID = new Map(ACTIONS.map((a) => [a.id, a]));
export const actionById = (id) => BY_ID.get(id) ?? null;

const c = (mods, key, flags = {}) => ({ mods, key, ...flags });
const k = (mods, code, flags = {}) => ({ mods, code, ...flags });
const B = { browser: true };

function defaults(mac) {
  const d = {};
  if (mac) {
    d['tab.new'] = [c('meta', 't', B)];
    d['pane.close'] = [c('meta', 'w', { native: true, browser: true })];
    d['window.close'] = [c('shift+meta', 'w', { native: true, browser: true })];
    d['app.quit'] = [c('meta', 'q', { system: true })];
    d['pane.split.right'] = [c('meta', 'd', B)];
    d['pane.split.down'] = [c('shift+meta', 'd', B)];
    d['tab.next'] = [k('shift+meta', 'BracketRight', B), k('ctrl', 'Tab', B)];
    d['tab.prev'] = [k('shift+meta', 'BracketLeft', B), k('ctrl+shift', 'Tab', B)];
    for (let i = 1; i <= 9; i++) d[`tab.goto.${i}`] = [k('meta', `Digit${i}`, B)];
    d['tab.move.left'] = [c('ctrl+shift+meta', 'ArrowLeft', { native: true })];
    d['tab.move.right'] = [c('ctrl+shift+meta', 'ArrowRight', { native: true })];
    for (const dir of DIRS) {
      d[`pane.focus.${dir}`] = [c('alt+meta', ARROW[dir])];
      d[`pane.resize.${dir}`] = [c('ctrl+meta', ARROW[dir], { native: true })];
    }
  } else {
    d['tab.new'] = [c('ctrl+shift', 't', B)];
    d['pane.close'] = [c('ctrl+shift', 'w', B)];
    d['window.close'] = [c('alt', 'F4', { system: true })];
    d['app.quit'] = [];
    d['pane.split.right'] = [c('alt+shift', 'd')];
    d['pane.split.down'] = [c('alt+shift', '_'), c('alt+shift', '-')];
    d['tab.next'] = [k('ctrl', 'Tab', B)];
    d['tab.prev'] = [k('ctrl+shift', 'Tab', B)];
    for (let i = 1; i <= 9; i++) d[`tab.goto.${i}`] = [k('alt', `Digit${i}`, B)];
    d['tab.move.left'] = [c('ctrl+shift', 'PageUp', B)];
    d['tab.move.right'] = [c('ctrl+shift', 'PageDown', B)];
    for (const dir of DIRS) {
      d[`pane.focus.${dir}`] = [c('alt', ARROW[dir])];
      d[`pane.resize.${dir}`] = [c('alt+shift', ARROW[dir])];
    }
  }
  return d;
}

const MOD_ORDER = ['ctrl', 'alt', 'shift', 'meta'];
const normMods = (mods) => {
  const set = new Set(String(mods ?? '').split('+').filter(Boolean));
  return MOD_ORDER.filter((m) => set.has(m)).join('+');
};

/** The chords of each action for the platform; an own key of overrides replaces that action's list. */
export function bindings(mac, overrides) {
  const d = defaults(!!mac);
  const out = new Map();
  for (const a of ACTIONS) {
    const list = overrides && Object.hasOwn(overrides, a.id) ? overrides[a.id] : d[a.id];
    out.set(a.id, (list ?? []).map((ch) => ({ ...ch, mods: normMods(ch.mods) })));
  }
  return out;
}

// Per bound table and side: the matchable chords grouped by their modifiers, in
// table order, so a key event looks only at chords of its own modifiers.
const indexes = new WeakMap();
function indexOf(bound, nativeSide) {
  let both = indexes.get(bound);
  if (!both) {
    both = {};
    indexes.set(bound, both);
  }
  const side = nativeSide ? 'native' : 'page';
  if (both[side]) return both[side];
  const byMods = new Map();
  for (const a of ACTIONS) {
    for (const ch of bound.get(a.id) ?? []) {
      if (ch.system) continue;
      if (ch.native && (nativeSide || ch.browser)) continue;
      let list = byMods.get(ch.mods);
      if (!list) byMods.set(ch.mods, (list = []));
      list.push([a, ch]);
    }
  }
  both[side] = byMods;
  return byMods;
}

export function shortcutFor(e, bound, nativeSide = false) {
  if (e.type !== 'keydown' || e.isComposing) return null;
  let mods = '';
  if (e.ctrlKey) mods = 'ctrl';
  if (e.altKey) mods = mods ? `${mods}+alt` : 'alt';
  if (e.shiftKey) mods = mods ? `${mods}+shift` : 'shift';
  if (e.metaKey) mods = mods ? `${mods}+meta` : 'meta';
  if (!mods) return null;
  const list = indexOf(bound, !!nativeSide).get(mods);
  if (!list) return null;
  const key = typeof e.key === 'string' && e.key.length === 1 ? e.key.toLowerCase() : e.key;
  for (const [a, ch] of list) {
    if (ch.key !== undefined ? ch.key === key : ch.code === e.code) return a;
  }
  return null;
}

function keyLabel(ch) {
  const v = ch.key ?? ch.code ?? '';
  const named = { ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓', PageUp: 'PgUp', PageDown: 'PgDn', BracketLeft: '[', BracketRight: ']', _: '-' };
  if (Object.hasOwn(named, v)) return named[v];
  const digit = /^Digit(\d)$/.exec(v);
  if (digit) return digit[1];
  if (v.length === 1) return v.toUpperCase();
  return v;
}

function modsLabel(mods, mac) {
  const set = new Set(String(mods).split('+'));
  const mark = mac ? { ctrl: '⌃', alt: '⌥', shift: '⇧', meta: '⌘' } : { ctrl: 'Ctrl+', alt: 'Alt+', shift: 'Shift+', meta: 'Win+' };
  return MOD_ORDER.filter((m) => set.has(m)).map((m) => mark[m]).join('');
}

export function formatChord(chord, mac) {
  return modsLabel(normMods(chord.mods), mac) + keyLabel(chord);
}

/** One display row per action or row group: {id, text: [{text, browser}]}. */
export function shortcutRows(mac, overrides) {
  const bound = bindings(mac, overrides);
  const rows = [];
  const seen = new Set();
  for (const a of ACTIONS) {
    const id = a.row ?? a.id;
    if (seen.has(id)) continue;
    seen.add(id);
    const members = ACTIONS.filter((x) => (x.row ?? x.id) === id);
    const chords = members.map((m) => bound.get(m.id) ?? []);
    if (!chords.some((l) => l.length)) continue;
    if (a.row && chords.every((l) => l.length === 1) && new Set(chords.map((l) => l[0].mods)).size === 1) {
      const keys = chords.map((l) => keyLabel(l[0]));
      const joined = keys.join('') === '123456789' ? '1–9' : keys.join(mac ? ' ' : '/');
      rows.push({ id, chords: [{ text: modsLabel(chords[0][0].mods, mac) + joined, browser: chords.some((l) => !!l[0].browser) }] });
      continue;
    }
    const texts = new Map();
    for (const l of chords) {
      for (const ch of l) {
        const tx = formatChord(ch, mac);
        texts.set(tx, (texts.get(tx) ?? false) || !!ch.browser);
      }
    }
    rows.push({ id, chords: [...texts].map(([text, browser]) => ({ text, browser })) });
  }
  return rows;
}

export const NATIVE_REPEAT_MS = 400;

/** The "keymap:action" guard: a non-repeating action from the shell runs once per 400 ms quiet. */
export function nativeActionGate(now = () => performance.now()) {
  const last = new Map();
  return (id) => {
    const a = actionById(id);
    if (!a) return null;
    if (!a.repeat) {
      const t = now();
      const prev = last.get(id);
      last.set(id, t);
      if (prev !== undefined && t - prev < NATIVE_REPEAT_MS) return null;
    }
    return a;
  };
}
