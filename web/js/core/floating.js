// One floating menu at a time, appended to the page and following its anchor
// across sidebar rebuilds: when the anchor row is redrawn, the menu moves to the
// new row; when the row is gone, the menu closes.
import { hydrate, showMenu, hideMenu, menuOpen } from '../../vendor/ombrel-ui/ui.js';

let open = null;

function finderOf(anchor) {
  const row = anchor.closest?.('[data-rid]');
  if (!row) return null;
  const cls = row.classList[0] ?? '';
  const data = {};
  for (const k of ['kind', 'rid', 'sid', 'cmd', 'tkey']) if (row.dataset[k] !== undefined) data[k] = row.dataset[k];
  const aCls = anchor.classList[0] ?? '';
  const same = [...row.querySelectorAll(anchor.tagName)].filter((n) => (n.classList[0] ?? '') === aCls);
  return { cls, data, inSidebar: !!anchor.closest('#sidebar'), tag: anchor.tagName, aCls, index: same.indexOf(anchor) };
}

function findAgain(f) {
  const scope = f.inSidebar ? document.getElementById('sidebar') : document;
  if (!scope) return null;
  const sel = (f.cls ? `.${CSS.escape(f.cls)}` : '') + Object.entries(f.data)
    .map(([k, v]) => `[data-${k.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`)}="${CSS.escape(v)}"]`).join('');
  const row = sel ? scope.querySelector(sel) : null;
  if (!row) return null;
  const same = [...row.querySelectorAll(f.tag)].filter((n) => (n.classList[0] ?? '') === f.aCls);
  return same[f.index] ?? null;
}

export function openFloating(element, place = {}, onClosed) {
  closeFloating();
  document.body.append(element);
  hydrate(element);
  showMenu(element, place.anchor ? { anchor: place.anchor } : { at: place.at });
  if (!menuOpen(element)) {
    element.remove();
    return false;
  }
  const rec = { element, anchor: place.anchor ?? null, finder: place.anchor ? finderOf(place.anchor) : null, onClosed };
  open = rec;
  element.addEventListener('toggle', (e) => {
    // The toggle event comes late: a menu shown again at a re-drawn anchor meanwhile stays.
    if (e.newState !== 'closed' || rec.moving || element.matches(':popover-open')) return;
    if (open === rec) open = null;
    element.remove();
    rec.onClosed?.();
  });
  return true;
}

export function closeFloating() {
  if (open) hideMenu(open.element);
}

/** After a sidebar render: re-show the open menu at its re-drawn anchor, or close it. */
export function followAnchor() {
  const rec = open;
  if (rec && !rec.element.isConnected) {
    open = null;
    return;
  }
  // A menu closed a moment ago (by a choice that also redrew the sidebar) stays closed: its
  // toggle event, which forgets it, may not have come yet.
  if (!rec || !rec.anchor || rec.anchor.isConnected || !menuOpen(rec.element)) return;
  const again = rec.finder ? findAgain(rec.finder) : null;
  if (!again) {
    closeFloating();
    return;
  }
  rec.anchor = again;
  rec.moving = true;
  hideMenu(rec.element, { quiet: true });
  rec.moving = false;
  showMenu(rec.element, { anchor: again });
}
