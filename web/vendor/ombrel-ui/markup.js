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
const svgCache = new Map();
// Parses the kit's own SVG artwork (never outside text) into an <svg> element.
export function svg(markup, { size = 16, viewBox = '0 0 16 16', label, class: klass } = {}) {
  // Parsing is the costly part; each distinct piece of artwork is parsed once and cloned.
  const key = `${viewBox}\n${markup}`;
  let tpl = svgCache.get(key);
  if (!tpl) {
    const doc = new DOMParser().parseFromString(`<svg xmlns="${SVG_NS}" viewBox="${viewBox}">${markup}</svg>`, 'image/svg+xml');
    tpl = document.importNode(doc.documentElement, true);
    svgCache.set(key, tpl);
  }
  const node = tpl.cloneNode(true);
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
  // Changing the data of the one text node is much cheaper than replacing it.
  const only = node.firstChild;
  if (only && only.nodeType === 3 && !only.nextSibling) { if (only.data !== t) only.data = t; return; }
  if (node.textContent !== t) node.textContent = t;
}

let motionList = null;
export function reducedMotion() {
  motionList ??= typeof matchMedia === 'function' ? matchMedia('(prefers-reduced-motion: reduce)') : false;
  return !!motionList && motionList.matches;
}

// Restarts a one-time animation class.
export function oneShot(node, klass) {
  if (!node || reducedMotion()) return;
  // Only a running animation needs the class taken off and a style flush to start over; a
  // first play just adds the class (no forced layout for every row of a long list).
  if (node.classList.contains(klass)) {
    node.classList.remove(klass);
    void node.offsetWidth;
  }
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

// A badge that is also a button: the same pill, taking a click.
export function badgeButton({ text, tone = 'plain', label, marker, disabled = false, onClick } = {}) {
  const b = el('button', { type: 'button', class: 'ov-badge ov-badge--button', onClick: (e) => b.__ovData?.onClick?.(e) });
  BadgeButton.update(b, { text, tone, label, marker, disabled, onClick });
  return b;
}
export const BadgeButton = {
  create: (d) => badgeButton(d),
  update(b, d = {}) {
    b.__ovData = d;
    const tone = d.tone ?? 'plain';
    for (const c of [...b.classList]) if (c.startsWith('ov-badge--') && c !== 'ov-badge--button' && c !== `ov-badge--${tone}`) b.classList.remove(c);
    b.classList.add(`ov-badge--${tone}`);
    setAttr(b, 'aria-label', d.label ? str(d.label) : null);
    setAttr(b, 'title', d.label ? str(d.label) : null);
    b.disabled = !!d.disabled;
    if (changed(b, 'face', [str(d.text), d.marker ?? null])) {
      const m = d.marker ?? null;
      if (m instanceof Element) { m.removeAttribute('title'); m.removeAttribute('role'); m.setAttribute('aria-hidden', 'true'); }
      swapChildren(b, [m ? el('span', { class: 'ov-badge__marker' }, m) : null, d.text != null ? el('span', { class: 'ov-badge__text', text: str(d.text) }) : null]);
    }
    return b;
  },
  destroy: (b) => b.remove(),
};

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

// A 14 px ring by default, 22 px with size "lg"; a number sets the size in pixels.
export function spinner({ size, label = 'loading' } = {}) {
  const px = typeof size === 'number' && size > 0 ? size : null;
  return el('span', { class: cx('ov-spinner', { 'ov-spinner--lg': size === 'lg' }), role: 'status', 'aria-label': label, style: px ? { '--ov-spinner-size': `${px}px` } : undefined },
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

// The icon of each tone: plain informs, accent announces a change coming, attention warns.
const NOTICE_ICON = { plain: 'info', accent: 'refresh', attention: 'warn', error: 'error' };
// `title` is a text or the nodes of the title line.
export function notice({ title, body, tone = 'plain', actions = [], solid = false } = {}) {
  const t = Object.hasOwn(NOTICE_ICON, tone) ? tone : 'plain';
  return el('div', { class: cx('ov-notice', `ov-notice--${t}`, { 'ov-notice--solid': solid }), role: t === 'error' ? 'alert' : 'status' },
    el('span', { class: 'ov-notice__icon', 'aria-hidden': 'true' }, icon({ name: NOTICE_ICON[t], size: 14 })),
    el('div', { class: 'ov-notice__main' },
      title != null ? el('p', { class: 'ov-notice__title' }, title) : null,
      body != null ? el('p', { class: 'ov-notice__body', text: body }) : null,
      actions.length ? el('div', { class: 'ov-notice__actions' }, actions) : null));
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
    bar ?? null, el('div', { class: 'ov-workarea' }, sidebar ? el('aside', { class: 'ov-sidebar' }, sidebar) : null, el('main', { class: 'ov-app__main' }, main ?? null)));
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
  it.icon ? icon({ name: it.icon, size: it.iconSize ?? 14 }) : el('span', { class: 'ov-menu__icon', 'aria-hidden': 'true' }),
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
  const node = el('kbd', { class: cx('ov-shortcut', { 'ov-shortcut--muted': muted }), role: 'img', 'aria-label': name, title: muted && mutedLabel ? mutedLabel : undefined });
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
  // On the page the inner edge is the one light line of every tile; the brand files (the app's
  // icons) draw it in each edition's own icon edge colour.
  const edge = colours?.['icon-edge'] ?? 'var(--edition-tile-edge)';
  const dots = MARK_GEOMETRY.dots.map((d, i) => `<rect class="ov-mark__dot${lit.includes(i) ? ' ov-edition--live' : ''}" x="${d.x}" y="${d.y}" width="${d.size}" height="${d.size}" rx="${d.r}" fill="${lit.includes(i) ? wait : v('dots')}"/>`).join('');
  return `<rect x="0" y="0" width="100" height="100" rx="22" fill="${v('tile')}"/>` +
    `<rect x="1.5" y="1.5" width="97" height="97" rx="20.5" fill="none" stroke="${edge}" stroke-width="1.5"/>` +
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
    return wrap(el('img', { class: 'ov-typemark__img', src: `${markBase}gnu-bash.svg`, alt: '', width: size, height: size, draggable: 'false' }));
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

// ---- session, runner and pane components ------------------------------------------------------
//
// Builders that change while shown come with an update function that patches the element in
// place, so a row keeps its identity, focus and running animations.

const emitFrom = (node, name, detail) => node.dispatchEvent(new CustomEvent(name, { bubbles: true, detail }));
// Structural equality of plain data: null and undefined alike, functions alike (handlers are
// new closures on every render and never change what is drawn), nodes only by identity.
function same(a, b) {
  if (a === b) return true;
  if (a == null || b == null) return a == b;
  const ta = typeof a, tb = typeof b;
  if (ta === 'function' && tb === 'function') return true;
  if (ta !== 'object' || tb !== 'object') return false;
  if ((typeof Node !== 'undefined') && (a instanceof Node || b instanceof Node)) return false;
  const arr = Array.isArray(a);
  if (arr !== Array.isArray(b)) return false;
  if (arr) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!same(a[i], b[i])) return false;
    return true;
  }
  for (const k in a) if (!same(a[k], b[k])) return false;
  for (const k in b) if (!(k in a) && b[k] != null && typeof b[k] !== 'function') return false;
  return true;
}
const str = (v) => (v == null ? '' : String(v));

// Remembers the data a slot was drawn from on the node, so updates redraw only what changed.
const memo = new WeakMap();
function changed(node, key, value) {
  let m = memo.get(node);
  if (!m) { m = {}; memo.set(node, m); }
  if (key in m && same(m[key], value)) return false;
  m[key] = value;
  return true;
}

// The state chip of a session line.
export function sessState(name, { pulse = false, stateLabel, stateWants } = {}) {
  const s = stateName(name);
  const glyph = state(s, { pulse, label: stateLabel });
  if (stateWants) glyph.setAttribute('title', stateWants);
  const chip = el('span', { class: 'ov-sess-state', data: { state: s } }, glyph);
  if (stateLabel) {
    chip.setAttribute('role', 'img');
    chip.setAttribute('aria-label', stateLabel);
    chip.setAttribute('title', stateLabel);
    // The glyph fills the chip: its own English title would be the one shown on pointing.
    if (!stateWants) glyph.removeAttribute('title');
    glyph.removeAttribute('role');
    glyph.removeAttribute('aria-label');
    glyph.setAttribute('aria-hidden', 'true');
  }
  return chip;
}

// A state glyph swap: redrawn only when the state, pulse or label changed.
function patchState(holder, name, opts, build = sessState) {
  const key = [stateName(name), !!opts.pulse, opts.stateLabel ?? null, opts.stateWants ?? null];
  const old = holder.firstElementChild;
  if (!changed(holder, 'state', key) && old) return false;
  const fresh = build(name, opts);
  if (old) old.replaceWith(...(fresh.classList.contains('ov-sess-state') && holder.classList.contains('ov-sess-state') ? fresh.childNodes : [fresh]));
  else holder.append(...(holder.classList.contains('ov-sess-state') ? fresh.childNodes : [fresh]));
  if (holder.classList.contains('ov-sess-state')) {
    for (const a of ['role', 'aria-label', 'title']) { const v = fresh.getAttribute(a); if (v == null) holder.removeAttribute(a); else holder.setAttribute(a, v); }
    holder.setAttribute('data-state', stateName(name));
  }
  return true;
}

// Two letters or digits of the type's name, upper-cased, for types without a mark.
export const typeTag = (type) => (str(type).match(/[\p{L}\p{N}]/gu) ?? []).slice(0, 2).join('').toUpperCase();

export function sessType(type) {
  const name = typeName(type);
  const lead = el('span', { class: 'ov-sess-type', title: name, role: 'img', 'aria-label': name, data: { type: str(type) } });
  lead.append(typeMark(type, 16) ?? el('span', { class: 'ov-sess-type__tag', 'aria-hidden': 'true', text: typeTag(type) }));
  return lead;
}

export function sessWhere(text, kind = 'folder') {
  const k = kind === 'target' ? 'target' : 'folder';
  return el('span', { class: 'ov-sess-where', data: { whereKind: k }, hidden: !text },
    icon({ name: k === 'target' ? 'machine' : 'folder', size: 12 }), el('span', { class: 'ov-sess-where__text', text: str(text) }));
}

// View numbers: [{num, colour, title, label, ghost, onActivate}].
export function viewNums(views = []) {
  const slot = el('span', { class: 'ov-sess-views' });
  fillViewNums(slot, views);
  return slot;
}
function fillViewNums(slot, views = []) {
  const list = (views ?? []).map((v) => ({ num: v.num, colour: v.colour ?? null, title: v.title ?? null, label: v.label ?? null, ghost: !!v.ghost, act: typeof v.onActivate === 'function' }));
  if (!changed(slot, 'views', list)) return;
  slot.hidden = !list.length;
  swapChildren(slot, (views ?? []).map((v, i) => {
    const d = list[i];
    const tag = el('span', {
      class: cx('ov-vnum', { 'ov-vnum--ghost': d.ghost, 'ov-vnum--act': d.act }), text: str(d.num), title: d.title ?? undefined,
      style: d.colour ? { '--ov-view-colour': d.colour } : undefined,
      role: d.act ? 'button' : undefined, tabindex: d.act ? '0' : undefined, 'aria-label': d.act ? (d.label ?? d.title ?? `View ${d.num}`) : undefined,
    });
    if (d.act) {
      tag.addEventListener('click', (e) => { e.stopPropagation(); v.onActivate(v); });
      tag.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); e.stopPropagation(); v.onActivate(v); } });
    }
    return tag;
  }));
}

export function restartMark(reading, { label = 'Restart planned', inText } = {}) {
  const node = el('span', { class: 'ov-sess-restart' });
  patchRestart(node, reading, { label, inText });
  return node;
}
function patchRestart(node, reading, { label = 'Restart planned', inText } = {}) {
  const show = reading === 'hint' || reading === 'soon';
  if (!changed(node, 'restart', [show ? reading : null, label, inText ?? null])) return;
  node.hidden = !show;
  if (show) node.setAttribute('data-restart', reading); else node.removeAttribute('data-restart');
  node.setAttribute('aria-label', label);
  node.setAttribute('title', label);
  swapChildren(node, show ? [icon({ name: 'refresh', size: 12 }), reading === 'soon' && inText ? el('span', { class: 'ov-sess-restart__in', text: str(inText) }) : null] : []);
}

// The age text; `title`, when given, is its tooltip (the moment it counts from).
export function sessAgo(text, band = 'fresh', title) {
  const node = el('span', { class: 'ov-sess-ago' });
  patchAgo(node, text, band, title);
  return node;
}
// Moves a drawn session or resume row's age on: time passing changes nothing else of it.
export function patchRowAge(row, { ago, agoBand, agoTitle } = {}) {
  const node = row?.querySelector('.ov-sess-ago');
  if (node) patchAgo(node, ago, agoBand, agoTitle);
}
function patchAgo(node, text, band, title) {
  setText(node, str(text));
  if (node.hidden !== !text) node.hidden = !text;
  setAttr(node, 'data-ago', ['fresh', 'day', 'week', 'old'].includes(band) ? band : 'fresh');
  setAttr(node, 'title', title ? str(title) : null);
}

function soundMark(sound) {
  if (!sound) return null;
  return sound instanceof Node ? sound : soundChip(sound);
}

// Action slots: lists of {label, icon, onClick, danger, disabled} or ready nodes.
function actionNodes(actions, make = rowAction) {
  return (actions ?? []).map((a) => (a instanceof Node ? a : make({ label: a.label, icon: a.icon ?? 'more', disabled: a.disabled, class: cx(a.class, { 'ov-row__action--danger': a.danger }), onClick: (e) => { e.stopPropagation(); a.onClick?.(e); } })));
}
const actionKey = (actions) => (actions ?? []).map((a) => (a instanceof Node ? a : { label: a.label, icon: a.icon ?? null, disabled: !!a.disabled, danger: !!a.danger, class: a.class ?? null }));
function patchActions(slot, actions, make) {
  const key = actionKey(actions);
  // A node given again in its place is the same look too (a mark the caller keeps).
  const nodesInPlace = (actions ?? []).every((a, i) => !(a instanceof Node) || slot.children[i] === a);
  if (!changed(slot, 'actions', key.map((k) => (k instanceof Node ? null : k))) && nodesInPlace) {
    // Same look: keep the buttons (and their focus), only take the new handlers.
    const nodes = [...slot.children];
    (actions ?? []).forEach((a, i) => { if (nodes[i] && !(a instanceof Node)) nodes[i].__ovAction = a; });
    return false;
  }
  const nodes = (actions ?? []).map((a) => {
    if (a instanceof Node) return a;
    const b = make({ label: a.label, icon: a.icon ?? 'more', disabled: a.disabled, class: cx(a.class, { 'ov-row__action--danger': a.danger }) });
    b.__ovAction = a;
    b.addEventListener('click', (e) => { e.stopPropagation(); b.__ovAction?.onClick?.(e); });
    return b;
  });
  slot.hidden = !nodes.length;
  slot.classList.toggle('ov-row__slot--stack', nodes.length >= 2);
  swapChildren(slot, nodes);
  return true;
}

// The rows' own words; a row's `labels` override them.
const ROW_EN = { rename: 'Rename', connect: 'Connect', start: 'Start', change: 'change', address: 'address', calm: 'working' };
export const rowLabels = (labels) => ({ ...ROW_EN, ...(labels ?? {}) });
const spokenState = (s, label, L = ROW_EN) => (CALM_STATES.has(s) ? L.calm : (label ?? STATES[s].label));

function rowName(d) {
  if (d.ariaLabel) return d.ariaLabel;
  const s = stateName(d.state);
  const parts = [str(d.name), typeName(d.type), spokenState(s, d.stateLabel, rowLabels(d.labels))];
  if (d.restartMark === 'hint' || d.restartMark === 'soon') parts.push(d.restartLabel ?? 'Restart planned');
  return parts.filter(Boolean).join(', ');
}

