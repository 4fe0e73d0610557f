// Where an opened session goes. ctx: {leaves of the shown free view, focusedPaneId,
// others: the other free views as {index, leaves}}. Each rule answers one of
// {act "focus", paneId}, {act "fill", paneId}, {act "switch", index, paneId} or {act "direct"}.

const holds = (leaf, rid, sid) => !!leaf.sess && leaf.sess.rid === rid && leaf.sess.sid === sid;

/** The first free view (and its pane) that holds the session, or null. */
export function findPlacedTile(freeViews, rid, sid) {
  for (const v of freeViews ?? []) {
    const leaf = (v.leaves ?? []).find((l) => holds(l, rid, sid));
    if (leaf) return { index: v.index, paneId: leaf.id };
  }
  return null;
}

export function resolveSidebarOpen(ctx, rid, sid) {
  const mine = (ctx.leaves ?? []).find((l) => holds(l, rid, sid));
  if (mine) return { act: 'focus', paneId: mine.id };
  const focused = (ctx.leaves ?? []).find((l) => l.id === ctx.focusedPaneId && !l.sess);
  const empty = focused ?? (ctx.leaves ?? []).find((l) => !l.sess);
  if (empty) return { act: 'fill', paneId: empty.id };
  const other = findPlacedTile(ctx.others, rid, sid);
  if (other) return { act: 'switch', index: other.index, paneId: other.paneId };
  return { act: 'direct' };
}

/** Like the sidebar's rule, but empty panes are never filled. */
export function resolveAttentionOpen(ctx, rid, sid) {
  const mine = (ctx.leaves ?? []).find((l) => holds(l, rid, sid));
  if (mine) return { act: 'focus', paneId: mine.id };
  const other = findPlacedTile(ctx.others, rid, sid);
  if (other) return { act: 'switch', index: other.index, paneId: other.paneId };
  return { act: 'direct' };
}

/** The longest-waiting session that skip does not reject, else the longest-waiting one. */
export function nextWaiting(waiting, skip = () => false) {
  const rank = (w) => (w.since > 0 ? w.since : Infinity);
  // The sort is stable, so equal ranks keep their given order.
  const ordered = [...(waiting ?? [])].sort((x, y) => {
    const d = rank(x) - rank(y);
    return Number.isNaN(d) ? 0 : d;
  });
  return ordered.find((w) => !skip(w)) ?? ordered[0] ?? null;
}
