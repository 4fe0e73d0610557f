// Pure decisions of fitting a terminal to its host and of pacing Resize
// frames, so that a dragged window sends a size only after the session
// redrew for the previous one.
export const RESIZE_CAP_MS = 600;
export const RESIZE_QUIET_MS = 120;
export const RESIZE_SILENT_MS = 200;

// { mode, proposed: {cols, rows} | null, pending: {cols, rows}, grid: {cols, rows}, force }
// → null, or { cols, rows, fit, send }.
export function fitDecision({ mode, proposed, pending, grid, force }) {
  if (mode !== 'owner' || !proposed || !proposed.cols || !proposed.rows) return null;
  if (!force && pending && proposed.cols === pending.cols && proposed.rows === pending.rows) return null;
  const differs = !grid || grid.cols !== proposed.cols || grid.rows !== proposed.rows;
  return { cols: proposed.cols, rows: proposed.rows, fit: differs, send: differs || !!force };
}

// { now, roundAt (send time of the round in flight, or null), lastOutputAt,
//   wanted {cols, rows} | null, sent {cols, rows} | null, forced }
// → { send: true } | { send: false, wakeIn } | { send: false }.
export function resizeGate({ now, roundAt, lastOutputAt, wanted, sent, forced }) {
  if (!wanted) return { send: false };
  if (forced) return { send: true };
  if (roundAt !== null && roundAt !== undefined) {
    let end = roundAt + RESIZE_CAP_MS;
    if (lastOutputAt !== null && lastOutputAt !== undefined && lastOutputAt >= roundAt) {
      end = Math.min(end, lastOutputAt + RESIZE_QUIET_MS);
    } else {
      end = Math.min(end, roundAt + RESIZE_SILENT_MS);
    }
    if (now < end) return { send: false, wakeIn: Math.max(1, end - now) };
  }
  const same = sent && sent.cols === wanted.cols && sent.rows === wanted.rows;
  return { send: !same };
}
