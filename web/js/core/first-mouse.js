// The click that only activates an inactive window must not press what is under
// it (macOS inside the desktop shell).
import { isMac, isDesktopShell } from './platform.js';

const TYPES = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'pointercancel', 'click', 'auxclick', 'contextmenu'];

export function installFirstMouseGuard(onActivate, { force = false, doc = document } = {}) {
  if (!force && !(isMac() && isDesktopShell())) return false;
  let swallowing = false;
  let pressDecided = false;
  const handle = (e) => {
    const type = e.type;
    if (type === 'pointerdown' || type === 'mousedown') {
      const held = e.buttons ?? 0;
      const several = (held & (held - 1)) !== 0;
      if (!several && (type === 'pointerdown' || !pressDecided)) {
        pressDecided = true;
        swallowing = !doc.hasFocus();
        if (swallowing) onActivate?.(e.target);
      }
    }
    const isClick = type === 'click' || type === 'auxclick';
    // A click made from the keyboard (no click count) always passes.
    if (swallowing && !(isClick && e.detail === 0)) {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (isClick) swallowing = false;
    }
    if (type === 'pointerup' || type === 'mouseup' || type === 'pointercancel') pressDecided = false;
  };
  for (const type of TYPES) doc.addEventListener(type, handle, true);
  return true;
}
