// Three small element builders shared by the lists of the page.

const SVG_NS = 'http://www.w3.org/2000/svg';

/** A span with a class and a text (the text never becomes markup). */
export function span(className, text) {
  const el = document.createElement('span');
  if (className) el.className = className;
  if (text !== undefined && text !== null) el.textContent = String(text);
  return el;
}

const FOLDER_LABELS = { up: 'up', group: 'group' };

/** The folder glyph: class `dir-ico` plus the kind (unless "folder"). */
export function folderIcon(kind) {
  const el = document.createElement('span');
  el.className = 'dir-ico';
  if (kind) {
    if (kind !== 'folder') el.classList.add(kind);
    el.setAttribute('role', 'img');
    el.setAttribute('aria-label', Object.hasOwn(FOLDER_LABELS, kind) ? FOLDER_LABELS[kind] : 'folder');
  } else {
    el.setAttribute('aria-hidden', 'true');
  }
  return el;
}

// Line drawings on a 16-unit grid: a circular arrow (resume) and a plus (new).
const ACTION_PATHS = {
  resume: ['M13 8a5 5 0 1 1-1.5-3.6', 'M11.5 1.8v2.8h-2.8'],
  new: ['M8 3v10', 'M3 8h10'],
};

/** A small action glyph (`act-ico` and the kind), hidden from assistive technology. */
export function actionIcon(kind) {
  const el = document.createElement('span');
  el.className = 'act-ico';
  if (kind) el.classList.add(kind);
  el.setAttribute('aria-hidden', 'true');
  const paths = Object.hasOwn(ACTION_PATHS, kind) ? ACTION_PATHS[kind] : null;
  if (paths) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    svg.setAttribute('width', '12');
    svg.setAttribute('height', '12');
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', '1.6');
    svg.setAttribute('stroke-linecap', 'round');
    svg.setAttribute('stroke-linejoin', 'round');
    for (const d of paths) {
      const path = document.createElementNS(SVG_NS, 'path');
      path.setAttribute('d', d);
      svg.append(path);
    }
    el.append(svg);
  }
  return el;
}