// Redraws only the view numbers of a session or resume row (the views changed, nothing else).
export function updateSessionViews(row, views = []) {
  const slot = row?.querySelector('.ov-sess-views');
  if (!slot) return row;
  if (row.__ovData) row.__ovData = { ...row.__ovData, views };
  fillViewNums(slot, views);
  return row;
}

// Session row.
export function sessionRow(d = {}) {
  const row = el('div', { class: 'ov-row ov-row--session', role: 'treeitem', data: { ovMenu: d.menu } });
  const chip = el('span', { class: 'ov-sess-state' });
  const l1 = el('span', { class: 'ov-sess-l1' },
    el('span', { class: 'ov-sess-typeslot' }),
    el('span', { class: 'ov-sess-name' }),
    viewNums([]));
  const l2 = el('span', { class: 'ov-sess-l2' },
    sessWhere('', 'folder'), el('span', { class: 'ov-sess-sound' }), restartMark(null),
    el('span', { class: 'ov-sess-actions' }), el('span', { class: 'ov-sess-ctx' }), sessAgo(''));
  const lines = el('span', { class: 'ov-sess-lines' }, l1, l2);
  const slot = el('span', { class: 'ov-row__slot' });
  row.append(chip, lines, slot);
  row.addEventListener('click', (e) => {
    if (e.target.closest('button, input, [role="button"]') && e.target.closest('.ov-row') === row && e.target !== row) return;
    row.__ovData?.onClick?.(e);
  });
  SessionRow.update(row, d);
  if (d.enter) oneShot(row, 'ov-row--enter');
  return row;
}

// Fields of a row's data that each part of the row draws; a part is touched only when one of
// its fields differs from the previous update (plain comparisons, no reads of the DOM).
const ROW_LABEL = ['ariaLabel', 'name', 'type', 'state', 'stateLabel', 'restartMark', 'restartLabel', 'labels'];
const ROW_RESTART = ['restartMark', 'restartLabel', 'restartIn'];
const differs = (p, d, keys) => { for (const k of keys) if (!same(p[k], d[k])) return true; return false; };
function rowParts(row) {
  let parts = row.__ovParts;
  if (!parts) {
    const q1 = (sel) => row.querySelector(sel);
    parts = row.__ovParts = {
      chip: row.firstElementChild, l2: q1('.ov-sess-l2'), typeSlot: q1('.ov-sess-typeslot'), name: q1('.ov-sess-name'), views: q1('.ov-sess-views'),
      where: q1('.ov-sess-where'), sound: q1('.ov-sess-sound'), restart: q1('.ov-sess-restart'), actions: q1('.ov-sess-actions'),
      ctx: q1('.ov-sess-ctx'), ago: q1('.ov-sess-ago'), slot: q1('.ov-row__slot'),
    };
  }
  return parts;
}

export const SessionRow = {
  create: (d) => sessionRow(d),
  update(row, d = {}) {
    const prev = row.__ovData;
    const p = prev ?? {};
    const all = !prev;
    row.__ovData = d;
    const P = rowParts(row);
    const s = stateName(d.state);
    const ps = stateName(p.state);
    const unread = !!d.unread && !d.muted;
    const cl = row.classList;
    if (all || !!p.active !== !!d.active) {
      cl.toggle('ov-row--active', !!d.active);
      row.setAttribute('aria-selected', d.active ? 'true' : 'false');
      row.setAttribute('tabindex', d.active ? '0' : '-1');
    }
    if (all || !!p.offline !== !!d.offline) cl.toggle('ov-row--offline', !!d.offline);
    if (all || (!!p.unread && !p.muted) !== unread) cl.toggle('ov-row--unread', unread);
    if (all || !!p.muted !== !!d.muted) cl.toggle('ov-row--muted', !!d.muted);
    if (all || p.drop !== d.drop) {
      cl.toggle('ov-row--reorder-before', d.drop === 'before');
      cl.toggle('ov-row--reorder-after', d.drop === 'after');
    }
    if (all || differs(p, d, ROW_LABEL)) setAttr(row, 'aria-label', rowName(d));
    if (all || p.menu !== d.menu) { if (d.menu) row.setAttribute('data-ov-menu', d.menu); else row.removeAttribute('data-ov-menu'); }
    if (all || s !== ps || (!!p.unread && !p.muted) !== unread || p.stateLabel !== d.stateLabel || p.stateWants !== d.stateWants) {
      row.setAttribute('data-state', s);
      patchState(P.chip, s, { pulse: s === 'waiting' && unread, stateLabel: d.stateLabel, stateWants: d.stateWants });
      // A calm row is also described by its chip; others only by their second line.
      if (!P.l2.id) P.l2.id = `ov-l2-${++rowIds}`;
      setAttr(row, 'aria-describedby', CALM_STATES.has(s) ? `${chipId(P.chip)} ${P.l2.id}` : P.l2.id);
    }
    if (all || str(p.type) !== str(d.type)) swapChildren(P.typeSlot, [sessType(d.type)]);
    if (all || p.name !== d.name || p.renameable !== d.renameable || !same(p.labels, d.labels)) {
      setText(P.name, str(d.name));
      if (d.renameable === false) { P.name.removeAttribute('data-ov-edit'); P.name.removeAttribute('aria-label'); }
      else { P.name.setAttribute('data-ov-edit', ''); setAttr(P.name, 'aria-label', `${rowLabels(d.labels).rename} ${str(d.name)}`.trim()); }
    }
    if (all || !same(p.views, d.views)) fillViewNums(P.views, d.views);
    if (all || p.where !== d.where || p.whereKind !== d.whereKind) patchWhere(P.where, d.where, d.whereKind);
    if (all || !same(p.sound, d.sound)) {
      swapChildren(P.sound, [soundMark(d.sound)]);
      P.sound.hidden = !d.sound;
    }
    if (all || differs(p, d, ROW_RESTART)) patchRestart(P.restart, d.restartMark, { label: d.restartLabel, inText: d.restartIn });
    if (all || !same(p.actions, d.actions)) patchActions(P.actions, d.actions, rowAction);
    else if (d.actions) takeHandlers(P.actions, d.actions);
    if (all || !same(p.context, d.context)) {
      const c = P.ctx.firstElementChild;
      if (d.context) { if (c) ContextFill.update(c, { size: 'row', ...d.context }); else P.ctx.append(contextFill({ size: 'row', ...d.context })); }
      else if (c) P.ctx.textContent = '';
      P.ctx.hidden = !d.context;
    }
    if (all || p.ago !== d.ago || p.agoBand !== d.agoBand || p.agoTitle !== d.agoTitle) patchAgo(P.ago, d.ago, d.agoBand, d.agoTitle);
    if (all || !same(p.rowActions, d.rowActions)) patchActions(P.slot, d.rowActions, rowAction);
    else if (d.rowActions) takeHandlers(P.slot, d.rowActions);
    // The state change plays once, except into starting, on a muted row, or between calm states.
    if (prev && ps !== s && s !== 'starting' && !d.muted && !(CALM_STATES.has(s) && CALM_STATES.has(ps))) flashRow(row);
    return row;
  },
  destroy: (row) => row.remove(),
};
// Plays the state-change flash. A flash still running starts over by switching to the twin
// keyframes (a new animation name restarts it) instead of forcing a layout of the whole list.
function flashRow(row) {
  if (reducedMotion()) return;
  if (row.classList.contains('ov-row--changed')) { row.toggleAttribute('data-ov-flash-b'); return; }
  row.classList.add('ov-row--changed');
  if (!row.__ovFlashEnd) {
    row.__ovFlashEnd = (e) => { if (/^ov-row-flash/.test(e.animationName)) { row.classList.remove('ov-row--changed'); row.removeAttribute('data-ov-flash-b'); } };
    row.addEventListener('animationend', row.__ovFlashEnd);
  }
}

// Same-looking actions keep their buttons (and the focus); only the handlers are new.
function takeHandlers(slot, actions) {
  const nodes = slot.children;
  for (let i = 0; i < actions.length && i < nodes.length; i++) if (!(actions[i] instanceof Node)) nodes[i].__ovAction = actions[i];
}
let rowIds = 0;
function chipId(chip) { if (!chip.id) chip.id = `ov-chip-${++rowIds}`; return chip.id; }
function patchWhere(node, text, kind) {
  const k = kind === 'target' ? 'target' : 'folder';
  if (node.getAttribute('data-where-kind') !== k) {
    node.setAttribute('data-where-kind', k);
    node.firstElementChild.replaceWith(icon({ name: k === 'target' ? 'machine' : 'folder', size: 12 }));
  }
  setText(node.querySelector('.ov-sess-where__text'), str(text));
  node.hidden = !text;
}

// Resume row.
export function resumeRow(d = {}) {
  const row = el('div', { class: 'ov-row ov-row--resume', role: 'treeitem', tabindex: '-1' });
  row.addEventListener('click', (e) => {
    if (row.getAttribute('aria-disabled') === 'true') return;
    if (e.target.closest('.ov-sess-newgo')) return;
    if (e.target.closest('button') && e.target !== row) return;
    row.__ovData?.onClick?.(e);
  });
  ResumeRow.update(row, d);
  return row;
}
export const ResumeRow = {
  create: (d) => resumeRow(d),
  update(row, d = {}) {
    row.__ovData = d;
    const lead = ['state', 'type', 'screen'].includes(d.lead) ? d.lead : 'state';
    const l2 = d.l2 === 'where' || d.l2 === 'address' ? d.l2 : (lead === 'state' ? 'where' : 'address');
    const surface = ['live', 'external', 'history', 'gone'].includes(d.surface) ? d.surface : 'live';
    const disabled = d.disabled ?? (surface === 'external' || surface === 'gone');
    row.className = cx('ov-row', 'ov-row--resume', `ov-row--resume-${surface}`, {
      'ov-row--resume-screen': lead === 'screen', 'ov-row--resume-indent': d.indent, 'ov-row--resumable': d.resumable,
      'ov-row--disabled': disabled, 'ov-row--active': d.active,
    });
    if (disabled) row.setAttribute('aria-disabled', 'true'); else row.removeAttribute('aria-disabled');
    setAttr(row, 'aria-selected', d.active ? 'true' : 'false');
    const s = d.state ? stateName(d.state) : null;
    const L = rowLabels(d.labels);
    const parts = [str(d.name), lead !== 'screen' ? typeName(d.type) : '', s ? spokenState(s, d.stateLabel, L) : '', str(d.verb)];
    setAttr(row, 'aria-label', parts.filter(Boolean).join(', '));
    const key = { name: str(d.name), type: str(d.type), s, lead, l2, bg: !!d.bg, verb: str(d.verb), where: str(d.where), address: str(d.address), go: !!d.go, renameable: d.renameable !== false, stateLabel: d.stateLabel ?? null, connect: L.connect };
    const age = { text: str(d.ago), band: d.agoBand ?? 'fresh', title: str(d.agoTitle) };
    if (!changed(row, 'resume', key)) {
      // Time moving on changes only the age.
      const ago = row.querySelector('.ov-sess-ago');
      if (ago) patchAgo(ago, age.text, age.band, age.title);
      fillViewNums(row.querySelector('.ov-sess-views'), d.views);
      patchActions(row.querySelector('.ov-sess-actions'), d.actions, rowAction);
      return row;
    }
    const name = el('span', { class: 'ov-sess-name', text: key.name, data: { ovEdit: key.renameable ? true : undefined } });
    const views = row.querySelector('.ov-sess-views') ?? viewNums([]);
    fillViewNums(views, d.views);
    const actions = row.querySelector('.ov-sess-actions') ?? el('span', { class: 'ov-sess-actions' });
    patchActions(actions, d.actions, rowAction);
    const go = key.go ? el('button', {
      type: 'button', class: 'ov-sess-newgo', 'aria-label': `${L.connect} ${key.name}`.trim(),
      onClick: (e) => { e.stopPropagation(); if (row.getAttribute('aria-disabled') !== 'true') emitFrom(row, 'ov:rowgo', {}); },
    }, icon({ name: 'play', size: 14 })) : null;
    const lines = el('span', { class: 'ov-sess-lines' },
      el('span', { class: 'ov-sess-l1' },
        lead !== 'screen' ? sessType(d.type) : null, name,
        key.bg ? badge({ text: 'bg', tone: 'plain' }) : null,
        key.verb ? el('span', { class: 'ov-sess-verb', text: key.verb }) : null, views),
      el('span', { class: 'ov-sess-l2' },
        l2 === 'address' ? el('span', { class: 'ov-sess-addr', text: key.address, hidden: !key.address }) : sessWhere(key.where, d.whereKind),
        sessAgo(age.text, age.band, age.title)));
    swapChildren(row, [s ? sessState(s, { stateLabel: d.stateLabel }) : null, lines, actions, go]);
    return row;
  },
  destroy: (row) => row.remove(),
};

const PICK = {
  folder: { prompt: 'Pick a folder…', icon: 'folder' },
  address: { prompt: 'Pick a machine…', icon: 'machine' },
  port: { prompt: 'Pick a source…', icon: 'eye' },
};

// New-session row.
export function newSessionRow(d = {}) {
  const pick = PICK[d.pick] ? d.pick : 'folder';
  const name = d.label ?? `New ${typeName(d.type)}`;
  const L = rowLabels(d.labels);
  const prompt = d.placeholder ?? PICK[pick].prompt;
  const row = el('div', { class: 'ov-row ov-row--session ov-row--new', role: 'treeitem', tabindex: '-1' });
  const star = el('span', { class: 'ov-sess-state ov-sess-state--new', 'aria-hidden': 'true' }, icon({ name: 'star', size: 12 }));
  const start = el('button', { type: 'button', class: 'ov-sess-newgo', 'aria-label': `${L.start} ${name}` }, icon({ name: 'play', size: 14 }));
  let l2;
  if (d.editable) {
    const input = el('input', {
      type: 'text', class: 'ov-sess-addr-input', placeholder: prompt, spellcheck: 'false', autocapitalize: 'off', autocomplete: 'off',
      'aria-label': `${name} — ${L.address}`, value: str(d.value),
    });
    const sync = () => { start.disabled = !input.value.trim(); start.classList.toggle('ov-sess-newgo--off', !input.value.trim()); };
    const go = () => { const v = input.value.trim(); if (v) d.onStart?.(v); };
    input.addEventListener('input', sync);
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); go(); } });
    start.addEventListener('click', (e) => { e.stopPropagation(); go(); });
    sync();
    l2 = el('span', { class: 'ov-sess-l2' }, input, d.screens ? (d.screens instanceof Node ? d.screens : screenRadio(d.screens)) : null);
    row.setAttribute('aria-label', name);
  } else {
    const has = d.value != null && d.value !== '';
    const pickBtn = el('button', {
      type: 'button', class: cx('ov-sess-pick', { 'ov-sess-pick--empty': !has }), 'aria-label': `${has ? str(d.value) : prompt} — ${L.change}`,
      'aria-haspopup': d.pickPopup === false ? undefined : (d.pickPopup || 'dialog'),
    }, icon({ name: d.pickIcon ?? PICK[pick].icon, size: 12 }), el('span', { class: 'ov-sess-pick__text', text: has ? str(d.value) : prompt }));
    pickBtn.addEventListener('click', (e) => { e.stopPropagation(); d.onPick?.(e); });
    row.addEventListener('click', (e) => { if (!e.target.closest('button')) d.onPick?.(e); });
    start.disabled = !has;
    if (!has) start.classList.add('ov-sess-newgo--off');
    start.addEventListener('click', (e) => { e.stopPropagation(); if (has) d.onStart?.(d.value); });
    l2 = el('span', { class: 'ov-sess-l2' }, pickBtn);
    row.setAttribute('aria-label', `New ${name} — pick a folder, then +`);
  }
  row.append(star, el('span', { class: 'ov-sess-lines' }, el('span', { class: 'ov-sess-l1' }, sessType(d.type), el('span', { class: 'ov-sess-name', text: name })), l2), start);
  return row;
}

