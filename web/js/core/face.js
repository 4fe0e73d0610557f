// A pane's two faces: its terminal, or the detail of its session.

import { t } from './i18n.js';

export function faceToggle(pressed, onClick) {
  return {
    name: 'wrench', icon: 'settings', pressed: !!pressed, onClick,
    label: pressed ? t('detail.wrenchBack', undefined, 'Back to terminal') : t('detail.wrenchOpen', undefined, 'Detail & settings'),
  };
}

const reduced = () => !!globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches;

export function applyFace({ liveHost, detailHost, showDetail, buildDetail, refit, focusLive, wrench }) {
  if (wrench) {
    wrench.classList.toggle('is-on', !!showDetail);
    wrench.setAttribute('aria-pressed', String(!!showDetail));
  }
  const open = detailHost.classList.contains('rd-open') || !detailHost.hidden;
  if (showDetail) {
    buildDetail?.(detailHost);
    if (open) return;
    detailHost.hidden = false;
    if (reduced()) {
      liveHost.hidden = true;
      detailHost.classList.add('rd-open');
      return;
    }
    // The card slides down over the terminal, which steps aside only once the card is in place
    // (and not at all when the detail is closed again meanwhile).
    const settle = (e) => {
      if (e && e.target !== detailHost) return;
      detailHost.removeEventListener('transitionend', settle);
      detailHost.removeEventListener('transitioncancel', settle);
      if (detailHost.classList.contains('rd-open')) liveHost.hidden = true;
    };
    detailHost.addEventListener('transitionend', settle);
    detailHost.addEventListener('transitioncancel', settle);
    requestAnimationFrame(() => requestAnimationFrame(() => {
      if (detailHost.hidden) { settle(); return; }
      detailHost.classList.add('rd-open');
      const cs = globalThis.getComputedStyle?.(detailHost);
      if (!cs || !String(cs.transitionDuration ?? '').split(',').some((d) => parseFloat(d) > 0)) settle();
    }));
    return;
  }
  if (!open) return;
  const hadFocus = detailHost.contains(document.activeElement);
  liveHost.hidden = false;
  refit?.();
  if (hadFocus) focusLive?.();
  const wasOpen = detailHost.classList.contains('rd-open');
  detailHost.classList.remove('rd-open');
  // Without a transition on the host no transitionend ever comes: hide it at once.
  const cs = globalThis.getComputedStyle?.(detailHost);
  const animated = !!cs && String(cs.transitionDuration ?? '').split(',').some((d) => parseFloat(d) > 0);
  if (reduced() || !wasOpen || !animated) {
    detailHost.hidden = true;
    return;
  }
  const done = () => { detailHost.hidden = true; detailHost.removeEventListener('transitionend', done); detailHost.removeEventListener('transitioncancel', done); };
  detailHost.addEventListener('transitionend', done);
  detailHost.addEventListener('transitioncancel', done);
}

