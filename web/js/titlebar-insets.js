// The page-drawn title bar: the window buttons the decorations plug-in puts into
// the top bar are kept to one cluster and measured, so the top bar leaves them
// room. On macOS the system's buttons sit over the left end instead.
import { isMac, isDesktopShell } from './core/platform.js';
import { TOPBAR_FITTED } from './core/topbar-fit.js';

const MAC_LEFT = 78;
const MAC_HEIGHT = 28;
const LOOK_MS = 100;
const LOOK_TIMES = 50;
// The markers the shell's window-button script puts on its bar and its clusters.
const BAR = '[data-ombrel-titlebar]';
const CLUSTER = '[data-ombrel-controls]';
const BUTTON = 'button';

const GLYPHS = {
  minimize: '<path d="M3 8.5h10" />',
  maximize: '<rect x="3.5" y="3.5" width="9" height="9" />',
  restore: '<rect x="3.5" y="5.5" width="7" height="7" /><path d="M5.5 5.5v-2h7v7h-2" />',
  close: '<path d="M4 4l8 8M12 4l-8 8" />',
};

/** An inline 16 × 16 glyph for a window-button token ("@win-close" …), or null. */
export function windowGlyph(text) {
  const m = /^@win-(minimize|maximize|restore|close)$/.exec(String(text ?? '').trim());
  if (!m) return null;
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('width', '16');
  svg.setAttribute('height', '16');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.2');
  svg.innerHTML = GLYPHS[m[1]];
  return svg;
}

export function repairControls(bar) {
  const clusters = [...bar.querySelectorAll(CLUSTER)];
  for (const extra of clusters.slice(1)) extra.remove();
  for (const b of bar.querySelectorAll(BUTTON)) {
    b.tabIndex = -1;
    b.classList.add('titlebar-btn');
    const glyph = windowGlyph(b.textContent);
    if (glyph) {
      if (/close$/.test(b.textContent.trim())) b.classList.add('titlebar-btn--close');
      if (!b.getAttribute('aria-label')) b.setAttribute('aria-label', b.textContent.trim().slice(5));
      b.replaceChildren(glyph);
    }
  }
}

export function keepFocusOffControls(bar) {
  bar.addEventListener('mousedown', (e) => {
    if (e.target.closest?.(BUTTON)) e.preventDefault();
  });
}

function setVars(left, right, height) {
  const s = document.documentElement.style;
  s.setProperty('--titlebar-left-inset', `${Math.round(left)}px`);
  s.setProperty('--titlebar-right-inset', `${Math.round(right)}px`);
  s.setProperty('--titlebar-height', `${Math.round(height)}px`);
}

export function initTitleBarInsets({ shell = globalThis.__OMBREL_SHELL__, mac = isMac() } = {}) {
  if (!isDesktopShell() && !shell) return;
  const topbar = document.getElementById('topbar');
  let fullScreen = false;
  let asked = 0;
  if (mac) setVars(MAC_LEFT, 0, MAC_HEIGHT);
  const askFullScreen = () => {
    if (!mac || typeof shell?.window?.isFullscreen !== 'function') return;
    const mine = ++asked;
    Promise.resolve(shell.window.isFullscreen()).then((fs) => {
      if (mine !== asked || !!fs === fullScreen) return;
      fullScreen = !!fs;
      measure();
    }, () => {});
  };
  let bar = null;

  function height() {
    if (!bar || !topbar) return;
    const was = topbar.style.minHeight;
    topbar.style.minHeight = '0';
    const h = topbar.getBoundingClientRect().height;
    topbar.style.minHeight = was;
    bar.style.height = `${h}px`;
  }
  function measure() {
    const buttons = bar ? [...bar.querySelectorAll(BUTTON)] : [];
    const barH = bar?.getBoundingClientRect().height ?? 0;
    if (!buttons.length) {
      if (mac) setVars(fullScreen ? 0 : MAC_LEFT, 0, MAC_HEIGHT);
      else setVars(0, 0, barH);
      return;
    }
    const rb = bar.getBoundingClientRect();
    const rects = buttons.map((b) => b.getBoundingClientRect());
    const left = Math.min(...rects.map((r) => r.left));
    const right = Math.max(...rects.map((r) => r.right));
    if (left - rb.left > rb.right - right) setVars(0, rb.right - left, barH);
    else setVars(right - rb.left, 0, barH);
  }
  let frame = false;
  const redo = () => {
    if (frame) return;
    frame = true;
    requestAnimationFrame(() => {
      frame = false;
      if (bar) {
        repairControls(bar);
        height();
      }
      measure();
    });
  };
  function attach(found) {
    bar = found;
    repairControls(bar);
    keepFocusOffControls(bar);
    height();
    measure();
    new MutationObserver(redo).observe(bar, { childList: true, subtree: true, characterData: true });
    if (typeof ResizeObserver === 'function') {
      const ro = new ResizeObserver(redo);
      ro.observe(bar);
      if (topbar) ro.observe(topbar);
      for (const b of bar.querySelectorAll(BUTTON)) ro.observe(b);
    }
  }
  let tries = 0;
  const look = () => {
    const found = document.querySelector(BAR);
    if (found && (mac || found.querySelector(BUTTON))) {
      attach(found);
      return;
    }
    if (++tries < LOOK_TIMES) setTimeout(look, LOOK_MS);
  };
  look();
  topbar?.addEventListener(TOPBAR_FITTED, redo);
  window.addEventListener('resize', () => {
    redo();
    askFullScreen();
  });
  askFullScreen();
}
