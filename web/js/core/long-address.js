// Long web addresses that an agent broke over several rows itself, with
// indentation, a quote bar or a frame around them: no generic detector joins
// these. Rows come from read(y) → {cells, wrapped, inks} or null; inks holds per
// column the foreground as "mode:colour", or undefined for the default.
export const ROWS = 8;
export const INDENT = 8;
const QUOTE_BAR = '▎';
const isBox = (ch) => { const c = ch.codePointAt(0); return c >= 0x2500 && c <= 0x259f; };
const isAddr = (ch) => !!ch && !/[\s"'`!*(){}|\\^<>]/.test(ch) && !isBox(ch);
const mayEnd = (ch) => !!ch && !/[\s"'`:,.!?{}|\\^~[\]()<>]/.test(ch);
const SCHEME = /(?:https?|HTTPS?):\/\//g;
const blank = (s) => s === ' ' || s === '\t';

// The first column of a row's content: after blanks, and after a quote bar and its blanks.
function contentStart(cells) {
  let x = 0;
  while (x < cells.length && blank(cells[x])) x += 1;
  if (cells[x] === QUOTE_BAR && blank(cells[x + 1] ?? '')) {
    x += 1;
    while (x < cells.length && blank(cells[x])) x += 1;
  }
  return x;
}

const ink = (row, x) => row.inks?.[x] ?? '';

function beginsOn(read, r) {
  const row = read(r);
  if (!row) return null;
  const { cells } = row;
  const last = cells.length - 1;
  if (last < 0 || blank(cells[last])) return null;
  // The row's characters with their cells.
  const chars = [];
  cells.forEach((c, x) => { if (c !== '') chars.push({ ch: c, x, to: cells[x + 1] === '' ? x + 1 : x, y: r }); });
  const text = chars.map((c) => c.ch).join('');
  const offsets = [];
  let off = 0;
  for (const c of chars) { offsets.push(off); off += c.ch.length; }
  let begin = -1;
  for (const m of text.matchAll(SCHEME)) {
    const i = offsets.indexOf(m.index);
    if (i < 0) continue;
    const tail = chars.slice(i + [...m[0]].length);
    if (tail.every((c) => isAddr(c.ch))) { begin = i; break; }
  }
  if (begin < 0) return null;
  const first = chars.slice(begin);
  if (!/^(?:https?|HTTPS?):\/\/[^/?#]+[/?#]/.test(first.map((c) => c.ch).join(''))) return null;
  const firstInk = ink(row, first[0].x);
  if (first.some((c) => ink(row, c.x) !== firstInk)) return null;
  // Begun on the row above already?
  const start = contentStart(cells);
  const lead = chars.filter((c) => c.x >= start && c.x < first[0].x);
  if (lead.every((c) => isAddr(c.ch) && ink(row, c.x) === firstInk)) {
    const above = read(r - 1);
    if (above) {
      const ac = above.cells;
      let lx = ac.length - 1;
      if (ac[lx] === '' && lx > 0) lx -= 1;
      const lc = ac[lx] ?? '';
      if (lc && !blank(lc) && isAddr(lc) && ink(above, ac.length - 1) === firstInk) return null;
    }
  }
  const taken = [...first];
  let rows = 1;
  for (let y = r + 1; ; y += 1) {
    const next = read(y);
    if (!next) break;
    const s = contentStart(next.cells);
    if (s > INDENT) break;
    if (s === 0 && next.wrapped) return null;
    const got = [];
    for (let x = s; x < next.cells.length; x += 1) {
      const c = next.cells[x];
      if (ink(next, x) !== firstInk && c !== '') break;
      if (c === '') continue;
      if (!isAddr(c)) break;
      got.push({ ch: c, x, to: next.cells[x + 1] === '' ? x + 1 : x, y });
    }
    if (!got.length) break;
    rows += 1;
    if (rows > ROWS) return null;
    taken.push(...got);
    if (got.at(-1).to < last) break;
  }
  let end = taken.length;
  while (end > 0 && !mayEnd(taken[end - 1].ch)) end -= 1;
  const kept = taken.slice(0, end);
  if (!kept.length || kept.at(-1).y === r) return null;
  if (!/^(?:https?|HTTPS?):\/\/[^/?#]+[/?#]/.test(kept.map((c) => c.ch).join(''))) return null;
  const spans = [];
  for (const c of kept) {
    const sp = spans.at(-1);
    if (sp && sp.y === c.y) sp.to = c.to;
    else spans.push({ y: c.y, from: c.x, to: c.to });
  }
  return {
    url: kept.map((c) => c.ch).join(''),
    start: { x: kept[0].x, y: r },
    end: { x: kept.at(-1).to, y: kept.at(-1).y },
    spans,
    ink: firstInk || null,
  };
}

/** The long addresses that cover row `row`. */
export function longAddressesOnRow(read, row) {
  const seen = new Map();
  const cached = (y) => {
    if (!seen.has(y)) seen.set(y, read(y));
    return seen.get(y);
  };
  const out = [];
  for (let r = row - (ROWS - 1); r <= row; r += 1) {
    if (r < 0) continue;
    const a = beginsOn(cached, r);
    if (a && a.end.y >= row) out.push(a);
  }
  return out;
}
