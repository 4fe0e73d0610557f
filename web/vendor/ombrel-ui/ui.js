// ombrel-storybook 0.88.1 — the kit's runtime.
//
// Markup declares what it is by classes and `data-ov-*` attributes; hydration attaches one
// behaviour object per matching selector to each element, once. Beside hydration the runtime
// owns four shared services: menus and popups, tooltips, toasts, and the heartbeat (one
// 125 ms clock for every looping animation). Importing the module hydrates the document,
// watches it for added elements and starts the heartbeat in automatic mode.
//
// Texts from outside reach the page only as text (textContent, attribute values).

import { toast as toastEl, toastRegion as toastRegionEl, swapChildren, setComposing } from './markup.js';

export { swapChildren };

// ---- small helpers --------------------------------------------------------------------------

export const flag = (node, name) => !!node?.hasAttribute?.(`data-${name}`) && node.getAttribute(`data-${name}`) !== 'false';
export const attr = (node, name, fallback = '') => (node?.hasAttribute?.(`data-${name}`) ? node.getAttribute(`data-${name}`) : fallback);

const motionQuery = typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : null;
export const prefersReducedMotion = () => !!motionQuery?.matches;

export function on(node, type, handler, options) {
  node.addEventListener(type, handler, options);
  return () => node.removeEventListener(type, handler, options);
}

const emit = (node, name, detail) => node.dispatchEvent(new CustomEvent(name, { bubbles: true, detail }));
const isTyping = (t) => !!t && (t.matches?.('input, textarea, select, [contenteditable=""], [contenteditable="true"], .ov-inline-input') || t.isContentEditable);
const enabled = (n) => !n.disabled && n.getAttribute('aria-disabled') !== 'true';

// ---- hydration ------------------------------------------------------------------------------

const table = [];
const claims = new WeakMap();

export function register(selector, Behaviour) { table.push([selector, Behaviour]); combined = null; }

let combined = null;
export function hydrate(root = document) {
  // One walk finds every candidate; each selector then picks its own, in table order.
  combined ??= table.map(([sel]) => sel).join(', ');
  const candidates = root.querySelectorAll ? [...root.querySelectorAll(combined)] : [];
  if (root.nodeType === 1 && root.matches(combined)) candidates.unshift(root);
  if (!candidates.length) return 0;
  let count = 0;
  for (const [selector, Behaviour] of table) {
    for (const node of candidates) {
      if (!node.matches(selector)) continue;
      let mine = claims.get(node);
      if (mine?.has(selector)) continue;
      if (!mine) claims.set(node, (mine = new Map()));
      try {
        mine.set(selector, new Behaviour(node));
        count++;
      } catch (err) {
        // Claimed all the same, so a broken element is not retried on every mutation.
        mine.set(selector, null);
        console.error(`[ov] ${selector} failed to initialise`, node, err);
      }
    }
  }
  return count;
}

// The behaviour attached to an element for a selector (for the application and tests).
export const behaviourOf = (node, selector) => claims.get(node)?.get(selector) ?? null;

// Behaviours listen through one document listener per event type instead of one listener per
// element, so hydrating a thousand rows costs little more than finding them.
const delegated = new Map();
function listen(type, selector, handler, capture = false) {
  const key = `${type}:${capture}`;
  let list = delegated.get(key);
  if (!list) {
    delegated.set(key, (list = []));
    document.addEventListener(type, (e) => {
      for (const [sel, fn] of list) {
        const node = e.target?.closest?.(sel);
        const b = node && behaviourOf(node, sel);
        if (b) fn(b, e, node);
      }
    }, capture);
  }
  list.push([selector, handler]);
}

let watcher = null;
export function autoInit(root = document) {
  hydrate(root);
  if (watcher) return;
  watcher = new MutationObserver((records) => {
    for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 1 && n.isConnected) hydrate(n);
  });
  watcher.observe(root === document ? document.documentElement : root, { childList: true, subtree: true });
}
export function stopAutoInit() { watcher?.disconnect(); watcher = null; }

// ---- finding the element an opener names ----------------------------------------------------

// Pairs an opener with the element it names by id, even when a template repeats the same ids
// (a menu beside each of several identical buttons): the nearest ancestor that holds the id
// decides, and twins of the opener split the document into regions.
export function findNamed(opener, id, twinSelector, { own = false } = {}) {
  if (!id) return null;
  if (opener.id === id) return opener;
  if (opener.isConnected && !document.getElementById(id)) return null;
  // Every element with the id, found once (the id selector is a fast lookup), then the
  // ancestors are tried from the opener outward.
  let top = opener;
  while (top.parentNode && top.parentNode.nodeType === 1) top = top.parentNode;
  const scope = opener.isConnected ? document : top;
  const all = [...scope.querySelectorAll(`#${CSS.escape(id)}`)];
  for (let a = opener.parentElement; a; a = a.parentElement) {
    const hits = all.filter((h) => a.contains(h));
    if (!hits.length) continue;
    if (hits.length === 1 && !own) return hits[0];
    const twins = twinSelector ? [...a.querySelectorAll(twinSelector)].filter((t) => t !== opener && !t.contains(opener) && !opener.contains(t)) : [];
    if (!twins.length) return hits[0];
    const after = (x, y) => !!(x.compareDocumentPosition(y) & Node.DOCUMENT_POSITION_FOLLOWING);
    const nextTwin = twins.find((t) => after(opener, t));
    return hits.find((h) => after(opener, h) && (!nextTwin || after(h, nextTwin))) ?? null;
  }
  return null;
}

// ---- menus and popups -----------------------------------------------------------------------

export const POINTER_INSET = 3;
const EDGE = 8;
const hasPopover = typeof HTMLElement !== 'undefined' && 'showPopover' in HTMLElement.prototype;
const menus = new WeakMap();
let fallbackOpen = null;

const isPopup = (m) => m.classList.contains('ov-popup');
const openClass = (m) => (isPopup(m) ? 'ov-popup--open' : 'ov-menu--open');

export function menuOpen(menu) {
  if (!menu) return false;
  if (hasPopover && menu.hasAttribute('popover')) { try { return menu.matches(':popover-open'); } catch { /* not a popover */ } }
  return menu.classList.contains(openClass(menu));
}

function record(menu) {
  let r = menus.get(menu);
  if (!r) {
    r = { x: 0, y: 0, askedX: 0, askedY: 0, anchor: null, back: null, had: null, quiet: false, ro: null };
    menus.set(menu, r);
    // The record itself, not a lookup: a menu removed meanwhile is forgotten, but its anchor
    // must still learn that it closed.
    menu.addEventListener('toggle', (e) => { if (e.newState === 'closed') closed(menu, r); });
  }
  return r;
}

function setPos(menu, x, y) {
  const r = record(menu);
  r.x = x; r.y = y;
  menu.style.setProperty('--ov-menu-x', `${Math.round(x)}px`);
  menu.style.setProperty('--ov-menu-y', `${Math.round(y)}px`);
}

function place(menu) {
  const r = record(menu);
  const H = innerHeight;
  if (r.anchor?.isConnected) {
    const a = r.anchor.getBoundingClientRect();
    menu.style.removeProperty('--ov-menu-max-h');
    const h = menu.offsetHeight;
    let top = a.bottom + 4;
    const below = H - EDGE - top;
    if (h > below) {
      const above = a.top - 4 - EDGE;
      if (above > below) {
        if (h > above) menu.style.setProperty('--ov-menu-max-h', `${Math.floor(above)}px`);
        top = Math.max(EDGE, a.top - 4 - Math.min(h, above));
      } else if (h > below) menu.style.setProperty('--ov-menu-max-h', `${Math.floor(below)}px`);
    }
    r.askedX = a.left; r.askedY = top;
    setPos(menu, a.left, top);
  }
  fitMenu(menu);
}

// Keeps the menu inside the window, allowing the pointer inset past an edge it was asked at.
export function fitMenu(menu) {
  const r = record(menu);
  const W = innerWidth, H = innerHeight;
  const w = menu.offsetWidth, h = menu.offsetHeight;
  const maxRight = Math.min(W, Math.max(W - EDGE, r.askedX + 2 * POINTER_INSET));
  const maxBottom = Math.min(H, Math.max(H - EDGE, r.askedY + 2 * POINTER_INSET));
  let x = r.askedX, y = r.askedY;
  if (x + w > maxRight) x = Math.max(0, x - (x + w - maxRight));
  if (y + h > maxBottom) y = Math.max(0, y - (y + h - maxBottom));
  setPos(menu, x, y);
}

const firstItem = (list) => [...list.querySelectorAll(':scope > li > .ov-menu__item, :scope > .ov-menu__item')].find(enabled);

export function showMenu(menu, placement = {}) {
  if (!menu) return;
  // The press on the anchor closed the menu that was open there; its click closes, it does not
  // open again (the anchor toggles), also for a menu its caller builds afresh on each click.
  if (placement.anchor && pressedAnchor === placement.anchor) { pressedAnchor = null; return; }
  const r = record(menu);
  const prevAnchor = r.anchor;
  r.anchor = placement.anchor ?? null;
  r.back = placement.back ?? placement.anchor ?? (document.activeElement !== document.body ? document.activeElement : null);
  r.had = document.activeElement;
  r.quiet = false;
  if (prevAnchor && prevAnchor !== r.anchor) prevAnchor.setAttribute('aria-expanded', 'false');
  if (placement.at) { r.askedX = placement.at.x; r.askedY = placement.at.y; setPos(menu, placement.at.x, placement.at.y); }
  else if (!placement.anchor) { r.askedX = r.x; r.askedY = r.y; }
  if (hasPopover && menu.hasAttribute('popover')) {
    if (!menuOpen(menu)) menu.showPopover();
  } else {
    if (fallbackOpen && fallbackOpen !== menu) hideMenu(fallbackOpen);
    menu.classList.add(openClass(menu));
    fallbackOpen = menu;
    menu.dispatchEvent(new ToggleEventish('toggle', 'closed', 'open'));
  }
  place(menu);
  r.anchor?.setAttribute('aria-expanded', 'true');
  if (!r.ro && typeof ResizeObserver === 'function') {
    r.ro = new ResizeObserver(() => { if (!menu.isConnected) { r.ro.disconnect(); r.ro = null; menus.delete(menu); } else if (menuOpen(menu)) place(menu); });
    r.ro.observe(menu);
  }
  const target = isPopup(menu)
    ? menu.querySelector('[autofocus]') ?? menu
    : firstItem(menu.querySelector('.ov-menu__list') ?? menu);
  target?.focus({ preventScroll: true });
}

class ToggleEventish extends Event {
  constructor(type, oldState, newState) { super(type); this.oldState = oldState; this.newState = newState; }
}

export function hideMenu(menu, { quiet = false } = {}) {
  if (!menu || !menuOpen(menu)) return;
  const r = record(menu);
  r.quiet ||= quiet;
  if (hasPopover && menu.hasAttribute('popover')) menu.hidePopover();
  else {
    menu.classList.remove(openClass(menu));
    if (fallbackOpen === menu) fallbackOpen = null;
    menu.dispatchEvent(new ToggleEventish('toggle', 'open', 'closed'));
  }
}

function closed(menu, r = record(menu)) {
  closeBranches(menu);
  r.anchor?.setAttribute('aria-expanded', 'false');
  const focus = document.activeElement;
  if (!r.quiet && (!focus || focus === document.body || focus === r.had || menu.contains(focus)) && r.back?.isConnected) r.back.focus({ preventScroll: true });
  r.quiet = false;
}

// A press outside an open menu closes it quietly; a press on its anchor then does not reopen it.
let pressedAnchor = null;
if (typeof document !== 'undefined') {
  document.addEventListener('pointerdown', (e) => {
    pressedAnchor = null;
    for (const menu of document.querySelectorAll('.ov-menu, .ov-popup')) {
      if (!menuOpen(menu) || menu.contains(e.target)) continue;
      const r = record(menu);
      if (r.anchor && r.anchor.contains(e.target)) { pressedAnchor = r.anchor; setTimeout(() => { pressedAnchor = null; }, 600); }
      r.quiet = true;
      if (!hasPopover || !menu.hasAttribute('popover')) hideMenu(menu, { quiet: true });
    }
  }, true);
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && fallbackOpen) hideMenu(fallbackOpen);
  });
}

