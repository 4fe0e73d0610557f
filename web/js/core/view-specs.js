// What the view strip draws of each view: name, kind, colour, whether shown, and
// for the direct view its session's state, for a free view its tiles.
import { displayState } from './session-state.js';

/** The drawn state of a tile's session; "unknown" when the session is not known. */
export function cellState(s) {
  return s ? displayState(s) : 'unknown';
}

/** State and alert of the session a reference names. */
export function paneLook(look, sess) {
  const s = look.session(sess.rid, sess.sid);
  return { state: cellState(s), alert: !!look.isUnread(sess.rid, sess.sid) };
}

/** The tile tree of a pane tree: {row: [a, b]}, {col: [a, b]}, {filled: false} or {filled: true, alert, num, state}. */
export function tileOf(node, look, counter = { n: 0 }) {
  if (!node) return { filled: false };
  if (node.kind === 'split') {
    const a = tileOf(node.a, look, counter);
    const b = tileOf(node.b, look, counter);
    return node.dir === 'col' ? { col: [a, b] } : { row: [a, b] };
  }
  if (!node.sess) return { filled: false };
  const { state, alert } = paneLook(look, node.sess);
  return { filled: true, alert, num: ++counter.n, state };
}

function anyAlert(tile) {
  if (tile.row || tile.col) return (tile.row ?? tile.col).some(anyAlert);
  return !!tile.alert;
}

export function viewSpecs(state, look) {
  return state.workspaces.map((v, i) => {
    const kind = look.isEphemeral(v.kind) ? 'settings' : v.kind;
    const spec = { id: v.id, name: v.name, kind, colour: v.color, selected: i === state.activeWs };
    if (v.kind === 'direct') {
      const ref = state.directSess;
      if (ref) Object.assign(spec, paneLook(look, ref));
      else spec.empty = true;
    } else if (v.kind === 'free') {
      spec.layout = tileOf(v.root, look);
      spec.alert = anyAlert(spec.layout);
    }
    return spec;
  });
}

/** The kit strip's layout form ({dir, children} or a pane {state, empty, alert, num}) of a tile. */
export function kitLayout(tile) {
  if (!tile) return { empty: true };
  if (tile.row) return { dir: 'row', children: tile.row.map(kitLayout) };
  if (tile.col) return { dir: 'col', children: tile.col.map(kitLayout) };
  if (!tile.filled) return { empty: true };
  return { state: tile.state, alert: tile.alert, num: tile.num };
}
