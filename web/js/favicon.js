// The page icon: the edition's brand glyph, pulsing between full and dimmed dots
// while a session waits (every 700 ms, never while reduced motion is asked for). It registers
// itself as an attention sink when loaded.
import { contribute } from './core/registry.js';
import { brandGlyph } from './icons.js';

export const PULSE_MS = 700;

let full = null;
let dim = null;
let timer = null;
let lit = true;

function link() {
  let l = document.getElementById('favicon');
  if (!l) {
    l = document.createElement('link');
    l.id = 'favicon';
    l.rel = 'icon';
    document.head.append(l);
  }
  return l;
}

// The glyph drawn off-screen with its computed colours, made self-contained.
function drawn(dimDots) {
  const host = document.createElement('div');
  host.style.cssText = 'position:fixed;left:-9999px;top:0;width:16px;height:16px;';
  document.body.append(host);
  try {
    const glyph = brandGlyph(document.documentElement.dataset.brandEdition, 16);
    host.append(glyph);
    const svg = glyph.matches('svg') ? glyph : glyph.querySelector('svg');
    if (!svg) return null;
    for (const n of [...svg.querySelectorAll('*')]) {
      if (!n.isConnected) continue;
      const cs = getComputedStyle(n);
      if (cs.display === 'none' || cs.visibility === 'hidden') { n.remove(); continue; }
      if (n.matches('rect, path')) {
        n.setAttribute('fill', cs.fill);
        n.setAttribute('stroke', cs.stroke);
        if (dimDots && n.matches('rect[class*="dot"]')) n.setAttribute('opacity', '0.25');
      }
    }
    for (const n of [svg, ...svg.querySelectorAll('*')]) n.removeAttribute('class');
    svg.querySelector('title')?.remove();
    svg.removeAttribute('role');
    svg.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
    svg.setAttribute('width', '16');
    svg.setAttribute('height', '16');
    return `data:image/svg+xml,${encodeURIComponent(svg.outerHTML)}`;
  } catch {
    return null;
  } finally {
    host.remove();
  }
}

// Every attention update comes here, most with nothing changed; the icon is set
// only when it differs, so a busy but quiet session does not reload it.
function show(url) {
  if (!url) return;
  const l = link();
  if (l.getAttribute('href') !== url) l.setAttribute('href', url);
}

// Whether a session waits, as last told; the pulse follows it and the motion setting.
let waitingNow = false;
let motion = null;

// The motion setting is watched from the first attention update on: reduced motion asked for
// during a pulse stops it at once, and motion allowed again during the same wait starts it
// again, without waiting for the next attention change.
function watchMotion() {
  if (motion !== null) return;
  motion = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)') ?? false;
  motion?.addEventListener?.('change', apply);
}

function apply() {
  if (waitingNow && !motion?.matches) {
    if (timer) return;
    timer = setInterval(() => {
      lit = !lit;
      show(lit ? full : dim);
    }, PULSE_MS);
    return;
  }
  if (timer) {
    clearInterval(timer);
    timer = null;
  }
  lit = true;
  show(full);
}

export function setWaiting(waiting) {
  full ??= drawn(false);
  dim ??= drawn(true);
  waitingNow = !!waiting;
  watchMotion();
  apply();
}

/** Whether the pulse timer runs (for tests). */
export const pulsing = () => timer !== null;

contribute('attention', { update: (state) => setWaiting(!!state?.anyUnread) });
