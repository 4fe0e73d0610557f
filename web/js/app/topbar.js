// The top bar's attention badge and "seen all", the sidebar divider, the window
// focus mark and the page-wide notices other modules raise.
import { t } from '../core/i18n.js';
import { shownName, sessionMentioned, sessionHandled } from '../core/link-target.js';
import { nextWaiting } from '../core/view-placement.js';

export const SIDEBAR_MIN = 220;
export const SIDEBAR_MAX = 640;
const SIDEBAR_KEY = 'ombrel-sidebar-w';
const STEP = 16;

export const clampSidebar = (w) => Math.round(Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, w)));

/** The stored width to apply at start, or null ("abc", 0 and missing are ignored). */
export function storedSidebarWidth(text) {
  const n = Number(text);
  return Number.isFinite(n) && n !== 0 && text !== null && text !== '' ? clampSidebar(n) : null;
}

/** Says a text to screen readers through the page's polite live region. */
export function announce(text) {
  const live = document.getElementById('live');
  if (!live) return;
  live.textContent = '';
  requestAnimationFrame(() => { live.textContent = String(text ?? ''); });
}

/** The waiting sessions of a store: [{rid, sid, since}]. */
export function waitingSessions(store) {
  const out = [];
  for (const [rid, r] of store.runners) {
    for (const [sid, s] of r.sessions) if (s.unread && !s.muted) out.push({ rid, sid, since: s.unread_since || 0 });
  }
  return out;
}

/** deps: store, openForAttention(rid, sid), markSeen(rid, sid), showToast(text), openFromSidebar(rid, sid). */
export function createTopbar(deps) {
  const badge = document.getElementById('ombrel-badge');
  const seenAll = document.getElementById('seen-all');
  const visited = new Set();
  let shownText = '';

  const sink = {
    update(state) {
      const count = state?.count ?? 0;
      if (badge) badge.hidden = count === 0;
      if (seenAll) seenAll.hidden = count === 0;
      if (count === 0 || !badge) return;
      const text = t('attention.badge', { count }, '{count} waiting');
      if (text !== shownText) {
        shownText = text;
        badge.textContent = text;
      }
    },
  };

  badge?.addEventListener('click', () => {
    const waiting = waitingSessions(deps.store);
    const live = new Set(waiting.map((w) => `${w.rid}\n${w.sid}`));
    for (const k of [...visited]) if (!live.has(k)) visited.delete(k);
    const next = nextWaiting(waiting, (w) => visited.has(`${w.rid}\n${w.sid}`));
    if (!next) return;
    visited.add(`${next.rid}\n${next.sid}`);
    deps.openForAttention(next.rid, next.sid);
  });
  seenAll?.addEventListener('click', () => {
    for (const w of waitingSessions(deps.store)) deps.markSeen(w.rid, w.sid);
  });

  // The sidebar divider.
  const divider = document.getElementById('divider');
  const sidebar = document.getElementById('sidebar');
  const setWidth = (w) => {
    const v = clampSidebar(w);
    document.documentElement.style.setProperty('--sidebar-w', `${v}px`);
    try { localStorage.setItem(SIDEBAR_KEY, String(v)); } catch { /* this page only */ }
    return v;
  };
  let stored = null;
  try { stored = storedSidebarWidth(localStorage.getItem(SIDEBAR_KEY)); } catch { /* defaults */ }
  if (stored !== null) document.documentElement.style.setProperty('--sidebar-w', `${stored}px`);
  divider?.addEventListener('mousedown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    divider.classList.add('dragging');
    const body = document.body.style;
    const was = { sel: body.userSelect, cursor: body.cursor };
    body.userSelect = 'none';
    body.cursor = 'col-resize';
    const move = (ev) => setWidth(ev.clientX - (sidebar?.getBoundingClientRect().left ?? 0));
    const up = () => {
      divider.classList.remove('dragging');
      body.userSelect = was.sel;
      body.cursor = was.cursor;
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  });
  divider?.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    e.preventDefault();
    const now = sidebar?.getBoundingClientRect().width ?? SIDEBAR_MIN;
    setWidth(now + (e.key === 'ArrowLeft' ? -STEP : STEP));
  });

  // The window focus mark.
  const mark = () => document.body.classList.toggle('ov-window-blurred', !document.hasFocus());
  window.addEventListener('focus', mark);
  window.addEventListener('blur', mark);
  mark();

  // Page-wide notices.
  document.addEventListener('ombrel:clipboard-set', () => deps.showToast(t('common.copiedToClipboard', undefined, 'Copied to clipboard')));
  document.addEventListener('ombrel:nothing-to-copy', () => deps.showToast(t('common.nothingToCopy', undefined, 'Nothing was selected. In an agent that grabs the mouse, select with Alt+drag.')));
  document.addEventListener('ombrel:session-link', (e) => {
    const d = e.detail ?? {};
    const byHandle = typeof d.handle === 'string' && d.handle;
    const name = shownName(byHandle ? `@${d.handle}` : String(d.name || d.text || ''));
    const found = byHandle ? sessionHandled(deps.store.runners, d.rid, d.handle) : sessionMentioned(deps.store.runners, d.rid, d);
    if (found.kind === 'one') deps.openFromSidebar(found.rid, found.sid);
    else if (found.kind === 'many') deps.showToast(t('session.linkManyNamed', { name }, 'More than one session is named {name}'));
    else deps.showToast(t('session.linkNotFound', { name }, 'No session named {name}'));
  });

  return { sink, visited };
}
