// The connection book: saved remote machines, their named screens, nested groups
// and the recently used entries. Pure edits: each returns a new book and leaves
// its input as it was; an edit that cannot apply returns the book unchanged.
// Every address follows the machine rules before it is stored, because it ends up
// as an argument of ssh on the far side of a runner.

export const RECENT_DEFAULT = 10;
export const BOOK_VERSION = 3;
const MAX_TARGETS = 500;
const MAX_GROUPS = 50;
const MAX_SCREENS = 9;
const MAX_DEPTH = 6;
const RECENT_MAX = 100;

const HOST_RE = /^[A-Za-z0-9._:[\]-]+$/;
// eslint-disable-next-line no-control-regex
const BAD_USER_RE = /[\s\u0000-\u001f\u007f]/;

export const emptyBook = () => ({ v: BOOK_VERSION, groups: [], targets: [], recent: [], recentMax: RECENT_DEFAULT });

const text = (v, max) => (typeof v === 'string' ? v.trim().slice(0, max) : '');

export function cleanHost(v) {
  const h = typeof v === 'string' ? v.trim() : '';
  if (!h || h.length > 255 || h.startsWith('-') || !HOST_RE.test(h)) return null;
  return h;
}

export function cleanUser(v) {
  if (v === undefined || v === null || v === '') return '';
  if (typeof v !== 'string') return null;
  const u = v.trim();
  if (!u) return '';
  if (u.length > 64 || u.startsWith('-') || BAD_USER_RE.test(u) || u.includes('@')) return null;
  return u;
}

