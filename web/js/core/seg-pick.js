// Segmented choices that report each pick once. The kit tells of one click twice:
// through the control's own callback and through the bubbling `ov:segchange`
// event, so a handler wired to both would run twice.
import { seg } from '../../vendor/ombrel-ui/markup.js';

/**
 * The de-duplicating pick function for root; it also listens to the kit's
 * `ov:segchange` on root. The same value picked again before the current task
 * ends counts once.
 */
export function applySegPicks(root, onPick) {
  let last = null;
  let timer = null;
  const pick = (value) => {
    const v = String(value);
    if (v === last) return;
    last = v;
    if (timer === null) timer = setTimeout(() => { last = null; timer = null; }, 0);
    onPick?.(v);
  };
  root?.addEventListener?.('ov:segchange', (e) => pick(e.detail?.value));
  return pick;
}

/** A segmented control of the kit whose onPick runs once per choice. */
export function pickSeg({ label, value, options = [], onPick, ...rest } = {}) {
  let pick = null;
  const group = seg({
    ...rest,
    label,
    value,
    options: options.map((o) => ({ value: o.value, label: o.label, disabled: !!o.disabled })),
    onChange: (v) => pick?.(v),
  });
  pick = applySegPicks(group, onPick);
  return group;
}