// Runner card.
export const CONN_LABEL = Object.freeze({
  open: 'connected', connecting: 'connecting', closed: 'not reachable', unknown: 'connection unknown',
});
const connKind = (c) => (Object.hasOwn(CONN_LABEL, c) ? c : 'unknown');
export function connDot(conn, labels = {}) {
  const k = connKind(conn);
  const word = labels[k] ?? CONN_LABEL[k];
  return el('span', { class: cx('ov-conn', `ov-conn--${k}`), role: 'img', 'aria-label': word, title: word });
}
// Blinks a connection dot three times (a connection came back or was tried again).
export function pulseConn(dot) {
  const d = dot?.classList?.contains('ov-conn') ? dot : dot?.querySelector?.('.ov-conn');
  oneShot(d, 'ov-conn--pulse');
  return d ?? null;
}
const plural = (n, one, many) => (n === 1 ? one : many).replace('{n}', String(n));
function runnerSummary(sum = {}, L = {}) {
  const out = [];
  if (sum.unread > 0) out.push(badge({ tone: 'waiting', marker: state('waiting'), text: (L.unread ?? '{n} unread').replace('{n}', sum.unread) }));
  if (sum.working > 0) out.push(badge({ tone: 'working', marker: state('working'), text: (L.working ?? '{n} working').replace('{n}', sum.working) }));
  if (sum.agents > 0) out.push(badge({ tone: 'plain', text: plural(sum.agents, L.agent ?? '1 agent', L.agents ?? '{n} agents') }));
  if (sum.shells > 0) {
    if (out.length) out.push(el('span', { class: 'ov-runner-card__div', 'aria-hidden': 'true', text: '·' }));
    out.push(badge({ tone: 'plain', marker: icon({ name: 'terminal', size: 12 }), text: plural(sum.shells, L.shell ?? '1 shell', L.shells ?? '{n} shells') }));
  }
  return out;
}
export function runnerPanel(d = {}) {
  const host = str(d.host);
  const card = el('section', { class: 'ov-runner-card', data: { host, ovRunnerId: d.id ?? host, ovRunnerName: host } });
  const body = el('div', { class: 'ov-runner-card__body', id: `rbody-${str(d.id ?? host).replace(/[^\w-]/g, '_')}` }, el('div', { class: 'ov-runner-card__inner' }, d.body ?? null));
  const head = el('header', { class: 'ov-runner-card__head', data: { ovRunnerHandle: true } },
    el('button', { type: 'button', class: 'ov-runner-card__fold', data: { ovFold: host }, 'aria-expanded': String(!d.collapsed), 'aria-controls': body.id, 'aria-label': host },
      el('span', { class: 'ov-runner-card__caret', 'aria-hidden': 'true', text: d.collapsed ? '▸' : '▾' })),
    el('span', { class: 'ov-runner-card__conn' }),
    el('span', { class: 'ov-runner-card__host', text: host }),
    el('span', { class: 'ov-runner-card__summary' }),
    el('span', { class: 'ov-runner-card__waiting' }),
    el('span', { class: 'ov-runner-card__count' }),
    el('span', { class: 'ov-runner-card__actions' }, d.actions ?? null));
  card.append(head, body);
  if (d.collapsed) card.classList.add('ov-runner-card--collapsed');
  RunnerPanel.update(card, d);
  return card;
}
export const RunnerPanel = {
  create: (d) => runnerPanel(d),
  update(card, d = {}) {
    card.classList.toggle('ov-runner-card--active', !!d.active);
    const host = str(d.host);
    setText(card.querySelector('.ov-runner-card__host'), host);
    setAttr(card, 'data-ov-runner-name', host);
    const conn = card.querySelector('.ov-runner-card__conn');
    if (changed(conn, 'conn', [connKind(d.conn), d.connLabels ?? null])) swapChildren(conn, [connDot(d.conn, d.connLabels)]);
    const count = card.querySelector('.ov-runner-card__count');
    setText(count, d.count == null ? '' : String(d.count));
    count.hidden = d.count == null;
    const sum = card.querySelector('.ov-runner-card__summary');
    if (changed(sum, 'sum', [d.summary ?? null, d.summaryLabels ?? null])) swapChildren(sum, runnerSummary(d.summary, d.summaryLabels));
    const w = card.querySelector('.ov-runner-card__waiting');
    if (changed(w, 'w', [d.waiting ?? 0, d.summaryLabels?.waiting ?? null])) {
      swapChildren(w, d.waiting > 0 ? [badge({ tone: 'waiting', marker: state('waiting'), text: (d.summaryLabels?.waiting ?? '{n} waiting').replace('{n}', d.waiting) })] : []);
    }
    return card;
  },
  destroy: (card) => card.remove(),
};

// Runner tabs.
const rtId = (rid, name) => `rtab-${rid}-${name}`;
export function runnerTabs(d = {}) {
  const rid = str(d.rid);
  const L = { newSession: 'New session', ...(d.labels ?? {}) };
  const tabs = (d.tabs ?? []).filter((t) => !(d.newSession && t.name === 'new'));
  const composing = !!d.newSession && (d.active === 'new' || !!d.newSession.open);
  const active = tabs.some((t) => t.name === d.active) ? d.active : tabs[0]?.name;
  const list = el('div', { class: 'ov-rtabs', role: 'tablist', 'aria-label': d.label ?? 'Sessions on this runner' });
  const panels = [];
  for (const t of tabs) {
    const on = t.name === active;
    list.append(el('button', {
      type: 'button', role: 'tab', class: cx('ov-rtab', { 'ov-rtab--attention': t.attention }), id: rtId(rid, t.name),
      'aria-controls': `rtabpanel-${rid}-${t.name}`, 'aria-selected': String(on && !composing), tabindex: on ? '0' : '-1', data: { name: t.name },
    }, el('span', { class: 'ov-rtab__label', text: str(t.label ?? t.name) }), el('span', { class: 'ov-rtab__count', text: t.count == null ? '' : String(t.count) })));
    const panel = el('div', { class: 'ov-rtabs__panel', role: 'tabpanel', id: `rtabpanel-${rid}-${t.name}`, 'aria-labelledby': rtId(rid, t.name), hidden: composing || !on, tabindex: '-1' },
      el('div', { class: 'ov-rtabs__empty' }), el('div', { class: 'ov-rtabs__body' }, t.panel ?? null));
    panels.push(panel);
  }
  const plus = el('button', {
    type: 'button', class: 'ov-rtabs__new', 'aria-label': L.newSession, data: { ovTip: L.newSession }, 'aria-controls': `rtabnew-${rid}`,
    'aria-expanded': String(composing), hidden: !d.newSession,
  }, icon({ name: 'add', size: 14 }));
  const region = el('div', { class: 'ov-rtabs__newregion', id: `rtabnew-${rid}`, role: 'region', 'aria-label': L.newSession, hidden: !composing }, d.newSession?.panel ?? null);
  const wrap = el('div', { class: cx('ov-rtabs-wrap', { 'ov-rtabs-wrap--new': composing }), data: { rid } },
    el('div', { class: 'ov-rtabs__head' }, list, plus), panels, region);
  wrap.__ovData = d;
  RunnerTabs.update(wrap, d);
  return wrap;
}
// Opens or closes the "New session" region of a runner's tabs (the kit's behaviour toggles it on
// the plus and on `data-ov-new-session` triggers).
export function setComposing(wrap, on) {
  wrap.classList.toggle('ov-rtabs-wrap--new', on);
  const plus = wrap.querySelector('.ov-rtabs__new');
  plus?.setAttribute('aria-expanded', String(on));
  const region = wrap.querySelector('.ov-rtabs__newregion');
  if (region) region.hidden = !on;
  const tabs = [...wrap.querySelectorAll('.ov-rtab')];
  const current = tabs.find((t) => t.tabIndex === 0) ?? tabs[0];
  for (const t of tabs) t.setAttribute('aria-selected', String(!on && t === current));
  for (const p of wrap.querySelectorAll('.ov-rtabs__panel')) p.hidden = on || p.getAttribute('aria-labelledby') !== current?.id;
}
export const RunnerTabs = {
  create: (d) => runnerTabs(d),
  update(wrap, d = {}) {
    const rid = str(d.rid ?? wrap.dataset.rid);
    const L = { newSession: 'New session', ...(d.labels ?? {}) };
    for (const t of d.tabs ?? []) {
      const tab = wrap.querySelector(`#${CSS.escape(rtId(rid, t.name))}`);
      if (!tab) continue;
      tab.classList.toggle('ov-rtab--attention', !!t.attention);
      setText(tab.querySelector('.ov-rtab__count'), t.count == null ? '' : String(t.count));
      const panel = wrap.querySelector(`#${CSS.escape(`rtabpanel-${rid}-${t.name}`)}`);
      const slot = panel?.querySelector('.ov-rtabs__empty');
      if (!slot) continue;
      const key = t.empty ? [str(t.empty), !!d.newSession] : null;
      if (!changed(slot, 'empty', key)) continue;
      const hadFocus = slot.contains(document.activeElement);
      slot.hidden = !t.empty;
      if (!t.empty) { slot.textContent = ''; if (hadFocus) tab.focus(); continue; }
      const btn = d.newSession ? button({ label: L.newSession, size: 'sm', icon: 'add', data: { ovNewSession: true } }) : null;
      swapChildren(slot, [el('p', { class: 'ov-rtabs__emptytext', text: str(t.empty) }), btn]);
    }
    if (d.newSession) setComposing(wrap, d.active === 'new' || !!d.newSession.open);
    return wrap;
  },
  destroy: (wrap) => wrap.remove(),
};

// Flashes a pane's border once, as when it becomes the active pane.
export const paneFocusFlash = (node) => { oneShot(node, 'ov-pane--flash'); return node; };

// Pane.
const paneAdoptLabel = (owns, L) => (owns ? L.owns ?? 'This pane sets the terminal size' : L.adopt ?? 'Use this pane\u2019s size');
function metaNodes(meta) {
  const out = [];
  for (const m of meta ?? []) {
    if (out.length) out.push(el('span', { class: 'ov-pane__sep', 'aria-hidden': 'true' }));
    const x = typeof m === 'object' && m ? m : { text: m };
    out.push(el('span', { class: 'ov-pane__meta' }, x.icon ? icon({ name: x.icon, size: 12 }) : null, str(x.text)));
  }
  return out;
}
export function pane(d = {}) {
  const L = { exited: 'Session exited', adopt: 'Use this pane\u2019s size', menu: 'Window menu for', ...(d.labels ?? {}) };
  const node = el('section', { class: 'ov-pane', data: { ovPane: true } });
  const head = el('header', { class: 'ov-pane__head' },
    el('span', { class: 'ov-pane__state' }),
    el('span', { class: 'ov-pane__type' }),
    el('span', { class: 'ov-pane__name' }),
    restartMark(null),
    el('span', { class: 'ov-pane__exited', text: L.exited, hidden: true }),
    el('span', { class: 'ov-pane__title' }),
    el('span', { class: 'ov-pane__metas' }),
    el('span', { class: 'ov-pane__num' }),
    el('span', { class: 'ov-pane__actions' }),
    el('button', { type: 'button', class: 'ov-pane-act ov-pane__adopt', data: { ovPaneAdopt: true }, 'aria-label': L.adopt }, icon({ name: 'resize', size: 12 })),
    el('button', { type: 'button', class: 'ov-pane-act ov-pane__menu', data: { ovPaneMenu: true } }, icon({ name: 'more', size: 12 })));
  const body = el('div', { class: 'ov-pane__body' }, d.body ?? null);
  node.append(head, body);
  if (d.droppable !== false) node.append(el('div', { class: 'ov-pane__drop', 'aria-hidden': 'true' }));
  Pane.update(node, d);
  return node;
}
export const Pane = {
  create: (d) => pane(d),
  update(node, d = {}) {
    const L = { exited: 'Session exited', menu: 'Window menu for', ...(d.labels ?? {}) };
    const was = node.classList.contains('ov-pane--active');
    const s = stateName(d.state);
    const unread = !!d.unread && !d.muted;
    node.classList.toggle('ov-pane--active', !!d.active);
    node.classList.toggle('ov-pane--unread', unread);
    setAttr(node, 'data-state', s);
    if (d.colour) node.style.setProperty('--ov-view-colour', d.colour); else node.style.removeProperty('--ov-view-colour');
    if (d.active && !was && node.isConnected) paneFocusFlash(node);
    if (typeof d.canDrop === 'function') node.ovCanDrop = d.canDrop;
    patchState(node.querySelector('.ov-pane__state'), s, { pulse: s === 'waiting' && unread, stateLabel: d.stateLabel, stateWants: d.stateWants }, (n, o) => {
      const g = state(n, { pulse: o.pulse, label: o.stateLabel });
      if (o.stateWants) g.setAttribute('title', o.stateWants);
      return g;
    });
    const type = node.querySelector('.ov-pane__type');
    if (changed(type, 'type', str(d.type))) swapChildren(type, d.type ? [sessType(d.type)] : []);
    setText(node.querySelector('.ov-pane__name'), str(d.name));
    patchRestart(node.querySelector('.ov-sess-restart'), d.restartMark, { label: d.restartLabel, inText: d.restartIn });
    node.querySelector('.ov-pane__exited').hidden = !d.exited;
    setText(node.querySelector('.ov-pane__title'), str(d.title));
    const metas = node.querySelector('.ov-pane__metas');
    if (changed(metas, 'meta', d.meta ?? [])) swapChildren(metas, metaNodes(d.meta));
    const num = node.querySelector('.ov-pane__num');
    setText(num, d.num == null ? '' : String(d.num));
    num.hidden = d.num == null;
    patchActions(node.querySelector('.ov-pane__actions'), d.actions, (o) => iconButton({ ...o, size: 'sm', class: cx('ov-pane-act', o.class) }));
    const adopt = node.querySelector('.ov-pane__adopt');
    // A pane that owns the size has nothing to adopt: the button is out of reach of pointer and keyboard.
    adopt.classList.toggle('ov-pane-act--owns', !!d.owns);
    adopt.inert = !!d.owns;
    // A pane without a live terminal (`adopt: false`) has no size to take.
    adopt.hidden = d.adopt === false;
    setAttr(adopt, 'aria-label', d.labels?.adopt ?? 'Use this pane\u2019s size');
    setAttr(adopt, 'title', paneAdoptLabel(!!d.owns, d.labels ?? {}));
    setAttr(node.querySelector('.ov-pane__menu'), 'aria-label', `${L.menu} ${str(d.name)}`.trim());
    return node;
  },
  destroy: (node) => node.remove(),
};

// Session bar.
export function sessionbar(d = {}) {
  const node = el('div', { class: 'ov-sessionbar', role: 'status' },
    el('span', { class: 'ov-sessionbar__left' }, el('span', { class: 'ov-sessionbar__state' }), el('span', { class: 'ov-sessionbar__type' }),
      el('span', { class: 'ov-sessionbar__name' }), el('span', { class: 'ov-sessionbar__exited', hidden: true })),
    el('span', { class: 'ov-sessionbar__title' }),
    el('span', { class: 'ov-sessionbar__right' }, el('span', { class: 'ov-sessionbar__owner', hidden: true }), el('span', { class: 'ov-sessionbar__metas' }), el('span', { class: 'ov-sessionbar__actions' })));
  Sessionbar.update(node, d);
  return node;
}
export const Sessionbar = {
  create: (d) => sessionbar(d),
  update(node, d = {}) {
    const L = { exited: 'Session exited', sized: 'sized to you', ...(d.labels ?? {}) };
    const s = stateName(d.state);
    setAttr(node, 'data-state', s);
    if (d.colour) node.style.setProperty('--ov-view-colour', d.colour); else node.style.removeProperty('--ov-view-colour');
    const unread = !!d.unread && !d.muted;
    patchState(node.querySelector('.ov-sessionbar__state'), s, { pulse: s === 'waiting' && unread, stateLabel: d.stateLabel, stateWants: d.stateWants }, (n, o) => state(n, { pulse: o.pulse, label: o.stateLabel }));
    const type = node.querySelector('.ov-sessionbar__type');
    if (changed(type, 'type', str(d.type))) swapChildren(type, d.type ? [sessType(d.type)] : []);
    setText(node.querySelector('.ov-sessionbar__name'), str(d.name));
    const ex = node.querySelector('.ov-sessionbar__exited');
    setText(ex, L.exited);
    ex.hidden = !d.exited;
    setText(node.querySelector('.ov-sessionbar__title'), str(d.title));
    const owner = node.querySelector('.ov-sessionbar__owner');
    if (changed(owner, 'o', [!!d.owner, L.sized])) swapChildren(owner, [el('span', { 'aria-hidden': 'true', text: '⤢' }), ` ${L.sized}`]);
    owner.hidden = !d.owner;
    const metas = node.querySelector('.ov-sessionbar__metas');
    if (changed(metas, 'meta', d.meta ?? [])) swapChildren(metas, metaNodes(d.meta));
    patchActions(node.querySelector('.ov-sessionbar__actions'), d.actions, (o) => iconButton({ ...o, size: 'sm' }));
    return node;
  },
  destroy: (node) => node.remove(),
};

