import test from 'node:test';
import assert from 'node:assert/strict';

// A page stand-in: visibility, focus and the reduced-motion preference.
const doc = new EventTarget();
doc.visibilityState = 'visible';
doc.focused = true;
doc.hasFocus = () => doc.focused;
const reduced = new EventTarget();
reduced.matches = false;
globalThis.document = doc;
globalThis.window = new EventTarget();
globalThis.matchMedia = () => reduced;

const clock = await import('../../../web/js/motion-clock.js');
const blink = await import('../../../web/js/cursor-blink.js');
const font = await import('../../../web/js/term-font.js');
const { termTheme } = await import('../../../web/js/term-theme.js');

function el(connected = true) {
  const classes = new Set();
  const style = new Map();
  return {
    isConnected: connected,
    classes,
    style: { setProperty: (k, v) => style.set(k, v), get: (k) => style.get(k) },
    classList: { add: (c) => classes.add(c), remove: (c) => classes.delete(c), toggle: (c, on) => (on ? classes.add(c) : classes.delete(c)) },
  };
}

test('the clock runs only with subscribers, while visible and without reduced motion', (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  const steps = [];
  const off = clock.onTick((s) => steps.push(s));
  assert.equal(clock.clockState().running, true);
  t.mock.timers.tick(clock.TICK_MS * 3);
  assert.equal(steps.length, 3);
  doc.visibilityState = 'hidden';
  doc.dispatchEvent(new Event('visibilitychange'));
  assert.equal(clock.clockState().running, false);
  t.mock.timers.tick(1000);
  assert.equal(steps.length, 3);
  doc.visibilityState = 'visible';
  doc.dispatchEvent(new Event('visibilitychange'));
  reduced.matches = true;
  reduced.dispatchEvent(new Event('change'));
  assert.equal(clock.clockState().running, false);
  reduced.matches = false;
  reduced.dispatchEvent(new Event('change'));
  // A subscriber may leave while being called.
  const offSelf = clock.onTick(() => offSelf());
  t.mock.timers.tick(clock.TICK_MS);
  assert.equal(clock.clockState().subscribers, 1);
  off();
  assert.deepEqual(clock.clockState(), { running: false, subscribers: 0, spinners: 0 });
});

test('spinners turn on the clock and leave when out of the page', (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  const a = clock.spin(el());
  assert.ok(a.style.get('--spin') !== undefined);
  t.mock.timers.tick(clock.TICK_MS);
  assert.equal(clock.clockState().spinners, 1);
  a.isConnected = false;
  t.mock.timers.tick(clock.TICK_MS);
  assert.deepEqual(clock.clockState(), { running: false, subscribers: 0, spinners: 0 });
});

test('the cursor blinks every 500 ms on the focused host only, shown when stopped', (t) => {
  t.mock.timers.enable({ apis: ['setInterval'] });
  const a = el();
  const b = el();
  blink.cursorFocus(a);
  t.mock.timers.tick(blink.BLINK_HALF_MS);
  assert.ok(a.classes.has(blink.OFF_CLASS));
  blink.cursorFocus(b);
  assert.ok(!a.classes.has(blink.OFF_CLASS));
  t.mock.timers.tick(blink.BLINK_HALF_MS);
  assert.ok(b.classes.has(blink.OFF_CLASS));
  doc.focused = false;
  globalThis.window.dispatchEvent(new Event('blur'));
  assert.ok(!b.classes.has(blink.OFF_CLASS));
  assert.equal(blink.blinkState().running, false);
  doc.focused = true;
  globalThis.window.dispatchEvent(new Event('focus'));
  reduced.matches = true;
  reduced.dispatchEvent(new Event('change'));
  t.mock.timers.tick(2000);
  assert.ok(!b.classes.has(blink.OFF_CLASS));
  reduced.matches = false;
  reduced.dispatchEvent(new Event('change'));
  blink.cursorBlur(a); // not the current host: nothing
  assert.equal(blink.blinkState().host, b);
  blink.cursorBlur(b);
  assert.deepEqual(blink.blinkState(), { host: null, running: false, off: false });
});

test('fonts: cached resolves at once without late listeners; a late font calls them once', async (t) => {
  let late = 0;
  const off = font.onTermFontLate(() => late++);
  font.onTermFontLate(() => { throw new Error('ignored'); });
  await font.termFontReady({ load: () => Promise.resolve([{}]) }, 50);
  assert.equal(late, 0);
  t.mock.timers.enable({ apis: ['setTimeout'] });
  let arrive;
  const waiting = font.termFontReady({ load: (spec) => (spec.includes('Keys') ? Promise.resolve([{}]) : new Promise((r) => { arrive = r; })) });
  await new Promise((r) => setImmediate(r));
  t.mock.timers.tick(font.TERM_FONT_WAIT_MS);
  await waiting;
  assert.equal(late, 0);
  arrive([{}]);
  await new Promise((r) => setImmediate(r));
  assert.equal(late, 1);
  off();
  const term = { options: { fontFamily: font.TERM_FONT_FAMILY } };
  const seen = [];
  Object.defineProperty(term.options, 'fontFamily', { set(v) { seen.push(v); }, get() { return seen.at(-1) ?? font.TERM_FONT_FAMILY; } });
  font.remeasureTermFont(term);
  assert.deepEqual(seen, ['monospace', font.TERM_FONT_FAMILY]);
});

test('terminal colours', () => {
  assert.deepEqual(termTheme('dark'), { background: '#0c0e11', foreground: '#dadde2', cursor: '#7ad8f8', selectionBackground: '#7ad8f829' });
  assert.equal(termTheme('light').brightWhite, '#7a828c');
  assert.equal(termTheme('anything').background, '#0c0e11');
});
