// The keyboard: chords in the page (caught before the terminal sees them), the
// actions the desktop shell's menus and key monitor send, and two single keys on
// the dashboard.
import { shortcutFor, nativeActionGate } from '../core/keymap.js';
import { leaves, resizeSplitFor } from '../core/pane-tree.js';

// An open modal dialog, menu or pop-up of the kit. Where the web view has no popovers the kit
// marks open menus by a class, and ":popover-open" is a selector error: each part is asked
// alone, so that error cannot hide the others.
const OVERLAY = ['dialog.ov-modal[open]', '.ov-menu.ov-menu--open', '.ov-popup.ov-popup--open', '.ov-menu:popover-open', '.ov-popup:popover-open'];

function overlayOpen() {
  return OVERLAY.some((sel) => {
    try { return !!document.querySelector(sel); } catch { return false; }
  });
}

const ARROW = { left: 'ArrowLeft', right: 'ArrowRight', up: 'ArrowUp', down: 'ArrowDown' };

/**
 * deps: views (the app's views), vs, bound (bindings), nativeSide, closeWindow(),
 * openSidebarTab(kind) ("new" or "open"), anyRunner().
 */
export function createKeys(deps) {
  const { views, vs } = deps;
  const active = () => vs.workspaces[vs.activeWs];
  const freeActive = () => active()?.kind === 'free';

  function runShortcut(op, arg) {
    const v = active();
    switch (op) {
      case 'tab.new': views.addView(); return;
      case 'close': {
        if (!v) return;
        if (v.kind === 'direct') {
          if (vs.workspaces.length === 1) deps.closeWindow?.();
          return;
        }
        if (v.kind !== 'free') { views.removeView(v.id); return; }
        const ls = leaves(v.root);
        if (ls.length > 1) views.closeNode(vs.focusedPaneId && ls.some((l) => l.id === vs.focusedPaneId) ? vs.focusedPaneId : ls[0].id);
        else views.removeView(v.id);
        return;
      }
      case 'tab.step': {
        const n = vs.workspaces.length;
        if (n > 1) views.switchView(((vs.activeWs + arg) % n + n) % n);
        return;
      }
      case 'tab.goto': if (arg < vs.workspaces.length && arg !== vs.activeWs) views.switchView(arg); return;
      case 'tab.move': {
        if (!freeActive()) return;
        const i = vs.activeWs;
        const j = i + arg;
        if (j < 0 || j >= vs.workspaces.length || vs.workspaces[j].kind !== 'free') return;
        const ws = vs.workspaces;
        [ws[i], ws[j]] = [ws[j], ws[i]];
        vs.activeWs = j;
        views.renderWorkspaces();
        return;
      }
      case 'pane.split': {
        if (!freeActive()) return;
        const ls = leaves(v.root);
        const leaf = ls.find((l) => l.id === vs.focusedPaneId) ?? ls[0];
        if (leaf) views.splitNode(leaf.id, arg);
        return;
      }
      case 'pane.focus': {
        if (!freeActive()) return;
        const to = views.neighbour(arg);
        if (to) views.focusPane(to);
        return;
      }
      case 'pane.resize': {
        if (!freeActive() || !vs.focusedPaneId) return;
        const split = resizeSplitFor(v.root, vs.focusedPaneId, arg);
        const node = split && document.querySelector(`#stage [data-split-id="${CSS.escape(split.id)}"] > .ov-split__divider`);
        node?.dispatchEvent(new KeyboardEvent('keydown', { key: ARROW[arg], bubbles: true }));
        return;
      }
      default: // window.close and app.quit are the desktop shell's own
    }
  }

  function runnerOrderKeeps(e, action) {
    if (action.op !== 'pane.resize' || (action.arg !== 'up' && action.arg !== 'down')) return false;
    const handle = e.target?.closest?.('[data-ov-runner-order]:not([data-ov-order-off]) [data-ov-runner-handle]');
    if (!handle) return false;
    // The card moves when it has a neighbour on that side in the list (the list also holds
    // its announcement region, which is no neighbour).
    const item = handle.closest('[data-ov-runner-id]');
    const items = item ? [...item.parentElement.children].filter((c) => c.hasAttribute('data-ov-runner-id')) : [];
    const at = items.indexOf(item);
    return at >= 0 && (action.arg === 'up' ? at > 0 : at < items.length - 1);
  }

  function onKeyDown(e) {
    if (overlayOpen()) return;
    const action = shortcutFor(e, deps.bound, deps.nativeSide);
    if (!action || runnerOrderKeeps(e, action)) return;
    e.preventDefault();
    e.stopPropagation();
    if (e.repeat && !action.repeat) return;
    runShortcut(action.op, action.arg);
  }

  const gate = nativeActionGate();
  function onNativeAction(id) {
    if (typeof id !== 'string' || overlayOpen()) return;
    const action = gate(id);
    if (action) runShortcut(action.op, action.arg);
  }

  function onSingleKey(e) {
    if (e.key === 'Escape' || e.metaKey || e.ctrlKey || e.altKey || overlayOpen()) return;
    const t = e.target;
    if (t?.closest?.('input, textarea, select, [contenteditable=""], [contenteditable="true"], .xterm') || t?.isContentEditable) return;
    // An empty pane's own panels (its composer, its list) are where the user starts a session in that pane.
    if (t?.closest?.('.ov-emptypane')) return;
    if (e.key !== 'n' && e.key !== 'r') return;
    if (!deps.anyRunner()) return;
    deps.openSidebarTab(e.key === 'n' ? 'new' : 'open');
  }

  return { runShortcut, onKeyDown, onNativeAction, onSingleKey };
}
