// ombrel-storybook 0.88.1 — markup builders.
//
// Every builder returns detached elements with the kit's classes (block `ov-x`, element
// `ov-x__y`, modifier `ov-x--z`) and behaviour attributes (`data-ov-*`); nothing is inserted
// into the document. Texts from outside (session names, runner names, messages, labels) only
// ever reach the page through textContent and attribute values, never as markup: `svg()` and
// `html()` deal in the kit's own constant artwork.
//
// Importing this module touches no DOM, so its pure helpers (state names, context levels,
// gauge weights, shortcut parts) also run in Node.

const SVG_NS = 'http://www.w3.org/2000/svg';
const hasDom = () => typeof document !== 'undefined';

// ---- basics ---------------------------------------------------------------------------------

const kebab = (s) => s.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase());

// Joins class names from strings, lists and records of name → condition.
export function cx(...parts) {
  const out = [];
  const add = (p) => {
    if (!p) return;
    if (typeof p === 'string') { for (const s of p.split(/\s+/)) if (s) out.push(s); }
    else if (Array.isArray(p)) p.forEach(add);
    else if (typeof p === 'object') for (const [k, v] of Object.entries(p)) if (v) out.push(k);
  };
  parts.forEach(add);
  return [...new Set(out)].join(' ');
}

function addChildren(node, children) {
  for (const c of children.flat(Infinity)) {
    if (c === false || c === null || c === undefined) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

function applyAttrs(node, attrs) {
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') { const c = cx(value); if (c) node.setAttribute('class', c); }
    else if (key === 'text') node.textContent = String(value);
    else if (key === 'data' || key === 'aria') {
      for (const [k, v] of Object.entries(value)) {
        if (v === false || v === null || v === undefined) continue;
        const name = `${key}-${kebab(k)}`;
        node.setAttribute(name, v === true ? (key === 'data' ? '' : 'true') : String(v));
      }
    } else if (key === 'style' && typeof value === 'object') {
      for (const [k, v] of Object.entries(value)) if (v != null) node.style.setProperty(k.startsWith('--') ? k : kebab(k), String(v));
    } else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2).toLowerCase(), value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
}

// el(tag, attributes, ...children)
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  applyAttrs(node, attrs);
  addChildren(node, children);
  return node;
}

function svgEl(tag, attrs, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  applyAttrs(node, attrs);
  addChildren(node, children);
  return node;
}

export function append(parent, ...children) { addChildren(parent, children); return parent; }

// Outer markup of built elements (for tests and signatures).
export function html(...nodes) { return nodes.flat().map((n) => (n instanceof Node ? (n.outerHTML ?? n.textContent) : String(n))).join(''); }

let uid = 0;
// Parses the kit's own SVG artwork (never outside text) into an <svg> element.
export function svg(markup, { size = 16, viewBox = '0 0 16 16', label, class: klass } = {}) {
  const doc = new DOMParser().parseFromString(`<svg xmlns="${SVG_NS}" viewBox="${viewBox}">${markup}</svg>`, 'image/svg+xml');
  const node = document.importNode(doc.documentElement, true);
  node.setAttribute('width', String(size));
  node.setAttribute('height', String(size));
  if (klass) node.setAttribute('class', cx(klass));
  uniqueIds(node);
  if (label) {
    node.setAttribute('role', 'img');
    const t = document.createElementNS(SVG_NS, 'title');
    t.textContent = label;
    node.prepend(t);
  } else node.setAttribute('aria-hidden', 'true');
  return node;
}

// Makes the ids inside a drawn mark unique on the page, with every reference following.
function uniqueIds(root) {
  const ids = [...root.querySelectorAll('[id]')];
  if (!ids.length) return;
  const map = new Map();
  for (const n of ids) { const fresh = `${n.id}-${++uid}`; map.set(n.id, fresh); n.id = fresh; }
  for (const n of root.querySelectorAll('*')) {
    for (const a of [...n.attributes]) {
      let v = a.value, changed = false;
      for (const [o, f] of map) {
        if (v.includes(`#${o}`)) { v = v.split(`url(#${o})`).join(`url(#${f})`); if (v === `#${o}`) v = `#${f}`; changed = true; }
      }
      if (changed) n.setAttribute(a.name, v);
    }
  }
}

export function setAttr(node, name, value) {
  if (value === null || value === undefined || value === false) { if (node.hasAttribute(name)) node.removeAttribute(name); return; }
  const v = value === true ? '' : String(value);
  if (node.getAttribute(name) !== v) node.setAttribute(name, v);
}

export function setClass(node, name, on) {
  if (node.classList.contains(name) !== !!on) node.classList.toggle(name, !!on);
}

// Skipped while the element holds an input (an inline rename in progress).
export function setText(node, text) {
  if (!node || node.querySelector?.('input')) return;
  const t = text == null ? '' : String(text);
  if (node.textContent !== t) node.textContent = t;
}

export function reducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// Restarts a one-time animation class.
export function oneShot(node, klass) {
  if (!node || reducedMotion()) return;
  node.classList.remove(klass);
  void node.offsetWidth;
  node.classList.add(klass);
  node.addEventListener('animationend', () => node.classList.remove(klass), { once: true });
}

// The token's name when a view colour is a token reference, else nothing.
export function viewColourName(colour) {
  const m = /^var\(--([\w-]+)\)$/.exec(String(colour ?? '').trim());
  return m ? m[1] : null;
}

const accessibleName = (n) => (n.getAttribute?.('aria-label') || n.getAttribute?.('title') || n.textContent || '').trim().replace(/\s+/g, ' ');
const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

// Replaces a slot's children, keeping the keyboard focus on the new twin of the focused control.
export function swapChildren(slot, children, fallbacks = []) {
  const next = children.flat().filter((c) => c != null && c !== false).map((c) => (c instanceof Node ? c : document.createTextNode(String(c))));
  const old = [...slot.childNodes];
  if (old.length === next.length && old.every((o, i) => o === next[i] || (o.nodeType === 3 && next[i].nodeType === 3 && o.textContent === next[i].textContent))) return false;
  const active = document.activeElement;
  const hadFocus = active && old.some((o) => o === active || o.contains?.(active));
  const name = hadFocus ? accessibleName(active) : null;
  slot.append(...next);
  if (hadFocus) {
    const twin = next.flatMap((n) => (n.nodeType === 1 ? [n, ...n.querySelectorAll(FOCUSABLE)] : [])).find((n) => n.matches(FOCUSABLE) && accessibleName(n) === name);
    const target = twin ?? fallbacks.find((f) => f && f.isConnected);
    target?.focus({ preventScroll: true });
  }
  for (const o of old) if (!next.includes(o)) o.remove();
  return true;
}

// ---- icons ----------------------------------------------------------------------------------

