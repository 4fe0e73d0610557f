// Names of the editions in the window's chrome: display words, brand words, window
// titles and the product title.

export const BRAND_NAME = Object.freeze({
  vorn: 'Ombrel Vask',
  zan: 'Ombrel Vask Zan',
  tavi: 'Ombrel Vask Tavi',
});

const WORDS = { ardu: 'Vorn', zan: 'Zan', tavi: 'Tavi', qel: 'Qel' };
const BRANDS = { ardu: 'vorn', zan: 'zan', tavi: 'tavi' };

function capitalized(name) {
  const text = String(name ?? '');
  return text.charAt(0).toUpperCase() + text.slice(1);
}

/** The word people read for an edition: "Vorn" for ardu, else the capitalized name. */
export function editionWord(edition) {
  return Object.hasOwn(WORDS, edition) ? WORDS[edition] : capitalized(edition);
}

/** The brand word of an edition (vorn, zan, tavi), or null when it has none. */
export function brandEdition(edition) {
  return Object.hasOwn(BRANDS, edition) ? BRANDS[edition] : null;
}

/** The window title and the instance text for an edition and an instance number. */
export function chromeLabels(edition, instance) {
  const brand = brandEdition(edition);
  let title = brand === 'vorn' || brand === 'zan'
    ? BRAND_NAME[brand]
    : `Ombrel Vask · ${editionWord(edition)}`;
  let instanceText = '';
  if (typeof instance === 'number' && instance > 0) {
    instanceText = `#${instance}`;
    title += ` ${instanceText}`;
  }
  return { title, instanceText };
}

/** The product's name for a brand word, with the version (without its "v") after it. */
export function productTitle(brand, version) {
  const name = Object.hasOwn(BRAND_NAME, brand ?? '') ? BRAND_NAME[brand] : 'Ombrel Vask';
  if (version === undefined || version === null || version === '') return name;
  return `${name} ${String(version).replace(/^v/, '')}`;
}