// ---- menu branches --------------------------------------------------------------------------

function openBranch(branch, focus) {
  const parent = branch.querySelector(':scope > .ov-menu__item--parent');
  const sub = branch.querySelector(':scope > .ov-menu__sub');
  if (!sub) return;
  for (const other of branch.parentElement.querySelectorAll(':scope > .ov-menu__branch')) if (other !== branch) closeBranch(other);
  // Pointing moves over the parent again and again; an open sub-list keeps where it was put.
  if (branch.classList.contains('ov-menu__branch--open')) { if (focus) firstItem(sub)?.focus(); return; }
  sub.inert = false;
  parent?.setAttribute('aria-expanded', 'true');
  // The open class shows the sub-list beside its parent; it is measured there.
  branch.classList.add('ov-menu__branch--open');
  const rect = sub.getBoundingClientRect();
  sub.classList.toggle('ov-menu__sub--flip', rect.right > innerWidth - EDGE);
  const excess = rect.bottom - (innerHeight - EDGE);
  if (excess > 0) sub.style.transform = `translateY(${-Math.min(excess, Math.max(0, rect.top - EDGE))}px)`;
  if (focus) firstItem(sub)?.focus();
}

function closeBranch(branch) {
  const sub = branch.querySelector(':scope > .ov-menu__sub');
  if (!sub) return;
  for (const b of sub.querySelectorAll(':scope > .ov-menu__branch')) closeBranch(b);
  sub.inert = true;
  sub.classList.remove('ov-menu__sub--flip');
  sub.style.removeProperty('transform');
  branch.querySelector(':scope > .ov-menu__item--parent')?.setAttribute('aria-expanded', 'false');
  branch.classList.remove('ov-menu__branch--open');
}
const closeBranches = (menu) => { for (const b of menu.querySelectorAll('.ov-menu__branch')) closeBranch(b); };

class MenuBehaviour {
  constructor(menu) {
    this.menu = menu;
    menu.addEventListener('keydown', (e) => this.key(e));
    menu.addEventListener('click', (e) => this.click(e));
    menu.addEventListener('pointerover', (e) => {
      const item = e.target.closest?.('.ov-menu__item');
      if (!item || !menu.contains(item)) return;
      const level = item.closest('ul');
      for (const b of level.querySelectorAll(':scope > .ov-menu__branch')) if (!b.contains(item)) closeBranch(b);
      if (item.classList.contains('ov-menu__item--parent')) openBranch(item.parentElement, false);
      // The pointed item becomes the current one, so the item the menu focused on opening does
      // not stay lit beside it; the arrows then go on from where the pointer is.
      if (enabled(item) && document.activeElement !== item) item.focus({ preventScroll: true });
    });
    menu.addEventListener('focusout', (e) => {
      if (menuOpen(menu) && e.relatedTarget && !menu.contains(e.relatedTarget)) { record(menu).quiet = true; hideMenu(menu, { quiet: true }); }
    });
  }
  items(level) { return [...level.querySelectorAll(':scope > li > .ov-menu__item')].filter(enabled); }
  key(e) {
    const item = e.target.closest?.('.ov-menu__item');
    const level = item?.closest('ul') ?? this.menu.querySelector('.ov-menu__list');
    const list = level ? this.items(level) : [];
    const i = list.indexOf(item);
    const go = (n) => { e.preventDefault(); list[(n + list.length) % list.length]?.focus(); };
    switch (e.key) {
      case 'Tab': {
        e.preventDefault();
        const back = record(this.menu).back;
        hideMenu(this.menu, { quiet: true });
        if (back?.isConnected) back.focus();
        return;
      }
      case 'ArrowDown': return go(i + 1);
      case 'ArrowUp': return go(i < 0 ? -1 : i - 1);
      case 'Home': return go(0);
      case 'End': return go(-1);
      case 'ArrowRight':
      case 'Enter':
        if (item?.classList.contains('ov-menu__item--parent')) { e.preventDefault(); openBranch(item.parentElement, true); }
        return;
      case 'ArrowLeft':
      case 'Escape': {
        const sub = item?.closest('.ov-menu__sub');
        if (sub) { e.preventDefault(); e.stopPropagation(); const branch = sub.parentElement; closeBranch(branch); branch.querySelector(':scope > .ov-menu__item')?.focus(); }
        else if (e.key === 'Escape' && !hasPopover) hideMenu(this.menu);
        return;
      }
      default:
    }
  }
  click(e) {
    const item = e.target.closest?.('.ov-menu__item');
    if (!item || !enabled(item)) return;
    if (item.classList.contains('ov-menu__item--parent')) {
      const branch = item.parentElement;
      if (branch.classList.contains('ov-menu__branch--open')) closeBranch(branch); else openBranch(branch, false);
      return;
    }
    hideMenu(this.menu);
  }
}

const MENU_HOST = '[data-ov-menu], [data-ov-menu-open]';
class MenuHost {
  constructor(host) {
    this.host = host;
    this.name = host.getAttribute('data-ov-menu') ?? host.getAttribute('data-ov-menu-open');
    // The pairing itself happens when the menu opens; here only whether the name finds a
    // popover at all (a lookup by id for hosts in the document).
    const byId = host.isConnected ? document.getElementById(this.name) : null;
    const found = byId?.hasAttribute('popover') || (!host.isConnected || byId) && this.menu();
    if (!found) console.warn(`[ov] data-ov-menu="${this.name}" found no popover`);
  }
  menu() {
    const m = findNamed(this.host, this.name, MENU_HOST);
    return m && m.hasAttribute('popover') ? m : null;
  }
  contextmenu(e) {
    const m = this.menu();
    if (!m) return;
    e.preventDefault();
    const keyboard = e.button !== 2 && e.clientX === 0 && e.clientY === 0;
    if (keyboard) {
      const rect = this.host.getBoundingClientRect();
      showMenu(m, { at: { x: rect.left + 8, y: rect.bottom + 4 }, back: this.host });
    } else showMenu(m, { at: { x: e.clientX - POINTER_INSET, y: e.clientY - POINTER_INSET }, back: this.host });
  }
  click(e) {
    if (!this.host.hasAttribute('data-ov-menu-open')) return;
    const m = this.menu();
    if (!m) return;
    e.preventDefault();
    // A click that follows the press which closed the menu is told apart by showMenu.
    if (menuOpen(m)) { pressedAnchor = null; hideMenu(m); return; }
    showMenu(m, { anchor: this.host });
  }
}
if (typeof document !== 'undefined') {
  listen('contextmenu', MENU_HOST, (b, e) => b.contextmenu(e));
  listen('click', MENU_HOST, (b, e) => b.click(e));
}

// ---- tooltips -------------------------------------------------------------------------------

const tips = new WeakMap();
const liveTips = new Set();
let tipCount = 0;
let shownTip = null;
let lastHiddenAt = -Infinity;
let keyboardModality = false;

function tipDelay() {
  const raw = getComputedStyle(document.documentElement).getPropertyValue('--tip-delay').trim();
  const m = /^([\d.]+)(ms|s)$/.exec(raw);
  if (!m) return 350;
  return Number(m[1]) * (m[2] === 's' ? 1000 : 1);
}
const fold = (s) => String(s ?? '').trim().replace(/\s+/g, ' ').toLowerCase();
function nameOf(target) {
  const ids = target.getAttribute('aria-labelledby');
  if (ids) return ids.split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ');
  return target.getAttribute('aria-label') ?? target.textContent ?? '';
}

function tipHost(target) {
  for (let a = target.parentElement; a; a = a.parentElement) {
    if (a.matches('dialog[open]')) return a;
    try { if (a.matches('[popover]:popover-open')) return a; } catch { /* no popover support */ }
  }
  return document.body;
}

function placeTip(rec) {
  const t = rec.target.getBoundingClientRect();
  const tip = rec.el;
  const bar = rec.target.closest('.ov-topbar');
  let y = t.bottom + 6;
  if (bar) y = Math.max(y, bar.getBoundingClientRect().bottom);
  // Measured at the window's left edge, with the whole width to take: at its last place near
  // the right edge it would wrap narrower than it is drawn once moved.
  tip.style.setProperty('--ov-tip-x', '0px');
  const box = tip.getBoundingClientRect();
  const h = box.height, w = Math.ceil(box.width);
  let side = 'below';
  if (y + h > innerHeight - EDGE && t.top - 6 - h >= 0) { y = t.top - 6 - h; side = 'above'; }
  const x = Math.min(Math.max(EDGE, t.left + t.width / 2 - w / 2), Math.max(EDGE, innerWidth - EDGE - w));
  tip.style.setProperty('--ov-tip-x', `${Math.round(x)}px`);
  tip.style.setProperty('--ov-tip-y', `${Math.round(y)}px`);
  tip.dataset.side = side;
}

function sweepTips() {
  for (const rec of liveTips) if (!rec.target.isConnected) { rec.el?.remove(); liveTips.delete(rec); if (shownTip === rec) shownTip = null; }
}

function showTip(rec, how) {
  if (!rec.target.isConnected) return;
  if (!rec.text || rec.target.getAttribute('aria-expanded') === 'true') return;
  const named = rec.target.getAttribute('data-ov-menu-open');
  if (named) { const m = findNamed(rec.target, named, '[data-ov-menu-open]'); if (m && menuOpen(m)) return; }
  sweepTips();
  if (shownTip && shownTip !== rec) hideTip(shownTip, { refocus: false });
  const host = tipHost(rec.target);
  tipElement(rec);
  if (rec.el.parentElement !== host) host.append(rec.el);
  rec.el.hidden = false;
  rec.shownBy = how;
  shownTip = rec;
  placeTip(rec);
}

function hideTip(rec, { refocus = true } = {}) {
  clearTimeout(rec.showTimer);
  clearTimeout(rec.leaveTimer);
  if (!rec.el || rec.el.hidden) return;
  rec.el.hidden = true;
  if (shownTip === rec) shownTip = null;
  if (rec.shownBy === 'hover') lastHiddenAt = performance.now();
  rec.shownBy = null;
  if (refocus) {
    const f = document.activeElement;
    const frec = f && tips.get(f);
    if (frec && frec !== rec && keyboardModality && !frec.quiet) showTip(frec, 'focus');
  }
}

function describe(rec) {
  const differs = rec.text && fold(rec.text) !== fold(nameOf(rec.target));
  const had = rec.target.getAttribute('aria-describedby');
  const list = (had ?? '').split(/\s+/).filter((x) => x && x !== rec.id);
  if (differs) { tipElement(rec); list.push(rec.id); }
  const next = list.join(' ');
  if (next) { if (had !== next) rec.target.setAttribute('aria-describedby', next); } else if (had != null) rec.target.removeAttribute('aria-describedby');
}

const pendingTips = [];
function flushTips() {
  const list = pendingTips.splice(0).filter((t) => !t.isConnected);
  if (list.length) document.body.append(...list);
}

function tipEnter(rec, e) {
  if (e.pointerType === 'touch') return;
  rec.hovered = true;
  clearTimeout(rec.leaveTimer);
  if (rec.quiet) return;
  const warm = (shownTip && shownTip !== rec && shownTip.shownBy === 'hover') || performance.now() - lastHiddenAt < 400;
  if (warm) showTip(rec, 'hover');
  else { clearTimeout(rec.showTimer); rec.showTimer = setTimeout(() => { if (rec.hovered && rec.target.isConnected) showTip(rec, 'hover'); }, tipDelay()); }
}
function tipLeave(rec) {
  rec.hovered = false;
  clearTimeout(rec.showTimer);
  clearTimeout(rec.leaveTimer);
  rec.leaveTimer = setTimeout(() => {
    if (rec.onTip || rec.hovered) return;
    if (rec.focused && keyboardModality && !rec.quiet) { rec.shownBy = 'focus'; return; }
    hideTip(rec);
  }, 120);
}

// The tooltip record of the nearest element with one, from an event's target outward.
function tipRecOf(node) {
  for (let n = node; n && n.nodeType === 1; n = n.parentElement) { const r = tips.get(n); if (r) return r; }
  return null;
}

