// Where a drop onto a pane goes and how the pane shows it while something is
// dragged over it: the zone under the pointer and the highlight of that zone.
import { el, icon } from '../../vendor/ombrel-ui/markup.js';
import { t } from './i18n.js';

/**
 * The zone at the pointer, given as fractions of the target's width and height:
 * the centre between 30 % and 70 % on both axes, else the nearest edge (ties go to
 * left, right, top, bottom in that order).
 */
export function dropZone(fx, fy) {
  if (fx >= 0.3 && fx <= 0.7 && fy >= 0.3 && fy <= 0.7) return 'centre';
  let best = null;
  for (const [edge, dist] of [['left', fx], ['right', 1 - fx], ['top', fy], ['bottom', 1 - fy]]) {
    if (!best || dist < best[1]) best = [edge, dist];
  }
  return best[0];
}

/** The highlight of a zone, in percent of the target: 15 %–85 % for the centre, the matching half for an edge. */
export function dropBox(zone) {
  switch (zone) {
    case 'left': return { left: 0, top: 0, width: 50, height: 100 };
    case 'right': return { left: 50, top: 0, width: 50, height: 100 };
    case 'top': return { left: 0, top: 0, width: 100, height: 50 };
    case 'bottom': return { left: 0, top: 50, width: 100, height: 50 };
    default: return { left: 15, top: 15, width: 70, height: 70 };
  }
}

/** Draws (or moves) the drop highlight of `zone` over node; gives the overlay. */
export function showDropMark(node, zone) {
  let overlay = node.querySelector(':scope > .pane-drop');
  const replace = zone === 'centre';
  const title = replace ? t('workspace.dropReplace', undefined, 'Replace') : t('workspace.dropAddSide', undefined, 'Add to side');
  if (overlay?.dataset.zone === zone) return overlay;
  const b = dropBox(zone);
  const hl = el('div', { class: 'pane-drop__hl', style: { left: `${b.left}%`, top: `${b.top}%`, width: `${b.width}%`, height: `${b.height}%` } },
    el('span', { class: 'pane-drop__icon', title }, icon({ name: replace ? 'screen' : 'add', size: 16 })));
  if (!overlay) {
    overlay = el('div', { class: 'pane-drop', 'aria-hidden': 'true' });
    node.append(overlay);
  }
  overlay.dataset.zone = zone;
  overlay.title = title;
  overlay.replaceChildren(hl);
  return overlay;
}

/** Takes the drop highlight off node (every highlight under it when given the stage). */
export function clearDropMarks(root) {
  for (const n of root.querySelectorAll('.pane-drop')) n.remove();
}
