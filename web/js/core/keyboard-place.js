// The keyboard's place across redraws. A redraw that replaces the element holding
// the focus leaves the keyboard on the page's body, where the next keys are lost or
// read as the page's own single keys ("n" opens a composer). This module is the one
// owner of that place:
// - `keepPlace(redraw)` notes what held the focus by a stable key (the marks of the
//   element and of its ancestors: a row's runner and session, a pane id, a settings
//   item, a control's role and its rank among its like siblings), runs the redraw, and
//   puts the focus back on the element that now stands there, unless something else
//   took the focus on purpose meanwhile.
// - `intend(target)` says where the keyboard goes next when that place is not drawn
//   yet (a started session's terminal, a restore's refill). Until the target's
//   terminal arrives (`arrive`), keys typed anywhere but in a text field are held,
//   not read by the page, and typed into that terminal when it comes.

// Attributes that name what an element stands for; their values stay across redraws.
const MARKS = ['data-pane-id', 'data-rid', 'data-sid', 'data-kind', 'data-recent-id', 'data-tkey', 'data-cmd', 'data-value',
  'data-path', 'data-key', 'data-item', 'data-id', 'data-role', 'data-view-id', 'data-ov-runner-id', 'data-split-id', 'data-name',
  'data-ov-pane-panel', 'data-ov-pane-toggle', 'name', 'role', 'type'];
// Classes that tell a state, not a role: left out of the key.
const STATE_CLASS = /--|^is-|^has-|^focus$|active|selected|open|dragging|hidden|offline|blink|cursor|enter|leave|flash/;
// Counter-made ids are new on every draw.
const MADE_ID = /-\d+$/;
// How long a place not drawn yet (a start, a restore) waits for the keyboard.
export const INTENT_MS = 8000;

const doc = () => globalThis.document ?? null;

function stepOf(node) {
  const marks = [];
  for (const a of MARKS) {
    const v = node.getAttribute(a);
    if (v !== null) marks.push([a, v]);
  }
  const classes = [...node.classList].filter((c) => !STATE_CLASS.test(c)).sort();
  return { tag: node.localName, marks, classes };
}

function matches(node, step) {
  if (node.localName !== step.tag) return false;
  for (const [a, v] of step.marks) if (node.getAttribute(a) !== v) return false;
  for (const c of step.classes) if (!node.classList.contains(c)) return false;
  return true;
}

/** The stable key of an element: steps from its nearest stable id (or the body) down to it. */
export function placeKey(node) {
  const d = doc();
  if (!d || !node || node === d.body || !node.isConnected) return null;
  const steps = [];
  let at = node;
  while (at && at !== d.body && at !== d.documentElement) {
    if (at.id && !MADE_ID.test(at.id)) return { anchor: at.id, steps: steps.reverse() };
    const step = stepOf(at);
    const parent = at.parentElement;
    step.rank = parent ? [...parent.children].filter((c) => matches(c, step)).indexOf(at) : 0;
    steps.push(step);
    at = parent;
  }
  return { anchor: null, steps: steps.reverse() };
}

/** The element that stands at a key now, or the nearest focusable one above where the rest is gone; null when none. */
export function findPlace(key) {
  const d = doc();
  if (!d || !key) return null;
  let at = key.anchor ? d.getElementById(key.anchor) : d.body;
  if (!at) return null;
  let found = focusable(at) ? at : null;
  for (const step of key.steps) {
    const like = [...at.children].filter((c) => matches(c, step));
    const next = like[Math.min(step.rank, like.length - 1)];
    if (!next) break;
    at = next;
    if (focusable(at)) found = at;
  }
  return found;
}

function focusable(node) {
  if (!node || node.inert || node.closest?.('[inert], [hidden]')) return false;
  if (node.disabled) return false;
  if (node.tabIndex >= 0 || node.getAttribute?.('tabindex') === '-1') return true;
  return node.matches?.('a[href], button, input, select, textarea, [contenteditable="true"]') ?? false;
}

/** What holds the keyboard now: {el, key}, or null when nothing but the body does. */
export function notePlace() {
  const d = doc();
  const a = d?.activeElement;
  if (!a || a === d.body || a === d.documentElement) return null;
  let sel = null;
  try {
    if (typeof a.selectionStart === 'number') sel = [a.selectionStart, a.selectionEnd];
  } catch { /* a field without a caret */ }
  return { el: a, key: placeKey(a), sel };
}

/** Whether the keyboard was lost since `place` was noted: nothing but the body holds it, or what held it is gone. */
export function placeLost(place) {
  const d = doc();
  const a = d?.activeElement;
  if (!place || !d) return false;
  if (a === place.el && a.isConnected) return false;
  return !a || a === d.body || !a.isConnected;
}