// Empty pane.
export function emptyPane(d = {}) {
  const node = el('div', { class: 'ov-emptypane', data: { paneId: str(d.paneId) } });
  node.__ovData = d;
  const L = emptyPaneLabels(d.labels);
  const newBtn = button({ label: L.newSession, size: 'sm', icon: 'add', class: 'ov-emptypane__new', aria: { expanded: 'false' }, data: { ovPaneToggle: 'new' } });
  const openBtn = button({ label: L.openSession, size: 'sm', class: 'ov-emptypane__open', aria: { expanded: 'false' }, data: { ovPaneToggle: 'open' } });
  const closeBtn = button({ label: L.close, size: 'sm', variant: 'ghost', class: 'ov-emptypane__close' });
  const menuId = `ov-epane-menu-${++rowIds}`;
  const machine = el('button', { type: 'button', class: 'ov-emptypane__machine', data: { ovMenu: menuId }, 'aria-haspopup': 'menu', hidden: true },
    el('span', { class: 'ov-emptypane__on', text: L.on }), el('span', { class: 'ov-emptypane__runner' }));
  const head = el('div', { class: 'ov-emptypane__head' },
    el('div', { class: 'ov-emptypane__intro' }, icon({ name: 'screen', size: 14 }), el('span', { text: L.title })),
    machine,
    el('div', { class: 'ov-emptypane__actions' }, newBtn, openBtn, closeBtn),
    el('p', { class: 'ov-emptypane__hint' }));
  const newPanel = el('div', { class: 'ov-emptypane__panel ov-emptypane__panel--new', hidden: true, data: { ovPanePanel: 'new' } });
  const openPanel = el('div', { class: 'ov-emptypane__panel ov-emptypane__panel--open', hidden: true, data: { ovPanePanel: 'open' } },
    el('div', { class: 'ov-emptypane__list', role: 'listbox', 'aria-label': L.sessions, tabindex: '0' }),
    el('p', { class: 'ov-emptypane__none', text: L.none, hidden: true }));
  node.append(head, newPanel, openPanel, el('div', { class: 'ov-emptypane__menuhost', id: `${menuId}-host` }));
  closeBtn.addEventListener('click', () => { const d2 = node.__ovData; d2.onClose?.(); emitFrom(node, 'ov:paneclose', { paneId: str(d2.paneId) }); });
  EmptyPane.update(node, d);
  return node;
}
export const EMPTY_PANE_EN = Object.freeze({
  title: 'Empty pane', on: 'On', newSession: 'New session', openSession: 'Open a session…', close: 'Close',
  hint: 'Or drag a session here from the sidebar', hintOnly: 'Drag a session here from the sidebar', sessions: 'Sessions',
  none: 'No sessions on this machine', unread: 'unread', machine: 'Machine',
});
function emptyPaneLabels(labels = {}) {
  return { ...EMPTY_PANE_EN, ...CONN_LABEL, ...labels };
}
export function currentRunner(runners = [], asked) {
  return runners.find((r) => r.rid === asked) ?? runners.find((r) => r.conn === 'open') ?? runners[0] ?? null;
}
export const EmptyPane = {
  create: (d) => emptyPane(d),
  update(node, d = {}) {
    node.__ovData = d;
    const L = emptyPaneLabels(d.labels);
    const runners = d.runners ?? [];
    const cur = currentRunner(runners, d.runner);
    const offered = !!d.openSession;
    const panelOpen = !!d.newSession?.open || !!d.openSession?.open;
    node.classList.toggle('ov-emptypane--panel', panelOpen);
    setAttr(node, 'data-pane-id', str(d.paneId));
    const machine = node.querySelector('.ov-emptypane__machine');
    machine.hidden = !(offered && runners.length >= 2);
    setText(machine.querySelector('.ov-emptypane__runner'), str(cur?.label ?? cur?.rid));
    const host = node.querySelector('.ov-emptypane__menuhost');
    const menuKey = runners.map((r) => [r.rid, str(r.label), connKind(r.conn)]).concat([[cur?.rid ?? null]]);
    // The menu is there even while the machine button is hidden (one machine), so the button
    // always names a menu that exists.
    if (changed(host, 'menu', menuKey)) {
      const m = menu(runners.map((r) => ({
        label: r.conn === 'open' ? str(r.label ?? r.rid) : `${str(r.label ?? r.rid)} · ${L[connKind(r.conn)]}`,
        disabled: r.conn !== 'open',
        icon: r === cur ? 'ok' : undefined,
        onSelect: () => { if (r.rid !== cur?.rid) emitFrom(node, 'ov:panerunner', { paneId: str(node.__ovData.paneId), rid: r.rid }); },
      })), { id: machine.getAttribute('data-ov-menu'), label: L.machine });
      for (const [i, b] of [...m.querySelectorAll('.ov-menu__item')].entries()) { b.setAttribute('role', 'menuitemradio'); b.setAttribute('aria-checked', String(runners[i] === cur)); }
      swapChildren(host, [m]);
    }
    setText(node.querySelector('.ov-emptypane__hint'), offered ? L.hint : L.hintOnly);
    const newBtn = node.querySelector('.ov-emptypane__new');
    const openBtn = node.querySelector('.ov-emptypane__open');
    newBtn.hidden = !d.newSession;
    openBtn.hidden = !offered;
    newBtn.setAttribute('aria-expanded', String(!!d.newSession?.open));
    openBtn.setAttribute('aria-expanded', String(!!d.openSession?.open));
    const np = node.querySelector('.ov-emptypane__panel--new');
    np.hidden = !d.newSession?.open;
    if (d.newSession?.panel && np.firstChild !== d.newSession.panel) swapChildren(np, [d.newSession.panel]);
    const op = node.querySelector('.ov-emptypane__panel--open');
    op.hidden = !d.openSession?.open;
    patchOptions(op, d.openSession?.items ?? [], L);
    return node;
  },
  destroy: (node) => node.remove(),
};
function patchOptions(panel, items, L) {
  const list = panel.querySelector('.ov-emptypane__list');
  const seen = new Set();
  const unique = items.filter((it) => { const k = str(it.key); if (seen.has(k)) return false; seen.add(k); return true; });
  panel.querySelector('.ov-emptypane__none').hidden = unique.length > 0;
  list.hidden = !unique.length;
  const byKey = new Map([...list.children].map((o) => [o.dataset.key, o]));
  for (const [k, o] of byKey) if (!seen.has(k)) { o.remove(); byKey.delete(k); }
  const active = document.activeElement;
  const nodes = [];
  for (const it of unique) {
    const key = str(it.key);
    let o = byKey.get(key);
    if (!o) {
      o = el('div', { class: 'ov-emptypane__opt', role: 'option', tabindex: '-1', data: { key } },
        el('span', { class: 'ov-emptypane__optstate' }), el('span', { class: 'ov-emptypane__optname' }), el('span', { class: 'ov-emptypane__optwhere' }),
        el('span', { class: 'ov-emptypane__optview' }), el('span', { class: 'ov-sr-only ov-emptypane__optunread', id: `ov-unread-${++rowIds}` }));
    }
    const s = stateName(it.state);
    patchState(o.querySelector('.ov-emptypane__optstate'), s, { pulse: s === 'waiting' && !!it.unread && !it.muted, stateLabel: it.stateLabel, stateWants: it.stateWants }, (n, op) => state(n, { pulse: op.pulse, label: op.stateLabel }));
    setText(o.querySelector('.ov-emptypane__optname'), str(it.name));
    setText(o.querySelector('.ov-emptypane__optwhere'), str(it.where));
    const view = o.querySelector('.ov-emptypane__optview');
    if (changed(view, 'v', str(it.inView))) swapChildren(view, it.inView ? [badge({ text: str(it.inView), tone: 'plain' })] : []);
    const un = o.querySelector('.ov-emptypane__optunread');
    setText(un, it.unread && !it.muted ? L.unread : '');
    if (it.unread && !it.muted) o.setAttribute('aria-describedby', un.id); else o.removeAttribute('aria-describedby');
    setAttr(o, 'aria-label', it.inView ? `${str(it.name)}, ${str(it.inView)}` : str(it.name));
    nodes.push(o);
  }
  placeInOrder(list, nodes);
  if (active && !active.isConnected && unique.length) list.querySelector('[role="option"]')?.focus();
  const opts = [...list.children];
  if (opts.length && !opts.some((o) => o.tabIndex === 0)) opts[0].tabIndex = 0;
}

// Puts a list's children in the given order without moving the one holding the focus (moving
// an element drops its focus).
export function placeInOrder(list, nodes) {
  const active = typeof document !== 'undefined' ? document.activeElement : null;
  const anchor = nodes.find((n) => n === active || n.contains(active));
  const at = anchor ? nodes.indexOf(anchor) : -1;
  if (anchor && anchor.parentNode === list) {
    let ok = true;
    for (let i = at - 1, next = anchor; i >= 0 && ok; next = nodes[i], i--) ok = nodes[i].nextSibling === next;
    if (!ok) for (let i = 0; i < at; i++) list.insertBefore(nodes[i], anchor);
    let prev = anchor;
    for (let i = at + 1; i < nodes.length; i++) { if (prev.nextSibling !== nodes[i]) list.insertBefore(nodes[i], prev.nextSibling); prev = nodes[i]; }
    return;
  }
  let prev = null;
  for (const n of nodes) {
    const want = prev ? prev.nextSibling : list.firstChild;
    if (want !== n) list.insertBefore(n, want);
    prev = n;
  }
}

// One key-value row of a detail panel; the value is a text or a node.
export const detailField = ({ label, value } = {}) => el('div', { class: 'ov-detail__field' },
  el('dt', { text: str(label) }), el('dd', {}, value instanceof Node ? value : str(value)));
// The action buttons of a detail panel: [{id, label, icon, primary, danger, disabled}]; a click
// calls onAction with the action's id.
export const detailActions = (actions = [], onAction) => actions.map((a) => button({
  label: str(a.label), icon: a.icon, disabled: a.disabled, variant: a.primary ? 'primary' : a.danger ? 'danger' : 'ghost', size: 'sm',
  data: { actionId: a.id }, onClick: () => onAction?.(a.id),
}));

// Detail panel.
export function detailPanel(d = {}) {
  const titleId = `ov-detail-${++rowIds}`;
  const node = el('section', { class: cx('ov-detail', { 'ov-detail--headless': d.headless }), role: 'region', 'aria-labelledby': titleId });
  const head = el('header', { class: 'ov-detail__head', hidden: !!d.headless },
    el('span', { class: 'ov-detail__lead' }, d.lead ?? null),
    el('div', { class: 'ov-detail__heading' }, el('h3', { class: 'ov-detail__title', id: titleId }), el('p', { class: 'ov-detail__meta' })),
    iconButton({ icon: 'close', size: 'sm', label: d.closeLabel ?? 'Close detail', class: 'ov-detail__close', onClick: () => node.__ovData?.onClose?.() }));
  node.append(head, el('div', { class: 'ov-detail__body' }), el('div', { class: 'ov-detail__actions' }));
  DetailPanel.update(node, d);
  return node;
}
export const DetailPanel = {
  create: (d) => detailPanel(d),
  update(node, d = {}) {
    node.__ovData = d;
    setText(node.querySelector('.ov-detail__title'), str(d.title));
    const meta = node.querySelector('.ov-detail__meta');
    setText(meta, str(d.meta));
    meta.hidden = !d.meta;
    const body = node.querySelector('.ov-detail__body');
    const sections = d.sections ?? (d.fields ? [{ fields: d.fields }] : []);
    const key = sections.map((s) => ({ label: s.label ?? null, fields: (s.fields ?? []).map((f) => [str(f.label), f.value instanceof Node ? '#node' : str(f.value)]) }));
    if (changed(body, 'body', key) || sections.some((s) => (s.fields ?? []).some((f) => f.value instanceof Node))) {
      swapChildren(body, sections.map((s) => el('section', { class: 'ov-detail__section' },
        s.label ? el('h4', { class: 'ov-detail__label', text: str(s.label) }) : null,
        el('dl', { class: 'ov-detail__fields' }, (s.fields ?? []).map(detailField)))));
    }
    const acts = node.querySelector('.ov-detail__actions');
    const ak = (d.actions ?? []).map((a) => [a.id, str(a.label), a.icon ?? null, !!a.primary, !!a.danger, !!a.disabled]);
    if (changed(acts, 'acts', ak)) {
      swapChildren(acts, detailActions(d.actions ?? [], (id) => node.__ovData?.onAction?.(id)));
    }
    acts.hidden = !(d.actions ?? []).length;
    return node;
  },
  destroy: (node) => node.remove(),
};

export function termStub({ lines = ['$ '] } = {}) {
  return el('div', { class: 'ov-term-stub', 'aria-hidden': 'true' },
    lines.map((l, i) => el('div', { class: 'ov-term-stub__line' }, str(l), i === lines.length - 1 ? el('span', { class: 'ov-term-stub__cursor' }) : null)));
}

// ---- bus, settings and form components --------------------------------------------------------

const utf8Bytes = (s) => new TextEncoder().encode(str(s)).length;