// 16-unit line icons, stroked 1.5 in the current colour; play, play-round and stop are filled.
const ICONS = {
  add: '<path d="M8 3v10M3 8h10"/>',
  back: '<path d="M10 3 5 8l5 5"/>',
  book: '<path d="M3 3.5A1.5 1.5 0 0 1 4.5 2H13v10H4.5A1.5 1.5 0 0 0 3 13.5zM3 13.5A1.5 1.5 0 0 0 4.5 15H13v-3"/>',
  'cache-expired': '<path d="M4 2h8M4 14h8M5 2v2.5L8 8l-3 3.5V14M11 2v2.5L8 8l3 3.5V14"/><path d="M2 14 14 2"/>',
  'cache-late': '<path d="M4 2h8M4 14h8M5 2v2.5L8 8l-3 3.5V14M11 2v2.5L8 8l3 3.5V14"/><path class="ov-icon__fill" d="M5.5 13.5 8 10.5l2.5 3z" fill="currentColor" stroke="none"/>',
  'cache-soon': '<path d="M4 2h8M4 14h8M5 2v2.5L8 8l-3 3.5V14M11 2v2.5L8 8l3 3.5V14"/>',
  close: '<path d="m4 4 8 8M12 4l-8 8"/>',
  collapse: '<path d="m4 10 4-4 4 4"/>',
  copy: '<rect x="5.5" y="5.5" width="8" height="8" rx="1.5"/><path d="M3.5 10.5h-1v-8h8v1"/>',
  detach: '<path d="M9 2.5h4.5V7M13.5 2.5 7.5 8.5M11.5 10v3.5h-9v-9H6"/>',
  error: '<circle cx="8" cy="8" r="6"/><path d="m5.8 5.8 4.4 4.4M10.2 5.8l-4.4 4.4"/>',
  expand: '<path d="m4 6 4 4 4-4"/>',
  eye: '<path d="M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8z"/><circle cx="8" cy="8" r="2"/>',
  folder: '<path d="M2 4.5A1.5 1.5 0 0 1 3.5 3H6l1.5 1.5h5A1.5 1.5 0 0 1 14 6v5.5a1.5 1.5 0 0 1-1.5 1.5h-9A1.5 1.5 0 0 1 2 11.5z"/>',
  info: '<circle cx="8" cy="8" r="6"/><path d="M8 7.5V11M8 5v.01"/>',
  kill: '<circle cx="8" cy="8" r="6"/><path d="M3.8 12.2 12.2 3.8"/>',
  limit: '<path d="M2 12.5a6 6 0 1 1 12 0"/><path d="M8 12.5 11 7"/>',
  lock: '<rect x="3" y="7" width="10" height="7" rx="1.5"/><path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2"/>',
  machine: '<rect x="2" y="3" width="12" height="8" rx="1.5"/><path d="M5.5 14h5M8 11v3"/>',
  monitor: '<rect x="2" y="2.5" width="12" height="8.5" rx="1.5"/><path d="M6 14h4"/>',
  more: '<path d="M3.5 8h.01M8 8h.01M12.5 8h.01"/>',
  mute: '<path d="M2.5 6h2.5L8.5 3v10L5 10H2.5zM11 6l3 4M14 6l-3 4"/>',
  ok: '<path d="m3 8.5 3 3 7-7"/>',
  play: '<path d="M5 3v10l8-5z" fill="currentColor"/>',
  'play-round': '<circle cx="8" cy="8" r="6.5" fill="currentColor" stroke="none"/><path d="M6.5 5.2v5.6L11 8z" fill="var(--ov-icon-knock, #fff)" stroke="none"/>',
  refresh: '<path d="M13 8a5 5 0 1 1-1.5-3.5M13 2.5v3h-3"/>',
  rename: '<path d="M10.5 2.5l3 3-8 8h-3v-3z"/>',
  resize: '<path d="M9.5 2.5h4v4M6.5 13.5h-4v-4M13.5 2.5l-4.5 4.5M2.5 13.5 7 9"/>',
  screen: '<rect x="2" y="3" width="12" height="10" rx="1.5"/><path d="M2 6h12"/>',
  search: '<circle cx="7" cy="7" r="4.5"/><path d="m10.5 10.5 3 3"/>',
  settings: '<circle cx="8" cy="8" r="2"/><path d="M8 1.5v2M8 12.5v2M1.5 8h2M12.5 8h2M3.4 3.4l1.4 1.4M11.2 11.2l1.4 1.4M3.4 12.6l1.4-1.4M11.2 4.8l1.4-1.4"/>',
  sleep: '<path d="M13 9.5A5.5 5.5 0 1 1 6.5 3a4.5 4.5 0 0 0 6.5 6.5z"/>',
  sound: '<path d="M2.5 6h2.5L8.5 3v10L5 10H2.5zM11 5.5a3.5 3.5 0 0 1 0 5M12.8 3.8a6 6 0 0 1 0 8.4"/>',
  'sound-off': '<path d="M2.5 6h2.5L8.5 3v10L5 10H2.5zM2 2l12 12"/>',
  splitDown: '<rect x="2.5" y="2.5" width="11" height="11" rx="1.5"/><path d="M2.5 8h11"/>',
  splitRight: '<rect x="2.5" y="2.5" width="11" height="11" rx="1.5"/><path d="M8 2.5v11"/>',
  star: '<path d="m8 2 1.8 3.8 4.2.5-3.1 2.9.8 4.1L8 11.3l-3.7 2 .8-4.1L2 6.3l4.2-.5z"/>',
  stop: '<rect x="4" y="4" width="8" height="8" rx="1" fill="currentColor"/>',
  terminal: '<rect x="1.5" y="2.5" width="13" height="11" rx="1.5"/><path d="m4.5 6 2 2-2 2M8.5 10.5h3"/>',
  warn: '<path d="M8 2 1.5 13.5h13z"/><path d="M8 6.5v3.5M8 12v.01"/>',
  wrench: '<path d="M10.5 2a3.5 3.5 0 0 0-3.3 4.6L2.5 11.3l2.2 2.2 4.7-4.7A3.5 3.5 0 0 0 14 5.5l-2 2-2-.5-.5-2 2-2A3.5 3.5 0 0 0 10.5 2z"/>',
};
export const ICON_NAMES = Object.keys(ICONS).sort();

export function icon({ name, size = 16, label, class: klass } = {}) {
  const art = ICONS[name];
  if (!art) throw new Error(`unknown icon ${name}`);
  const node = svg(`<g fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">${art}</g>`, { size, label });
  node.setAttribute('class', cx('ov-icon', `ov-icon--${name}`, klass));
  return node;
}

// ---- buttons, badges, chips -----------------------------------------------------------------

export function button({ label, variant = 'default', size = 'md', iconOnly = false, icon: iconName, disabled, type = 'button', onClick, title, class: klass, data, aria, labels } = {}) {
  if (iconOnly && !label) throw new Error('an icon-only button needs a label');
  const b = el('button', {
    type, class: cx('ov-btn', `ov-btn--${variant}`, { 'ov-btn--sm': size === 'sm', 'ov-btn--icon': iconOnly }, klass),
    disabled: !!disabled, 'aria-label': iconOnly ? label : undefined, title, data, aria, onClick,
  });
  if (iconName) b.append(icon({ name: iconName, size: size === 'sm' ? 14 : 16 }));
  if (!iconOnly && label != null) b.append(el('span', { class: 'ov-btn__label', text: label }));
  return b;
}

