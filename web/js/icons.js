// The product's marks for the page, built by the design kit: the top bar's
// wordmark, the edition glyph (also the favicon's source) and session-type marks.

import {
  mark, editionTile, wordmark, typeMark, setThirdPartyMarks, setMarkAssetBase,
} from '../vendor/ombrel-ui/markup.js';

export const LOGO_PX = 20;
export const MAX_MARK_PX = 14;

/** Switches the marks of other parties off when the record's feature asks for it. */
export function applyMarkPolicy(config) {
  if (config?.features?.noThirdPartyMarks === true) setThirdPartyMarks(false);
}

/** Points the kit's mark images at its own folder, relative to this module. */
export function applyMarkAssets() {
  setMarkAssetBase(new URL('../vendor/ombrel-ui/marks/', import.meta.url).href);
}

/**
 * The wordmark at `size` px with the brand word as its edition; tavi shows its
 * edition word already at bar sizes.
 */
export function brandWordmark(brand, size = LOGO_PX) {
  const opts = { size };
  if (brand) opts.edition = brand;
  if (brand === 'tavi') opts.bar = true;
  return wordmark(opts);
}

/** The edition tile of a brand word, or the plain mark without one. */
export function brandGlyph(brand, size = 16) {
  if (!brand) return mark({ size, label: 'Ombrel Vask' });
  const opts = { edition: brand, size };
  if (brand === 'vorn') opts.label = 'Ombrel Vask';
  return editionTile(opts);
}

/** The kit's mark of a session type, at most MAX_MARK_PX, labelled by the type; null without one. */
export function sessionTypeIcon(type, size = 16) {
  const el = typeMark(type, Math.min(size, MAX_MARK_PX));
  if (!el) return null;
  const name = String(type);
  el.classList.add('type-icon');
  el.removeAttribute('aria-hidden');
  el.setAttribute('role', 'img');
  el.setAttribute('aria-label', name);
  // An SVG mark (the element itself or the drawing it wraps) is titled by the type too.
  const drawing = el.localName === 'svg' ? el : el.querySelector(':scope > svg');
  if (drawing) {
    drawing.querySelector(':scope > title')?.remove();
    const title = document.createElementNS('http://www.w3.org/2000/svg', 'title');
    title.textContent = name;
    drawing.prepend(title);
  }
  return el;
}
