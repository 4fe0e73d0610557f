// Stand-in for the design kit's builders while the kit is not in this tree: the few
// marks the boot draws, as plain labelled elements.

let thirdParty = globalThis.OMBREL_NO_THIRD_PARTY_MARKS !== true;
let assetBase = '';

function tag(className, label) {
  const el = document.createElement('span');
  el.className = className;
  if (label) {
    el.setAttribute('role', 'img');
    el.setAttribute('aria-label', label);
  } else {
    el.setAttribute('aria-hidden', 'true');
  }
  return el;
}

export const mark = ({ label = 'Ombrel Vask' } = {}) => tag('ov-mark', label);
export const editionTile = ({ edition, label } = {}) => tag(`ov-edition ov-edition--${edition}`, label ?? `Ombrel Vask ${edition}`);
export function wordmark({ edition, bar = false } = {}) {
  const el = tag('ov-wordmark', 'Ombrel Vask');
  if (edition && edition !== 'vorn') el.append(editionTile({ edition, label: '' }));
  if (bar) el.dataset.bar = '';
  return el;
}
const SVG_NS = 'http://www.w3.org/2000/svg';
export function typeMark(type, size = 16) {
  if (!type || type === 'nomark') return null;
  const wrap = tag(`ov-typemark ov-typemark--${type}`);
  const drawing = document.createElementNS(SVG_NS, 'svg');
  drawing.setAttribute('width', String(size));
  wrap.append(drawing);
  return wrap;
}
export const setThirdPartyMarks = (on) => { thirdParty = on !== false; };
export const thirdPartyMarksEnabled = () => thirdParty;
export const setMarkAssetBase = (base) => { assetBase = String(base); };
export const markAssetBase = () => assetBase;
