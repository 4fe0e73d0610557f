// The web view's own context menu shows only in text fields; right clicks on a
// session row open that session's actions.

const EDITABLE = 'input, textarea, [contenteditable=""], [contenteditable="true"], [contenteditable="plaintext-only"]';

export function keepsNativeMenu(target) {
  return !!target?.closest?.(EDITABLE) || !!target?.isContentEditable;
}

export function suppressNativeContextMenu(root = document) {
  const onMenu = (e) => {
    if (!keepsNativeMenu(e.target)) e.preventDefault();
  };
  root.addEventListener('contextmenu', onMenu);
  return () => root.removeEventListener('contextmenu', onMenu);
}

/** {button, rid, sid} of the session row under a right click, or null. */
export function sessionMenuOwner(target) {
  if (!target?.closest || keepsNativeMenu(target) || target.closest('.termhost')) return null;
  const row = target.closest('.ov-row--session[data-rid][data-sid]');
  const button = row?.querySelector('.sess-menu');
  if (!button) return null;
  return { button, rid: row.dataset.rid, sid: row.dataset.sid };
}