export function linkButton({ label, variant = 'default', size = 'md', icon: iconName, href } = {}) {
  const a = el('a', { class: cx('ov-btn', `ov-btn--${variant}`, { 'ov-btn--sm': size === 'sm' }), href });
  if (iconName) a.append(icon({ name: iconName, size: size === 'sm' ? 14 : 16 }));
  a.append(el('span', { class: 'ov-btn__label', text: label }));
  return a;
}

export const iconButton = (o = {}) => button({ variant: 'ghost', ...o, iconOnly: true });
export const rowAction = (o = {}) => button({ variant: 'ghost', size: 'sm', ...o, iconOnly: true, class: cx('ov-row__action', o.class) });
export const cta = (o = {}) => button({ variant: 'primary', ...o, class: cx('ov-cta', o.class) });
export const newSessionButton = (o = {}) => button({ variant: 'primary', icon: 'add', label: o.labels?.newSession ?? 'New session', ...o, data: { ovNewSession: true, ...(o.data ?? {}) } });

export function badge({ text, tone = 'plain', label, marker } = {}) {
  const b = el('span', { class: cx('ov-badge', `ov-badge--${tone}`), 'aria-label': label });
  if (marker) {
    // Only the badge speaks: the marker's own title and role go.
    marker.removeAttribute('title');
    marker.removeAttribute('role');
    marker.removeAttribute('aria-label');
    marker.setAttribute('aria-hidden', 'true');
    marker.classList.add('ov-badge__marker');
    b.append(marker);
  }
  if (text != null) b.append(el('span', { class: 'ov-badge__text', text }));
  return b;
}

export function chip({ label, state = 'default', count, disabled, icon: iconName, onClick } = {}) {
  const c = el('button', {
    type: 'button', class: cx('ov-chip', { [`ov-chip--${state}`]: state !== 'default' }),
    'aria-pressed': state === 'default' ? undefined : String(state === 'active' || state === 'go'), disabled: !!disabled, onClick,
  });
  if (iconName) c.append(icon({ name: iconName, size: 14 }));
  c.append(el('span', { class: 'ov-chip__label', text: label }));
  if (count != null) c.append(el('span', { class: 'ov-chip__count', text: String(count) }));
  return c;
}
export const chipRow = (chips, { label } = {}) => el('div', { class: 'ov-chiprow', role: 'group', 'aria-label': label }, chips);

// ---- feedback -------------------------------------------------------------------------------

export function spinner({ size = 16, label = 'loading' } = {}) {
  return el('span', { class: 'ov-spinner', role: 'status', 'aria-label': label, style: { '--ov-spinner-size': `${size}px` } },
    el('span', { class: 'ov-spinner__glyph', 'aria-hidden': 'true' }));
}

export function progress({ value = 0, label, tone } = {}) {
  const v = Math.max(0, Math.min(1, Number(value) || 0));
  const pct = Math.round(v * 100);
  return el('div', { class: cx('ov-progress', tone && `ov-progress--${tone}`), role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(pct), 'aria-label': label },
    el('span', { class: 'ov-progress__bar', style: { '--ov-progress': `${pct}%` } }));
}

export function empty({ title, body, action, compact = false, withMark = true } = {}) {
  return el('div', { class: cx('ov-empty', { 'ov-empty--compact': compact }) },
    !compact && withMark ? mark({ size: 40, mono: true, label: '' }) : null,
    title != null ? el('p', { class: 'ov-empty__title', text: title }) : null,
    body != null ? el('p', { class: 'ov-empty__body', text: body }) : null,
    action ?? null);
}

export function notice({ title, body, tone = 'plain', actions = [], solid = false } = {}) {
  return el('div', { class: cx('ov-notice', `ov-notice--${tone}`, { 'ov-notice--solid': solid }), role: tone === 'error' ? 'alert' : 'note' },
    title != null ? el('p', { class: 'ov-notice__title', text: title }) : null,
    body != null ? el('p', { class: 'ov-notice__body', text: body }) : null,
    actions.length ? el('div', { class: 'ov-notice__actions' }, actions) : null);
}

const TOAST_ICON = { info: 'info', ok: 'ok', error: 'error' };
export function toast(text, { tone = 'info' } = {}) {
  return el('div', { class: cx('ov-toast', { 'ov-toast--ok': tone === 'ok', 'ov-toast--error': tone === 'error' }) },
    el('span', { class: 'ov-toast__marker', 'aria-hidden': 'true' }, icon({ name: TOAST_ICON[tone] ?? 'info', size: 14 })),
    el('span', { class: 'ov-toast__text', text }));
}
export const toastRegion = () => el('div', { class: 'ov-toast-region', role: 'status', 'aria-live': 'polite', 'aria-atomic': 'false' });
export const tipEl = (id, text) => el('div', { class: 'ov-tip', role: 'tooltip', id, hidden: true, text });

// ---- structure ------------------------------------------------------------------------------

export function topbar({ start = [], middle = [], end = [], label } = {}) {
  return el('header', { class: 'ov-topbar', 'aria-label': label },
    el('div', { class: 'ov-topbar__drag', 'data-tauri-drag-region': true, 'aria-hidden': 'true' }),
    el('div', { class: 'ov-topbar__start' }, start), el('div', { class: 'ov-topbar__middle' }, middle), el('div', { class: 'ov-topbar__end' }, end));
}

export function shell({ topbar: bar, sidebar, main, height } = {}) {
  return el('div', { class: 'ov-app', style: height ? { height: typeof height === 'number' ? `${height}px` : height } : undefined },
    bar ?? null, el('div', { class: 'ov-app__body' }, sidebar ? el('aside', { class: 'ov-app__sidebar' }, sidebar) : null, el('main', { class: 'ov-app__main' }, main ?? null)));
}

export const nav = (items = [], { label } = {}) => el('nav', { class: 'ov-nav', 'aria-label': label },
  items.map((it) => el('a', { class: cx('ov-nav__item', { 'ov-nav__item--active': it.active }), href: it.href ?? '#', 'aria-current': it.active ? 'page' : undefined, text: it.label })));

export const stage = (...children) => el('div', { class: 'ov-stage' }, children);

// table: columns [{key, label, mono}], rows [{key: value}]; cell values are text or elements.
export function table({ columns = [], rows = [], caption, compact = false, interactive = false, sticky = false, scroll = false } = {}) {
  const t = el('table', { class: cx('ov-table', { 'ov-table--compact': compact, 'ov-table--interactive': interactive, 'ov-table--sticky': sticky }) },
    caption != null ? el('caption', { text: caption }) : null,
    el('thead', {}, el('tr', {}, columns.map((c) => el('th', { scope: 'col', text: c.label ?? c.key })))),
    el('tbody', {}, rows.map((r) => el('tr', { tabindex: interactive ? '-1' : undefined },
      columns.map((c) => el('td', { class: cx({ 'ov-table__mono': c.mono }) }, r[c.key] instanceof Node ? r[c.key] : r[c.key] == null ? '' : String(r[c.key])))))));
  return scroll ? el('div', { class: 'ov-table-scroll' }, t) : t;
}