// Conversation.
const CHAT_EN = {
  log: 'Bus conversation', urgent: 'Urgent', inReply: 'in reply to', withdraw: 'Withdraw',
  queued: 'queued', failed: 'failed', delivered: 'delivered', taken: 'the session has it', held: 'held by the recipient',
  canceled: 'withdrawn', expired: 'expired', emptyTitle: 'No messages yet',
  emptyBody: 'Messages you send to the agents on this runner, and their replies, appear here.',
};
export function messageStatus(status = {}, labels = {}) {
  const L = { ...CHAT_EN, ...labels };
  const k = status?.kind;
  if (k === 'queued') return status.until ? `${L.queued} · ${status.until}` : L.queued;
  if (k === 'failed') return status.reason ? `${L.failed} · ${status.reason}` : L.failed;
  if (k === 'delivered' || k === 'taken' || k === 'held' || k === 'canceled') return L[k];
  return L.expired;
}
function patchMessage(node, m, d, L) {
  const urgent = m.dir === 'in' && !!m.priority;
  node.classList.toggle('ov-msg--priority', urgent);
  node.querySelector('.ov-msg__urgent').hidden = !urgent;
  setText(node.querySelector('.ov-msg__text'), str(m.text));
  // A message given no status (an agent's message that reached the host) shows none.
  const st = node.querySelector('.ov-msg__status');
  setText(st, m.status ? messageStatus(m.status, L) : '');
  st.hidden = !m.status;
  const foot = node.querySelector('.ov-msg__foot');
  const want = m.dir === 'out' && m.status?.kind === 'queued' && typeof d.onWithdraw === 'function';
  let btn = foot.querySelector('.ov-msg__withdraw');
  if (want && !btn) {
    btn = button({ label: L.withdraw, size: 'sm', variant: 'ghost', class: 'ov-msg__withdraw' });
    btn.addEventListener('click', () => node.__ovChat?.onWithdraw?.(node.dataset.msgId));
    foot.append(btn);
  } else if (!want && btn) btn.remove();
}
function messageNode(m, d, L) {
  const node = el('article', { class: cx('ov-msg', m.dir === 'out' ? 'ov-msg--out' : 'ov-msg--in'), data: { msgId: str(m.id) } },
    m.replyTo ? el('p', { class: 'ov-msg__reply' }, el('span', { class: 'ov-msg__replylabel', text: L.inReply }), ' ',
      el('span', { class: 'ov-msg__replyname', text: str(m.replyTo.name) }), ' ', el('span', { class: 'ov-msg__replytext', text: str(m.replyTo.text) })) : null,
    el('header', { class: 'ov-msg__head' }, el('span', { class: 'ov-msg__from', text: str(m.fromName) }), el('span', { class: 'ov-msg__urgent', text: L.urgent, hidden: true }),
      el('time', { class: 'ov-msg__time', text: str(m.time) })),
    el('p', { class: 'ov-msg__text' }),
    el('footer', { class: 'ov-msg__foot' }, el('span', { class: 'ov-msg__status' })));
  patchMessage(node, m, d, L);
  return node;
}
export function chat(d = {}) {
  const L = { ...CHAT_EN, ...(d.labels ?? {}) };
  const node = el('div', { class: 'ov-chat' },
    el('div', { class: 'ov-chat__log', role: 'log', 'aria-live': 'polite', 'aria-label': L.log }),
    empty({ title: L.emptyTitle, body: L.emptyBody, compact: true }));
  Chat.update(node, d);
  return node;
}
export const Chat = {
  create: (d) => chat(d),
  update(node, d = {}) {
    const L = { ...CHAT_EN, ...(d.labels ?? {}) };
    const log = node.querySelector('.ov-chat__log');
    const msgs = d.messages ?? [];
    const known = new Map([...log.children].map((c) => [c.dataset.msgId, c]));
    const keep = new Set(msgs.map((m) => str(m.id)));
    for (const [id, n] of known) if (!keep.has(id)) { n.remove(); known.delete(id); }
    const nodes = msgs.map((m) => {
      let n = known.get(str(m.id));
      if (n) patchMessage(n, m, d, L); else n = messageNode(m, d, L);
      n.__ovChat = d;
      return n;
    });
    placeInOrder(log, nodes);
    node.querySelector('.ov-empty').hidden = msgs.length > 0;
    log.hidden = !msgs.length;
    return node;
  },
  destroy: (node) => node.remove(),
};

// Composer.
const COMPOSER_EN = {
  to: 'To', message: 'Message…', send: 'Send', inQueue: 'in queue', full: 'This mailbox is offline and its queue is full.',
  tooLong: 'Message is too long.', hintEnter: 'Enter to send · Shift+Enter for a new line', hintCtrl: 'Ctrl+Enter to send',
  online: 'online', offline: 'offline',
};
function composerTarget(d) {
  const targets = d.targets ?? (d.to ? [d.to] : []);
  return { targets, target: targets.find((t) => t.id === d.selected) ?? targets[0] ?? null };
}
export const composerBlocked = (t) => !!t && !t.online && Number(t.queueMax) > 0 && Number(t.queued) >= Number(t.queueMax);
function targetLine(t, L) {
  const full = composerBlocked(t);
  return [
    el('span', { class: cx('ov-conn', t.online ? 'ov-conn--open' : 'ov-conn--closed'), role: 'img', 'aria-label': t.online ? L.online : L.offline }),
    typeMark(t.kind, 14),
    el('span', { class: 'ov-composer__name', text: str(t.name) }),
    !t.online ? el('span', { class: cx('ov-composer__queue', { 'ov-composer__queue--full': full }), text: `${Number(t.queued) || 0}/${Number(t.queueMax) || 0} ${L.inQueue}` }) : null,
  ];
}
export function composer(d = {}) {
  const L = { ...COMPOSER_EN, ...(d.labels ?? {}) };
  const node = el('div', { class: 'ov-composer', data: { ovComposer: true } });
  const area = el('textarea', { class: 'ov-composer__area', 'aria-label': L.message, placeholder: L.message, rows: '3' });
  area.value = str(d.value);
  area.addEventListener('input', () => node.__ovData?.onInput?.(area.value));
  node.append(el('div', { class: 'ov-composer__picker' }), area, el('div', { class: 'ov-composer__foot' }));
  Composer.update(node, d);
  return node;
}
export const Composer = {
  create: (d) => composer(d),
  update(node, d = {}) {
    node.__ovData = d;
    const L = { ...COMPOSER_EN, ...(d.labels ?? {}) };
    const { targets, target } = composerTarget(d);
    const blocked = composerBlocked(target);
    const max = Number(d.maxBytes) > 0 ? Number(d.maxBytes) : 8192;
    const area = node.querySelector('textarea');
    node.classList.toggle('ov-composer--blocked', blocked);
    node.setAttribute('data-max-bytes', String(max));
    node.setAttribute('data-send-on', d.sendOn === 'ctrl-enter' ? 'ctrl-enter' : 'enter');
    area.disabled = blocked;
    setAttr(area, 'aria-label', L.message);
    setAttr(area, 'placeholder', L.message);
    const picker = node.querySelector('.ov-composer__picker');
    const listId = `ov-to-${++rowIds}`;
    swapChildren(picker, targets.length > 1 ? [
      el('span', { class: 'ov-composer__tolabel', text: L.to }),
      el('button', { type: 'button', class: 'ov-composer__to', 'aria-haspopup': 'listbox', 'aria-expanded': 'false', 'aria-controls': listId }, target ? targetLine(target, L) : null),
      el('div', { class: 'ov-composer__options', role: 'listbox', id: listId, 'aria-label': L.to, hidden: true },
        targets.map((t) => {
          const o = el('div', { class: 'ov-composer__option', role: 'option', tabindex: '-1', 'aria-selected': String(t === target), data: { value: str(t.id) } }, targetLine(t, L));
          o.addEventListener('click', () => node.__ovData?.onSelect?.(t.id));
          return o;
        })),
    ] : []);
    picker.hidden = targets.length <= 1;
    const bytes = utf8Bytes(area.value);
    const over = bytes > max;
    const error = d.error ?? (blocked ? L.full : over ? L.tooLong : '');
    const send = button({ label: L.send, variant: 'primary', size: 'sm', class: 'ov-composer__send', disabled: blocked || over || !area.value.trim() });
    send.addEventListener('click', () => { if (!send.disabled) node.__ovData?.onSend?.(composerTarget(node.__ovData).target?.id, area.value); });
    swapChildren(node.querySelector('.ov-composer__foot'), [
      el('span', { class: 'ov-composer__hint', text: d.sendOn === 'ctrl-enter' ? L.hintCtrl : L.hintEnter }),
      el('span', { class: cx('ov-composer__count', { 'ov-composer__count--over': over }), text: `${bytes} / ${max}` }),
      el('span', { class: 'ov-composer__error', role: 'alert', text: error }),
      send,
    ]);
    return node;
  },
  destroy: (node) => node.remove(),
};

// Mailbox row.
export function mailboxRow(d = {}) {
  const node = el('div', { class: 'ov-mailbox', tabindex: '0' });
  node.addEventListener('click', (e) => { if (!e.target.closest('button') || e.target === node) node.__ovData?.onActivate?.(node.__ovData.mailbox); });
  node.addEventListener('keydown', (e) => { if (e.target === node && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); node.__ovData?.onActivate?.(node.__ovData.mailbox); } });
  MailboxRow.update(node, d);
  return node;
}
export const MailboxRow = {
  create: (d) => mailboxRow(d),
  update(node, d = {}) {
    node.__ovData = d;
    const mb = d.mailbox ?? {};
    // queueTitle is a template: {n} the queued count, {max} the limit.
    const L = { remove: 'Delete from bus', mayWrite: 'may write:', onlyYou: 'only you', removeSender: 'Remove', addSender: 'Add sender', queueTitle: '{n} queued of {max}', ...(d.labels ?? {}) };
    node.classList.toggle('ov-mailbox--selected', !!d.selected);
    node.classList.toggle('ov-mailbox--offline', !mb.online);
    if (d.selected) node.setAttribute('aria-current', 'true'); else node.removeAttribute('aria-current');
    const key = [mb, L];
    if (!changed(node, 'mb', key)) return node;
    const queued = Number(mb.queued) || 0;
    const max = Number(mb.queueMax) || 0;
    swapChildren(node, [
      el('span', { class: 'ov-mailbox__main' },
        el('span', { class: cx('ov-conn', mb.online ? 'ov-conn--open' : 'ov-conn--closed'), 'aria-hidden': 'true' }),
        typeMark(mb.kind, 14), el('span', { class: 'ov-mailbox__name', text: str(mb.name) }),
        el('span', { class: 'ov-mailbox__presence', text: str(mb.presence) }), el('span', { class: 'ov-mailbox__retention', text: str(mb.retention) }),
        el('span', { class: 'ov-mailbox__queue', text: `${queued}/${max}`, hidden: queued === 0, title: str(L.queueTitle).replaceAll('{n}', String(queued)).replaceAll('{max}', String(max)) }),
        iconButton({ icon: 'close', size: 'sm', label: L.remove, onClick: (e) => { e.stopPropagation(); node.__ovData?.onRemove?.(mb); } })),
      mb.accepts ? el('span', { class: 'ov-mailbox__accepts' }, el('span', { class: 'ov-mailbox__may', text: L.mayWrite }),
        mb.accepts.length ? mb.accepts.map((a) => el('span', { class: 'ov-chip ov-mailbox__sender' }, el('span', { text: str(a.name ?? a) }),
          iconButton({ icon: 'close', size: 'sm', label: `${L.removeSender} ${str(a.name ?? a)}`, onClick: (e) => { e.stopPropagation(); node.__ovData?.onRemoveSender?.(mb, a); } })))
          : el('span', { class: 'ov-mailbox__only', text: L.onlyYou }),
        button({ label: L.addSender, size: 'sm', variant: 'ghost', onClick: (e) => { e.stopPropagation(); node.__ovData?.onAddSender?.(mb); } })) : null,
    ]);
    return node;
  },
  destroy: (node) => node.remove(),
};

// Bus directory and addresses.
const VERDICT = { allow: 'Allow', ask: 'Ask', deny: 'Deny' };
export function busDirectoryEntry(d = {}) {
  const node = el('div', { class: 'ov-diritem', tabindex: '0' });
  node.addEventListener('click', () => node.__ovData?.onActivate?.(node.__ovData.entry));
  node.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); node.__ovData?.onActivate?.(node.__ovData.entry); } });
  BusDirectory.update(node, d);
  return node;
}
export const BusDirectory = {
  create: (d) => busDirectoryEntry(d),
  update(node, d = {}) {
    node.__ovData = d;
    const e = d.entry ?? {};
    const L = { ...VERDICT, ...(d.labels ?? {}) };
    node.classList.toggle('ov-diritem--selected', !!d.selected);
    setAttr(node, 'title', str(e.address));
    const v = Object.hasOwn(VERDICT, e.verdict) ? e.verdict : 'ask';
    if (!changed(node, 'e', [e, L])) return node;
    swapChildren(node, [
      el('span', { class: cx('ov-conn', e.online ? 'ov-conn--open' : 'ov-conn--closed'), 'aria-hidden': 'true' }), typeMark(e.kind, 14),
      el('span', { class: 'ov-diritem__name', text: str(e.name) }), el('span', { class: 'ov-diritem__runner', text: str(e.runner?.label) }),
      el('span', { class: cx('ov-diritem__verdict', `ov-diritem__verdict--${v}`), data: { action: v }, text: L[v] }),
    ]);
    return node;
  },
  destroy: (node) => node.remove(),
};
export function busAddr({ kind, label, runner, sessionType } = {}) {
  const glyph = kind === 'provider' ? typeMark('provider', 12)
    : kind === 'runner' ? icon({ name: 'machine', size: 12 })
      : kind === 'everyone' ? el('span', { class: 'ov-busaddr__all', text: '∗' })
        : (typeMark(sessionType, 12) ?? el('span', { class: 'ov-sess-type__tag', text: typeTag(sessionType) }));
  return el('span', { class: cx('ov-busaddr', kind && `ov-busaddr--${kind}`) },
    el('span', { class: 'ov-busaddr__glyph', 'aria-hidden': 'true' }, glyph), el('span', { class: 'ov-busaddr__label', text: str(label) }),
    runner ? el('span', { class: 'ov-busaddr__runner', text: `@${str(runner)}` }) : null);
}
const addrText = (a) => [str(a?.label), a?.runner ? `@${str(a.runner)}` : ''].join('');
export function busRule({ from, to, action, origin, onAction, onRemove, labels = {} } = {}) {
  const L = { ...VERDICT, user: 'you set it', reply: 'from a reply', remove: 'Delete rule', ...labels };
  const a = Object.hasOwn(VERDICT, action) ? action : 'ask';
  return el('div', { class: 'ov-busrule' },
    busAddr(from), el('span', { class: 'ov-busrule__arrow', 'aria-hidden': 'true', text: '→' }), busAddr(to),
    onAction ? seg({ label: `${addrText(from)} → ${addrText(to)}`, small: true, value: a, options: Object.keys(VERDICT).map((k) => ({ value: k, label: L[k] })), onChange: onAction })
      : el('span', { class: cx('ov-tag', `ov-busrule__verdict--${a}`), text: L[a] }),
    el('span', { class: 'ov-busrule__origin', text: origin === 'user' ? L.user : L.reply }),
    iconButton({ icon: 'close', size: 'sm', label: L.remove, onClick: () => onRemove?.() }));
}
export function busAddrField({ label, value, placeholder, suggestions = [], hint, onInput } = {}) {
  const id = `ov-addr-${++rowIds}`;
  const input = el('input', { type: 'text', class: 'ov-busaddrfield__input', 'aria-label': label, placeholder, list: `${id}-list`, spellcheck: 'false', autocomplete: 'off' });
  input.value = str(value);
  input.addEventListener('input', () => onInput?.(input.value));
  return el('label', { class: 'ov-busaddrfield' }, el('span', { class: 'ov-busaddrfield__label', text: str(label) }), input,
    el('datalist', { id: `${id}-list` }, suggestions.map((s) => el('option', { value: str(s.value), label: str(s.label ?? s.value) }))),
    hint ? el('span', { class: 'ov-busaddrfield__hint', text: str(hint) }) : null);
}
const DIRECTION = { internal: '↺', outbound: '↗', inbound: '↘' };
const DENIED_EN = { internal: 'internal', outbound: 'outbound', inbound: 'inbound', refused: 'refused {count} times' };
export function busDeniedRow({ time, direction, from, to, reason, count, labels } = {}) {
  const L = { ...DENIED_EN, ...(labels ?? {}) };
  const dir = Object.hasOwn(DIRECTION, direction) ? direction : 'internal';
  const [g, w] = [DIRECTION[dir], L[dir]];
  const n = Number(count) || 0;
  return el('div', { class: 'ov-busdenied' }, el('time', { class: 'ov-busdenied__time', text: str(time) }),
    el('span', { class: 'ov-busdenied__dir' }, el('span', { 'aria-hidden': 'true', text: g }), ` ${w}`), busAddr(from), el('span', { 'aria-hidden': 'true', text: '→' }), busAddr(to),
    el('span', { class: 'ov-busdenied__reason', text: str(reason) }),
    n > 1 ? el('span', { class: 'ov-busdenied__count', title: L.refused.replace('{count}', String(n)), text: `×${n}` }) : null);
}
const BUSREQ_EN = {
  wants: 'wants to message', allow: 'Allow', deny: 'Deny', runner: 'Runner {name}', join: 'wants to join the bus', on: 'on', code: 'code',
  windows: 'Windows', macos: 'macOS', linux: 'Linux',
};
export function busRequest({ fromName, toName, expiresIn, time, text, actions = [], labels } = {}) {
  const L = { ...BUSREQ_EN, ...(labels ?? {}) };
  return el('div', { class: 'ov-busreq' },
    el('p', { class: 'ov-busreq__who' }, el('b', { text: str(fromName) }), ` ${L.wants} `, el('b', { text: str(toName) })),
    el('p', { class: 'ov-busreq__when' }, el('span', { text: str(expiresIn) }), ' ', el('time', { text: str(time) })),
    el('p', { class: 'ov-busreq__text', text: str(text) }),
    el('div', { class: 'ov-busreq__actions' }, actions.map((a) => button({ label: a.label, variant: a.variant ?? 'default', size: 'sm', onClick: a.onClick }))));
}
export function busAsk({ agentName, expiresIn, time, text, onAllow, onDeny, labels } = {}) {
  const L = { ...BUSREQ_EN, ...(labels ?? {}) };
  return el('div', { class: 'ov-busreq ov-busreq--ask' },
    el('p', { class: 'ov-busreq__who' }, el('b', { text: str(agentName) })),
    el('p', { class: 'ov-busreq__when' }, el('span', { text: str(expiresIn) }), ' ', el('time', { text: str(time) })),
    el('p', { class: 'ov-busreq__text', text: str(text) }),
    el('div', { class: 'ov-busreq__actions' }, button({ label: L.deny, variant: 'ghost', size: 'sm', onClick: onDeny }), button({ label: L.allow, variant: 'primary', size: 'sm', onClick: onAllow })));
}
export function busJoinRequest({ runnerLabel, host, runnerId, platform, code, expiresIn, onAllow, onDeny, labels } = {}) {
  const L = { ...BUSREQ_EN, ...(labels ?? {}) };
  const os = ['windows', 'macos', 'linux'].includes(platform) ? L[platform] : str(platform);
  return el('div', { class: 'ov-busreq ov-busreq--join' },
    el('p', { class: 'ov-busreq__who' }, L.runner.replace('{name}', str(runnerLabel)), host ? ` ${L.on} ${str(host)}` : '', ` ${L.join}`),
    el('p', { class: 'ov-busreq__id', text: str(runnerId) }),
    el('p', { class: 'ov-busreq__platform', text: os }),
    el('p', { class: 'ov-busreq__code' }, el('span', { class: 'ov-busreq__codeword', text: L.code }), ' ', el('span', { class: 'ov-enrol-code', text: str(code) })),
    el('p', { class: 'ov-busreq__when', text: str(expiresIn) }),
    el('div', { class: 'ov-busreq__actions' }, button({ label: L.deny, variant: 'ghost', size: 'sm', onClick: onDeny }), button({ label: L.allow, variant: 'primary', size: 'sm', onClick: onAllow })));
}