// The tooltip element is made when it is first needed: when it shows, or when its text must
// describe the target (aria-describedby needs an element to point at).
function tipElement(rec) {
  if (rec.el) return rec.el;
  const el = document.createElement('div');
  el.className = 'ov-tip';
  el.setAttribute('role', 'tooltip');
  el.id = rec.id;
  el.hidden = true;
  el.textContent = rec.text;
  el.addEventListener('pointerenter', () => { rec.onTip = true; clearTimeout(rec.leaveTimer); });
  el.addEventListener('pointerleave', () => { rec.onTip = false; hideTip(rec); });
  rec.el = el;
  if (rec.target.isConnected) {
    pendingTips.push(el);
    if (pendingTips.length === 1) queueMicrotask(flushTips);
  }
  return el;
}

export function tip(target, text) {
  let rec = tips.get(target);
  if (rec) { rec.update(text); return rec.handle; }
  const id = `ov-tip-${++tipCount}`;
  rec = { target, id, el: null, text: '', title: target.getAttribute('title'), showTimer: 0, leaveTimer: 0, hovered: false, onTip: false, focused: false, quiet: false, shownBy: null };
  if (rec.title != null) target.removeAttribute('title');
  rec.update = (t) => {
    rec.text = t == null ? '' : String(t);
    if (rec.el) rec.el.textContent = rec.text;
    describe(rec);
    if (!rec.text) hideTip(rec);
    else if (rec.el && !rec.el.hidden) placeTip(rec);
  };
  tips.set(target, rec);
  liveTips.add(rec);
  rec.handle = {
    update: (t) => rec.update(t),
    destroy: () => {
      hideTip(rec, { refocus: false });
      rec.el?.remove();
      liveTips.delete(rec);
      tips.delete(target);
      const list = (target.getAttribute('aria-describedby') ?? '').split(/\s+/).filter((x) => x && x !== id);
      if (list.length) target.setAttribute('aria-describedby', list.join(' ')); else target.removeAttribute('aria-describedby');
      if (rec.title != null) target.setAttribute('title', rec.title);
    },
  };
  rec.update(text);
  return rec.handle;
}

if (typeof document !== 'undefined') {
  document.addEventListener('pointerover', (e) => {
    const rec = tipRecOf(e.target);
    if (rec && !(e.relatedTarget && rec.target.contains(e.relatedTarget))) tipEnter(rec, e);
  });
  document.addEventListener('pointerout', (e) => {
    const rec = tipRecOf(e.target);
    if (rec && !(e.relatedTarget && rec.target.contains(e.relatedTarget))) tipLeave(rec);
  });
  document.addEventListener('focusin', (e) => {
    const rec = tips.get(e.target);
    if (!rec) return;
    rec.focused = true;
    let visible = keyboardModality;
    try { visible = e.target.matches(':focus-visible') && keyboardModality; } catch { /* older engines */ }
    if (visible && !rec.quiet) showTip(rec, 'focus');
  });
  document.addEventListener('focusout', (e) => {
    const rec = tips.get(e.target);
    if (!rec) return;
    rec.focused = false;
    rec.quiet = false;
    if (rec.shownBy === 'focus') hideTip(rec, { refocus: false });
  });
  for (const type of ['pointerdown', 'click']) {
    document.addEventListener(type, (e) => {
      const rec = tipRecOf(e.target);
      if (rec) { rec.quiet = true; hideTip(rec, { refocus: false }); }
    });
  }
}

if (typeof document !== 'undefined') {
  // A shown tooltip whose target left the document goes at the next pointer move, focus
  // change or key press.
  const gone = () => { if (shownTip && !shownTip.target.isConnected) hideTip(shownTip, { refocus: false }); };
  document.addEventListener('pointermove', gone, true);
  document.addEventListener('focusin', gone, true);
  document.addEventListener('keydown', (e) => {
    keyboardModality = true;
    gone();
    if (e.key === 'Escape' && shownTip) { shownTip.quiet = true; hideTip(shownTip, { refocus: false }); }
  }, true);
  document.addEventListener('pointerdown', () => { keyboardModality = false; }, true);
  const hideShown = (e) => { if (shownTip && (e.type !== 'scroll' || e.target === document || e.target.contains?.(shownTip.target))) hideTip(shownTip, { refocus: false }); };
  document.addEventListener('scroll', hideShown, true);
  addEventListener('resize', hideShown);
  addEventListener('blur', hideShown);
  document.addEventListener('mouseleave', hideShown);
}

let tipWatcher = null;
class DeclaredTip {
  constructor(node) {
    this.handle = tip(node, node.getAttribute('data-ov-tip'));
    if (!tipWatcher) {
      tipWatcher = new MutationObserver((records) => {
        for (const r of records) behaviourOf(r.target, '[data-ov-tip]')?.handle.update(r.target.getAttribute('data-ov-tip'));
      });
      tipWatcher.observe(document.documentElement, { attributes: true, subtree: true, attributeFilter: ['data-ov-tip'] });
    }
  }
  destroy() { this.handle.destroy(); }
}

// ---- toasts ---------------------------------------------------------------------------------

let region = null;
export function showToast(text, { tone = 'info', ms } = {}) {
  if (!region || !region.isConnected) { region = toastRegionEl(); document.body.append(region); }
  const node = toastEl(text, { tone });
  region.append(node);
  let leaveTimer = 0, removeTimer = 0;
  const leave = () => {
    clearTimeout(leaveTimer);
    if (!node.isConnected || node.classList.contains('ov-toast--leaving')) return;
    node.classList.add('ov-toast--leaving');
    if (prefersReducedMotion()) node.remove();
    else removeTimer = setTimeout(() => node.remove(), 250);
  };
  leaveTimer = setTimeout(leave, ms ?? (tone === 'error' ? 7000 : 4000));
  return () => { clearTimeout(removeTimer); leave(); };
}

// ---- the heartbeat --------------------------------------------------------------------------

const BEAT_MS = 125;
const ANIMATED = [
  '.ov-state--working .ov-state__glyph', '.ov-state--compacting .ov-state__glyph', '.ov-state--pulse.ov-state--waiting .ov-state__glyph',
  '.ov-term-stub__cursor', '.ov-view__cell--alert', '.ov-row--unread .ov-sess-state', '.ov-pane--unread', '.ov-conn--connecting',
  '.ov-ctx[data-cache="soon"]', '.ov-ctx[data-cache="late"]', '.ov-spinner',
].join(', ');
const SPINNERS = '.ov-spinner, .ov-state__glyph--spin';
const REST = Object.freeze({ beat: 0, pulse: 1, breathe: 2 });

const beat = { n: 0, timer: 0, wanted: false, driven: false, auto: false, observer: null, frame: 0, listeners: new Set(), written: {} };

function writeRootAttr(name, value) {
  const root = document.documentElement;
  if (beat.written[name] === value && (value === null) === !root.hasAttribute(name)) return;
  beat.written[name] = value;
  if (value === null) root.removeAttribute(name); else if (root.getAttribute(name) !== value) root.setAttribute(name, value);
}

function tick() {
  const n = beat.n++;
  const state = { beat: n % 8, pulse: Math.floor(n / 4) % 2 === 0 ? 1 : 0, breathe: Math.floor(n / 5) % 4 };
  writeRootAttr('data-pulse', String(state.pulse));
  writeRootAttr('data-breathe', String(state.breathe));
  writeRootAttr('data-beat', document.querySelector(SPINNERS) ? String(state.beat) : null);
  for (const l of beat.listeners) l(state);
}

function mayRun() { return beat.wanted && document.visibilityState !== 'hidden' && !prefersReducedMotion(); }

function reconcile() {
  if (mayRun()) {
    if (!beat.timer) { tick(); beat.timer = setInterval(tick, BEAT_MS); }
    return;
  }
  const wasRunning = !!beat.timer;
  if (beat.timer) { clearInterval(beat.timer); beat.timer = 0; }
  for (const a of ['data-pulse', 'data-breathe', 'data-beat']) writeRootAttr(a, null);
  if (wasRunning) for (const l of beat.listeners) l(REST);
}

function autoCheck() {
  beat.frame = 0;
  beat.wanted = !!document.querySelector(ANIMATED);
  reconcile();
}

function watchAnimated(onOff) {
  if (onOff && !beat.observer) {
    beat.observer = new MutationObserver((records) => {
      if (records.every((r) => r.type === 'attributes' && r.target === document.documentElement)) return;
      if (!beat.frame) beat.frame = requestAnimationFrame(autoCheck);
    });
    beat.observer.observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: ['class', 'data-cache'] });
  } else if (!onOff && beat.observer) {
    beat.observer.disconnect();
    beat.observer = null;
    if (beat.frame) cancelAnimationFrame(beat.frame);
    beat.frame = 0;
  }
}

// Automatic mode: the heartbeat runs while an animated element is on the page.
export function startBeat() {
  if (beat.driven) return;
  beat.auto = true;
  watchAnimated(true);
  autoCheck();
}
// Driven mode: the application says whether it is wanted; automatic mode does not come back.
export function setBeating(wanted) {
  beat.driven = true;
  beat.auto = false;
  watchAnimated(false);
  beat.wanted = !!wanted;
  reconcile();
}
export function stopBeat() {
  beat.auto = false;
  watchAnimated(false);
  beat.wanted = false;
  reconcile();
}
export function onBeat(listener) { beat.listeners.add(listener); return () => beat.listeners.delete(listener); }
export function beatState() {
  if (!beat.timer) return { ...REST };
  const n = Math.max(0, beat.n - 1);
  return { beat: n % 8, pulse: Math.floor(n / 4) % 2 === 0 ? 1 : 0, breathe: Math.floor(n / 5) % 4 };
}
export const setWaiting = setBeating;
export const startHeartbeat = startBeat;
export const stopHeartbeat = stopBeat;
export function syncHeartbeat() {}
// For checks of the "one timer at most" rule.
export const heartbeatRunning = () => !!beat.timer;

if (typeof document !== 'undefined') {
  document.addEventListener('visibilitychange', reconcile);
  motionQuery?.addEventListener?.('change', reconcile);
}

// ---- folding --------------------------------------------------------------------------------

export function foldTargetOf(control) {
  const key = control.getAttribute('data-key');
  if (key != null) {
    const tree = control.closest('.ov-ftree') ?? document;
    return tree.querySelector(`.ov-ftree-sub[data-for="${CSS.escape(key)}"]`);
  }
  const card = control.closest('.ov-runner-card');
  return card && control.closest('.ov-runner-card__head') ? card : null;
}
export function isFolded(control) {
  const t = foldTargetOf(control);
  if (!t) return control.getAttribute('aria-expanded') === 'false';
  return t.classList.contains('ov-ftree-sub--collapsed') || t.classList.contains('ov-runner-card--collapsed');
}
export function setFolded(control, folded) {
  const t = foldTargetOf(control);
  control.setAttribute('aria-expanded', String(!folded));
  const caret = control.querySelector('.ov-row__caret, .ov-runner-card__caret') ?? control.closest('.ov-row')?.querySelector('.ov-row__caret');
  if (caret) caret.textContent = folded ? '▸' : '▾';
  if (!t) return;
  const cls = t.classList.contains('ov-runner-card') ? 'ov-runner-card--collapsed' : 'ov-ftree-sub--collapsed';
  t.classList.toggle(cls, folded);
  const inner = t.classList.contains('ov-runner-card') ? t.querySelector('.ov-runner-card__body') : t;
  if (inner && inner !== t) { inner.inert = folded; inner.setAttribute('aria-hidden', String(folded)); }
  else if (inner) { for (const c of t.children) { c.inert = folded; } t.setAttribute('aria-hidden', String(folded)); }
  if (flag(control, 'ov-lazy')) { if (!folded) t.setAttribute('aria-busy', 'true'); else t.removeAttribute('aria-busy'); }
}

// ---- widget behaviours ----------------------------------------------------------------------

class ModalOpen {
  constructor(node) {
    node.addEventListener('click', () => {
      const id = node.getAttribute('data-ov-modal-open');
      const d = findNamed(node, id, '[data-ov-modal-open]');
      if (d instanceof HTMLDialogElement) { if (!d.open) d.showModal(); } else console.warn(`[ov] data-ov-modal-open="${id}" found no dialog`);
    });
  }
}
class ModalClose {
  constructor(node) { node.addEventListener('click', () => node.closest('dialog')?.close()); }
}
class ModalDialog {
  constructor(d) {
    let downOutside = false;
    // Outside means beyond the dialog's own card: its padding around the box is still the card,
    // and a press there (a slip past a field's edge) must not throw away what was typed.
    const outside = (e) => {
      const r = d.getBoundingClientRect();
      return e.clientX < r.left || e.clientX > r.right || e.clientY < r.top || e.clientY > r.bottom;
    };
    d.addEventListener('pointerdown', (e) => { downOutside = e.target === d && outside(e); });
    d.addEventListener('click', (e) => { if (downOutside && e.target === d && outside(e)) d.close(); downOutside = false; });
  }
}