export function split({ dir = 'row', first, second, ratio = 0.5, label = 'Resize' } = {}) {
  return el('div', { class: cx('ov-split', `ov-split--${dir}`), data: { ovSplit: dir }, style: { '--ov-split-ratio': String(ratio) } },
    el('div', { class: 'ov-split__child', style: { flex: String(ratio) } }, first),
    el('div', { class: 'ov-split__divider', role: 'separator', tabindex: '0', 'aria-label': label, 'aria-orientation': dir === 'row' ? 'vertical' : 'horizontal' }),
    el('div', { class: 'ov-split__child', style: { flex: String(1 - ratio) } }, second));
}

// tabs: [{id, label, selected}] → a tablist whose tabs control "panel-" + id.
export function tabs(items, { label } = {}) {
  const sel = items.find((t) => t.selected)?.id ?? items[0]?.id;
  return el('div', { class: 'ov-tabs', role: 'tablist', 'aria-label': label },
    items.map((t) => el('button', {
      type: 'button', class: cx('ov-tabs__tab', { 'ov-tabs__tab--active': t.id === sel }), role: 'tab', id: `tab-${t.id}`,
      'aria-controls': `panel-${t.id}`, 'aria-selected': String(t.id === sel), tabindex: t.id === sel ? '0' : '-1', data: { id: t.id }, text: t.label,
    })));
}
export const tabPanel = ({ id, body, hidden = false } = {}) => el('div', { class: 'ov-tabpanel', role: 'tabpanel', id: `panel-${id}`, 'aria-labelledby': `tab-${id}`, hidden }, body);

export function modal({ id, title, body, actions = [], code = false, wide = false, labels = {} } = {}) {
  const titleId = id ? `${id}-title` : undefined;
  return el('dialog', { class: cx('ov-modal', { 'ov-modal--wide': wide, 'ov-modal--code': code }), id, 'aria-labelledby': titleId },
    el('div', { class: 'ov-modal__box' },
      el('header', { class: 'ov-modal__head' },
        el('h2', { class: 'ov-modal__title', id: titleId, text: title }),
        iconButton({ icon: 'close', label: labels.close ?? 'Close', size: 'sm', data: { ovModalClose: true } })),
      el('div', { class: 'ov-modal__body' }, body),
      actions.length ? el('footer', { class: 'ov-modal__foot' }, actions) : null));
}

export const popup = ({ id, label, body } = {}) => el('div', { class: 'ov-popup', id, popover: 'auto', role: 'dialog', 'aria-label': label, tabindex: '-1' }, body);

// Arranges menu items: trailing notes and separators form a foot; dangerous items move to the
// end of the body behind one separator; separators never lead, double or end a group.
export function arrangeMenu(items) {
  const list = (items ?? []).filter(Boolean);
  let end = list.length;
  while (end > 0 && (list[end - 1].note != null || list[end - 1].separator)) end--;
  const foot = list.slice(end);
  const body = list.slice(0, end);
  const safe = body.filter((i) => !(i.danger && i.note == null));
  const danger = body.filter((i) => i.danger && i.note == null);
  const tidy = (group) => {
    const out = [];
    for (const i of group) {
      if (i.separator && (!out.length || out[out.length - 1].separator)) continue;
      out.push(i);
    }
    while (out.length && out[out.length - 1].separator) out.pop();
    return out;
  };
  const main = tidy(safe);
  const dangers = tidy(danger);
  const result = [...main];
  if (dangers.length) { if (result.length) result.push({ separator: true }); result.push(...dangers); }
  const f = tidy(foot);
  if (f.length) { if (result.length) result.push({ separator: true }); result.push(...f); }
  return result;
}

function menuItem(it) {
  if (it.separator) return el('li', { class: 'ov-menu__sep', role: 'separator' });
  if (it.note != null) return el('li', { class: 'ov-menu__note', role: 'none', text: it.note });
  const parent = Array.isArray(it.children) && it.children.length;
  const b = el('button', {
    type: 'button', role: 'menuitem', disabled: !!it.disabled, 'aria-haspopup': parent ? 'menu' : undefined, 'aria-expanded': parent ? 'false' : undefined,
    class: cx('ov-menu__item', { 'ov-menu__item--danger': it.danger, 'ov-menu__item--parent': parent }),
    onClick: parent ? undefined : (e) => it.onSelect?.(e),
  },
  it.icon ? icon({ name: it.icon, size: 14 }) : el('span', { class: 'ov-menu__icon', 'aria-hidden': 'true' }),
  el('span', { class: 'ov-menu__label', text: it.label }),
  it.keys ? (it.keys instanceof Node ? it.keys : shortcut({ text: it.keys })) : null,
  parent ? el('span', { class: 'ov-menu__caret', 'aria-hidden': 'true', text: '▸' }) : null);
  if (!parent) return el('li', { role: 'none' }, b);
  return el('li', { class: 'ov-menu__branch', role: 'none' }, b,
    el('ul', { class: 'ov-menu__sub', role: 'menu', inert: true }, arrangeMenu(it.children).map(menuItem)));
}

export function menu(items, { id, label = 'Actions' } = {}) {
  return el('div', { class: 'ov-menu', id, popover: 'auto' },
    el('ul', { class: 'ov-menu__list', role: 'menu', 'aria-label': label }, arrangeMenu(items).map(menuItem)));
}

// ---- states and context fill ----------------------------------------------------------------

export const STATES = {
  working: { label: 'working', wants: 'running — leave it alone', glyph: 'dots' },
  active: { label: 'active', wants: 'Looks busy — not confirmed', glyph: 'dot' },
  running: { label: 'running', wants: 'traffic on the line — alive, nothing asked of you', glyph: 'dot' },
  starting: { label: 'starting', wants: 'coming up — nothing asked of you yet', glyph: 'half' },
  compacting: { label: 'compacting', wants: 'summarizing the conversation — leave it alone', glyph: 'lines' },
  stopped: { label: 'stopped', wants: 'not running — start it when you want it', glyph: 'block' },
  waiting: { label: 'waiting', wants: 'needs you now', glyph: 'dots' },
  idle: { label: 'idle', wants: 'Likely waiting for you', glyph: 'dots' },
  done: { label: 'done', wants: 'Done — waiting for your next prompt', glyph: 'check' },
  dead: { label: 'dead', wants: 'gone — killed or vanished, no exit code', glyph: 'block' },
  failed: { label: 'failed', wants: 'exited with an error code — it ran and it failed', glyph: 'cross' },
  unreachable: { label: 'unreachable', wants: 'the machine cannot be reached', glyph: 'ring' },
  unknown: { label: 'unknown', wants: 'no state reported', glyph: 'ring' },
};
export const CALM_STATES = new Set(['working', 'active', 'running', 'starting', 'compacting']);

export function stateName(name) {
  return typeof name === 'string' && Object.hasOwn(STATES, name) ? name : 'unknown';
}

