// The user's order of machines in the sidebar, shared between windows. Runners
// that are not shown keep their places, and the list is capped by dropping the
// absent runners seen longest ago.

export const RUNNER_ORDER_CAP = 256;
const MAX_ID = 256;

export const emptyRunnerOrder = () => ({ v: 1, order: [], seen: {} });

/** The cleaned document, or null when it is not one. */
export function readRunnerOrder(doc) {
  if (!doc || typeof doc !== 'object' || doc.v !== 1 || !Array.isArray(doc.order)) return null;
  const order = [];
  const have = new Set();
  for (const id of doc.order) {
    if (typeof id !== 'string' || !id || id.length > MAX_ID || have.has(id)) continue;
    have.add(id);
    order.push(id);
    if (order.length >= RUNNER_ORDER_CAP * 2) break;
  }
  const seen = {};
  const src = doc.seen && typeof doc.seen === 'object' ? doc.seen : {};
  for (const id of order) {
    const t = Object.hasOwn(src, id) ? src[id] : undefined;
    if (Number.isFinite(t)) seen[id] = t;
  }
  return { v: 1, order, seen };
}

/** A stable sort by position in order; the unlisted after, as given. */
export function orderRunners(runners, order, idOf = (r) => r.id) {
  const pos = new Map();
  (order ?? []).forEach((id, i) => { if (!pos.has(id)) pos.set(id, i); });
  return runners
    .map((r, i) => ({ r, i, p: pos.has(idOf(r)) ? pos.get(idOf(r)) : Infinity }))
    .sort((a, b) => (a.p - b.p) || (a.i - b.i))
    .map((x) => x.r);
}

export function capRunnerOrder(doc, present = []) {
  const seenMap = doc.seen instanceof Map ? doc.seen
    : new Map(Object.entries(doc.seen ?? {}).filter(([, t]) => Number.isFinite(t)));
  let order = doc.order;
  if (order.length > RUNNER_ORDER_CAP) {
    const keep = new Set(present);
    const absent = [];
    order.forEach((id, i) => { if (!keep.has(id)) absent.push({ id, i, t: seenMap.get(id) ?? 0 }); });
    absent.sort((a, b) => (a.t - b.t) || (a.i - b.i));
    const drop = new Set();
    for (const a of absent) {
      if (order.length - drop.size <= RUNNER_ORDER_CAP) break;
      drop.add(a.id);
    }
    order = order.filter((id) => !drop.has(id));
  }
  const seen = {};
  for (const id of order) {
    const t = seenMap.get(id);
    if (Number.isFinite(t)) seen[id] = t;
  }
  return { v: 1, order: order.slice(), seen };
}

/** shown: every runner id as the user now sees them, in the new order. */
export function moveRunnerOrder(doc, shown, now) {
  const base = readRunnerOrder(doc) ?? emptyRunnerOrder();
  const shownSet = new Set(shown);
  const listed = new Set(base.order);
  const slots = base.order.concat(shown.filter((id) => !listed.has(id)));
  let next = 0;
  const order = slots.map((id) => (shownSet.has(id) ? shown[next++] : id));
  const seen = new Map(Object.entries(base.seen));
  for (const id of shown) seen.set(id, now);
  return capRunnerOrder({ v: 1, order, seen }, shown);
}

// The kit's runner order labels in the page's language; `moved` is the template the kit fills.
export function runnerOrderLabels(t) {
  return {
    label: t('runnerOrder.label', undefined, 'Machines'),
    up: t('runnerOrder.moveUp', undefined, 'Move up'),
    down: t('runnerOrder.moveDown', undefined, 'Move down'),
    moved: t('runnerOrder.moved', undefined, '{name} moved to position {pos} of {total}'),
  };
}