class Switch {
  constructor(node) {
    this.node = node;
    if (!node.hasAttribute('role')) node.setAttribute('role', 'switch');
    if (!node.hasAttribute('aria-checked')) node.setAttribute('aria-checked', 'false');
  }
  click() {
    const node = this.node;
    if (!enabled(node)) return;
    const checked = node.getAttribute('aria-checked') !== 'true';
    node.setAttribute('aria-checked', String(checked));
    emit(node, 'ov:switch', { checked });
  }
}
if (typeof document !== 'undefined') listen('click', '[data-ov-switch]', (b) => b.click());

// The shared roving pattern: the checked item is the only tab stop; arrows move and select.
function rove(items, current, key, { wrap = true } = {}) {
  const list = items.filter(enabled);
  if (!list.length) return null;
  const i = list.indexOf(current);
  if (key === 'Home') return list[0];
  if (key === 'End') return list[list.length - 1];
  const step = key === 'ArrowRight' || key === 'ArrowDown' ? 1 : key === 'ArrowLeft' || key === 'ArrowUp' ? -1 : 0;
  if (!step) return null;
  let j = i + step;
  if (wrap) j = (j + list.length) % list.length; else j = Math.max(0, Math.min(list.length - 1, j));
  return list[j];
}

const AXIS_BASE = { theme: 'dark', skin: 'default', density: 'normal' };
class Seg {
  constructor(group) {
    this.group = group;
    this.axis = group.getAttribute('data-ov-seg-axis');
    const radios = this.radios();
    const checked = radios.find((r) => r.getAttribute('aria-checked') === 'true' || r.checked) ?? radios[0];
    for (const r of radios) r.tabIndex = r === checked ? 0 : -1;
    if (this.axis && checked && this.value(checked) !== AXIS_BASE[this.axis]) this.apply(this.value(checked));
    group.addEventListener('click', (e) => { const r = e.target.closest?.('[role="radio"], input[type="radio"]'); if (r && group.contains(r) && enabled(r)) this.choose(r); });
    group.addEventListener('keydown', (e) => {
      if (isTyping(e.target) && e.target.type !== 'radio') return;
      const next = rove(this.radios(), e.target.closest?.('[role="radio"], input[type="radio"]'), e.key);
      if (next) { e.preventDefault(); next.focus(); this.choose(next); }
    });
  }
  radios() { return [...this.group.querySelectorAll('[role="radio"], input[type="radio"]')]; }
  value(r) { return r.getAttribute('data-value') ?? (r instanceof HTMLInputElement ? r.value : r.getAttribute('value')); }
  choose(r) {
    for (const o of this.radios()) {
      const on = o === r;
      if (o.type === 'radio') o.checked = on; else o.setAttribute('aria-checked', String(on));
      o.tabIndex = on ? 0 : -1;
    }
    const value = this.value(r);
    if (this.axis) this.apply(value);
    emit(this.group, 'ov:segchange', { axis: this.axis, value });
  }
  apply(value) {
    const root = document.documentElement;
    const name = `data-${this.axis}`;
    if (value === AXIS_BASE[this.axis]) root.removeAttribute(name); else root.setAttribute(name, value);
    if (this.axis === 'theme') root.style.removeProperty('color-scheme');
  }
}

// Visible rows: not inside a hidden, inert or folded part (read without forcing a layout).
const treeRows = (tree) => [...tree.querySelectorAll('[role="treeitem"]')].filter((r) => !r.closest('[hidden], [inert], .ov-ftree-sub--collapsed'));
class Tree {
  constructor(tree) {
    this.tree = tree;
    this.typed = '';
    this.typedAt = 0;
    if (!tree.querySelector('[role="treeitem"][tabindex="0"]')) {
      const first = [...tree.querySelectorAll('[role="treeitem"]')].find((r) => !r.closest('[hidden], [inert], .ov-ftree-sub--collapsed'));
      if (first) first.tabIndex = 0;
    }
    // Where the focus was before the row's own click handling ran (see click).
    tree.addEventListener('click', () => { this.focusBefore = document.activeElement; }, true);
    tree.addEventListener('click', (e) => this.click(e));
    tree.addEventListener('dblclick', (e) => { const row = this.rowOf(e.target); if (row && this.mode() === 'enter' && !this.isFold(row)) emit(row, 'ov:treeactivate', { row }); });
    tree.addEventListener('keydown', (e) => this.key(e));
  }
  mode() { return this.tree.getAttribute('data-ov-tree-activate') === 'enter' ? 'enter' : 'click'; }
  rowOf(t) { const r = t.closest?.('[role="treeitem"]'); return r && this.tree.contains(r) ? r : null; }
  isFold(row) { return row.hasAttribute('data-ov-fold') || row.hasAttribute('aria-expanded'); }
  select(row, focus = true) {
    for (const r of this.tree.querySelectorAll('[role="treeitem"]')) {
      const on = r === row;
      r.classList.toggle('ov-row--active', on);
      if (on) r.setAttribute('aria-selected', 'true'); else r.removeAttribute('aria-selected');
      r.tabIndex = on ? 0 : -1;
    }
    if (focus) row.focus({ preventScroll: false });
    emit(row, 'ov:treeselect', { row });
  }
  click(e) {
    const row = this.rowOf(e.target);
    if (!row) return;
    const control = e.target.closest('input, button, a, select, textarea, [role="switch"], [role="button"]');
    if (control && control !== row && row.contains(control) && !control.classList.contains('ov-row__caret')) return;
    // The row's own click ran first; when it sent the focus out of the tree
    // (it opened something that takes the keyboard, a terminal), the focus
    // stays there rather than coming back.
    const f = document.activeElement;
    this.select(row, !(f && f !== this.focusBefore && f !== document.body && !this.tree.contains(f)));
    if (this.mode() === 'click' && !this.isFold(row)) emit(row, 'ov:treeactivate', { row });
  }
  toggle(row) { setFolded(row, !isFolded(row)); emit(row, 'ov:fold', { key: row.getAttribute('data-key'), folded: isFolded(row), target: foldTargetOf(row), load: !isFolded(row) && flag(row, 'ov-lazy') }); }
  key(e) {
    if (isTyping(e.target)) return;
    const row = this.rowOf(e.target);
    const rows = treeRows(this.tree);
    const i = rows.indexOf(row);
    const pick = (r) => { if (r) { e.preventDefault(); this.select(r); } };
    switch (e.key) {
      case 'ArrowDown': return pick(rows[Math.min(rows.length - 1, i + 1)]);
      case 'ArrowUp': return pick(rows[Math.max(0, i - 1)]);
      case 'Home': return pick(rows[0]);
      case 'End': return pick(rows[rows.length - 1]);
      case 'ArrowRight':
        if (row && this.isFold(row)) {
          e.preventDefault();
          if (isFolded(row)) this.toggle(row);
          else { const t = foldTargetOf(row); const first = t && treeRows(t)[0]; if (first) this.select(first); }
        }
        return;
      case 'ArrowLeft':
        if (!row) return;
        e.preventDefault();
        if (this.isFold(row) && !isFolded(row)) this.toggle(row);
        else {
          const sub = row.parentElement?.closest('.ov-ftree-sub');
          const key = sub?.getAttribute('data-for');
          const parent = key != null ? this.tree.querySelector(`[data-key="${CSS.escape(key)}"]`) : null;
          if (parent) this.select(parent);
        }
        return;
      case 'Enter':
      case ' ':
        if (!row) return;
        // A control inside the row (an action button, a field) takes its own keys.
        if (e.target !== row && e.target.closest?.('button, a, input, select, textarea, [role="switch"], [role="button"]') && !e.target.classList.contains('ov-row__caret')) return;
        if (this.isFold(row)) { if (row.tagName !== 'BUTTON') { e.preventDefault(); this.toggle(row); } }
        else { e.preventDefault(); emit(row, 'ov:treeactivate', { row }); }
        return;
      default:
        if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
          const now = performance.now();
          if (now - this.typedAt > 1000) this.typed = '';
          this.typedAt = now;
          this.typed += e.key.toLowerCase();
          const start = this.typed.length === 1 ? i + 1 : Math.max(0, i);
          for (let k = 0; k < rows.length; k++) {
            const r = rows[(start + k) % rows.length];
            if (r.textContent.trim().toLowerCase().startsWith(this.typed)) { e.preventDefault(); this.select(r); break; }
          }
        }
    }
  }
}

class Fold {
  constructor(control) {
    const t = foldTargetOf(control);
    const folded = t ? (t.classList.contains('ov-ftree-sub--collapsed') || t.classList.contains('ov-runner-card--collapsed')) : control.getAttribute('aria-expanded') === 'false';
    control.setAttribute('aria-expanded', String(!folded));
    if (control.getAttribute('role') === 'treeitem') return; // the tree toggles its own rows
    control.addEventListener('click', (e) => {
      if (e.target.closest('input, a') && e.target !== control) return;
      const now = !isFolded(control);
      setFolded(control, now);
      emit(control, 'ov:fold', { key: control.getAttribute('data-key'), folded: now, target: foldTargetOf(control), load: !now && flag(control, 'ov-lazy') });
    });
  }
}

class InlineEdit {
  constructor(node) {
    this.node = node;
    if (!node.hasAttribute('tabindex')) node.tabIndex = 0;
    if (!node.hasAttribute('title')) node.title = 'Double-click or press Enter to rename';
  }
  start() {
    const node = this.node;
    if (node.querySelector('.ov-inline-input')) return;
    const from = node.textContent;
    const input = document.createElement('input');
    input.className = 'ov-inline-input';
    input.value = from;
    input.setAttribute('aria-label', node.getAttribute('aria-label') || 'Rename');
    node.textContent = '';
    node.append(input);
    input.focus();
    input.select();
    let done = false;
    const finish = (commit) => {
      if (done) return;
      done = true;
      const to = input.value.trim();
      const refocus = document.activeElement === input;
      input.remove();
      const changed = commit && to !== '' && to !== from;
      node.textContent = changed ? to : from;
      if (refocus) node.focus();
      if (changed) emit(node, 'ov:rename', { from, to });
    };
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      else if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    input.addEventListener('blur', () => finish(true));
    input.addEventListener('click', (e) => e.stopPropagation());
    input.addEventListener('dblclick', (e) => e.stopPropagation());
  }
}

if (typeof document !== 'undefined') {
  listen('dblclick', '[data-ov-edit]', (b, e) => { if (!e.target.closest('.ov-inline-input')) { e.preventDefault(); b.start(); } });
  listen('keydown', '[data-ov-edit]', (b, e, node) => { if (e.key === 'Enter' && e.target === node) { e.preventDefault(); b.start(); } });
}

class Tabs {
  constructor(list) {
    this.list = list;
    list.addEventListener('click', (e) => { const t = e.target.closest?.('[role="tab"]'); if (t && list.contains(t) && enabled(t)) this.select(t); });
    list.addEventListener('keydown', (e) => {
      if (isTyping(e.target)) return;
      const next = rove(this.tabs(), e.target.closest?.('[role="tab"]'), e.key);
      if (next) { e.preventDefault(); next.focus(); this.select(next); }
    });
  }
  tabs() { return [...this.list.querySelectorAll('[role="tab"]')]; }
  select(tab) {
    for (const t of this.tabs()) {
      const on = t === tab;
      t.setAttribute('aria-selected', String(on));
      t.tabIndex = on ? 0 : -1;
      // The kit's tab row draws its selected tab by a class; it follows the selection.
      if (t.classList.contains('ov-tabs__tab')) t.classList.toggle('ov-tabs__tab--active', on);
      // The panel that belongs to this tab list when a template repeats the same ids: the
      // one between this list and the next list.
      const panel = findNamed(this.list, t.getAttribute('aria-controls'), '[role="tablist"]', { own: true });
      if (panel) panel.hidden = !on;
    }
    emit(tab, 'ov:tabchange', { id: tab.dataset.id ?? tab.id });
  }
}