// Consent.
const CONSENT_EN = { later: 'Not now', connect: 'Connect', passed: 'What exactly is passed' };
export function consentDialog(data = {}, handlers = {}) {
  const L = { ...CONSENT_EN, ...(data.labels ?? {}) };
  const titleId = `ov-consent-${++rowIds}`;
  const agents = data.agents ?? [];
  const d = el('dialog', { class: 'ov-modal ov-modal--wide ov-consent', 'aria-labelledby': titleId });
  const connect = button({ label: L.connect, variant: 'primary', class: 'ov-consent__connect' });
  const later = button({ label: L.later, variant: 'ghost', class: 'ov-consent__later' });
  const rows = agents.map((a) => el('div', { class: 'ov-consent__agent', data: { agentId: str(a.id) } },
    typeMark(a.sessionType, 16), el('span', { class: 'ov-consent__name', text: str(a.name) }), el('span', { class: 'ov-consent__hint', text: str(a.hint) }),
    el('button', { type: 'button', class: 'ov-switch', role: 'switch', data: { ovSwitch: true, initial: String(!!a.checked) }, 'aria-checked': String(!!a.checked), 'aria-label': str(a.name) },
      el('span', { class: 'ov-toggle__track' }, el('span', { class: 'ov-toggle__knob' })))));
  const withArgs = agents.filter((a) => a.args && a.args.length);
  d.append(el('div', { class: 'ov-modal__box' },
    el('header', { class: 'ov-modal__head' }, el('h2', { class: 'ov-modal__title', id: titleId, text: str(data.title) })),
    el('div', { class: 'ov-modal__body' },
      el('div', { class: 'ov-consent__body' }, [].concat(data.body ?? []).map((p) => el('p', { text: str(p) }))),
      el('div', { class: 'ov-consent__agents' }, rows),
      withArgs.length ? el('details', { class: 'ov-consent__passed' }, el('summary', { text: L.passed }),
        withArgs.map((a) => el('div', { class: 'ov-consent__args' }, el('b', { text: str(a.name) }), el('pre', { text: a.args.map(str).join('\n') })))) : null,
      el('p', { class: 'ov-consent__foot', text: str(data.footnote), hidden: !data.footnote })),
    el('footer', { class: 'ov-modal__foot' }, later, connect)));
  const switches = () => [...d.querySelectorAll('.ov-consent__agent [role="switch"]')];
  const chosen = () => switches().filter((s) => s.getAttribute('aria-checked') === 'true').map((s) => s.closest('.ov-consent__agent').dataset.agentId);
  const sync = () => { connect.disabled = chosen().length === 0; };
  d.addEventListener('ov:switch', sync);
  // Switch clicks arrive through the kit's delegated handler; this one only re-reads the state.
  d.addEventListener('click', (e) => { if (e.target.closest('[role="switch"]')) queueMicrotask(sync); });
  let picked = null;
  connect.addEventListener('click', () => { picked = chosen(); d.close(); });
  later.addEventListener('click', () => d.close());
  d.addEventListener('close', () => {
    const ids = picked;
    picked = null;
    for (const s of switches()) s.setAttribute('aria-checked', s.dataset.initial);
    sync();
    if (ids && ids.length) handlers.onConnect?.(ids); else handlers.onLater?.();
  });
  d.__ovAgents = agents.map((a) => str(a.id));
  d.addEventListener('focus', () => switches()[0]?.focus());
  const first = switches()[0];
  if (first) first.setAttribute('autofocus', '');
  sync();
  return d;
}
export const ConsentDialog = {
  create: (data, handlers) => consentDialog(data, handlers),
  update(d, data = {}) {
    const ids = (data.agents ?? []).map((a) => str(a.id));
    if (!same([...ids].sort(), [...(d.__ovAgents ?? [])].sort())) {
      console.warn('ombrel: consent dialog updated with other agents than it was made with');
      return d;
    }
    setText(d.querySelector('.ov-modal__title'), str(data.title));
    const body = d.querySelector('.ov-consent__body');
    const paras = [].concat(data.body ?? []).map(str);
    if (changed(body, 'body', paras)) swapChildren(body, paras.map((t) => el('p', { text: t })));
    const foot = d.querySelector('.ov-consent__foot');
    setText(foot, str(data.footnote));
    foot.hidden = !data.footnote;
    for (const a of data.agents ?? []) {
      const row = [...d.querySelectorAll('.ov-consent__agent')].find((r) => r.dataset.agentId === str(a.id));
      if (!row) continue;
      setText(row.querySelector('.ov-consent__name'), str(a.name));
      setText(row.querySelector('.ov-consent__hint'), str(a.hint));
      row.querySelector('[role="switch"]').dataset.initial = String(!!a.checked);
    }
    return d;
  },
  destroy: (d) => { if (d.open) d.close(); d.remove(); },
};
export function consentSetting(data = {}, handlers = {}) {
  const sw = toggle({ label: str(data.label), checked: !!data.on, onChange: (v) => handlers.onChange?.(v) });
  const node = setting({
    label: el('span', { class: 'ov-consentset__label' }, el('span', { class: 'ov-consentset__mark' }), el('span', { class: 'ov-consentset__name' })),
    hint: [el('span', { class: 'ov-consentset__hint' }), el('span', { class: 'ov-consentset__status' }),
      el('span', { class: 'ov-consentset__note', 'aria-live': 'polite' })],
    control: sw,
  });
  node.classList.add('ov-consentset');
  ConsentSetting.update(node, data);
  return node;
}
export const ConsentSetting = {
  create: (data, handlers) => consentSetting(data, handlers),
  update(node, data = {}) {
    const L = { given: 'Consent given {date}', off: 'Not connected', ...(data.labels ?? {}) };
    const mark = node.querySelector('.ov-consentset__mark');
    if (changed(mark, 'type', str(data.sessionType))) swapChildren(mark, [typeMark(data.sessionType, 14)]);
    setText(node.querySelector('.ov-consentset__name'), str(data.label));
    const hint = node.querySelector('.ov-consentset__hint');
    setText(hint, str(data.hint));
    hint.hidden = !data.hint;
    const status = node.querySelector('.ov-consentset__status');
    if (changed(status, 'status', [!!data.on, str(data.grantedAt), L.given, L.off])) {
      swapChildren(status, data.on ? [icon({ name: 'ok', size: 12 }), ` ${L.given.replace('{date}', str(data.grantedAt))}`] : [L.off]);
    }
    setText(node.querySelector('.ov-consentset__note'), str(data.note));
    const sw = node.querySelector('[role="switch"]');
    setAttr(sw, 'aria-checked', String(!!data.on));
    setAttr(sw, 'aria-label', str(data.label));
    return node;
  },
  destroy: (node) => node.remove(),
};

// Settings frame.
export function settingsShell({ nav = [], current, label = 'Settings', panel, onNavigate, autocollapse = false } = {}) {
  const holds = (n) => n.id === current || (n.children ?? []).some(holds);
  const item = (n) => el('button', { type: 'button', role: 'tab', class: cx('ov-settingsshell__item', { 'ov-settingsshell__item--active': n.id === current }), data: { id: str(n.id) }, 'aria-selected': String(n.id === current), tabindex: n.id === current ? '0' : '-1' },
    n.icon ? icon({ name: n.icon, size: 14 }) : null, el('span', { text: str(n.label) }));
  const build = (n) => {
    if (n.group) return el('div', { class: 'ov-settingsshell__group', role: 'presentation' }, el('p', { class: 'ov-settingsshell__heading', text: str(n.label) }), (n.children ?? []).map(build));
    if ((n.children ?? []).length) {
      const open = holds(n);
      const head = item(n);
      head.setAttribute('aria-expanded', String(open));
      head.prepend(el('span', { class: 'ov-settingsshell__caret', 'aria-hidden': 'true', text: '▸' }));
      return el('div', { class: cx('ov-settingsshell__node', 'ov-settingsshell__node--parent', { 'ov-settingsshell__node--open': open }) }, head,
        el('div', { class: 'ov-settingsshell__sub' }, n.children.map(build)));
    }
    return el('div', { class: 'ov-settingsshell__node' }, item(n));
  };
  const shell = el('div', { class: 'ov-settingsshell', data: { ovSettingsshell: true, autocollapse: autocollapse ? 'true' : undefined } },
    el('nav', { class: 'ov-settingsshell__rail', role: 'tablist', 'aria-orientation': 'vertical', 'aria-label': label }, nav.map(build)),
    el('div', { class: 'ov-settingsshell__panel', role: 'tabpanel' }, panel ?? null));
  shell.addEventListener('ov:settingsnav', (e) => onNavigate?.(e.detail.id));
  return shell;
}
export const SettingsShell = {
  create: (data) => settingsShell(data),
  update(shell, { current } = {}) {
    for (const it of shell.querySelectorAll('.ov-settingsshell__item')) {
      const on = it.dataset.id === str(current);
      // Marking the item that is already current again (the rail's own click leads here) leaves
      // its parents as the user folded them.
      const was = it.classList.contains('ov-settingsshell__item--active');
      it.classList.toggle('ov-settingsshell__item--active', on);
      it.setAttribute('aria-selected', String(on));
      it.tabIndex = on ? 0 : -1;
      if (on && !was) {
        for (let n = it.parentElement.closest('.ov-settingsshell__node--parent'); n; n = n.parentElement.closest('.ov-settingsshell__node--parent')) {
          n.classList.add('ov-settingsshell__node--open');
          n.querySelector('.ov-settingsshell__item')?.setAttribute('aria-expanded', 'true');
        }
      }
    }
    return shell;
  },
  destroy: (shell) => shell.remove(),
};
export function settingsNavigate(shell, id) {
  const it = [...shell.querySelectorAll('.ov-settingsshell__item')].find((i) => i.dataset.id === str(id));
  if (!it) return false;
  it.click();
  return true;
}
export function settingsPanel({ title, body, onBack } = {}) {
  return el('section', { class: 'ov-settingspanel' },
    el('header', { class: 'ov-settingspanel__head' }, onBack ? button({ label: '‹ Back', variant: 'ghost', size: 'sm', onClick: onBack }) : null, el('h2', { class: 'ov-settingspanel__title', text: str(title) })),
    el('div', { class: 'ov-settingspanel__body' }, body ?? null));
}
export function settingsPage(sections = [], { current, railLabel = 'Settings sections' } = {}) {
  return el('div', { class: 'ov-settingspage' },
    el('nav', { class: 'ov-settingspage__rail', 'aria-label': railLabel }, sections.map((s) => el('a', { class: cx('ov-settingspage__link', { 'ov-settingspage__link--current': s.id === current }), href: `#set-${str(s.id)}`, 'aria-current': s.id === current ? 'true' : undefined, text: str(s.title) }))),
    el('div', { class: 'ov-settingspage__body' }, sections.map((s) => el('section', { class: 'ov-settingspage__section', id: `set-${str(s.id)}` },
      el('h3', { class: 'ov-settingspage__title' }, str(s.title), s.soon ? el('span', { class: 'ov-settingspage__soon', text: 'not yet' }) : null),
      s.lead ? el('p', { class: 'ov-settingspage__lead', text: str(s.lead) }) : null, s.rows ?? null))));
}
export function setting({ label, hint, control } = {}) {
  return el('div', { class: 'ov-setting' },
    el('div', { class: 'ov-setting__text' }, el('div', { class: 'ov-setting__label' }, label instanceof Node ? label : str(label)),
      [].concat(hint ?? []).filter((h) => h != null && h !== '').map((h) => el('div', { class: 'ov-setting__hint' }, h instanceof Node ? h : str(h)))),
    el('div', { class: 'ov-setting__control' }, control ?? null));
}
export const settingKey = (text) => el('code', { class: 'ov-setting-key', text: str(text) });
export const panelSubh = (text) => el('h4', { class: 'ov-panel-subh', text: str(text) });
export function panelItem({ icon: iconName, acronym, label, sub, onClick } = {}) {
  const lead = iconName ? icon({ name: iconName, size: 14 }) : el('span', { class: 'ov-panel-item__acr', text: str(acronym) });
  const inner = [lead, el('span', { class: 'ov-panel-item__text' }, el('span', { class: 'ov-panel-item__label', text: str(label) }), sub ? el('span', { class: 'ov-panel-item__sub', text: str(sub) }) : null)];
  return onClick ? el('button', { type: 'button', class: 'ov-panel-item ov-panel-item--button', onClick }, inner) : el('div', { class: 'ov-panel-item' }, inner);
}
export const panelMeta = (text) => el('p', { class: 'ov-panel-meta', text: str(text) });
export const panelMetaMono = (text) => el('p', { class: 'ov-panel-meta ov-panel-meta--mono', text: str(text) });
export const panelMetaDim = (text) => el('p', { class: 'ov-panel-meta ov-panel-meta--dim', text: str(text) });