// The state chip.
export function state(name, { pulse, withLabel = false, label } = {}) {
  const s = stateName(name);
  const info = STATES[s];
  const text = label ?? info.label;
  const doPulse = pulse ?? s === 'waiting';
  const chip = el('span', {
    class: cx('ov-state', `ov-state--${s}`, 'ov-state--glyph', { 'ov-state--pulse': doPulse }),
    title: info.wants, data: { state: s }, role: withLabel ? undefined : 'img', 'aria-label': withLabel ? undefined : text,
  });
  const glyph = el('span', { class: cx('ov-state__glyph', `ov-state__glyph--${info.glyph}`), 'aria-hidden': 'true' });
  if (info.glyph === 'dots') for (let i = 0; i < 8; i++) glyph.append(el('span', { class: cx('ov-state__dot', `ov-state__dot--${i}`) }));
  chip.append(glyph);
  if (withLabel) chip.append(el('span', { class: 'ov-state__label', text }));
  return chip;
}

export const CONTEXT_WARN_AT = 0.8;
const CONTEXT_EN = {
  unknownText: '–', unknown: 'Context fill unknown', context: 'Context', nearlyFull: 'nearly full',
  windowUnknown: 'tokens, window unknown', stale: 'not current', compact: 'auto-compact limit',
  cacheSoon: 'cache expires soon', cacheLate: 'cache about to expire', cacheExpired: 'cache expired',
};

export function contextFillLevel({ fraction, used, warnAt = CONTEXT_WARN_AT } = {}) {
  if (fraction === undefined || fraction === null) return used !== undefined && used !== null ? 'count' : 'unknown';
  if (typeof fraction !== 'number' || !Number.isFinite(fraction) || fraction < 0 || fraction > 1) return 'unknown';
  return fraction >= warnAt ? 'warn' : 'ok';
}

export function contextCacheStage(cache, level) {
  return (level === 'ok' || level === 'warn') && ['soon', 'late', 'expired'].includes(cache) ? cache : null;
}

const round2 = (v) => Math.round(v * 100) / 100;
const clampPct = (v) => round2(Math.min(100, Math.max(0, v)));
// The gauge's blend from low through mid to high: mid and high in percent, tone 0..20.
export function contextToneWeights(f) {
  const x = Number.isFinite(f) ? f : 0;
  return { mid: clampPct(200 * x), high: clampPct(200 * x - 100), tone: Math.round(20 * x) };
}

function contextModel(d) {
  const L = { ...CONTEXT_EN, ...(d.labels ?? {}) };
  const level = contextFillLevel(d);
  const known = level === 'ok' || level === 'warn';
  const fill = known ? Math.min(1, Math.max(0, d.fraction)) : 0;
  const text = known ? (d.text ?? '') : level === 'count' ? String(d.used) : L.unknownText;
  const stale = known && !!d.stale;
  const warn = level === 'warn' && !stale;
  const compact = known && !!d.compact;
  const cache = contextCacheStage(d.cache, level);
  let aria;
  if (d.label) aria = d.label;
  else if (level === 'unknown') aria = L.unknown;
  else {
    const parts = [`${L.context} ${text}${level === 'count' ? ` ${L.windowUnknown}` : ''}`];
    if (compact) parts.push(L.compact);
    if (warn) parts.push(L.nearlyFull);
    if (stale) parts.push(L.stale);
    if (cache) parts.push({ soon: L.cacheSoon, late: L.cacheLate, expired: L.cacheExpired }[cache]);
    aria = parts.join(', ');
  }
  return { L, level, fill, text, stale, warn, compact, cache, aria, weights: contextToneWeights(fill) };
}

function paintContext(node, m, d) {
  setAttr(node, 'data-level', m.level);
  setAttr(node, 'data-stale', m.stale ? 'true' : 'false');
  setAttr(node, 'data-cache', m.cache ?? 'none');
  setAttr(node, 'data-tone', String(m.weights.tone));
  setAttr(node, 'aria-label', m.aria);
  setAttr(node, 'title', m.aria);
  const props = { '--ov-ctx-fill': `${round2(m.fill * 100)}%`, '--ov-ctx-mid': `${m.weights.mid}%`, '--ov-ctx-high': `${m.weights.high}%` };
  for (const [k, v] of Object.entries(props)) if (node.style.getPropertyValue(k) !== v) node.style.setProperty(k, v);
  const q = (c) => node.querySelector(`.${c}`);
  q('ov-ctx__warn').hidden = !m.warn;
  setText(q('ov-ctx__text'), m.text);
  const tok = q('ov-ctx__tokens');
  if (tok) setText(tok, d.tokens != null ? String(d.tokens) : '');
  q('ov-ctx__compact').hidden = !m.compact;
  for (const g of node.querySelectorAll('.ov-ctx__cache-glyph')) g.hidden = g.dataset.stage !== m.cache;
  const ct = q('ov-ctx__cache-text');
  ct.hidden = !m.cache;
  setText(ct, m.cache ? { soon: m.L.cacheSoon, late: m.L.cacheLate, expired: m.L.cacheExpired }[m.cache] : '');
}

export function contextFill(d = {}) {
  const m = contextModel(d);
  const size = d.size === 'detail' ? 'detail' : 'row';
  const node = el('span', { class: cx('ov-ctx', `ov-ctx--${size}`), role: 'img' },
    el('span', { class: 'ov-ctx__warn', hidden: true }, icon({ name: 'warn', size: 12 })),
    el('span', { class: 'ov-ctx__gauge', 'aria-hidden': 'true' }, el('span', { class: 'ov-ctx__fill' })),
    el('span', { class: 'ov-ctx__text', 'aria-hidden': 'true' }),
    size === 'detail' ? el('span', { class: 'ov-ctx__tokens', 'aria-hidden': 'true' }) : null,
    el('span', { class: 'ov-ctx__compact', hidden: true, text: m.L.compact }),
    ['soon', 'late', 'expired'].map((st) => el('span', { class: 'ov-ctx__cache-glyph', data: { stage: st }, hidden: true }, icon({ name: `cache-${st}`, size: 12 }))),
    el('span', { class: 'ov-ctx__cache-text', hidden: true }));
  paintContext(node, m, d);
  return node;
}
export const ContextFill = { create: (d) => contextFill(d), update: (node, d) => { paintContext(node, contextModel(d), d); return node; }, destroy: (node) => node.remove() };

// ---- attention ------------------------------------------------------------------------------

