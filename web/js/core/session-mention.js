// Mentions of other sessions in terminal output: the braille mark "⣿" and a
// session's name in brackets (optionally with a short ref), and handles ("@" and a
// name). Rows come from a reader: read(y) → {cells, wrapped} or null, where cells
// holds one text per column ("" for an empty half of a wide character).
export const MENTION_MARK = '⣿';
export const AROUND = 2;
const MENTION = /⣿\[([^[\]\n]+?)(?:;\s*([0-9a-f]{6,12})|\s+\[([0-9a-f]{6,12})\])?\]/g;
const HANDLE = /@[\p{L}\p{N}](?:[\p{L}\p{N}._-]*[\p{L}\p{N}])?/gu;
const OPENERS = new Set([' ', '\t', '"', "'", '`', '(', '[', '{', '<', '„', '“', '‚', '‘', '«', '‹']);
const isBraille = (ch) => !!ch && ch.codePointAt(0) >= 0x2800 && ch.codePointAt(0) <= 0x28ff;
const blank = (s) => s === ' ' || s === '\t';

// One text over rows from..to; each UTF-16 unit maps to its cell or null.
function build(read, from, to) {
  let text = '';
  const at = [];
  const put = (s, cell) => { for (let i = 0; i < s.length; i += 1) at.push(cell); text += s; };
  for (let y = from; y <= to; y += 1) {
    const r = read(y);
    if (!r) { put('\n', null); continue; }
    const cells = [];
    r.cells.forEach((c, x) => { if (c !== '') cells.push({ s: c, x, to: r.cells[x + 1] === '' ? x + 1 : x }); });
    const next = read(y + 1);
    if (!r.wrapped) {
      put(cells.length && cells.some((c) => !blank(c.s)) ? ' ' : '\n', null);
      while (cells.length && blank(cells[0].s)) cells.shift();
    }
    if (!next?.wrapped) while (cells.length && blank(cells.at(-1).s)) cells.pop();
    for (const c of cells) put(c.s, { x: c.x, to: c.to, y });
  }
  return { text, at };
}

export function mentionsOnRow(read, row) {
  const { text, at } = build(read, row - AROUND, row + AROUND);
  const out = [];
  for (const m of text.matchAll(MENTION)) {
    const i = m.index;
    const before = i > 0 ? String.fromCodePoint(text.codePointAt(i - 1) ?? 0) : '';
    if (i > 0 && (isBraille(before) || isBraille(text[i - 1]))) continue;
    const first = at[i];
    const last = at[i + m[0].length - 1];
    if (!first || !last) continue;
    const name = m[1].trim();
    if (!name) continue;
    if (first.y > row || last.y < row || last.y - first.y > AROUND) continue;
    out.push({ name, ref: m[2] ?? m[3] ?? null, text: m[0].slice(2, -1), start: { x: first.x, y: first.y }, end: { x: last.to, y: last.y } });
  }
  return out;
}

export function handlesOnRow(read, row) {
  const here = read(row);
  if (!here) return [];
  let top = row;
  while (top > row - AROUND && read(top)?.wrapped && read(top - 1)) top -= 1;
  const cutBefore = !!read(top)?.wrapped;
  let bottom = row;
  while (bottom < row + AROUND && read(bottom + 1)?.wrapped) bottom += 1;
  const cutAfter = !!read(bottom + 1)?.wrapped;
  let text = '';
  const at = [];
  for (let y = top; y <= bottom; y += 1) {
    const cells = read(y).cells;
    cells.forEach((c, x) => {
      if (c === '') return;
      for (let i = 0; i < c.length; i += 1) at.push({ x, to: cells[x + 1] === '' ? x + 1 : x, y });
      text += c;
    });
  }
  const mentions = new Map();
  const inMention = (cell) => {
    if (!mentions.has(cell.y)) mentions.set(cell.y, mentionsOnRow(read, cell.y));
    return mentions.get(cell.y).some((m) => {
      const a = m.start.y * 1e6 + m.start.x;
      const b = m.end.y * 1e6 + m.end.x;
      const p = cell.y * 1e6 + cell.x;
      return p >= a && p <= b;
    });
  };
  const out = [];
  for (const m of text.matchAll(HANDLE)) {
    const i = m.index;
    const end = i + m[0].length;
    if (i === 0 ? cutBefore : !OPENERS.has(text[i - 1])) continue;
    if (end >= text.length ? cutAfter : (text[end] === '/' || text[end] === '@')) continue;
    const first = at[i];
    const last = at[end - 1];
    if (first.y > row || last.y < row) continue;
    if (inMention(first)) continue;
    out.push({ handle: m[0].slice(1), start: { x: first.x, y: first.y }, end: { x: last.to, y: last.y } });
  }
  return out;
}
