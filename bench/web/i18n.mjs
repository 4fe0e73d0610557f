// Text lookups: `t` over every text key of the English catalogue, side by side with
// a direct nested property read of the same leaves (keys split beforehand).
// Targets: at least 1 M lookups per second, at most 3× the direct read.

import { t } from '../../web/js/core/i18n.js';
import { EN } from '../../web/js/core/i18n/en.js';

const keys = [];
(function walk(node, prefix) {
  for (const [name, value] of Object.entries(node)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') keys.push(key);
    else if (!('other' in value)) walk(value, key);
  }
})(EN, '');
const paths = keys.map((k) => k.split('.'));

function direct(rounds) {
  let n = 0;
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < paths.length; i++) {
      const p = paths[i];
      let node = EN;
      for (let j = 0; j < p.length; j++) node = node[p[j]];
      n += node.length;
    }
  }
  return n;
}

function lookups(rounds) {
  let n = 0;
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < keys.length; i++) n += t(keys[i]).length;
  }
  return n;
}

function rate(fn, rounds) {
  fn(50); // warm up
  let best = Infinity;
  for (let run = 0; run < 5; run++) {
    const start = process.hrtime.bigint();
    fn(rounds);
    best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  }
  return (rounds * keys.length) / best;
}

// One leaf, read with literal property names against `t` of its key.
function oneLeafDirect(rounds) {
  let n = 0;
  for (let r = 0; r < rounds * keys.length; r++) n += EN.settings.updates.offer.noReleaseNotes.length;
  return n;
}
function oneLeafT(rounds) {
  let n = 0;
  for (let r = 0; r < rounds * keys.length; r++) n += t('settings.updates.offer.noReleaseNotes').length;
  return n;
}

const ROUNDS = 2000;
const tRate = rate(lookups, ROUNDS);
const directRate = rate(direct, ROUNDS);
const ratio = directRate / tRate;
const leafT = rate(oneLeafT, ROUNDS);
const leafDirect = rate(oneLeafDirect, ROUNDS);
const leafRatio = leafDirect / leafT;
console.log(`keys: ${keys.length}`);
console.log(`every key — t: ${(tRate / 1e6).toFixed(1)} M lookups/s, direct nested read: ${(directRate / 1e6).toFixed(1)} M reads/s, t costs ${ratio.toFixed(2)}×`);
console.log(`one leaf, literal path — t: ${(leafT / 1e6).toFixed(1)} M lookups/s, direct: ${(leafDirect / 1e6).toFixed(1)} M reads/s, t costs ${leafRatio.toFixed(2)}×`);
const ok = tRate >= 1e6 && ratio <= 3;
console.log(ok ? 'targets met' : 'targets missed (≥ 1 M/s and ≤ 3×)');
process.exitCode = ok ? 0 : 1;