/** Puts the keyboard back at a noted place when it was lost; true when it did. */
export function restorePlace(place) {
  if (!place || !placeLost(place)) return false;
  const node = place.el.isConnected ? place.el : findPlace(place.key);
  if (!node) return false;
  node.focus({ preventScroll: true });
  // A field drawn anew keeps the caret where the user left it.
  if (place.sel && node !== place.el && typeof node.setSelectionRange === 'function') {
    try { node.setSelectionRange(...place.sel); } catch { /* no caret in this field */ }
  }
  return doc().activeElement === node;
}

/** Runs a redraw and keeps the keyboard where it was; gives the redraw's result. */
export function keepPlace(redraw) {
  const place = notePlace();
  try {
    return redraw();
  } finally {
    restorePlace(place);
  }
}

// ---- intents -------------------------------------------------------------------------------------

let intent = null;
let listening = false;
const heldKeys = new Set();

const sameTarget = (a, b) => !!a && !!b && ((a.paneId && a.paneId === b.paneId) || (a.direct && b.direct)
  || (a.rid && a.sid && a.rid === b.rid && a.sid === b.sid));

function editable(node) {
  if (!node) return false;
  if (node.isContentEditable) return true;
  if (node.localName === 'textarea' || node.localName === 'select') return true;
  return node.localName === 'input' && !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file'].includes(node.type);
}

// The key as the terminal takes it, or null for keys the page keeps to itself.
function typedText(e) {
  if (e.key === 'Enter') return '\r';
  if (e.key === 'Backspace') return '\x7f';
  return [...e.key].length === 1 ? e.key : null;
}

function listen() {
  if (listening || !globalThis.addEventListener) return;
  listening = true;
  // On the window in the capture phase: before the page's own key handlers.
  globalThis.addEventListener('keydown', (e) => {
    if (!intent || e.ctrlKey || e.metaKey || e.altKey || e.isComposing) return;
    if (editable(doc()?.activeElement)) return;
    const text = typedText(e);
    if (text === null) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    intent.held += text;
    heldKeys.add(e.code);
  }, true);
  // The release of a held key is held too: a Space let go over a pressed button clicks it.
  globalThis.addEventListener('keyup', (e) => {
    if (!heldKeys.delete(e.code)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  }, true);
  // A press elsewhere, or a text field taking the keyboard, is the user going on: the intent ends.
  globalThis.addEventListener('mousedown', () => { if (intent && !intent.fresh) dropIntent(); }, true);
  // (A terminal the page focuses by itself is not the user's choice.)
  globalThis.addEventListener('focusin', (e) => {
    if (intent && editable(e.target) && !e.target.classList?.contains('xterm-helper-textarea')) dropIntent();
  }, true);
}

function dropIntent() {
  if (!intent) return;
  clearTimeout(intent.timer);
  intent = null;
}

/**
 * The keyboard goes to `target` when its terminal arrives: {paneId}, {direct: true}
 * (the direct view's terminal) or {rid, sid}. Keys typed meanwhile are held for it.
 */
export function intend(target) {
  listen();
  const held = intent?.held ?? '';
  dropIntent();
  intent = { target, held, fresh: true, timer: setTimeout(dropIntent, INTENT_MS) };
  // The click that asked for it is still being handled.
  setTimeout(() => { if (intent) intent.fresh = false; }, 0);
}

/** Whether an intent waits for this target. */
export function awaits(target) {
  return !!intent && sameTarget(intent.target, target);
}

/** Whether any intent waits. */
export function intending() {
  return !!intent;
}

/**
 * A terminal arrived at a place: when an intent waits for it, it takes the keyboard
 * and the held keys (through `type`). True when the intent was for it.
 */
export function arrive(target, view) {
  if (!awaits(target)) return false;
  const held = intent.held;
  dropIntent();
  view.focus();
  if (held) view.typeText(held);
  return true;
}

/**
 * Keys typed while a control matching `selector` is pressed are held from the press
 * on: a web view that queues the mouse apart from the keyboard (a busy one) may hand
 * over keys typed right after the click before its release. The click's own intent
 * takes them over; a press that makes no click lets them go.
 */
export function holdFromPress(selector) {
  listen();
  globalThis.addEventListener?.('mousedown', (e) => {
    if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey || !e.target?.closest?.(selector)) return;
    intend(null);
    intent.press = true;
  }, true);
  globalThis.addEventListener?.('mouseup', () => {
    const pressed = intent?.press ? intent : null;
    if (pressed) setTimeout(() => { if (intent === pressed) dropIntent(); }, 0);
  }, true);
}

/** Ends any intent (a start that failed or was never sent). */
export function forgetIntent() {
  dropIntent();
}