class Split {
  constructor(split) {
    this.split = split;
    const divider = split.querySelector(':scope > .ov-split__divider');
    if (!divider) return;
    this.ratio = Number(getComputedStyle(split).getPropertyValue('--ov-split-ratio')) || 0.5;
    const row = () => split.getAttribute('data-ov-split') !== 'col';
    divider.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      divider.setPointerCapture(e.pointerId);
      const move = (ev) => {
        const r = split.getBoundingClientRect();
        const size = row() ? r.width : r.height;
        const pos = row() ? ev.clientX - r.left : ev.clientY - r.top;
        const lo = size > 0 ? Math.min(0.5, 80 / size) : 0.1;
        this.set(size > 0 ? Math.min(1 - lo, Math.max(lo, pos / size)) : 0.5);
      };
      const up = () => { divider.removeEventListener('pointermove', move); divider.removeEventListener('pointerup', up); };
      divider.addEventListener('pointermove', move);
      divider.addEventListener('pointerup', up);
    });
    divider.addEventListener('keydown', (e) => {
      const keys = row() ? ['ArrowLeft', 'ArrowRight'] : ['ArrowUp', 'ArrowDown'];
      const k = keys.indexOf(e.key);
      if (k < 0) return;
      e.preventDefault();
      this.set(Math.min(0.9, Math.max(0.1, this.ratio + (k ? 0.03 : -0.03))));
    });
  }
  set(ratio) {
    this.ratio = Math.round(ratio * 10000) / 10000;
    const kids = [...this.split.children].filter((c) => !c.classList.contains('ov-split__divider'));
    if (kids[0]) kids[0].style.flex = String(this.ratio);
    if (kids[1]) kids[1].style.flex = String(1 - this.ratio);
    this.split.style.setProperty('--ov-split-ratio', String(this.ratio));
    emit(this.split, 'ov:paneresize', { ratio: this.ratio });
  }
}

const utf8Length = (s) => new TextEncoder().encode(s).length;
// The builder's update replaces the count, the send button and the recipient picker: every
// part is looked up when it is needed and the picker's events are taken on the composer, so a
// composer drawn anew keeps counting and its picker keeps opening.
class Composer {
  constructor(node) {
    this.node = node;
    this.area = node.querySelector('textarea');
    this.picker();
    if (!this.area) return;
    this.area.addEventListener('input', () => this.sync());
    this.area.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.isComposing || e.keyCode === 229) return;
      const mode = node.getAttribute('data-send-on') === 'ctrl-enter' ? 'ctrl-enter' : 'enter';
      const go = mode === 'enter' ? !e.shiftKey && !e.altKey && !e.ctrlKey && !e.metaKey : e.ctrlKey || e.metaKey;
      if (!go) return;
      e.preventDefault();
      const send = this.send();
      if (send && !send.disabled) send.click();
    });
    this.mo = new MutationObserver(() => this.sync());
    this.mo.observe(node, { attributes: true, attributeFilter: ['class', 'data-max-bytes'] });
    this.sync();
  }
  send() { return this.node.querySelector('.ov-composer__foot .ov-composer__send, .ov-composer__foot button[type="submit"], .ov-composer__foot button'); }
  limit() { const n = Number(this.node.getAttribute('data-max-bytes')); return Number.isFinite(n) && n > 0 ? n : 8192; }
  sync() {
    const bytes = utf8Length(this.area.value);
    const limit = this.limit();
    const over = bytes > limit;
    const count = this.node.querySelector('.ov-composer__count');
    if (count) {
      const text = `${bytes} / ${limit}`;
      if (count.textContent !== text) count.textContent = text;
      count.classList.toggle('ov-composer__count--over', over);
    }
    const send = this.send();
    if (send) send.disabled = this.node.classList.contains('ov-composer--blocked') || over || !this.area.value.trim();
  }
  picker() {
    const node = this.node;
    const trigger = () => node.querySelector('.ov-composer__to');
    const list = () => node.querySelector('.ov-composer__options');
    const options = () => [...(list()?.querySelectorAll('[role="option"]') ?? [])];
    const open = (v) => {
      const l = list(), t = trigger();
      if (!l || !t) return;
      l.hidden = !v;
      t.setAttribute('aria-expanded', String(v));
      if (v) (options().find((o) => o.getAttribute('aria-selected') === 'true') ?? options()[0])?.focus();
    };
    const choose = (o) => {
      for (const x of options()) x.setAttribute('aria-selected', String(x === o));
      open(false);
      trigger()?.focus();
    };
    node.addEventListener('click', (e) => {
      const t = trigger(), l = list();
      if (!t || !l) return;
      if (t.contains(e.target)) { open(l.hidden); return; }
      const o = e.target.closest('[role="option"]');
      if (o && l.contains(o)) choose(o);
      // The choice drew the composer anew: its list starts closed; the focus goes to the new trigger.
      else if (o?.closest('.ov-composer__options') && !node.contains(o)) { open(false); t.focus(); }
    });
    node.addEventListener('keydown', (e) => {
      const t = trigger(), l = list();
      if (!t || !l) return;
      if (t.contains(e.target)) {
        if (l.hidden && ['ArrowDown', 'ArrowUp', 'Enter', ' '].includes(e.key)) { e.preventDefault(); open(true); }
        return;
      }
      if (!l.contains(e.target)) return;
      const o = e.target.closest('[role="option"]');
      if (e.key === 'Escape') { e.preventDefault(); open(false); t.focus(); return; }
      // A choice by the keyboard is a click on the option, so the composer's own handler hears it.
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); o?.click(); return; }
      const next = rove(options(), o, e.key);
      if (next) { e.preventDefault(); next.focus(); }
    });
    document.addEventListener('pointerdown', (e) => { const l = list(); if (l && !l.hidden && !node.contains(e.target)) open(false); }, true);
  }
}

class TileGrid {
  constructor(grid) {
    this.grid = grid;
    const tiles = this.tiles();
    const checked = tiles.find((t) => t.getAttribute('aria-checked') === 'true') ?? tiles[0];
    for (const t of tiles) t.tabIndex = t === checked ? 0 : -1;
    grid.addEventListener('click', (e) => { const t = e.target.closest?.('[role="radio"]'); if (t && grid.contains(t) && enabled(t)) this.activate(t); });
    grid.addEventListener('keydown', (e) => {
      if (isTyping(e.target)) return;
      const tile = e.target.closest?.('[role="radio"]');
      if (!tile) return;
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); this.activate(tile); return; }
      const list = this.tiles().filter(enabled);
      const i = list.indexOf(tile);
      const cols = Math.max(1, parseInt(getComputedStyle(grid).getPropertyValue('--ov-tile-cols'), 10) || 1);
      let j = null;
      if (e.key === 'ArrowRight') j = (i + 1) % list.length;
      else if (e.key === 'ArrowLeft') j = (i - 1 + list.length) % list.length;
      else if (e.key === 'ArrowDown') j = Math.min(list.length - 1, i + cols);
      else if (e.key === 'ArrowUp') j = Math.max(0, i - cols);
      else if (e.key === 'Home') j = 0;
      else if (e.key === 'End') j = list.length - 1;
      if (j === null) return;
      e.preventDefault();
      list[j].focus();
      if (list[j] !== tile || e.key === 'ArrowDown' || e.key === 'ArrowUp') this.activate(list[j], true);
    });
  }
  tiles() { return [...this.grid.querySelectorAll('[role="radio"]')]; }
  activate(tile, moved = false) {
    const id = tile.dataset.id ?? tile.id;
    if (tile.getAttribute('aria-checked') === 'true') { if (!moved) emit(tile, 'ov:tilereselect', { id }); return; }
    for (const t of this.tiles()) { const on = t === tile; t.setAttribute('aria-checked', String(on)); t.tabIndex = on ? 0 : -1; }
    emit(tile, 'ov:tilepick', { id });
  }
}

// The tile picker: its trigger opens the grid as a popover anchored below it (above it when
// there is more room there, scrolling inside the room it gets) and focuses the checked tile;
// a pick copies the tile's icon into the trigger and its label into the trigger's title.
class TilePicker {
  constructor(picker) {
    this.picker = picker;
    this.trigger = picker.querySelector('.ov-tilepicker__trigger');
    this.pop = picker.querySelector('.ov-popup');
    if (!this.trigger || !this.pop) return;
    this.trigger.addEventListener('click', () => this.toggle());
    this.pop.addEventListener('toggle', (e) => this.trigger.setAttribute('aria-expanded', String(e.newState === 'open')));
    picker.addEventListener('ov:tilepick', (e) => {
      const tile = e.target.closest?.('[role="radio"]');
      if (!tile) return;
      const face = this.trigger.querySelector('.ov-tilepicker__face');
      const art = tile.firstElementChild;
      face?.replaceChildren(...(art ? [art.cloneNode(true)] : []));
      const name = tile.getAttribute('title') ?? tile.getAttribute('aria-label');
      if (name != null) this.trigger.title = name;
      this.close();
    });
    picker.addEventListener('ov:tilereselect', () => this.close());
  }
  isOpen() { try { return this.pop.matches(':popover-open'); } catch { return false; } }
  close() { if (this.isOpen()) this.pop.hidePopover(); }
  toggle() {
    const { trigger, pop } = this;
    if (this.isOpen()) { pop.hidePopover(); return; }
    const r = trigger.getBoundingClientRect();
    pop.style.removeProperty('max-height');
    pop.style.setProperty('--ov-menu-x', `${Math.round(r.left)}px`);
    pop.style.setProperty('--ov-menu-y', `${Math.round(r.bottom + 4)}px`);
    pop.showPopover?.();
    const edge = 8;
    const h = pop.offsetHeight;
    const below = innerHeight - edge - (r.bottom + 4);
    if (h > below) {
      const above = r.top - 4 - edge;
      if (h > Math.max(above, below)) pop.style.maxHeight = `${Math.floor(Math.max(above, below))}px`;
      if (above > below) pop.style.setProperty('--ov-menu-y', `${Math.round(Math.max(edge, r.top - 4 - Math.min(h, above)))}px`);
    }
    pop.querySelector('[role="radio"][aria-checked="true"]')?.focus();
  }
}

// The screen choice: radios for no screen (empty value, sent as null) and screens 1 to 9;
// the screens above 3 are an overflow that the "…" button expands and collapses, and that
// expands by itself when the keyboard moves onto one of them.
class ScreenRadio {
  constructor(group) {
    this.group = group;
    const radios = this.radios();
    const checked = radios.find((r) => r.getAttribute('aria-checked') === 'true') ?? radios[0];
    for (const r of radios) r.tabIndex = r === checked ? 0 : -1;
    this.expand(this.expanded() || !!checked?.classList.contains('ov-screenradio__opt--overflow'));
    group.addEventListener('click', (e) => {
      const more = e.target.closest?.('.ov-screenradio__more');
      if (more && group.contains(more)) {
        // The button belongs to the choice, not to the row or panel around it.
        e.stopPropagation();
        this.expand(!this.expanded());
        return;
      }
      const r = e.target.closest?.('[role="radio"]');
      if (r && group.contains(r) && enabled(r)) this.choose(r);
    });
    group.addEventListener('keydown', (e) => {
      if (isTyping(e.target)) return;
      const cur = e.target.closest?.('[role="radio"]');
      if (!cur || !group.contains(cur)) return;
      const next = rove(this.radios(), cur, e.key);
      if (!next) return;
      e.preventDefault();
      if (next.hidden) this.expand(true);
      next.focus();
      this.choose(next);
    });
  }
  radios() { return [...this.group.querySelectorAll('[role="radio"]')]; }
  expanded() { return this.group.classList.contains('ov-screenradio--expanded'); }
  // Collapsing hides the overflow options but the picked one, which holds the group's tab stop.
  expand(on) {
    this.group.classList.toggle('ov-screenradio--expanded', on);
    for (const o of this.group.querySelectorAll('.ov-screenradio__opt--overflow')) o.hidden = !on && o.getAttribute('aria-checked') !== 'true';
    const more = this.group.querySelector('.ov-screenradio__more');
    if (!more) return;
    const text = on ? attr(this.group, 'ov-fewer-label', 'Show fewer screens') : attr(this.group, 'ov-more-label', 'Show all screens');
    more.setAttribute('aria-expanded', String(on));
    more.setAttribute('aria-label', text);
    more.title = text;
  }
  choose(r) {
    for (const o of this.radios()) {
      const on = o === r;
      o.setAttribute('aria-checked', String(on));
      o.tabIndex = on ? 0 : -1;
    }
    if (!this.expanded()) this.expand(false);
    const v = r.getAttribute('data-value') ?? '';
    emit(this.group, 'ov:screenpick', { value: v === '' ? null : Number(v) });
  }
}

