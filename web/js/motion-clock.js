// One ticking clock for the page's animations. It runs only while something
// subscribes, the page is visible and reduced motion is not asked for.
export const TICK_MS = 125;
export const SPIN_STEPS = 8;

const subscribers = new Set();
let timer = null;
let step = 0;
let listening = false;
const spinners = new Set();
let spinOff = null;
let reducedQuery = null;

function motionAllowed() {
  const doc = globalThis.document;
  if (doc && doc.visibilityState === 'hidden') return false;
  return !(reducedQuery && reducedQuery.matches);
}

function tick() {
  step = (step + 1) % 1000000;
  for (const fn of [...subscribers]) {
    if (!subscribers.has(fn)) continue;
    try { fn(step); } catch (err) { console.warn('ombrel: clock subscriber failed', err); }
  }
}

function update() {
  const want = subscribers.size > 0 && motionAllowed();
  if (want && timer === null) timer = setInterval(tick, TICK_MS);
  else if (!want && timer !== null) {
    clearInterval(timer);
    timer = null;
  }
}

function listen() {
  if (listening) return;
  listening = true;
  globalThis.document?.addEventListener?.('visibilitychange', update);
  reducedQuery = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)') ?? null;
  reducedQuery?.addEventListener?.('change', update);
}

export function onTick(fn) {
  listen();
  subscribers.add(fn);
  update();
  return () => {
    subscribers.delete(fn);
    update();
  };
}

function turnSpinners(s) {
  for (const el of [...spinners]) {
    if (!el.isConnected) {
      spinners.delete(el);
      continue;
    }
    el.style.setProperty('--spin', String(s % SPIN_STEPS));
  }
  if (spinners.size === 0 && spinOff) {
    spinOff();
    spinOff = null;
  }
}

export function spin(el) {
  el.style.setProperty('--spin', String(step % SPIN_STEPS));
  spinners.add(el);
  if (!spinOff) spinOff = onTick(turnSpinners);
  return el;
}

export function clockState() {
  return { running: timer !== null, subscribers: subscribers.size, spinners: spinners.size };
}
