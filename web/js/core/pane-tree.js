// The pane tree of a free view and its pure operations. A node is a leaf
// {id, kind "leaf", sess} (sess null: an empty pane) or a split
// {id, kind "split", dir "row" (a left of b) or "col" (a above b), a, b, ra}.

export const GAP = 1.5;
const MAX_DEPTH = 100;

/** The leaves under node, a before b. */
export function leaves(node) {
  const out = [];
  const walk = (n) => {
    if (!n) return;
    if (n.kind === 'split') { walk(n.a); walk(n.b); } else out.push(n);
  };
  walk(node);
  return out;
}

/** The split whose child is node, or null (node is the root or not in the tree). */
export function parentOf(node, root) {
  if (!root || root.kind !== 'split') return null;
  if (root.a === node || root.b === node) return root;
  return parentOf(node, root.a) ?? parentOf(node, root.b);
}

/**
 * Removes node from the tree. The root leaf only loses its session; otherwise the
 * parent takes the sibling's shape and keeps its own id. Returns the node that
 * stands where the pair stood.
 */
export function collapseNode(node, root) {
  const parent = parentOf(node, root);
  if (!parent) {
    if (node.kind === 'leaf') node.sess = null;
    return node;
  }
  const sib = parent.a === node ? parent.b : parent.a;
  if (sib.kind === 'split') {
    parent.dir = sib.dir;
    parent.ra = sib.ra;
    parent.a = sib.a;
    parent.b = sib.b;
  } else {
    parent.kind = 'leaf';
    parent.sess = sib.sess ?? null;
    delete parent.dir;
    delete parent.a;
    delete parent.b;
    delete parent.ra;
  }
  return parent;
}

/** Turns leaf into a split of dir: a keeps the session, b is a new empty leaf. Returns b. */
export function splitLeaf(leaf, dir, newId) {
  const a = { id: newId(), kind: 'leaf', sess: leaf.sess ?? null };
  const b = { id: newId(), kind: 'leaf', sess: null };
  delete leaf.sess;
  Object.assign(leaf, { kind: 'split', dir, a, b, ra: 0.5 });
  return b;
}

/**
 * Splits leaf with an added session on a side ("left", "right", "top", "bottom"):
 * the old session moves into one new leaf, the added one into the other. Returns
 * the added leaf.
 */
export function splitWith(leaf, side, sess, newId) {
  const dir = side === 'left' || side === 'right' ? 'row' : 'col';
  const old = { id: newId(), kind: 'leaf', sess: leaf.sess ?? null };
  const added = { id: newId(), kind: 'leaf', sess };
  const first = side === 'left' || side === 'top';
  delete leaf.sess;
  Object.assign(leaf, { kind: 'split', dir, a: first ? added : old, b: first ? old : added, ra: 0.5 });
  return added;
}

function validNode(n, depth) {
  if (depth > MAX_DEPTH || !n || typeof n !== 'object' || typeof n.id !== 'string') return false;
  if (n.kind === 'leaf') return true;
  return n.kind === 'split' && (n.dir === 'row' || n.dir === 'col')
    && validNode(n.a, depth + 1) && validNode(n.b, depth + 1);
}

/** Every view has a string id and is the direct view, or a free view with a valid tree. */
export function validWorkspaceViews(views) {
  if (!Array.isArray(views)) return false;
  return views.every((v) => v && typeof v === 'object' && typeof v.id === 'string'
    && (v.kind === 'direct' || (v.kind === 'free' && validNode(v.root, 1))));
}

/**
 * Lays node into the rectangle: a split leaves GAP between its halves and a takes
 * (size − GAP) × ra. Pushes {id, x, y, w, h, filled, alert, num} per leaf into
 * out; filled leaves are numbered in tree order through counter {n}.
 */
export function layoutRects(node, x, y, w, h, out = [], counter = { n: 0 }, alertOf = () => false) {
  if (!node) return out;
  if (node.kind === 'split') {
    const ra = typeof node.ra === 'number' ? node.ra : 0.5;
    if (node.dir === 'row') {
      const aw = (w - GAP) * ra;
      layoutRects(node.a, x, y, aw, h, out, counter, alertOf);
      layoutRects(node.b, x + aw + GAP, y, w - GAP - aw, h, out, counter, alertOf);
    } else {
      const ah = (h - GAP) * ra;
      layoutRects(node.a, x, y, w, ah, out, counter, alertOf);
      layoutRects(node.b, x, y + ah + GAP, w, h - GAP - ah, out, counter, alertOf);
    }
    return out;
  }
  const filled = !!node.sess;
  out.push({ id: node.id, x, y, w, h, filled, alert: filled && !!alertOf(node), num: filled ? ++counter.n : null });
  return out;
}

/** The nearest leaf in a direction ("left", "right", "up", "down") from leaf fromId, or null. */
export function neighbourPane(root, fromId, dir) {
  const rects = layoutRects(root, 0, 0, 1000, 1000);
  const src = rects.find((r) => r.id === fromId);
  if (!src) return null;
  const horizontal = dir === 'left' || dir === 'right';
  let best = null;
  for (const r of rects) {
    if (r.id === fromId) continue;
    let gap;
    if (dir === 'left') gap = src.x - (r.x + r.w);
    else if (dir === 'right') gap = r.x - (src.x + src.w);
    else if (dir === 'up') gap = src.y - (r.y + r.h);
    else if (dir === 'down') gap = r.y - (src.y + src.h);
    else return null;
    if (gap < 0) continue;
    const overlaps = horizontal
      ? r.y < src.y + src.h && r.y + r.h > src.y
      : r.x < src.x + src.w && r.x + r.w > src.x;
    if (!overlaps) continue;
    const centre = horizontal
      ? Math.abs((r.y + r.h / 2) - (src.y + src.h / 2))
      : Math.abs((r.x + r.w / 2) - (src.x + src.w / 2));
    if (!best || gap < best.gap || (gap === best.gap && centre < best.centre)) best = { id: r.id, gap, centre };
  }
  return best ? best.id : null;
}

/** The nearest ancestor split of leaf that resizes along dir, or null. */
export function resizeSplitFor(root, leafId, dir) {
  const want = dir === 'left' || dir === 'right' ? 'row' : 'col';
  const path = [];
  const find = (n) => {
    if (!n) return false;
    if (n.id === leafId) return true;
    if (n.kind !== 'split') return false;
    path.push(n);
    if (find(n.a) || find(n.b)) return true;
    path.pop();
    return false;
  };
  if (!find(root)) return null;
  for (let i = path.length - 1; i >= 0; i--) if (path[i].dir === want) return path[i];
  return null;
}

/** The leaf with this id under root, or null. */
export function findLeaf(root, id) {
  return leaves(root).find((l) => l.id === id) ?? null;
}