class FolderTreeRails {
  constructor(tree) {
    tree.addEventListener('pointerover', (e) => {
      const cell = e.target.closest?.('.ov-ftree-cell');
      const folder = e.target.closest?.('.ov-ftree-folder');
      const key = cell?.dataset.owner ?? folder?.dataset.key;
      this.light(tree, key);
    });
    tree.addEventListener('pointerleave', () => this.light(tree, null));
  }
  light(tree, key) {
    for (const c of tree.querySelectorAll('.ov-ftree-cell--lit')) if (c.dataset.owner !== key) c.classList.remove('ov-ftree-cell--lit');
    for (const f of tree.querySelectorAll('.ov-ftree-folder--rail-hover')) if (f.dataset.key !== key) f.classList.remove('ov-ftree-folder--rail-hover');
    if (key == null) return;
    for (const c of tree.querySelectorAll(`.ov-ftree-cell[data-owner="${CSS.escape(key)}"]:not(.ov-ftree-cell--void)`)) c.classList.add('ov-ftree-cell--lit');
    tree.querySelector(`.ov-ftree-folder[data-key="${CSS.escape(key)}"]`)?.classList.add('ov-ftree-folder--rail-hover');
  }
}

const RUNNER_TYPE = 'application/x-ov-runner';
let runnerDrag = null; // the one order list whose item is being dragged
if (typeof document !== 'undefined') document.addEventListener('keydown', (e) => { if (e.key === 'Escape') runnerDrag?.mark(null); }, true);

class RunnerOrder {
  constructor(list) {
    this.list = list;
    this.dragged = null;
    this.mo = new MutationObserver(() => this.sync());
    this.mo.observe(list, { childList: true, attributes: true, attributeFilter: ['data-ov-order-off'] });
    this.sync();
    this.wireDrag();
    // Moves asked from outside (the order menu's items, moveRunner).
    list.addEventListener('ov:runnermove', (e) => {
      const item = e.target.closest('[data-ov-runner-id]');
      if (!item || !this.live() || item.parentElement !== list) return;
      const items = this.items();
      const from = items.indexOf(item);
      const to = from + (e.detail?.delta ?? 0);
      if (from < 0 || to < 0 || to >= items.length || to === from) return;
      this.move(item, from, to, e.detail?.via ?? 'menu');
    });
    list.addEventListener('keydown', (e) => {
      if (!this.live() || !e.altKey || !e.shiftKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') || isTyping(e.target)) return;
      const item = this.items().find((it) => this.handle(it).contains(e.target));
      if (!item) return;
      e.preventDefault();
      const items = this.items();
      const from = items.indexOf(item);
      const to = from + (e.key === 'ArrowUp' ? -1 : 1);
      if (to < 0 || to >= items.length) return;
      this.move(item, from, to, 'key');
    });
  }
  items() { return [...this.list.children].filter((c) => c.hasAttribute('data-ov-runner-id')); }
  handle(item) { return item.querySelector('[data-ov-runner-handle]') ?? item; }
  // Dragging: the handle carries the item's id; the place under the pointer is marked on an item
  // with data-ov-drop, and only where a drop would move something.
  wireDrag() {
    const list = this.list;
    list.addEventListener('dragstart', (e) => {
      if (!this.live() || runnerDrag) return;
      const item = this.items().find((it) => this.handle(it) === e.target);
      if (!item) return;
      runnerDrag = this;
      this.dragged = item;
      item.setAttribute('data-ov-dragging', '');
      if (e.dataTransfer) {
        e.dataTransfer.setData(RUNNER_TYPE, item.getAttribute('data-ov-runner-id'));
        e.dataTransfer.effectAllowed = 'move';
      }
    });
    const ours = (e) => runnerDrag === this && [...(e.dataTransfer?.types ?? [])].includes(RUNNER_TYPE);
    list.addEventListener('dragover', (e) => {
      if (!ours(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
      this.mark(this.placeAt(e));
    });
    list.addEventListener('dragleave', (e) => { if (runnerDrag === this && !list.contains(e.relatedTarget)) this.mark(null); });
    list.addEventListener('drop', (e) => {
      if (!ours(e)) return;
      e.preventDefault();
      const place = this.placeAt(e);
      this.mark(null);
      if (place) this.move(this.dragged, place.from, place.to, 'drag');
    });
    list.addEventListener('dragend', () => this.endDrag());
  }
  // {target, where, from, to} for the pointer of a drag event; null where nothing would move.
  placeAt(e) {
    const items = this.items();
    const from = items.indexOf(this.dragged);
    if (from < 0) return null;
    let target = e.target.closest?.('[data-ov-runner-id]');
    while (target && target.parentElement !== this.list) target = target.parentElement?.closest('[data-ov-runner-id]');
    let where;
    if (target) {
      const r = target.getBoundingClientRect();
      where = e.clientY < r.top + r.height / 2 ? 'before' : 'after';
    } else {
      target = items.find((it) => it.getBoundingClientRect().top > e.clientY);
      where = 'before';
      if (!target) { target = items[items.length - 1]; where = 'after'; }
    }
    if (!target || target === this.dragged) return null;
    const j = items.filter((it) => it !== this.dragged).indexOf(target);
    const to = where === 'before' ? j : j + 1;
    return to === from ? null : { target, where, from, to };
  }
  mark(place) {
    for (const n of this.list.querySelectorAll(':scope > [data-ov-drop]')) if (n !== place?.target) n.removeAttribute('data-ov-drop');
    if (place && place.target.getAttribute('data-ov-drop') !== place.where) place.target.setAttribute('data-ov-drop', place.where);
  }
  endDrag() {
    if (runnerDrag !== this) return;
    this.mark(null);
    this.dragged?.removeAttribute('data-ov-dragging');
    this.dragged = null;
    runnerDrag = null;
  }
  live() { return this.items().length > 1 && !this.list.hasAttribute('data-ov-order-off'); }
  sync() { const live = this.live(); for (const it of this.items()) { const h = this.handle(it); if (live) h.setAttribute('draggable', 'true'); else h.removeAttribute('draggable'); } }
  move(item, from, to, via) {
    const items = this.items();
    const focus = document.activeElement;
    if (Math.abs(to - from) === 1) {
      // Swapping moves the neighbour, so the focused item stays in place in the tree.
      const other = items[to];
      if (to < from) item.after(other); else item.before(other);
    } else {
      const ref = items[to];
      if (to > from) ref.after(item); else ref.before(item);
      if (focus && item.contains(focus)) focus.focus();
    }
    const order = this.items().map((it) => it.getAttribute('data-ov-runner-id'));
    const id = item.getAttribute('data-ov-runner-id');
    emit(this.list, 'ov:runnerorder', { order, id, from, to, via });
    // The moved item holds the focus afterwards, whatever moved it (a drag's press focuses
    // nothing, a menu's item is gone), so the next key moves it again.
    if (item.isConnected && !item.contains(document.activeElement)) {
      const h = this.handle(item);
      (h.querySelector(FOCUSABLE) ?? h).focus({ preventScroll: true });
    }
    if (via === 'key') this.handle(item).scrollIntoView?.({ block: 'nearest' });
    let live = this.list.querySelector(':scope > .ov-runner-order__live');
    if (!live) {
      live = document.createElement('div');
      live.className = 'ov-runner-order__live ov-sr-only';
      live.setAttribute('aria-live', 'polite');
      this.list.prepend(live);
    }
    const template = this.list.getAttribute('data-ov-order-moved') ?? '{name} moved to position {pos} of {total}';
    const name = item.getAttribute('data-ov-runner-name') ?? id;
    let text = template.replace('{name}', name).replace('{pos}', String(to + 1)).replace('{total}', String(order.length));
    if (live.textContent === text) text += '\u00a0';
    live.textContent = text;
  }
}

class Pane {
  constructor(pane) {
    this.pane = pane;
    pane.addEventListener('dragover', (e) => this.over(e));
    pane.addEventListener('dragleave', (e) => { if (!pane.contains(e.relatedTarget)) this.clear(); });
    pane.addEventListener('drop', (e) => {
      const r = this.verdict(e);
      this.clear();
      if (!r || !r.ok) return;
      e.preventDefault();
      emit(pane, 'ov:panedrop', { zone: r.zone, kind: r.kind });
    });
    pane.addEventListener('click', (e) => {
      if (e.target.closest('[data-ov-pane-adopt]')) emit(pane, 'ov:paneadopt', {});
      else if (e.target.closest('[data-ov-pane-menu]')) emit(pane, 'ov:panemenu', {});
    });
    pane.addEventListener('contextmenu', (e) => {
      const head = e.target.closest('.ov-pane__head');
      if (!head || !pane.contains(head) || isTyping(e.target) || !head.querySelector('[data-ov-pane-menu]')) return;
      e.preventDefault();
      emit(pane, 'ov:panemenu', { x: Math.max(0, e.clientX - POINTER_INSET), y: Math.max(0, e.clientY - POINTER_INSET) });
    });
  }
  static zone(fx, fy) {
    const d = { left: fx, right: 1 - fx, top: fy, bottom: 1 - fy };
    const [edge, dist] = Object.entries(d).sort((a, b) => a[1] - b[1])[0];
    return dist <= 0.28 ? edge : 'center';
  }
  // A pane built without its drop overlay is not droppable: drags over it are not its own.
  verdict(e) {
    if ([...(e.dataTransfer?.types ?? [])].includes('Files') || !this.pane.querySelector(':scope > .ov-pane__drop')) return null;
    const r = this.pane.getBoundingClientRect();
    const zone = Pane.zone((e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height);
    const answer = typeof this.pane.ovCanDrop === 'function' ? this.pane.ovCanDrop(zone) : true;
    const ok = typeof answer === 'object' && answer ? !!answer.ok : !!answer;
    const kind = typeof answer === 'object' && answer ? answer.kind : undefined;
    return { zone, ok, kind };
  }
  over(e) {
    const r = this.verdict(e);
    if (!r) return;
    e.preventDefault();
    if (!r.ok && e.dataTransfer) e.dataTransfer.dropEffect = 'none';
    const o = this.pane.querySelector(':scope > .ov-pane__drop');
    o.className = ['ov-pane__drop', 'ov-pane__drop--active', `ov-pane__drop--${r.zone}`, r.ok ? '' : 'ov-pane__drop--invalid', r.kind ? `ov-pane__drop--${r.kind}` : ''].filter(Boolean).join(' ');
  }
  clear() { const o = this.pane.querySelector(':scope > .ov-pane__drop'); if (o) o.className = 'ov-pane__drop'; }
}
export const paneDropZone = Pane.zone;

class SettingsRail {
  constructor(shell) {
    this.shell = shell;
    shell.addEventListener('click', (e) => {
      const caret = e.target.closest?.('.ov-settingsshell__caret');
      const item = e.target.closest?.('.ov-settingsshell__item');
      if (!item || !shell.contains(item)) return;
      const node = item.closest('.ov-settingsshell__node');
      if (caret && node?.classList.contains('ov-settingsshell__node--parent')) { this.setOpen(node, !node.classList.contains('ov-settingsshell__node--open')); return; }
      this.select(item);
    });
    shell.addEventListener('keydown', (e) => {
      const item = e.target.closest?.('.ov-settingsshell__item');
      if (!item) return;
      const node = item.closest('.ov-settingsshell__node');
      const parent = node?.classList.contains('ov-settingsshell__node--parent') && node.querySelector('.ov-settingsshell__item') === item;
      if (e.key === 'ArrowRight' && parent) { e.preventDefault(); this.setOpen(node, true); return; }
      if (e.key === 'ArrowLeft' && parent) { e.preventDefault(); this.setOpen(node, false); return; }
      const visible = [...shell.querySelectorAll('.ov-settingsshell__item')].filter((i) => !i.closest('[hidden]') && !i.parentElement.closest('.ov-settingsshell__node:not(.ov-settingsshell__node--open) .ov-settingsshell__sub'));
      const i = visible.indexOf(item);
      const to = { ArrowDown: Math.min(visible.length - 1, i + 1), ArrowUp: Math.max(0, i - 1), Home: 0, End: visible.length - 1 }[e.key];
      if (to !== undefined) { e.preventDefault(); visible[to]?.focus(); }
    });
  }
  setOpen(node, open) {
    node.classList.toggle('ov-settingsshell__node--open', open);
    node.querySelector('.ov-settingsshell__item')?.setAttribute('aria-expanded', String(open));
  }
  select(item) {
    const shell = this.shell;
    const was = item.classList.contains('ov-settingsshell__item--active');
    for (const i of shell.querySelectorAll('.ov-settingsshell__item')) {
      const on = i === item;
      i.classList.toggle('ov-settingsshell__item--active', on);
      if (on) i.setAttribute('aria-selected', 'true'); else i.removeAttribute('aria-selected');
      i.tabIndex = on ? 0 : -1;
    }
    const own = item.closest('.ov-settingsshell__node');
    const holders = new Set();
    for (let n = item.closest('.ov-settingsshell__node--parent'); n; n = n.parentElement?.closest('.ov-settingsshell__node--parent')) holders.add(n);
    for (const n of holders) {
      if (n === own && n.querySelector('.ov-settingsshell__item') === item) this.setOpen(n, was ? !n.classList.contains('ov-settingsshell__node--open') : true);
      else this.setOpen(n, true);
    }
    if (shell.getAttribute('data-autocollapse') === 'true') {
      for (const n of shell.querySelectorAll('.ov-settingsshell__node--parent')) if (!holders.has(n)) this.setOpen(n, false);
    }
    emit(shell, 'ov:settingsnav', { id: item.dataset.id });
  }
}

// ---- runner tabs' "New session" region --------------------------------------------------------

const openPopoverIn = (node) => {
  try { if (node.querySelector(':popover-open')) return true; } catch { /* no popover support */ }
  return [...node.querySelectorAll('.ov-menu, .ov-popup')].some(menuOpen);
};

class RunnerTabsNew {
  constructor(wrap) {
    this.wrap = wrap;
    wrap.addEventListener('click', (e) => {
      const plus = e.target.closest?.('.ov-rtabs__new');
      const trigger = plus ?? e.target.closest?.('[data-ov-new-session]');
      if (!trigger || trigger.closest('.ov-rtabs-wrap') !== wrap || !enabled(trigger)) return;
      const open = this.isOpen();
      if (plus) this.set(!open);
      else if (!open) this.set(true);
    });
    wrap.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape' || e.defaultPrevented || !this.isOpen()) return;
      const plus = this.plus();
      const region = this.region();
      const onPlus = !!plus && e.target === plus;
      if (!onPlus && !(region && region.contains(e.target))) return;
      // A popover or menu inside the region closes first; the region waits for the next Escape.
      const owner = e.target.closest('[popover], .ov-menu, .ov-popup');
      if (region && ((owner && region.contains(owner)) || openPopoverIn(region))) return;
      e.preventDefault();
      this.set(false, { refocus: true });
    });
    // Choosing a tab leaves the region.
    wrap.addEventListener('ov:tabchange', (e) => {
      if (e.target.closest('.ov-rtabs-wrap') === wrap && this.isOpen()) this.set(false);
    });
  }
  plus() { return [...this.wrap.querySelectorAll('.ov-rtabs__new')].find((p) => p.closest('.ov-rtabs-wrap') === this.wrap) ?? null; }
  regionId() { return this.plus()?.getAttribute('aria-controls') ?? ''; }
  region() {
    const id = this.regionId();
    return id ? [...this.wrap.children].find((c) => c.id === id) ?? null : null;
  }
  isOpen() { return this.wrap.classList.contains('ov-rtabs-wrap--new'); }
  set(open, { refocus = false } = {}) {
    const plus = this.plus();
    const region = this.region();
    const id = this.regionId();
    const focus = document.activeElement;
    const takeBack = refocus && (focus === plus || (region && region.contains(focus)) || !focus || focus === document.body);
    setComposing(this.wrap, open);
    emit(this.wrap, 'ov:newsession', { rid: id.replace(/^rtabnew-/, ''), open });
    if (!takeBack) return;
    // The application may have drawn the tabs anew meanwhile: then the one live plus that names
    // the same region takes the focus.
    const give = () => {
      const now = document.activeElement;
      if (now && now !== document.body && now.isConnected) return;
      const target = plus?.isConnected ? plus : (() => {
        const live = [...document.querySelectorAll('.ov-rtabs__new')].filter((p) => p.getAttribute('aria-controls') === id);
        return live.length === 1 ? live[0] : null;
      })();
      target?.focus({ preventScroll: true });
    };
    if (plus?.isConnected) plus.focus({ preventScroll: true });
    give();
    requestAnimationFrame(() => { give(); requestAnimationFrame(give); });
  }
}

// ---- the empty pane's panels ---------------------------------------------------------------------

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

class EmptyPanePanels {
  constructor(node) {
    this.node = node;
    node.addEventListener('click', (e) => {
      const toggle = e.target.closest?.('[data-ov-pane-toggle]');
      if (toggle && this.own(toggle)) {
        if (!enabled(toggle)) return;
        this.toggle(toggle.getAttribute('data-ov-pane-toggle'), { keyboard: e.detail === 0 });
        return;
      }
      const opt = this.optionOf(e.target);
      if (opt) { this.current(opt); this.pick(opt); }
    });
    node.addEventListener('focusin', (e) => { const opt = this.optionOf(e.target); if (opt) this.current(opt); });
    node.addEventListener('keydown', (e) => this.key(e));
  }
  own(n) { return n.closest('.ov-emptypane') === this.node; }
  panel(name) { return [...this.node.querySelectorAll(`[data-ov-pane-panel="${name}"]`)].find((p) => this.own(p)) ?? null; }
  toggleOf(name) { return [...this.node.querySelectorAll(`[data-ov-pane-toggle="${name}"]`)].find((t) => this.own(t)) ?? null; }
  isOpen(name) { const p = this.panel(name); return !!p && !p.hidden; }
  optionOf(t) {
    const opt = t?.closest?.('[role="option"]');
    return opt && this.own(opt) && opt.closest('[data-ov-pane-panel="open"]') ? opt : null;
  }
  options() { const p = this.panel('open'); return p ? [...p.querySelectorAll('[role="option"]')] : []; }
  current(opt) {
    for (const o of this.options()) {
      const on = o === opt;
      o.tabIndex = on ? 0 : -1;
      o.setAttribute('aria-selected', String(on));
    }
  }
  pick(opt) { emit(this.node, 'ov:panepick', { paneId: this.node.getAttribute('data-pane-id') ?? '', key: opt.dataset.key }); }
  // Shows or hides a panel, keeps the builder's data in step and tells the application.
  show(name, open) {
    const p = this.panel(name);
    if (!p || p.hidden === !open) return false;
    p.hidden = !open;
    this.toggleOf(name)?.setAttribute('aria-expanded', String(open));
    const d = this.node.__ovData;
    const slot = name === 'new' ? 'newSession' : 'openSession';
    if (d && d[slot]) d[slot].open = open;
    this.node.classList.toggle('ov-emptypane--panel', this.isOpen('new') || this.isOpen('open'));
    emit(this.node, 'ov:panepanel', { paneId: this.node.getAttribute('data-pane-id') ?? '', panel: name, open });
    return true;
  }
  toggle(name, { keyboard = false } = {}) {
    const open = !this.isOpen(name);
    const id = this.node.getAttribute('data-pane-id');
    if (open) this.show(name === 'new' ? 'open' : 'new', false);
    this.show(name, open);
    if (!open || !keyboard) return;
    const pane = this.live(id);
    const b = pane && behaviourOf(pane, '.ov-emptypane');
    (b ?? this).focusInto(name);
  }
  // This pane, or, when the application drew it anew meanwhile, the one pane with the same id.
  live(id) {
    if (this.node.isConnected) return this.node;
    const all = [...document.querySelectorAll('.ov-emptypane')].filter((n) => n.getAttribute('data-pane-id') === id);
    if (all.length !== 1) return null;
    hydrate(all[0]);
    return all[0];
  }
  focusInto(name) {
    const p = this.panel(name);
    if (!p || p.hidden) return;
    if (name === 'open') {
      const opts = this.options();
      const cur = opts.find((o) => o.getAttribute('aria-selected') === 'true') ?? opts[0];
      if (cur) { this.current(cur); cur.focus(); } else p.querySelector('[role="listbox"]')?.focus();
      return;
    }
    (p.querySelector('[autofocus]') ?? p.querySelector(FOCUSABLE))?.focus();
  }
  key(e) {
    if (e.key === 'Escape') {
      const p = this.panel('open');
      if (e.defaultPrevented || !p || p.hidden || !(p.contains(e.target) || e.target === this.toggleOf('open'))) return;
      e.preventDefault();
      const id = this.node.getAttribute('data-pane-id');
      this.show('open', false);
      const pane = this.live(id);
      const toggle = pane && (behaviourOf(pane, '.ov-emptypane') ?? this).toggleOf('open');
      toggle?.focus();
      return;
    }
    const opt = this.optionOf(e.target);
    if (!opt) return;
    if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); this.current(opt); this.pick(opt); return; }
    const opts = this.options();
    const i = opts.indexOf(opt);
    const j = { ArrowDown: Math.min(opts.length - 1, i + 1), ArrowUp: Math.max(0, i - 1), Home: 0, End: opts.length - 1 }[e.key];
    if (j === undefined || !opts[j]) return;
    e.preventDefault();
    this.current(opts[j]);
    opts[j].focus();
  }
}

