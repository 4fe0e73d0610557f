// The page blinks the cursor of the focused terminal itself (the renderer's
// own blink is switched off by the style sheet), on the page's one clock.
import { onTick } from './motion-clock.js';

export const BLINK_HALF_MS = 500;
export const OFF_CLASS = 'cursor-blink-off';
const TICKS_PER_HALF = 4;

let host = null;
let unsubscribe = null;
let ticks = 0;
let off = false;
let listening = false;
let reducedQuery = null;

function wanted() {
  const doc = globalThis.document;
  if (!host || !doc) return false;
  if (doc.visibilityState === 'hidden') return false;
  if (typeof doc.hasFocus === 'function' && !doc.hasFocus()) return false;
  return !(reducedQuery && reducedQuery.matches);
}

function stopBlink() {
  if (unsubscribe) {
    unsubscribe();
    unsubscribe = null;
  }
  off = false;
  host?.classList.remove(OFF_CLASS);
}

function update() {
  if (!wanted()) {
    stopBlink();
    return;
  }
  if (unsubscribe) return;
  host.classList.remove(OFF_CLASS);
  off = false;
  ticks = 0;
  unsubscribe = onTick(() => {
    ticks += 1;
    if (ticks % TICKS_PER_HALF === 0 && host) {
      off = !off;
      host.classList.toggle(OFF_CLASS, off);
    }
  });
}

function listen() {
  if (listening) return;
  listening = true;
  const w = globalThis.window;
  globalThis.document?.addEventListener?.('visibilitychange', update);
  w?.addEventListener?.('focus', update);
  w?.addEventListener?.('blur', update);
  reducedQuery = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)') ?? null;
  reducedQuery?.addEventListener?.('change', update);
}

export function cursorFocus(el) {
  if (el === host) return;
  listen();
  stopBlink();
  host = el;
  update();
}

export function cursorBlur(el) {
  if (el !== host) return;
  stopBlink();
  host = null;
}

export function blinkState() {
  return { host, running: unsubscribe !== null, off };
}