const ATTENTION_EN = { waiting: 'waiting', allSeen: 'all seen', markAll: 'Mark all as seen' };
function attentionMarker(count) {
  return count > 0 ? state('waiting', { pulse: false }) : icon({ name: 'ok', size: 14 });
}
export function attention({ count = 0, labels, onSeenAll } = {}) {
  const L = { ...ATTENTION_EN, ...(labels ?? {}) };
  const n = Math.max(0, Number(count) || 0);
  const b = badge({ tone: n > 0 ? 'waiting' : 'plain', marker: attentionMarker(n) });
  b.classList.add('ov-attention__badge');
  b.setAttribute('role', 'status');
  b.append(el('span', { class: 'ov-attention__label', text: n > 0 ? `${n} ${L.waiting}` : L.allSeen }));
  const btn = button({ variant: 'ghost', size: 'sm', iconOnly: true, icon: 'ok', label: L.markAll, disabled: n === 0, onClick: () => onSeenAll?.() });
  btn.classList.add('ov-attention__seen');
  const node = el('div', { class: 'ov-attention', data: { count: n } }, b, btn);
  node._ovLabels = L;
  return node;
}
export const Attention = {
  create: (d) => attention(d),
  update(node, { count = 0, labels } = {}) {
    const L = { ...(node._ovLabels ?? ATTENTION_EN), ...(labels ?? {}) };
    const n = Math.max(0, Number(count) || 0);
    const was = Number(node.dataset.count) > 0;
    const b = node.querySelector('.ov-attention__badge');
    if (was !== n > 0) {
      const old = b.querySelector('.ov-badge__marker');
      const fresh = badge({ marker: attentionMarker(n) }).firstChild;
      old.replaceWith(fresh);
      setClass(b, 'ov-badge--waiting', n > 0);
      setClass(b, 'ov-badge--plain', n === 0);
    }
    setText(node.querySelector('.ov-attention__label'), n > 0 ? `${n} ${L.waiting}` : L.allSeen);
    node.querySelector('.ov-attention__seen').disabled = n === 0;
    setAttr(node, 'data-count', String(n));
    return node;
  },
  destroy: (node) => node.remove(),
};

// ---- keyboard shortcuts ---------------------------------------------------------------------