// A text field: a label over its input (beside it when inline), a hint and an error line.
export function field({ label, value, placeholder, hint, error, type = 'text', mono = false, required = false, disabled = false, readonly = false, inline = false, multiline = false, rows, onInput } = {}) {
  const id = `ov-field-${++rowIds}`;
  const hintId = hint ? `${id}-hint` : null;
  const errId = error ? `${id}-error` : null;
  const control = el(multiline ? 'textarea' : 'input', {
    class: 'ov-field__input', id, type: multiline ? undefined : type, placeholder, required, disabled, readonly,
    rows: multiline && rows ? String(rows) : undefined, 'aria-invalid': error ? 'true' : undefined,
    'aria-describedby': [hintId, errId].filter(Boolean).join(' ') || undefined,
  });
  control.value = str(value);
  control.addEventListener('input', () => onInput?.(control.value));
  return el('div', { class: cx('ov-field', { 'ov-field--invalid': !!error, 'ov-field--inline': inline, 'ov-field--mono': mono }) },
    label != null ? el('label', { class: 'ov-field__label', for: id, text: str(label) }) : null,
    control,
    hint ? el('span', { class: 'ov-field__hint', id: hintId, text: str(hint) }) : null,
    error ? el('span', { class: 'ov-field__error', id: errId, text: str(error) }) : null);
}

// Controls.
export function toggle({ label, showLabel = false, checked = false, hint, disabled = false, onChange } = {}) {
  const sw = el('button', { type: 'button', class: 'ov-switch', role: 'switch', data: { ovSwitch: true }, 'aria-checked': String(!!checked), disabled: !!disabled, 'aria-label': showLabel ? undefined : str(label) },
    el('span', { class: 'ov-toggle__track' }, el('span', { class: 'ov-toggle__knob' })));
  sw.addEventListener('ov:switch', (e) => onChange?.(e.detail.checked));
  if (!showLabel) return el('span', { class: 'ov-toggle' }, sw);
  const id = `ov-toggle-${++rowIds}`;
  sw.setAttribute('aria-labelledby', id);
  return el('span', { class: 'ov-toggle ov-toggle--labelled' }, el('span', { class: 'ov-toggle__text' }, el('span', { class: 'ov-toggle__label', id, text: str(label) }),
    hint ? el('span', { class: 'ov-toggle__hint', text: str(hint) }) : null), sw);
}
export function seg({ label, options = [], value, small = false, variant, axis, onChange } = {}) {
  const chosen = options.some((o) => o.value === value) ? value : options.find((o) => !o.disabled)?.value;
  const group = el('div', { class: cx('ov-seg', { 'ov-seg--sm': small, 'ov-seg--tiles': variant === 'tiles' }), role: 'radiogroup', 'aria-label': label, data: { ovSeg: true, ovSegAxis: axis } },
    options.map((o) => el('button', { type: 'button', role: 'radio', class: 'ov-seg__opt', data: { value: str(o.value) }, 'aria-checked': String(o.value === chosen), tabindex: o.value === chosen ? '0' : '-1', disabled: !!o.disabled },
      o.icon ? icon({ name: o.icon, size: 14 }) : null, o.label != null ? el('span', { class: 'ov-seg__label', text: str(o.label) }) : null)));
  group.addEventListener('ov:segchange', (e) => onChange?.(e.detail.value));
  return group;
}
export const SCREEN_MAX = 9;
// The screen choice; its runtime behaviour expands and collapses the overflow and sends
// "ov:screenpick" {value}, the screen number or null for no screen.
// `names` may give screens 1, 2, … other marks: [{text, label}] in screen order.
export function screenRadio({ value, max = 3, label = 'Connection screen', onSelect, labels = {}, names = [] } = {}) {
  const L = { none: 'Raw connection (no screen)', screen: 'Screen', more: 'Show all screens', fewer: 'Show fewer screens', ...labels };
  const top = Math.max(0, Math.min(SCREEN_MAX, Math.floor(Number(max) || 0)));
  const cur = value == null || value === '' || value === 0 ? 0 : Math.max(0, Math.min(top, Math.floor(Number(value)) || 0));
  const opts = [{ v: 0, text: '–', label: L.none }];
  for (let i = 1; i <= top; i++) opts.push({ v: i, text: str(names[i - 1]?.text ?? i), label: str(names[i - 1]?.label ?? `${L.screen} ${i}`) });
  const expanded = cur > 3;
  const group = el('div', {
    class: cx('ov-screenradio', { 'ov-screenradio--expanded': expanded }), role: 'radiogroup', 'aria-label': label,
    data: { ovScreenradio: true, ovMoreLabel: str(L.more), ovFewerLabel: str(L.fewer) },
  }, opts.map((o) => el('button', {
    type: 'button', role: 'radio', class: cx('ov-screenradio__opt', { 'ov-screenradio__opt--overflow': o.v > 3 }), data: { value: o.v ? String(o.v) : '' },
    'aria-checked': String(o.v === cur), tabindex: o.v === cur ? '0' : '-1', 'aria-label': o.label, text: o.text, hidden: o.v > 3 && !expanded,
  })));
  if (top > 3) {
    const more = expanded ? str(L.fewer) : str(L.more);
    group.append(el('button', { type: 'button', class: 'ov-screenradio__more', 'aria-label': more, title: more, 'aria-expanded': String(expanded), text: '…' }));
  }
  group.addEventListener('ov:screenpick', (e) => onSelect?.(e.detail.value));
  return group;
}
// A tile's picture: its icon, or its image (an absolute URL) as a mask in the text colour.
export const tileIco = (it = {}) => tileArtOf(it);
function tileArtOf(it) {
  if (it.image) {
    let url = '';
    try { url = new URL(str(it.image), typeof location !== 'undefined' ? location.href : 'http://localhost/').href; } catch { url = ''; }
    const m = el('span', { class: 'ov-tile__img', 'aria-hidden': 'true' });
    if (url) { m.style.setProperty('--ov-tile-mask', `url("${url.replace(/["\\\n]/g, encodeURIComponent)}")`); }
    return m;
  }
  return it.icon ? icon({ name: it.icon, size: 18 }) : null;
}
export function tileGrid({ label, items = [], value, columns = 6, onPick, onReselect } = {}) {
  const chosen = items.some((i) => i.id === value) ? value : items[0]?.id;
  const grid = el('div', { class: 'ov-tilegrid', role: 'radiogroup', 'aria-label': label, data: { ovTilegrid: true }, style: { '--ov-tile-cols': String(columns) } },
    items.map((it) => el('button', {
      type: 'button', role: 'radio', class: cx('ov-tile', { 'ov-tile--meta': it.meta }), data: { id: str(it.id) }, 'aria-checked': String(it.id === chosen),
      tabindex: it.id === chosen ? '0' : '-1', 'aria-label': str(it.label), title: str(it.label),
    }, tileArtOf(it))));
  grid.addEventListener('ov:tilepick', (e) => onPick?.(e.detail.id));
  grid.addEventListener('ov:tilereselect', (e) => onReselect?.(e.detail.id));
  return grid;
}
// Updates a tile grid's choice (a value that matches no tile checks the first) and its label.
export const TileGrid = {
  create: (d) => tileGrid(d),
  update(grid, { value, label } = {}) {
    const tiles = [...grid.querySelectorAll('.ov-tile')];
    const chosen = tiles.find((t) => t.dataset.id === str(value)) ?? tiles[0];
    for (const t of tiles) {
      setAttr(t, 'aria-checked', String(t === chosen));
      setAttr(t, 'tabindex', t === chosen ? '0' : '-1');
    }
    if (label !== undefined) setAttr(grid, 'aria-label', label == null ? null : str(label));
    return grid;
  },
  destroy: (grid) => grid.remove(),
};
// The tile picker: a trigger showing the chosen tile and its grid in a popover; its runtime
// behaviour opens the grid and copies a pick into the trigger.
export function tilePicker({ label, items = [], value, columns = 6, onSelect } = {}) {
  const id = `ov-tiles-${++rowIds}`;
  const cur = items.find((i) => i.id === value) ?? items[0];
  const face = el('span', { class: 'ov-tilepicker__face' }, cur ? tileArtOf(cur) : null);
  const trigger = el('button', {
    type: 'button', class: 'ov-tilepicker__trigger', 'aria-haspopup': 'dialog', 'aria-expanded': 'false', 'aria-controls': id,
    'aria-label': str(label), title: cur ? str(cur.label) : undefined,
  }, face, el('span', { class: 'ov-tilepicker__caret', 'aria-hidden': 'true', text: '▾' }));
  const pop = popup({ id, label, body: tileGrid({ label, items, value, columns }) });
  const picker = el('span', { class: 'ov-tilepicker', data: { ovTilepicker: true } }, trigger, pop);
  picker.addEventListener('ov:tilepick', (e) => onSelect?.(e.detail.id));
  return picker;
}
export const noneTile = ({ label = 'No sound' } = {}) => ({ id: '', label, icon: 'mute', meta: true });
export function soundChip({ mode = 'sound', icon: iconName, image, label, size = 15, disabled = false, onClick } = {}) {
  const m = ['sound', 'nosound', 'sleep'].includes(mode) ? mode : 'sound';
  const b = el('button', { type: 'button', class: cx('ov-hush', `ov-hush--${m}`, { 'ov-hush--glob': disabled, 'ov-hush--ind': !disabled && m !== 'sound' }), 'aria-label': str(label), title: str(label), onClick });
  b.append(icon({ name: m === 'nosound' ? 'sound-off' : m === 'sleep' ? 'sleep' : (iconName ?? 'sound'), size }));
  if (m === 'sound' && image) { const badgeArt = tileArtOf({ image }); badgeArt.classList.add('ov-hush__badge'); b.append(badgeArt); }
  return b;
}
export function browse({ path = [], rows = [], tools = [], onSegment, labels = {} } = {}) {
  const segs = [];
  path.forEach((p, i) => {
    if (i) segs.push(el('span', { class: 'ov-browse__sep', 'aria-hidden': 'true', text: '/' }));
    const last = i === path.length - 1;
    segs.push(el('button', { type: 'button', class: cx('ov-browse__seg', { 'ov-browse__seg--current': last }), 'aria-current': last ? 'location' : undefined, text: str(p), onClick: last ? undefined : () => onSegment?.(i) }));
  });
  return el('div', { class: 'ov-browse' },
    el('nav', { class: 'ov-browse__path', 'aria-label': labels.path ?? 'Path' }, segs),
    el('div', { class: 'ov-browse__list ov-ftree', role: 'tree', 'aria-label': labels.list ?? 'Folders', data: { ovTreeActivate: 'enter' } }, rows),
    el('div', { class: 'ov-browse__tools' }, tools.length ? el('span', { class: 'ov-browse__first' }, tools[0]) : null, el('span', { class: 'ov-browse__rest' }, tools.slice(1))));
}
export function wizard({ steps = [], body, hint, cancel, confirm } = {}) {
  return el('div', { class: 'ov-wizard' },
    el('ol', { class: 'ov-wizard__steps' }, steps.map((s) => el('li', { class: cx('ov-wizard__step', { 'ov-wizard__step--current': s.current, 'ov-wizard__step--done': s.done }), 'aria-current': s.current ? 'step' : undefined, text: str(s.label ?? s) }))),
    el('div', { class: 'ov-wizard__body' }, body ?? null),
    el('footer', { class: 'ov-wizard__foot' }, hint ? el('span', { class: 'ov-wizard__hint', text: str(hint) }) : null, cancel ?? null, confirm ?? null));
}
export function shot({ src, alt = '', caption } = {}) {
  return el('figure', { class: 'ov-shot' }, el('img', { class: 'ov-shot__img', src, alt: str(alt), loading: 'lazy' }), caption ? el('figcaption', { class: 'ov-shot__caption', text: str(caption) }) : null);
}

// ---- folder tree ------------------------------------------------------------------------------

// Rail cells before a row: one per ancestor level (void where that ancestor was the last of its
// level), then the elbow of the row's own level.
function railCells(ancestors, owner, last) {
  const cells = ancestors.map((a) => el('span', { class: cx('ov-ftree-cell', { 'ov-ftree-cell--void': a.last }), data: { owner: a.key ?? '' }, 'aria-hidden': 'true' }));
  cells.push(el('span', { class: cx('ov-ftree-cell', 'ov-ftree-cell--elbow', { 'ov-ftree-cell--last': last }), data: { owner: owner ?? '' }, 'aria-hidden': 'true' }));
  return el('span', { class: 'ov-ftree-rails' }, cells);
}
export function treeRow(content, { ancestors = [], owner, last = false } = {}) {
  const row = content instanceof Node ? content : el('div', { class: 'ov-row', role: 'treeitem' }, content);
  row.prepend(railCells(ancestors, owner, last));
  return row;
}
export function folderChip({ key, name, label, count, root = false, collapsed = false, lazy = false, lead, actions } = {}) {
  const chip = el('div', {
    class: cx('ov-row', 'ov-ftree-folder', { 'ov-ftree-folder--root': root }), role: 'treeitem', tabindex: '-1',
    data: { key: str(key), ovFold: true, ovLazy: lazy ? true : undefined }, 'aria-expanded': String(!(collapsed || lazy)),
  },
  el('span', { class: 'ov-row__caret', 'aria-hidden': 'true', text: collapsed || lazy ? '▸' : '▾' }),
  lead ?? null,
  el('span', { class: 'ov-ftree-folder__name', text: str(name ?? label) }),
  count != null ? el('span', { class: 'ov-ftree-folder__count', text: String(count) }) : null,
  actions ? el('span', { class: 'ov-ftree-folder__actions' }, actions) : null);
  return chip;
}
export const FolderChip = {
  create: (d) => folderChip(d),
  update(chip, { name, label, count } = {}) {
    setText(chip.querySelector('.ov-ftree-folder__name'), str(name ?? label));
    const c = chip.querySelector('.ov-ftree-folder__count');
    if (c) setText(c, count == null ? '' : String(count));
    return chip;
  },
  destroy: (chip) => chip.remove(),
};
// One level of the tree: `rails` are the ancestor levels ({key of their owner, last}), `owner`
// the folder this level belongs to (null at the top).
function buildLevel(nodes, rails, owner, out) {
  // A bare node's rows and children join this level.
  const flat = [];
  for (const n of nodes ?? []) {
    if (n?.bare) { for (const r of n.rows ?? []) flat.push({ row: r }); for (const c of n.children ?? []) flat.push({ folder: c }); for (const r of n.trailing ?? []) flat.push({ row: r }); }
    else if (n) flat.push({ folder: n });
  }
  flat.forEach((it, i) => {
    const last = i === flat.length - 1;
    if (it.row) { out.append(treeRow(it.row, { ancestors: rails, owner, last })); return; }
    const f = it.folder;
    out.append(treeRow(folderChip(f), { ancestors: rails, owner, last }));
    const inner = el('div', { class: 'ov-ftree-sub__inner' });
    if (!f.lazy) buildLevel([{ bare: true, rows: f.rows, children: f.children, trailing: f.trailing }], [...rails, { key: owner, last }], str(f.key), inner);
    out.append(el('div', { class: cx('ov-ftree-sub', { 'ov-ftree-sub--collapsed': f.collapsed || f.lazy }), role: 'group', data: { for: str(f.key) } }, inner));
  });
}
export function ftree(nodes = [], { label = 'Folders' } = {}) {
  const tree = el('div', { class: 'ov-ftree', role: 'tree', 'aria-label': label });
  buildLevel(nodes, [], null, tree);
  return tree;
}
// Fills a lazy folder once its content arrived; an empty result makes the chip a plain row.
export function fillSubtree(tree, key, children = [], rows = [], trailing = []) {
  const sub = tree.querySelector(`.ov-ftree-sub[data-for="${CSS.escape(str(key))}"]`);
  const chip = tree.querySelector(`.ov-ftree-folder[data-key="${CSS.escape(str(key))}"]`);
  if (!sub || !chip) return false;
  const active = document.activeElement;
  const hadFocus = sub.contains(active);
  const hadStop = !!sub.querySelector('[role="treeitem"][tabindex="0"]');
  const hadSelection = !!sub.querySelector('[role="treeitem"][aria-selected="true"], [role="treeitem"].ov-row--active');
  if (!children.length && !rows.length && !trailing.length) {
    sub.remove();
    chip.querySelector('.ov-row__caret')?.remove();
    chip.removeAttribute('aria-expanded');
    chip.removeAttribute('data-ov-fold');
    chip.removeAttribute('data-ov-lazy');
    chip.classList.add('ov-ftree-folder--plain');
  } else {
    // The chip's own rails tell its level; its content hangs one level deeper.
    const cells = [...chip.querySelectorAll(':scope > .ov-ftree-rails > .ov-ftree-cell')];
    const rails = cells.map((c) => ({ key: c.dataset.owner || null, last: c.classList.contains('ov-ftree-cell--void') || c.classList.contains('ov-ftree-cell--last') }));
    const inner = sub.querySelector('.ov-ftree-sub__inner') ?? sub;
    inner.textContent = '';
    buildLevel([{ bare: true, rows, children, trailing }], rails, str(key), inner);
    sub.removeAttribute('aria-busy');
  }
  // What was inside the replaced content moves to the chip: the selection, the tab stop, the focus.
  if (hadSelection) { chip.classList.add('ov-row--active'); chip.setAttribute('aria-selected', 'true'); }
  if (hadStop || hadSelection || hadFocus || (active && !active.isConnected)) chip.tabIndex = 0;
  if (hadFocus || (active && !active.isConnected)) chip.focus({ preventScroll: true });
  return true;
}
function simpleRow(kind, { title, count, caret = false, active = false, onClick } = {}) {
  return el('div', { class: cx('ov-row', `ov-row--${kind}`, { 'ov-row--active': active }), role: 'treeitem', tabindex: '-1', onClick },
    caret ? el('span', { class: 'ov-row__caret', 'aria-hidden': 'true', text: '▸' }) : null,
    el('span', { class: 'ov-row__title', text: str(title) }),
    count != null ? el('span', { class: 'ov-row__count', text: String(count) }) : null);
}
export const folderRow = (o = {}) => simpleRow('folder', { caret: true, ...o });
export const runnerRow = (o = {}) => simpleRow('runner', { caret: true, ...o });
export const actionRow = (o = {}) => simpleRow('action', o);
export function dirRow(name, isRoot = false, count, active = false) {
  return el('div', { class: cx('ov-row', 'ov-row--dir', { 'ov-row--dir-root': isRoot, 'ov-row--active': active }), role: 'treeitem', tabindex: active ? '0' : '-1', 'aria-selected': String(!!active) },
    icon({ name: 'folder', size: 14 }), el('span', { class: 'ov-row__title', text: str(name) }),
    count != null ? el('span', { class: 'ov-row__count', text: String(count) }) : null,
    el('span', { class: 'ov-row__enter', 'aria-hidden': 'true', text: '→' }));
}