// ---- the view strip --------------------------------------------------------------------------------

const REVEAL_MARGIN = 16;
class ViewStrip {
  constructor(strip) {
    this.strip = strip;
    this.dragged = null;
    this.dropBefore = undefined;
    this.glideTo = null;
    this.pos = 0;
    this.frame = 0;
    this.hoverFrame = 0;
    strip.addEventListener('click', (e) => this.click(e));
    strip.addEventListener('keydown', (e) => this.key(e));
    strip.addEventListener('contextmenu', (e) => this.context(e));
    strip.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    strip.addEventListener('focusin', (e) => this.focused(e));
    strip.addEventListener('mousemove', (e) => this.hover(e));
    strip.addEventListener('ov:viewreveal', (e) => {
      const tab = e.detail?.tab;
      if (!tab || !strip.contains(tab)) return;
      e.preventDefault();
      this.reveal(tab);
    });
    strip.addEventListener('dragstart', (e) => this.dragStart(e));
    strip.addEventListener('dragover', (e) => this.dragOver(e));
    strip.addEventListener('dragleave', (e) => { if (!strip.contains(e.relatedTarget)) this.unmark(); });
    strip.addEventListener('drop', (e) => this.dropped(e));
    strip.addEventListener('dragend', () => this.dragEnd());
  }
  tabs() { return [...this.strip.querySelectorAll('[role="tab"]')].filter((t) => t.closest('[data-ov-views]') === this.strip); }
  free() { return this.tabs().filter((t) => t.classList.contains('ov-view--free')); }
  tabOf(node) {
    if (!node?.closest || node.closest('.ov-menu')) return null;
    const tab = node.closest('[role="tab"]');
    return tab && tab.closest('[data-ov-views]') === this.strip ? tab : null;
  }
  idOf(tab) { return tab.dataset.viewId ?? tab.id; }
  menuButton(tab) { return tab.querySelector('[data-ov-view-menu]'); }
  menuOf(tab) {
    const b = this.menuButton(tab);
    const m = b && findNamed(b, b.getAttribute('data-ov-view-menu'), '[data-ov-view-menu]');
    return m && m.hasAttribute('popover') ? m : null;
  }