export function cleanPort(v) {
  if (v === undefined || v === null || v === '') return undefined;
  const n = typeof v === 'string' && /^\d+$/.test(v.trim()) ? Number(v.trim()) : v;
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

function cleanScreens(list) {
  if (!Array.isArray(list)) return undefined;
  const byN = new Map();
  for (const s of list) {
    const n = s?.n;
    if (!Number.isInteger(n) || n < 1 || n > MAX_SCREENS || byN.has(n)) continue;
    const name = text(s.name, 80);
    byN.set(n, name ? { n, name } : { n });
  }
  return [...byN.values()].sort((a, b) => a.n - b.n).slice(0, MAX_SCREENS);
}

/** A machine cleaned against a set of group ids, or null when its address breaks the rules. */
export function cleanTarget(m, groupIds = new Set()) {
  if (!m || typeof m !== 'object') return null;
  const host = cleanHost(m.host);
  const user = cleanUser(m.user);
  const port = cleanPort(m.port);
  if (!host || user === null || port === null) return null;
  const out = { host };
  if (user) out.user = user;
  if (port !== undefined) out.port = port;
  const name = text(m.name, 80);
  if (name) out.name = name;
  if (typeof m.group === 'string' && groupIds.has(m.group)) out.group = m.group;
  const screens = cleanScreens(m.screens);
  if (screens && screens.length) out.screens = screens;
  return out;
}

export const targetKey = (m) => `${m.user ?? ''}@${String(m.host ?? '').toLowerCase()}:${m.port ?? ''}`;
export const screenKey = (m, n) => `${targetKey(m)}#${n}`;
// The address as a row shows it: the user and "@" when set, the host, the port unless 22.
export const addressOf = (m) => `${m.user ? `${m.user}@` : ''}${m.host ?? ''}${m.port && m.port !== 22 ? `:${m.port}` : ''}`;

export function screenFromKey(key) {
  const m = /^(.*)#(\d)$/.exec(String(key ?? ''));
  return m ? { key: m[1], n: Number(m[2]) } : null;
}

export function screenLabel(screen, t = (k, p, f) => f.replace('{n}', p.n)) {
  return screen?.name || t('connections.screenLabel', { n: screen?.n }, 'Screen {n}');
}

export function targetLabel(row, t) {
  if (row && row.machine && row.screen) return screenLabel(row.screen, t);
  const m = row ?? {};
  if (m.name) return m.name;
  return addressOf(m);
}

function migrateV1(doc) {
  const ids = new Map();
  const groups = [];
  const idFor = (path) => {
    const parts = path.split('/').map((p) => p.trim()).filter(Boolean);
    let parent;
    let prefix = '';
    for (const part of parts) {
      prefix = prefix ? `${prefix}/${part}` : part;
      if (!ids.has(prefix)) {
        const id = `g${ids.size + 1}`;
        ids.set(prefix, id);
        groups.push(parent ? { id, name: part, parent } : { id, name: part });
      }
      parent = ids.get(prefix);
    }
    return parent;
  };
  for (const g of Array.isArray(doc.groups) ? doc.groups : []) if (typeof g === 'string') idFor(g);
  const targets = (Array.isArray(doc.targets) ? doc.targets : []).map((m) => {
    if (!m || typeof m !== 'object') return m;
    const out = { ...m };
    delete out.group;
    // Only the stored groups' paths name a group; any other path is dropped.
    if (typeof m.group === 'string' && m.group.trim()) {
      const id = ids.get(m.group.split('/').map((p) => p.trim()).filter(Boolean).join('/'));
      if (id) out.group = id;
    }
    return out;
  });
  return { ...doc, groups, targets };
}

function cleanGroups(list) {
  const kept = [];
  const ids = new Set();
  for (const g of Array.isArray(list) ? list : []) {
    if (kept.length >= MAX_GROUPS) break;
    const id = text(g?.id, 32);
    const name = text(g?.name, 60);
    if (!id || !name || ids.has(id) || typeof g.id !== 'string' || g.id.trim().length > 32) continue;
    ids.add(id);
    kept.push(typeof g.parent === 'string' && g.parent ? { id, name, parent: g.parent } : { id, name });
  }
  // A parent that is not a kept group goes first: the group it named becomes a
  // top group, and the groups below it keep their place under it.
  for (const g of kept) if (g.parent !== undefined && !ids.has(g.parent)) delete g.parent;
  // Every chain is then followed over the parents as read, before any is dropped,
  // so each group of a loop loses its parent whatever the list's order.
  const parentOf = new Map(kept.map((g) => [g.id, g.parent]));
  const drop = kept.filter((g) => {
    if (g.parent === undefined) return false;
    if (g.parent === g.id) return true;
    let cur = g.parent;
    for (let hops = 1; parentOf.get(cur) !== undefined; hops += 1) {
      cur = parentOf.get(cur);
      if (cur === g.id || hops >= MAX_DEPTH) return true;
    }
    return false;
  });
  for (const g of drop) delete g.parent;
  return kept;
}

export function sanitizeBook(raw) {
  if (!raw || typeof raw !== 'object' || typeof raw.v !== 'number') return emptyBook();
  let doc = raw;
  if (raw.v === 1) doc = migrateV1(raw);
  else if (raw.v !== 2 && raw.v !== 3) return emptyBook();
  const groups = cleanGroups(doc.groups);
  const gids = new Set(groups.map((g) => g.id));
  const targets = [];
  const keys = new Set();
  for (const m of Array.isArray(doc.targets) ? doc.targets : []) {
    if (targets.length >= MAX_TARGETS) break;
    const c = cleanTarget(m, gids);
    if (!c) continue;
    const k = targetKey(c);
    if (keys.has(k)) continue;
    keys.add(k);
    targets.push(c);
  }
  const recentMax = Number.isInteger(doc.recentMax) && doc.recentMax >= 0 && doc.recentMax <= RECENT_MAX ? doc.recentMax : RECENT_DEFAULT;
  const known = new Set();
  for (const m of targets) {
    known.add(targetKey(m));
    for (const s of m.screens ?? []) known.add(screenKey(m, s.n));
  }
  const recent = [];
  for (const k of Array.isArray(doc.recent) ? doc.recent : []) {
    if (typeof k === 'string' && known.has(k) && !recent.includes(k)) recent.push(k);
  }
  return { v: BOOK_VERSION, groups, targets, recent: recent.slice(0, recentMax), recentMax };
}

export function readBook(raw) {
  if (raw && typeof raw === 'object' && typeof raw.v === 'number' && raw.v > BOOK_VERSION) return { book: emptyBook(), status: 'newer' };
  if (!raw || typeof raw !== 'object' || Array.isArray(raw) || typeof raw.v !== 'number') return { book: emptyBook(), status: 'unreadable' };
  return { book: sanitizeBook(raw), status: 'ok' };
}

const copy = (book) => ({ ...book, groups: book.groups.map((g) => ({ ...g })), targets: book.targets.map((m) => ({ ...m, ...(m.screens ? { screens: m.screens.map((s) => ({ ...s })) } : {}) })), recent: book.recent.slice() });
const findTarget = (book, key) => book.targets.findIndex((m) => targetKey(m) === key);

export function touchRecent(book, row) {
  const m = row?.machine ?? row;
  const i = m ? findTarget(book, targetKey(m)) : -1;
  if (i < 0) return book;
  let key = targetKey(m);
  if (row?.machine && row.screen) {
    if (!(book.targets[i].screens ?? []).some((s) => s.n === row.screen.n)) return book;
    key = screenKey(m, row.screen.n);
  }
  const out = copy(book);
  out.recent = [key, ...out.recent.filter((k) => k !== key)].slice(0, out.recentMax);
  return out;
}

export function upsertTarget(book, machine) {
  const c = cleanTarget(machine, new Set(book.groups.map((g) => g.id)));
  if (!c) return book;
  const out = copy(book);
  const i = findTarget(out, targetKey(c));
  if (i >= 0) {
    if (!Object.hasOwn(machine, 'screens') && out.targets[i].screens) c.screens = out.targets[i].screens;
    out.targets[i] = c;
    return out;
  }
  if (out.targets.length >= MAX_TARGETS) return book;
  out.targets.push(c);
  return out;
}

export function removeTarget(book, key) {
  const i = findTarget(book, key);
  if (i < 0) return book;
  const out = copy(book);
  out.targets.splice(i, 1);
  out.recent = out.recent.filter((k) => k !== key && !k.startsWith(`${key}#`));
  return out;
}

export function editTargetAddress(book, oldKey, addr) {
  const i = findTarget(book, oldKey);
  if (i < 0) return book;
  const old = book.targets[i];
  const moved = { ...old, host: addr?.host };
  delete moved.user;
  delete moved.port;
  if (addr?.user) moved.user = addr.user;
  if (addr?.port !== undefined && addr?.port !== null && addr?.port !== '') moved.port = addr.port;
  if (!cleanTarget(moved, new Set(book.groups.map((g) => g.id)))) return book;
  return upsertTarget(removeTarget(book, oldKey), moved);
}

export function addScreen(book, key) {
  const i = findTarget(book, key);
  if (i < 0) return { book, n: null };
  const used = new Set((book.targets[i].screens ?? []).map((s) => s.n));
  if (used.size >= MAX_SCREENS) return { book, n: null };
  let n = 1;
  while (used.has(n)) n += 1;
  const out = copy(book);
  out.targets[i].screens = [...(out.targets[i].screens ?? []), { n }].sort((a, b) => a.n - b.n);
  return { book: out, n };
}

export function renameScreen(book, key, n, name) {
  const i = findTarget(book, key);
  const j = i < 0 ? -1 : (book.targets[i].screens ?? []).findIndex((s) => s.n === n);
  if (j < 0) return book;
  const out = copy(book);
  const clean = text(name, 80);
  out.targets[i].screens[j] = clean ? { n, name: clean } : { n };
  return out;
}

export function removeScreen(book, key, n) {
  const i = findTarget(book, key);
  if (i < 0 || !(book.targets[i].screens ?? []).some((s) => s.n === n)) return book;
  const out = copy(book);
  const left = out.targets[i].screens.filter((s) => s.n !== n);
  if (left.length) out.targets[i].screens = left;
  else delete out.targets[i].screens;
  out.recent = out.recent.filter((k) => k !== `${key}#${n}`);
  return out;
}

function newGroupId(taken, random) {
  const chars = '0123456789abcdefghijklmnopqrstuvwxyz';
  for (;;) {
    let id = 'g';
    for (let i = 0; i < 7; i++) id += chars[Math.floor(random() * chars.length)];
    if (!taken.has(id)) return id;
  }
}

export function addGroup(book, name, parent, random = Math.random) {
  const clean = text(name, 60);
  if (!clean || book.groups.length >= MAX_GROUPS) return { book, id: null };
  const out = copy(book);
  const id = newGroupId(new Set(out.groups.map((g) => g.id)), random);
  out.groups.push(parent && out.groups.some((g) => g.id === parent) ? { id, name: clean, parent } : { id, name: clean });
  return { book: out, id };
}

export function renameGroup(book, id, name) {
  const clean = text(name, 60);
  const i = book.groups.findIndex((g) => g.id === id);
  if (!clean || i < 0 || book.groups[i].name === clean) return book;
  const out = copy(book);
  out.groups[i].name = clean;
  return out;
}

export function removeGroup(book, id) {
  const g = book.groups.find((x) => x.id === id);
  if (!g) return book;
  const out = copy(book);
  out.groups = out.groups.filter((x) => x.id !== id);
  for (const c of out.groups) {
    if (c.parent !== id) continue;
    if (g.parent) c.parent = g.parent;
    else delete c.parent;
  }
  for (const m of out.targets) {
    if (m.group !== id) continue;
    if (g.parent) m.group = g.parent;
    else delete m.group;
  }
  return out;
}

function ancestry(book, id) {
  const byId = new Map(book.groups.map((g) => [g.id, g]));
  const chain = [];
  let cur = byId.get(id);
  while (cur && chain.length <= MAX_DEPTH) {
    chain.unshift(cur.id);
    cur = cur.parent ? byId.get(cur.parent) : null;
  }
  return chain;
}

export const groupKey = (book, id) => `@stored/${ancestry(book, id).join('/')}`;
export function groupIdFromKey(key) {
  const m = /^@stored\/(.+)$/.exec(String(key ?? ''));
  return m ? m[1].split('/').at(-1) : null;
}

/** The shape the dashboard draws. */
export function sections(book, t = (k, p, f) => f) {
  const rowsOf = (ms) => ms.flatMap((m) => [m, ...(m.screens ?? []).map((screen) => ({ machine: m, screen }))]);
  const recent = [];
  for (const k of book.recent) {
    const sc = screenFromKey(k);
    const m = book.targets.find((x) => targetKey(x) === (sc ? sc.key : k));
    if (!m) continue;
    if (sc) {
      const screen = (m.screens ?? []).find((s) => s.n === sc.n);
      if (screen) recent.push({ machine: m, screen });
    } else recent.push(m);
  }
  const depth = (g) => ancestry(book, g.id).length;
  const groups = book.groups.map((g, i) => ({ g, i })).sort((a, b) => (depth(a.g) - depth(b.g)) || (a.i - b.i));
  return [
    { key: '@new', name: t('connections.sectionNew', undefined, 'New'), rows: [{ form: true }] },
    { key: '@recent', name: t('connections.toggle.recent', undefined, 'Recently used'), rows: recent },
    { key: '@stored', name: t('connections.title', undefined, 'Connections'), rows: rowsOf(book.targets.filter((m) => !m.group)) },
    ...groups.map(({ g }) => ({ key: groupKey(book, g.id), name: g.name, rows: rowsOf(book.targets.filter((m) => m.group === g.id)) })),
  ];
}
