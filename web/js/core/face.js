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
    wrench.setAttribute('aria-pressed', String(!!showDetail));
  }
  const open = detailHost.classList.contains('rd-open') || !detailHost.hidden;
  if (showDetail) {
    buildDetail?.(detailHost);
    if (open) return;
    liveHost.hidden = true;
    detailHost.hidden = false;
    if (reduced()) detailHost.classList.add('rd-open');
    else requestAnimationFrame(() => requestAnimationFrame(() => detailHost.classList.add('rd-open')));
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