// ---- runner order -----------------------------------------------------------------------------

export const RUNNER_ORDER_EN = Object.freeze({ moved: '{name} moved to position {pos} of {total}', up: 'Move up', down: 'Move down', label: 'Runners' });
const ORDER_EN = RUNNER_ORDER_EN;
export function runnerOrder(items = [], { labels = {}, off = false } = {}) {
  const L = { ...ORDER_EN, ...labels };
  return el('div', { class: 'ov-runner-order', role: 'list', 'aria-label': L.label, data: { ovRunnerOrder: true, ovOrderMoved: L.moved, ovOrderUp: L.up, ovOrderDown: L.down, ovOrderOff: off ? true : undefined } },
    el('div', { class: 'ov-runner-order__live ov-sr-only', 'aria-live': 'polite' }), items);
}
export const RunnerOrder = {
  create: (items, o) => runnerOrder(items, o),
  update(list, { off } = {}) { setAttr(list, 'data-ov-order-off', off ? '' : null); return list; },
  destroy: (list) => list.remove(),
};
export function runnerOrderItem(node, { id, name, handle } = {}) {
  node.setAttribute('data-ov-runner-id', str(id));
  node.setAttribute('data-ov-runner-name', str(name ?? id));
  (handle ?? node).setAttribute('data-ov-runner-handle', '');
  if (!node.hasAttribute('role')) node.setAttribute('role', 'listitem');
  return node;
}
// The menu items "Move up" and "Move down" of an item of a live order list; none otherwise.
export function runnerMoveItems(item, labels = {}) {
  const list = item?.parentElement;
  if (!list || !list.hasAttribute('data-ov-runner-order') || list.hasAttribute('data-ov-order-off')) return [];
  const items = [...list.children].filter((c) => c.hasAttribute('data-ov-runner-id'));
  if (items.length < 2) return [];
  const i = items.indexOf(item);
  const move = (delta) => item.dispatchEvent(new CustomEvent('ov:runnermove', { bubbles: true, detail: { delta, via: 'menu' } }));
  return [
    { label: labels.up ?? list.getAttribute('data-ov-order-up') ?? ORDER_EN.up, disabled: i === 0, onSelect: () => move(-1) },
    { label: labels.down ?? list.getAttribute('data-ov-order-down') ?? ORDER_EN.down, disabled: i === items.length - 1, onSelect: () => move(1) },
  ];
}
export const moveRunner = (item, delta, via = 'menu') => item?.dispatchEvent(new CustomEvent('ov:runnermove', { bubbles: true, detail: { delta, via } }));

// ---- views ------------------------------------------------------------------------------------

// Nested rows in a row (and columns in a column) join their parent first.
function flattenLayout(node) {
  if (!node || !Array.isArray(node.children)) return node;
  const kids = [];
  for (const c of node.children.map(flattenLayout)) {
    if (c && Array.isArray(c.children) && c.dir === node.dir) kids.push(...c.children); else kids.push(c);
  }
  return { ...node, children: kids };
}
const GAP = 1.5;
// Cells of a layout tree ({dir "row" or "col", children} or a pane {state, empty, alert, num})
// in a w × h box: [{x, y, w, h, pane}].
export function layoutCells(layout, w = 24, h = 16) {
  const out = [];
  const walk = (n, x, y, cw, ch) => {
    if (!n) return;
    if (!Array.isArray(n.children)) { out.push({ x, y, w: cw, h: ch, pane: n }); return; }
    const k = n.children.length;
    if (!k) return;
    const row = n.dir !== 'col';
    const size = ((row ? cw : ch) - GAP * (k - 1)) / k;
    n.children.forEach((c, i) => {
      const off = i * (size + GAP);
      if (row) walk(c, x + off, y, size, ch); else walk(c, x, y + off, cw, size);
    });
  };
  walk(flattenLayout(layout), 0, 0, w, h);
  return out;
}
export function cellLook(pane = {}) {
  if (pane.alert) return 'waiting';
  if (pane.empty) return 'empty';
  const s = pane.state;
  if (s === 'working' || s === 'compacting') return 'working';
  if (s === 'waiting') return 'read';
  if (s === 'dead' || s === 'failed') return 'dead';
  return 'other';
}
const SVG = (tag, attrs) => { const n = document.createElementNS(SVG_NS, tag); for (const [k, v] of Object.entries(attrs)) if (v != null) n.setAttribute(k, String(v)); return n; };
export function viewThumb(layout, { kind } = {}) {
  const svgNode = SVG('svg', { class: 'ov-view__thumb', viewBox: '0 0 24 16', width: 24, height: 16, 'aria-hidden': 'true' });
  if (kind === 'settings') { return icon({ name: 'settings', size: 16, class: 'ov-view__thumb' }); }
  const cells = kind === 'direct' ? [{ x: 0, y: 0, w: 24, h: 16, pane: layout ?? {} }] : layoutCells(layout);
  for (const c of cells) {
    const look = cellLook(c.pane);
    const thin = c.w < 3 || c.h < 3;
    const cls = cx('ov-view__cell', `ov-view__cell--${look === 'read' && thin ? 'sliver' : look}`, { 'ov-view__cell--alert': c.pane?.alert });
    const r = SVG('rect', { class: cls, x: c.x + 0.5, y: c.y + 0.5, width: Math.max(0, c.w - 1), height: Math.max(0, c.h - 1), rx: 1.5 });
    if (!c.pane?.state && !c.pane?.empty) r.setAttribute('opacity', look === 'working' || look === 'waiting' ? '0.85' : '0.22');
    svgNode.append(r);
    if (c.pane?.state === 'failed' && c.w >= 4 && c.h >= 4) svgNode.append(SVG('path', { class: 'ov-view__strike', d: `M${c.x + 1} ${c.y + c.h - 1}L${c.x + c.w - 1} ${c.y + 1}` }));
    if (c.pane?.num != null && c.w >= 6 && c.h >= 5.5) {
      const t = SVG('text', { class: cx('ov-view__num', { 'ov-view__num--hollow': !['working', 'waiting'].includes(look) }), x: c.x + c.w / 2, y: c.y + c.h / 2 + 2.5, 'text-anchor': 'middle' });
      t.textContent = String(c.pane.num);
      svgNode.append(t);
    }
  }
  return svgNode;
}

const VIEWS_EN = {
  newView: 'New view', viewOptions: 'View options', options: '{name} options', rename: 'Rename', adopt: 'All panes', close: 'Close view', closeKill: 'Close view & terminals',
  closeSettings: 'Close settings', renameHint: 'Double-click or press Enter to rename', direct: 'Direct',
};
// The name of a free view's options button and menu; a view without a name has the plain one.
const viewOptionsLabel = (L, name) => (str(name).trim() ? L.options.replace('{name}', str(name)) : L.viewOptions);
// The view strip: specs [{id, kind "settings", "direct" or "free", name, colour, layout, selected}].
export function views(specs = [], { labels = {}, label = 'Views', canTerminate = true } = {}) {
  const L = { ...VIEWS_EN, ...labels };
  const order = [...specs.filter((v) => v.kind === 'settings'), ...specs.filter((v) => v.kind === 'direct'), ...specs.filter((v) => v.kind !== 'settings' && v.kind !== 'direct')];
  const strip = el('div', { class: 'ov-views', role: 'tablist', 'aria-label': label, data: { ovViews: true } });
  strip.__ovViewLabels = L;
  let sep = false;
  for (const v of order) {
    const free = v.kind !== 'settings' && v.kind !== 'direct';
    if (free && !sep) { strip.append(el('span', { class: 'ov-views__sep', role: 'separator', 'aria-hidden': 'true' })); sep = true; }
    const name = v.kind === 'direct' ? (v.name ?? L.direct) : str(v.name);
    const colourName = viewColourName(v.colour);
    const tab = el('div', {
      class: cx('ov-view', `ov-view--${free ? 'free' : v.kind}`, { 'ov-view--fixed': !free }), role: 'tab', id: `tab-${str(v.id)}`, 'aria-controls': `panel-${str(v.id)}`,
      'aria-selected': String(!!v.selected), tabindex: v.selected ? '0' : '-1', draggable: free ? 'true' : undefined,
      style: v.colour ? { '--ov-view-colour': v.colour } : undefined, data: { viewId: str(v.id), ovViewColour: colourName ?? undefined },
    });
    tab.append(viewThumb(v.layout, { kind: v.kind }), el('span', { class: 'ov-view__name', text: name, data: { ovEdit: free ? true : undefined }, title: free ? L.renameHint : undefined }));
    if (free) {
      const menuId = `ov-viewmenu-${str(v.id)}`;
      const items = [
        { label: L.rename, onSelect: () => tab.querySelector('.ov-view__name')?.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })) },
        { label: L.adopt, onSelect: () => emitFrom(tab, 'ov:viewaction', { id: v.id, action: 'adopt' }) },
        { label: L.close, onSelect: () => emitFrom(tab, 'ov:viewaction', { id: v.id, action: 'close' }) },
        canTerminate ? { label: L.closeKill, danger: true, onSelect: () => emitFrom(tab, 'ov:viewaction', { id: v.id, action: 'close-kill' }) } : null,
      ];
      tab.append(el('button', { type: 'button', class: 'ov-view__menu', data: { ovViewMenu: menuId }, 'aria-haspopup': 'menu', 'aria-expanded': 'false', 'aria-label': viewOptionsLabel(L, name), tabindex: '-1' }, icon({ name: 'more', size: 12 })),
        menu(items, { id: menuId, label: viewOptionsLabel(L, name) }));
    }
    if (v.kind === 'settings') tab.append(el('button', { type: 'button', class: 'ov-view__close', 'aria-label': L.closeSettings, tabindex: '-1' }, icon({ name: 'close', size: 12 })));
    strip.append(tab);
  }
  strip.append(el('button', { type: 'button', class: 'ov-views__add', 'aria-label': L.newView, title: L.newView, text: '+' }));
  strip.__ovSpecs = specs;
  return strip;
}
export const Views = {
  create: (specs, o) => views(specs, o),
  update(strip, specs = []) {
    let revealed = null;
    for (const v of specs) {
      const tab = strip.querySelector(`#${CSS.escape(`tab-${str(v.id)}`)}`);
      if (!tab) continue;
      const was = tab.getAttribute('aria-selected') === 'true';
      tab.setAttribute('aria-selected', String(!!v.selected));
      tab.tabIndex = v.selected ? 0 : -1;
      if (v.selected && !was) revealed = tab;
      const thumb = tab.querySelector('.ov-view__thumb');
      const fresh = viewThumb(v.layout, { kind: v.kind });
      if (thumb && thumb.outerHTML !== fresh.outerHTML) thumb.replaceWith(fresh);
      if (v.name != null && v.kind === 'free') {
        setText(tab.querySelector('.ov-view__name'), str(v.name));
        const named = viewOptionsLabel(strip.__ovViewLabels ?? VIEWS_EN, v.name);
        for (const n of tab.querySelectorAll('.ov-view__menu, .ov-menu__list')) setAttr(n, 'aria-label', named);
      }
      if (strip.__ovOwnsPanels) { const panel = document.getElementById(`panel-${str(v.id)}`); if (panel) panel.hidden = !v.selected; }
    }
    if (revealed) {
      const ev = new CustomEvent('ov:viewreveal', { bubbles: true, cancelable: true, detail: { tab: revealed } });
      if (strip.dispatchEvent(ev)) {
        const s = strip.getBoundingClientRect(), t = revealed.getBoundingClientRect();
        if (t.left < s.left + 16) strip.scrollLeft -= s.left + 16 - t.left;
        else if (t.right > s.right - 16) strip.scrollLeft += t.right - (s.right - 16);
      }
    }
    strip.__ovSpecs = specs;
    return strip;
  },
  destroy: (strip) => strip.remove(),
};

// A tree of splits: {dir, ratio, first, second} or any node as a leaf.
// The panel under the view strip: 18 % of its view's colour over the panel ground. Its id is
// "panel-" and the view's id, unless the caller gave it one of its own.
export function viewPanel(d = {}) {
  const node = el('div', { class: 'ov-view-panel', role: 'tabpanel' }, d.body ?? null);
  ViewPanel.update(node, d);
  return node;
}
export const ViewPanel = {
  create: (d) => viewPanel(d),
  update(node, d = {}) {
    const id = d.id == null ? null : str(d.id);
    if (id != null && (!node.id || node.id.startsWith('panel-'))) node.id = `panel-${id}`;
    setAttr(node, 'aria-labelledby', id == null ? null : `tab-${id}`);
    setAttr(node, 'data-view-id', id);
    if (d.colour) { if (node.style.getPropertyValue('--ov-view-colour') !== d.colour) node.style.setProperty('--ov-view-colour', d.colour); }
    else node.style.removeProperty('--ov-view-colour');
    setAttr(node, 'data-ov-view-colour', viewColourName(d.colour));
    if (d.hidden !== undefined) node.hidden = !!d.hidden;
    return node;
  },
  destroy: (node) => node.remove(),
};
// A card of content shown in a view panel (a settings, bus or book view).
export const viewCard = ({ body, label } = {}) => el('div', { class: 'ov-view-card', role: label ? 'region' : undefined, 'aria-label': label }, body ?? null);

export function splitTree(node, { label } = {}) {
  if (!node || node instanceof Node || !('first' in node)) return node ?? null;
  return split({ dir: node.dir === 'col' ? 'col' : 'row', ratio: node.ratio ?? 0.5, label, first: splitTree(node.first, { label }), second: splitTree(node.second, { label }) });
}