  click(e) {
    const t = e.target;
    if (!t?.closest || isTyping(t) || t.closest('.ov-menu')) return;
    const add = t.closest('.ov-views__add');
    if (add && add.closest('[data-ov-views]') === this.strip) { emit(this.strip, 'ov:viewadd', {}); return; }
    const tab = this.tabOf(t);
    if (!tab) return;
    const was = tab.getAttribute('aria-selected') === 'true';
    if (t.closest('.ov-view__close')) { emit(tab, 'ov:viewclose', { id: this.idOf(tab) }); return; }
    const options = t.closest('[data-ov-view-menu]');
    if (options) {
      if (!was) { this.select(tab); return; }
      const m = this.menuOf(tab);
      if (!m) return;
      if (menuOpen(m)) { pressedAnchor = null; hideMenu(m); return; }
      showMenu(m, { anchor: options, back: tab });
      return;
    }
    if (!enabled(tab)) return;
    this.select(tab);
    if (!was && e.detail > 0) this.light(tab, e.clientX);
  }

  select(tab) {
    const owns = !!this.strip.__ovOwnsPanels;
    for (const t of this.tabs()) {
      const on = t === tab;
      t.setAttribute('aria-selected', String(on));
      t.tabIndex = on ? 0 : -1;
      if (owns) {
        const panel = findNamed(this.strip, t.getAttribute('aria-controls'), '[data-ov-views]', { own: true });
        if (panel) panel.hidden = !on;
      }
    }
    emit(tab, 'ov:tabchange', { id: this.idOf(tab) });
  }

  key(e) {
    const t = e.target;
    if (isTyping(t) || t.closest?.('.ov-menu')) return;
    const tab = this.tabOf(t);
    if (!tab) return;
    if ((e.shiftKey && e.key === 'F10') || e.key === 'ContextMenu') {
      const m = this.menuOf(tab);
      if (!m) return;
      e.preventDefault();
      this.openMenuAt(tab, m, null);
      return;
    }
    if (t !== tab) return;
    const next = rove(this.tabs(), tab, e.key);
    if (!next) return;
    e.preventDefault();
    next.focus();
    if (next !== tab || next.getAttribute('aria-selected') !== 'true') this.select(next);
  }

  openMenuAt(tab, m, point) {
    const r = tab.getBoundingClientRect();
    const at = point ? { x: point.x - POINTER_INSET, y: point.y - POINTER_INSET } : { x: r.left + 8, y: r.bottom + 4 };
    showMenu(m, { at, back: tab });
  }

  context(e) {
    const t = e.target;
    if (!t?.closest) return;
    const inMenu = t.closest('.ov-menu');
    if (inMenu && this.strip.contains(inMenu)) { if (menuOpen(inMenu)) e.preventDefault(); return; }
    if (isTyping(t)) return;
    const tab = this.tabOf(t);
    const m = tab && this.menuOf(tab);
    if (!m) return;
    e.preventDefault();
    const keyboard = e.button !== 2 && e.clientX === 0 && e.clientY === 0;
    this.openMenuAt(tab, m, keyboard ? null : { x: e.clientX, y: e.clientY });
  }

  // The light that runs along a tab chosen with the pointer, and the strip's glow under it.
  light(tab, clientX) {
    if (prefersReducedMotion()) return;
    const r = tab.getBoundingClientRect();
    tab.style.setProperty('--ov-view-px', `${Math.round(clientX - r.left)}px`);
    replay(tab, 'ov-view--lighting');
    const s = this.strip;
    let glow = [...s.children].find((c) => c.classList.contains('ov-views__glow'));
    if (!glow) {
      glow = document.createElement('div');
      glow.className = 'ov-views__glow';
      glow.setAttribute('aria-hidden', 'true');
      s.append(glow);
    }
    const band = s.getBoundingClientRect();
    const left = band.left + s.clientLeft;
    glow.style.setProperty('--ov-glow-x', `${Math.round(s.scrollLeft)}px`);
    glow.style.setProperty('--ov-glow-w', `${s.clientWidth}px`);
    glow.style.setProperty('--ov-glow-l', `${Math.max(0, Math.round(r.left - left))}px`);
    glow.style.setProperty('--ov-glow-r', `${Math.max(0, Math.round(left + s.clientWidth - r.right))}px`);
    replay(glow, 'ov-views__glow--run');
  }

  hover(e) {
    const tab = this.tabOf(e.target);
    if (!tab || tab.getAttribute('aria-selected') === 'true') return;
    this.hoverAt = [tab, e.clientX];
    if (this.hoverFrame) return;
    this.hoverFrame = requestAnimationFrame(() => {
      this.hoverFrame = 0;
      const [t, x] = this.hoverAt;
      t.style.setProperty('--ov-view-px', `${Math.round(x - t.getBoundingClientRect().left)}px`);
    });
  }

  // ---- scrolling: the wheel glides the band, and keyboard focus brings its item into view ----
  maxScroll() { return Math.max(0, this.strip.scrollWidth - this.strip.clientWidth); }
  wheel(e) {
    if (e.ctrlKey || Math.abs(e.deltaX) >= Math.abs(e.deltaY)) return;
    const max = this.maxScroll();
    if (max <= 0) return;
    const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? this.strip.clientWidth : 1;
    const dy = e.deltaY * unit;
    const from = this.glideTo ?? this.strip.scrollLeft;
    if ((dy < 0 && from <= 0) || (dy > 0 && from >= max)) return;
    e.preventDefault();
    this.glide(from + dy);
  }
  glide(to) {
    const s = this.strip;
    const target = Math.max(0, Math.min(this.maxScroll(), to));
    if (prefersReducedMotion()) { s.scrollLeft = target; this.glideTo = null; return; }
    if (this.glideTo === null) this.pos = s.scrollLeft;
    this.glideTo = target;
    if (this.frame) return;
    const step = () => {
      this.frame = 0;
      if (this.glideTo === null || !s.isConnected) { this.glideTo = null; return; }
      const rest = this.glideTo - this.pos;
      if (Math.abs(rest) <= 1) { s.scrollLeft = this.glideTo; this.glideTo = null; return; }
      this.pos += Math.sign(rest) * Math.max(1, Math.abs(rest) * 0.12);
      s.scrollLeft = this.pos;
      this.frame = requestAnimationFrame(step);
    };
    this.frame = requestAnimationFrame(step);
  }
  reveal(item, { own = false } = {}) {
    const s = this.strip;
    const band = s.getBoundingClientRect();
    const r = item.getBoundingClientRect();
    const width = s.clientWidth;
    const now = s.scrollLeft;
    const cur = this.glideTo ?? now;
    // The item's edges in the band's scrolled coordinates.
    const left = r.left - (band.left + s.clientLeft) + now;
    const right = left + r.width;
    let to = cur;
    if (own && r.width > width) to = left - REVEAL_MARGIN;
    else if (left - REVEAL_MARGIN < cur) to = left - REVEAL_MARGIN;
    else if (right + REVEAL_MARGIN > cur + width) to = right + REVEAL_MARGIN - width;
    to = Math.max(0, Math.min(this.maxScroll(), to));
    if (Math.abs(to - cur) >= 0.5) this.glide(to);
  }
  focused(e) {
    const item = e.target;
    if (!item.matches?.('[role="tab"], .ov-views__add') || item.closest('[data-ov-views]') !== this.strip) return;
    let keyboard = keyboardModality;
    try { keyboard = item.matches(':focus-visible'); } catch { /* older engines */ }
    if (keyboard) this.reveal(item, { own: true });
  }

  // ---- reordering free tabs by dragging ----
  dragStart(e) {
    const tab = this.tabOf(e.target);
    if (!tab || !tab.classList.contains('ov-view--free') || isTyping(e.target)) return;
    this.dragged = tab;
    tab.classList.add('ov-view--dragging');
    if (e.dataTransfer) {
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('application/x-ov-view', this.idOf(tab));
    }
  }
  unmark() {
    for (const t of this.strip.querySelectorAll('.ov-view--reorder-before, .ov-view--reorder-after')) t.classList.remove('ov-view--reorder-before', 'ov-view--reorder-after');
    this.dropBefore = undefined;
  }
  // Where a drop at the pointer would put the dragged tab: {mark, after, before} or null.
  place(e) {
    const free = this.free();
    const dragged = this.dragged;
    if (!dragged || !free.length) return null;
    const over = this.tabOf(e.target);
    let mark = null, after = false;
    if (over && over.classList.contains('ov-view--free')) {
      const r = over.getBoundingClientRect();
      mark = over;
      after = e.clientX > r.left + r.width / 2;
    } else {
      const last = free[free.length - 1];
      if (e.clientX <= last.getBoundingClientRect().right) return null;
      mark = last;
      after = true;
    }
    const i = free.indexOf(mark);
    const before = after ? free[i + 1] ?? null : mark;
    const at = free.indexOf(dragged);
    const stays = before === dragged || before === (free[at + 1] ?? null);
    return stays ? null : { mark, after, before };
  }
  dragOver(e) {
    if (!this.dragged) return;
    const p = this.place(e);
    this.unmark();
    if (!p) return;
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'move';
    p.mark.classList.add(p.after ? 'ov-view--reorder-after' : 'ov-view--reorder-before');
    this.dropBefore = p.before;
  }
  dropped(e) {
    if (!this.dragged) return;
    const p = this.place(e);
    const id = this.idOf(this.dragged);
    this.dragEnd();
    if (!p) return;
    e.preventDefault();
    emit(this.strip, 'ov:viewreorder', { id, beforeId: p.before ? this.idOf(p.before) : null });
  }
  dragEnd() {
    this.unmark();
    this.dragged?.classList.remove('ov-view--dragging');
    this.dragged = null;
  }
}

// Plays a one-time animation class again from its start; it goes when its animation ends.
function replay(node, cls) {
  node.classList.remove(cls);
  void node.offsetWidth;
  node.classList.add(cls);
  const done = (e) => {
    if (e.target !== node) return;
    node.removeEventListener('animationend', done);
    node.removeEventListener('animationcancel', done);
    node.classList.remove(cls);
  };
  node.addEventListener('animationend', done);
  node.addEventListener('animationcancel', done);
}

// Moves a runner of a live order list by `delta` places.
export function moveRunner(item, delta, via = 'menu') {
  item?.dispatchEvent(new CustomEvent('ov:runnermove', { bubbles: true, detail: { delta, via } }));
}

// Width classes for web views without container queries.
const hasContainerQueries = typeof CSS !== 'undefined' && CSS.supports?.('container-type: inline-size');
let widthObserver = null;
class WidthClasses {
  constructor(node) {
    if (hasContainerQueries || typeof ResizeObserver !== 'function') return;
    widthObserver ??= new ResizeObserver((entries) => {
      for (const { target, contentRect } of entries) {
        const w = contentRect.width;
        if (target.classList.contains('ov-sess-lines')) target.classList.toggle('ov-cq-ov-sess', w <= 200);
        else { target.classList.toggle('ov-cq-ov-epane', w <= 228); target.classList.toggle('ov-cq-ov-epane-xs', w <= 188); }
      }
    });
    widthObserver.observe(node);
  }
}

register('[data-ov-modal-open]', ModalOpen);
register('[data-ov-modal-close]', ModalClose);
register('dialog.ov-modal', ModalDialog);
register('[data-ov-switch]', Switch);
register('[data-ov-menu], [data-ov-menu-open]', MenuHost);
register('.ov-menu', MenuBehaviour);
register('[data-ov-tilegrid]', TileGrid);
register('[data-ov-tilepicker]', TilePicker);
register('[data-ov-seg]', Seg);
register('[data-ov-screenradio]', ScreenRadio);
register('[role="tree"]', Tree);
register('.ov-ftree', FolderTreeRails);
register('[data-ov-fold]', Fold);
register('[data-ov-edit]', InlineEdit);
register('.ov-tabs[role="tablist"], .ov-rtabs[role="tablist"]', Tabs);
register('.ov-rtabs-wrap', RunnerTabsNew);
register('.ov-emptypane', EmptyPanePanels);
register('[data-ov-views]', ViewStrip);
register('[data-ov-runner-order]', RunnerOrder);
register('[data-ov-split]', Split);
register('[data-ov-pane]', Pane);
register('[data-ov-settingsshell]', SettingsRail);
register('[data-ov-composer]', Composer);
register('.ov-sess-lines, .ov-emptypane__head', WidthClasses);
register('[data-ov-tip]', DeclaredTip);

if (typeof document !== 'undefined') {
  const boot = () => { autoInit(document); startBeat(); };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot, { once: true }); else boot();
}