export const SHORTCUT_EN = {
  ctrl: 'Control', alt: 'Alt', option: 'Option', shift: 'Shift', cmd: 'Command', win: 'Windows',
  left: 'Left arrow', right: 'Right arrow', up: 'Up arrow', down: 'Down arrow', pgup: 'Page Up', pgdn: 'Page Down', to: 'to',
};
const MOD_ORDER = ['ctrl', 'alt', 'shift', 'meta'];
const MOD_MAC = { ctrl: '⌃', alt: '⌥', shift: '⇧', meta: '⌘' };
const MOD_PC = { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', meta: 'Win' };
const CODE_CHARS = { BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/', Backquote: '`', Minus: '-', Equal: '=' };
const KEY_CAPS = { ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓', PageUp: 'PgUp', PageDown: 'PgDn', Escape: 'Esc', ' ': 'Space', Space: 'Space' };

function keyCap(k) {
  if (k == null) return null;
  const s = String(k);
  if (KEY_CAPS[s]) return KEY_CAPS[s];
  let m = /^(?:Digit|Numpad)(\d)$/.exec(s);
  if (m) return m[1];
  m = /^Key([A-Z])$/.exec(s);
  if (m) return m[1];
  if (CODE_CHARS[s]) return CODE_CHARS[s];
  if ([...s].length === 1) return s.toUpperCase();
  return s;
}

const MULTI_OK = /^(?:.|PgUp|PgDn|Tab|Esc|Space|F[1-9]\d?|\d[–-]\d)$/u;
// The modifier and key caps of a chord or a text: {mods: [...], keys: [...]}.
export function shortcutParts({ chord, text, mac = false } = {}) {
  const mods = [];
  let keys = [];
  if (chord) {
    const set = new Set(String(chord.mods ?? '').toLowerCase().split(/[+\s]+/).filter(Boolean).map((m) => ({ cmd: 'meta', command: 'meta', control: 'ctrl', option: 'alt', opt: 'alt', win: 'meta' }[m] ?? m)));
    for (const m of MOD_ORDER) if (set.has(m)) mods.push(m);
    const raw = chord.keys ?? (chord.key != null ? [chord.key] : chord.code != null ? [chord.code] : []);
    keys = raw.map(keyCap).filter((k) => k != null);
  } else if (text) {
    let rest = String(text).trim();
    if (mac) {
      const glyphs = Object.fromEntries(Object.entries(MOD_MAC).map(([k, v]) => [v, k]));
      while (rest && glyphs[rest[0]]) { mods.push(glyphs[rest[0]]); rest = rest.slice(1).trimStart(); }
    } else {
      const words = { ctrl: 'ctrl', control: 'ctrl', alt: 'alt', shift: 'shift', win: 'meta', meta: 'meta', cmd: 'meta' };
      let m;
      while ((m = /^(\w+)\+/.exec(rest)) && words[m[1].toLowerCase()]) { mods.push(words[m[1].toLowerCase()]); rest = rest.slice(m[0].length); }
    }
    mods.sort((a, b) => MOD_ORDER.indexOf(a) - MOD_ORDER.indexOf(b));
    const pieces = rest.split(mac ? /\s+/ : '/').map((p) => p.trim()).filter(Boolean);
    keys = pieces.length > 1 && pieces.every((p) => MULTI_OK.test(p)) ? pieces : rest ? [rest] : [];
    keys = keys.map((k) => ([...k].length === 1 ? k.toUpperCase() : k));
  }
  // The digits 1 to 9 together are one cap.
  if (keys.length === 9 && keys.every((k, i) => k === String(i + 1))) keys = ['1–9'];
  return { mods, keys };
}

function spokenKey(k, L) {
  const names = { '←': L.left, '→': L.right, '↑': L.up, '↓': L.down, PgUp: L.pgup, PgDn: L.pgdn };
  if (names[k]) return names[k];
  const m = /^(\d)[–-](\d)$/.exec(k);
  if (m) return `${m[1]} ${L.to} ${m[2]}`;
  return k;
}

export function shortcutName(parts, { mac = false, labels } = {}) {
  const L = { ...SHORTCUT_EN, ...(labels ?? {}) };
  const spoken = { ctrl: L.ctrl, alt: mac ? L.option : L.alt, shift: L.shift, meta: mac ? L.cmd : L.win };
  const mods = parts.mods.map((m) => spoken[m]);
  const keys = parts.keys.map((k) => spokenKey(k, L)).join(', ');
  return [...mods, keys].filter(Boolean).join('+');
}

export function shortcut({ chord, text, mac = false, muted = false, mutedLabel = '', labels } = {}) {
  const parts = shortcutParts({ chord, text, mac });
  if (!parts.mods.length && !parts.keys.length) return el('kbd', { class: 'ov-shortcut', hidden: true });
  let name = shortcutName(parts, { mac, labels });
  if (muted && mutedLabel) name += ` ${mutedLabel}`;
  const node = el('kbd', { class: cx('ov-shortcut', { 'ov-shortcut--muted': muted }), role: 'img', 'aria-label': name });
  for (const m of parts.mods) node.append(el('kbd', { class: 'ov-key ov-key--mod', text: (mac ? MOD_MAC : MOD_PC)[m] }));
  parts.keys.forEach((k, i) => {
    if (i) node.append(el('span', { class: 'ov-shortcut__sep', 'aria-hidden': 'true', text: '/' }));
    node.append(el('kbd', { class: 'ov-key', text: k }));
  });
  return node;
}

// ---- marks ----------------------------------------------------------------------------------

// The product mark in its 60-unit box: a lower-case h (stem and shoulder) beside the braille
// cell ⣿ as a two-by-four grid of rounded squares. tools/brand draws the SVG files from this.
export const MARK_GEOMETRY = {
  viewBox: '-0.5 2 60 60',
  h: 'M6 10h8.5v15.2c2.7-2.6 6-4 9.6-4 6.8 0 10.4 4.4 10.4 11.8V56H26V34c0-3.9-1.8-5.8-5-5.8-3.7 0-6.5 2.9-6.5 7.6V56H6z',
  dots: [[40, 19], [50, 19], [40, 28.5], [50, 28.5], [40, 38], [50, 38], [40, 47.5], [50, 47.5]].map(([x, y]) => ({ x, y, size: 7, r: 1.8 })),
};
// Pixel art for small sizes: '#' is the letter, 'o' a dot. Second grids serve 125 % scaling.
const PIXEL_GRIDS = {
  16: ['................', '.##.............', '.##.............', '.##......oo..oo.', '.##.###..oo..oo.', '.###..##........', '.##....#.oo..oo.', '.##....#.oo..oo.', '.##....#........', '.##....#.oo..oo.', '.##....#.oo..oo.', '.##....#........', '.##....#.oo..oo.', '.##....#.oo..oo.', '................', '................'],
  20: ['....................', '..##................', '..##................', '..##.......oo...oo..', '..##.####..oo...oo..', '..###...##..........', '..##.....#.oo...oo..', '..##.....#.oo...oo..', '..##.....#..........', '..##.....#.oo...oo..', '..##.....#.oo...oo..', '..##.....#..........', '..##.....#.oo...oo..', '..##.....#.oo...oo..', '..##.....#..........', '....................', '....................', '....................', '....................', '....................'],
};
PIXEL_GRIDS[32] = PIXEL_GRIDS[16].flatMap((row) => { const r = [...row].map((c) => c + c).join(''); return [r, r]; });
PIXEL_GRIDS['16@1.25'] = PIXEL_GRIDS[20];
PIXEL_GRIDS['20@1.25'] = PIXEL_GRIDS[20];

function pixelLayer(key, mono) {
  const grid = PIXEL_GRIDS[key];
  const n = grid.length;
  let rects = '';
  grid.forEach((row, y) => [...row].forEach((c, x) => {
    if (c === '#') rects += `<rect class="ov-mark__h${mono ? ' ov-mark__h--mono' : ''}" x="${x}" y="${y}" width="1" height="1"/>`;
    if (c === 'o') rects += `<rect class="ov-mark__dot${mono ? ' ov-mark__dot--mono' : ''}" x="${x}" y="${y}" width="1" height="1"/>`;
  }));
  return `<svg class="ov-mark__px ov-mark__px--${String(key).replace(/[@.]/g, '-')}" viewBox="0 0 ${n} ${n}" shape-rendering="crispEdges">${rects}</svg>`;
}

export function markArt({ mono = false, colours } = {}) {
  const hFill = colours ? ` fill="${colours.h}"` : '';
  const dFill = colours ? ` fill="${colours.dots}"` : '';
  const m = mono ? '--mono' : '';
  return `<path class="ov-mark__h${m ? ' ov-mark__h' + m : ''}"${hFill} d="${MARK_GEOMETRY.h}"/>` +
    MARK_GEOMETRY.dots.map((d) => `<rect class="ov-mark__dot${m ? ' ov-mark__dot' + m : ''}"${dFill} x="${d.x}" y="${d.y}" width="${d.size}" height="${d.size}" rx="${d.r}"/>`).join('');
}

export function mark({ size = 24, mono = false, label = 'Ombrel Vask' } = {}) {
  const pixels = [16, 20].includes(size) ? [String(size), `${size}@1.25`] : size === 32 ? ['32'] : [];
  const node = svg(markArt({ mono }) + pixels.map((k) => pixelLayer(k, mono)).join(''), { size, viewBox: MARK_GEOMETRY.viewBox, label: label || undefined });
  node.setAttribute('class', cx('ov-mark', { 'ov-mark--mono': mono, 'ov-mark--px': pixels.length > 0 }));
  return node;
}

export const EDITION_WORDS = { vorn: 'Vorn', zan: 'Zan', tavi: 'Tavi' };
// The tile's colours are the edition tokens; the brand files pass literal colours instead.
export function tileArt(edition = 'vorn', { lit = [], colours } = {}) {
  const e = EDITION_WORDS[edition] ? edition : 'vorn';
  const v = (t) => colours?.[t] ?? `var(--edition-${e}-${t})`;
  const wait = colours?.wait ?? (e === 'zan' ? 'var(--edition-zan-wait)' : 'var(--edition-wait)');
  const dots = MARK_GEOMETRY.dots.map((d, i) => `<rect class="ov-mark__dot${lit.includes(i) ? ' ov-edition--live' : ''}" x="${d.x}" y="${d.y}" width="${d.size}" height="${d.size}" rx="${d.r}" fill="${lit.includes(i) ? wait : v('dots')}"/>`).join('');
  return `<rect x="0" y="0" width="100" height="100" rx="22" fill="${v('tile')}"/>` +
    `<rect x="1.5" y="1.5" width="97" height="97" rx="20.5" fill="none" stroke="${v('icon-edge')}" stroke-width="1.5"/>` +
    `<g transform="translate(20 18) scale(1.05)"><path class="ov-mark__h" fill="${v('mark')}" d="${MARK_GEOMETRY.h}"/>${dots}</g>`;
}
export function editionTile({ edition = 'vorn', size = 32, lit = [], label } = {}) {
  const e = EDITION_WORDS[edition] ? edition : 'vorn';
  const node = svg(tileArt(e, { lit }), { size, viewBox: '0 0 100 100', label: label ?? `Ombrel Vask ${EDITION_WORDS[e]}` });
  node.setAttribute('class', cx('ov-edition', `ov-edition--${e}`, { 'ov-edition--live': lit.length > 0 }));
  return node;
}

export const EDITION_WORD_MIN = 28;
export const EDITION_WORD_BAR_MIN = 20;
export const STACKED_MIN = 46;
export const STACKED_LABEL_MIN = 64;

export function wordmark({ size = 20, edition, bar = false, label = 'Ombrel Vask' } = {}) {
  const e = edition && EDITION_WORDS[edition] ? edition : 'vorn';
  const big = size >= (bar ? EDITION_WORD_BAR_MIN : EDITION_WORD_MIN);
  const node = el('span', { class: cx('ov-wordmark', { 'ov-wordmark--big': big }), role: 'img', 'aria-label': label, style: { '--ov-wordmark-size': `${size}px`, letterSpacing: big ? '-0.04em' : '-0.02em' } });
  node.append(e === 'vorn' ? mark({ size, label: '' }) : editionTile({ edition: e, size, label: '' }));
  node.append(el('span', { class: 'ov-wordmark__name', 'aria-hidden': 'true', text: 'Ombrel Vask' }));
  if (big) node.append(el('span', { class: 'ov-wordmark__edition', 'aria-hidden': 'true', text: EDITION_WORDS[e] }));
  for (const s of node.querySelectorAll('svg')) s.setAttribute('aria-hidden', 'true');
  return node;
}

export function stackedForm({ size = 64, edition, label = 'Ombrel Vask' } = {}) {
  if (size < STACKED_MIN) return wordmark({ size: Math.round(size / 2.3), edition, label });
  const e = edition && EDITION_WORDS[edition] ? edition : 'vorn';
  const node = el('span', { class: 'ov-stacked', role: 'img', 'aria-label': label, style: { '--ov-stacked-size': `${size}px` } },
    e === 'vorn' ? mark({ size, label: '' }) : editionTile({ edition: e, size, label: '' }),
    el('span', { class: 'ov-stacked__name', 'aria-hidden': 'true' }, el('span', { text: 'Ombrel' }), el('span', { text: 'Vask' })),
    size >= STACKED_LABEL_MIN ? el('span', { class: 'ov-stacked__edition', 'aria-hidden': 'true', text: EDITION_WORDS[e] }) : null);
  for (const s of node.querySelectorAll('svg')) s.setAttribute('aria-hidden', 'true');
  return node;
}

export const consoleMark = ({ label = 'Ombrel Vask' } = {}) =>
  el('span', { class: 'ov-console-mark', role: 'img', 'aria-label': label }, el('span', { 'aria-hidden': 'true', text: 'h⣿' }));

// ---- type marks -----------------------------------------------------------------------------

export const TYPE_MARK_NAMES = {
  claude: 'claude', codex: 'codex', bash: 'bash', zsh: 'zsh',
  powershell: 'terminal', pwsh: 'terminal', cmd: 'terminal', shell: 'terminal', sh: 'terminal', fish: 'terminal', mosh: 'terminal', terminal: 'terminal',
  ssh: 'ssh', 'ssh-screen': 'screen', screen: 'screen', tmux: 'screen', agent: 'agent', provider: 'provider', com: 'com',
};
const THIRD_PARTY = new Set(['claude', 'codex', 'bash', 'zsh']);
let thirdParty = !(typeof globalThis !== 'undefined' && globalThis.OMBREL_NO_THIRD_PARTY_MARKS === true);
let markBase = new URL('./marks/', import.meta.url).href;
export const setThirdPartyMarks = (on) => { thirdParty = !!on; };
export const thirdPartyMarksEnabled = () => thirdParty;
export const setMarkAssetBase = (base) => { markBase = String(base).endsWith('/') ? String(base) : `${base}/`; };

// The kit's own drawings (16-unit box).
const TYPE_ART = {
  terminal: '<rect x="1" y="2" width="14" height="12" rx="2.5" fill="currentColor" opacity=".18"/><rect x="1.5" y="2.5" width="13" height="11" rx="2" fill="none" stroke="currentColor"/><path d="m4 6 2.2 2L4 10M8 10.5h4" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/>',
  ssh: '<rect x="1.5" y="2.5" width="13" height="11" rx="2" fill="none" stroke="currentColor"/><path d="M4.5 8h5M8 6l2 2-2 2" fill="none" stroke="currentColor" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round"/><circle cx="12" cy="8" r="1" fill="currentColor"/>',
  screen: '<rect x="1.5" y="2.5" width="13" height="11" rx="2" fill="none" stroke="currentColor"/><path d="M8 2.5v11M8 8h6.5" stroke="currentColor"/>',
  agent: '<circle cx="8" cy="8" r="6" fill="none" stroke="currentColor"/><circle cx="6" cy="7" r="1" fill="currentColor"/><circle cx="10" cy="7" r="1" fill="currentColor"/><path d="M5.5 10.2c1.4 1 3.6 1 5 0" fill="none" stroke="currentColor" stroke-linecap="round"/>',
  provider: '<path d="M8 1.5 14 5v6l-6 3.5L2 11V5z" fill="none" stroke="currentColor" stroke-linejoin="round"/><path d="M8 8.5v6M2 5l6 3.5L14 5" fill="none" stroke="currentColor" stroke-linejoin="round"/>',
  com: '<path d="M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2z" fill="none" stroke="currentColor" stroke-linejoin="round"/>',
  // Agents: neutral drawings of the kit, not the agents' own artwork.
  claude: '<rect x="1" y="1" width="14" height="14" rx="3.5" fill="#c96442"/><path d="M8 3.6v8.8M3.6 8h8.8M4.9 4.9l6.2 6.2M11.1 4.9l-6.2 6.2" stroke="#fff" stroke-width="1.5" stroke-linecap="round"/>',
  codex: '<rect x="1" y="1" width="14" height="14" rx="3.5" fill="#1f2328"/><path d="m4.5 5.5 2.5 2.5-2.5 2.5M8.5 10.5h3" fill="none" stroke="#fff" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"/>',
};
const MONOGRAM = { claude: 'CLD', codex: 'CDX' };

export const typeName = (type) => ({ claude: 'Claude Code', codex: 'Codex CLI', powershell: 'PowerShell', bash: 'Bash', zsh: 'Zsh' }[type] ?? String(type ?? ''));

export function typeMark(type, size = 16) {
  let kind = TYPE_MARK_NAMES[type];
  if (!kind) return null;
  const third = THIRD_PARTY.has(kind);
  if (third) size = Math.min(size, 14);
  const wrap = (child, extra) => el('span', { class: cx('ov-typemark', `ov-typemark--${kind}`, extra), 'aria-hidden': 'true', data: { type }, style: { '--ov-typemark-size': `${size}px` } }, child);
  if (third && !thirdParty) {
    if (MONOGRAM[kind]) return wrap(el('span', { class: 'ov-typemark__mono', text: MONOGRAM[kind] }), 'ov-typemark--monogram');
    kind = 'terminal';
  }
  if (kind === 'bash') {
    return wrap(el('img', { class: 'ov-typemark__img', src: `${markBase}bash.svg`, alt: '', width: size, height: size, draggable: 'false' }));
  }
  if (kind === 'zsh') {
    return wrap([
      el('img', { class: 'ov-typemark__img ov-typemark__img--on-light', src: `${markBase}zsh-logomark.svg`, alt: '', width: size, height: size, draggable: 'false', style: { display: 'var(--show-on-light)' } }),
      el('img', { class: 'ov-typemark__img ov-typemark__img--on-dark', src: `${markBase}zsh-logomark-white.svg`, alt: '', width: size, height: size, draggable: 'false', style: { display: 'var(--show-on-dark)' } }),
    ]);
  }
  return wrap(svg(TYPE_ART[kind], { size }));
}

export function typeMarkLabelled(type, { size = 16, label } = {}) {
  const m = typeMark(type, size);
  return el('span', { class: 'ov-typemark-labelled' }, m, el('span', { class: 'ov-typemark-labelled__name', text: label ?? typeName(type) }));
}
