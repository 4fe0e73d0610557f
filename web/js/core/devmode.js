// Developer mode: a page-local switch kept in localStorage, and the hidden gesture
// (ten Ctrl+Shift clicks within three seconds of each other) that flips it.
const KEY = 'ombrel.devmode';
export const PHASE_CLICKS = 10;
export const IDLE_RESET_MS = 3000;

const listeners = new Set();

export function isDevMode() {
  try {
    return globalThis.localStorage?.getItem(KEY) === '1';
  } catch {
    return false;
  }
}

export function setDevMode(on) {
  try {
    if (on) globalThis.localStorage?.setItem(KEY, '1');
    else globalThis.localStorage?.removeItem(KEY);
  } catch {
    // storage switched off: the mode stays as it reads
  }
  for (const fn of [...listeners]) {
    try {
      fn(!!on);
    } catch (err) {
      console.error('ombrel: devmode listener failed', err);
    }
  }
}

export function onDevModeChange(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/** opts: onToggle(), now() (a clock in ms). */
export function createDevGesture({ onToggle, now = () => Date.now() } = {}) {
  let count = 0;
  let lastAt = 0;
  const reset = () => { count = 0; lastAt = 0; };
  return {
    click(e) {
      if (!(e?.ctrlKey && e?.shiftKey)) {
        reset();
        return false;
      }
      const at = now();
      if (count > 0 && at - lastAt > IDLE_RESET_MS) count = 0;
      count += 1;
      lastAt = at;
      if (count >= PHASE_CLICKS) {
        reset();
        onToggle?.();
      }
      return true;
    },
    reset,
  };
}
