// The terminals' font stack and the wait for the terminal fonts at start.
export const TERM_FONT_FAMILY = '"Cascadia Mono", "Ombrel Keys", ui-monospace, "Cascadia Code", "Consolas", monospace';
export const TERM_FONT_WAIT_MS = 2500;

const lateListeners = new Set();

function callLate() {
  for (const fn of [...lateListeners]) {
    try { fn(); } catch { /* a failing listener does not stop the others */ }
  }
}

export function termFontReady(fonts = globalThis.document?.fonts, wait = TERM_FONT_WAIT_MS) {
  if (!fonts || typeof fonts.load !== 'function') return Promise.resolve();
  const loads = [fonts.load('13px "Cascadia Mono"'), fonts.load('13px "Ombrel Keys"', '⌘')]
    .map((p) => Promise.resolve(p));
  const state = loads.map(() => false);
  const settled = Promise.allSettled(loads.map((p, i) => p.finally(() => { state[i] = true; })));
  return new Promise((resolve) => {
    let done = false;
    const timer = setTimeout(() => {
      if (done) return;
      done = true;
      loads.forEach((p, i) => {
        if (state[i]) return;
        p.then((faces) => { if (Array.isArray(faces) ? faces.length > 0 : !!faces) callLate(); }, () => {});
      });
      resolve();
    }, wait);
    settled.then(() => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      resolve();
    });
  });
}

export function onTermFontLate(fn) {
  lateListeners.add(fn);
  return () => lateListeners.delete(fn);
}

export function remeasureTermFont(term) {
  const own = term.options.fontFamily || TERM_FONT_FAMILY;
  term.options.fontFamily = 'monospace';
  term.options.fontFamily = own;
}
