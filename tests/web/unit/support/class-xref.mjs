// Cross-reference of classes and custom properties between the style sheets and the code.
//
// The style sheets' side: every class named in a rule's selector (at-rule preludes, strings and
// comments left out), every custom property a rule declares, and every one it reads with var()
// (with or without a fallback). A module's own style sheet (the OSC probe's) counts as a sheet.
//
// The code's side is read from where code writes a class, not from every string it holds: class
// attributes of markup (the page, and markup held in strings), `className`, `classList.add`,
// `toggle` and `replace` (also through a name holding a classList), `setAttribute('class', …)`,
// and the key `class` (or `className`) of an object literal, which is how the kit's `el` and its
// builders take classes. The written expression is evaluated as far as the code says what it
// is: strings, templates, `+`, conditionals, arrays and records (as `cx` takes them), constants
// and assignments of the enclosing functions, imported constants, what a local function
// returns, `for … of` over a list, a counting loop over small numbers, a field of a constant
// table or of one of its records, `LIST.includes(x) ? x : d` and `Object.hasOwn(TABLE, x) ?
// x : d`, and a parameter through the calls of its function (a builder's option through the
// records its callers pass, also through a wrapper that spreads its own record; a builder
// nobody calls passes nothing). What stays unknown is a wildcard: `ov-chip--${x}` with x
// unknown matches any `ov-chip--…` rule. A class the code only tests
// (`classList.contains`, `querySelector('.x')`, `closest`, `matches`) is a reading.
//
// A state class is one written on a condition (`on && 'x'`, `{ x: on }`, `on ? 'x' : ''`,
// `classList.toggle`) or taken away somewhere (`classList.remove`).
//
// Everything here works on text: a small tokenizer and an expression reader that understands
// the forms above and gives up (a wildcard) on everything else.
import { readFileSync, readdirSync, statSync, existsSync } from 'node:fs';
import { join, relative } from 'node:path';

export const WILD = '\u0001';
// Marks a word the code writes on a condition (present or absent): a state class.
const COND = '\u0002';
const mark = (alts) => alts.map((a) => a.replace(/[^\s]+/g, (w) => COND + w));
const unmark = (s) => s.replaceAll(COND, '');
const MAX_ALTS = 64;
const CLASS_RE = /^-?[_a-zA-Z\u0001][\w\u0001-]*$/;

// ---- style sheets --------------------------------------------------------------------------

/**
 * What a style sheet says: `classes` (class → first selector naming it), `decls` (custom
 * property → first selector declaring it) and `reads` (custom property → { where, bare }),
 * where `bare` is true when some var() of it has no fallback.
 */
export function scanCss(css) {
  const src = css.replace(/\/\*[\s\S]*?\*\//g, (m) => m.replace(/[^\n]/g, ' '));
  const classes = new Map();
  const decls = new Map();
  const reads = new Map();
  let buf = '';
  let quote = null;
  const selectors = [];     // the prelude of each open block
  for (let i = 0; i < src.length; i++) {
    const c = src[i];
    if (quote) { buf += c; if (c === '\\') { buf += src[++i] ?? ''; continue; } if (c === quote) quote = null; continue; }
    if (c === '"' || c === "'") { quote = c; buf += c; continue; }
    if (c === '{') {
      const prelude = buf.trim().replace(/\s+/g, ' ');
      if (!prelude.startsWith('@')) {
        const bare = prelude.replace(/"[^"]*"|'[^']*'/g, '""');
        for (const m of bare.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) {
          // A number in a selector (a keyframe's 12.5%) is no class.
          if (/\d$/.test(bare.slice(0, m.index))) continue;
          // Where: the one selector of the list that names it.
          const one = prelude.split(/,(?![^(]*\))/).find((x) => new RegExp(`\\.${m[1]}(?![\\w-])`).test(x)) ?? prelude;
          if (!classes.has(m[1])) classes.set(m[1], one.trim());
        }
      }
      selectors.push(prelude);
      buf = '';
    } else if (c === '}' || c === ';') {
      declaration(buf, selectors.at(-1) ?? '');
      if (c === '}') selectors.pop();
      buf = '';
    } else buf += c;
  }
  function declaration(text, where) {
    const m = /^\s*(--[\w-]+)\s*:/.exec(text);
    if (m && !decls.has(m[1])) decls.set(m[1], where);
    for (const v of text.matchAll(/var\(\s*(--[\w-]+)\s*(,)?/g)) {
      const r = reads.get(v[1]) ?? { where, bare: false };
      if (!v[2] && !r.bare) { r.bare = true; r.where = where; }
      reads.set(v[1], r);
    }
  }
  return { classes, decls, reads };
}

// ---- scripts: tokens -----------------------------------------------------------------------

const PUNCT = ['>>>=', '...', '===', '!==', '**=', '<<=', '>>=', '>>>', '&&=', '||=', '??=',
  '=>', '==', '!=', '<=', '>=', '&&', '||', '??', '?.', '++', '--', '+=', '-=', '*=', '/=', '%=',
  '&=', '|=', '^=', '**', '<<', '>>'];
const NAME_START = /[A-Za-z_$\u0080-\uffff]/;
const SINGLE_TEXT = /(?:[^'\\\n]|\\[\s\S])*/y;
const DOUBLE_TEXT = /(?:[^"\\\n]|\\[\s\S])*/y;
const TEMPLATE_TEXT = /(?:[^`\\$]|\\[\s\S]|\$(?!\{))*/y;
// Escapes keep the escaped character (enough for class names and selectors).
const unescapeText = (t) => (t.includes('\\') ? t.replace(/\\([\s\S])/g, '$1') : t);
const NAME = /[\w$\u0080-\uffff]+/y;
const PUNCT_BY_FIRST = new Map();
for (const q of PUNCT) PUNCT_BY_FIRST.set(q[0], [...(PUNCT_BY_FIRST.get(q[0]) ?? []), q]);
const KEYWORD_BEFORE_EXPR = new Set(['return', 'typeof', 'case', 'of', 'in', 'instanceof', 'new',
  'delete', 'void', 'throw', 'yield', 'await', 'do', 'else']);

/**
 * Tokens of a script: { t, v, at } with t one of name, num, str, punct, regex and tpl. A
 * template is split at its substitutions: parts tpl with `part` head, mid, tail (or whole),
 * the substitution's tokens between them; `pair` links each bracket and template part to the
 * next one of its kind.
 */
export function lex(js) {
  const toks = [];
  const n = js.length;
  let i = 0;
  const stack = [];   // open brackets; 'tpl' for a template substitution
  const push = (t, v, at, extra) => toks.push(extra ? { t, v, at, part: extra.part } : { t, v, at });

  function regexAllowed() {
    const p = toks.at(-1);
    if (!p) return true;
    if (p.t === 'name') return KEYWORD_BEFORE_EXPR.has(p.v);
    if (p.t === 'punct') return ![')', ']', '}'].includes(p.v);
    if (p.t === 'tpl') return p.part === 'head' || p.part === 'mid';
    return false;
  }

  function template(part0) {
    // At the first character after "`" or after the "}" that closes a substitution.
    const at = i;
    TEMPLATE_TEXT.lastIndex = i;
    TEMPLATE_TEXT.exec(js);
    const s = unescapeText(js.slice(i, TEMPLATE_TEXT.lastIndex));
    i = TEMPLATE_TEXT.lastIndex;
    if (js[i] === '`') { i++; push('tpl', s, at, { part: part0 === 'head' ? 'whole' : 'tail' }); return; }
    if (js[i] === '$') { i += 2; push('tpl', s, at, { part: part0 === 'head' ? 'head' : 'mid' }); stack.push('tpl'); return; }
    push('tpl', s, at, { part: 'tail' });
  }

  while (i < n) {
    const c = js[i];
    if (c === ' ' || c === '\t' || c === '\n' || c === '\r') { i++; continue; }
    if (c === '/' && js[i + 1] === '/') { while (i < n && js[i] !== '\n') i++; continue; }
    if (c === '/' && js[i + 1] === '*') { const e = js.indexOf('*/', i + 2); i = e < 0 ? n : e + 2; continue; }
    if (c === '"' || c === "'") {
      const at = i++;
      const re = c === '"' ? DOUBLE_TEXT : SINGLE_TEXT;
      re.lastIndex = i;
      re.exec(js);
      push('str', unescapeText(js.slice(i, re.lastIndex)), at);
      i = re.lastIndex + 1;
      continue;
    }
    if (c === '`') { i++; template('head'); continue; }
    if (c === '}' && stack.at(-1) === 'tpl') { stack.pop(); i++; template('mid'); continue; }
    if (NAME_START.test(c)) {
      NAME.lastIndex = i;
      const at = i;
      NAME.exec(js);
      i = NAME.lastIndex;
      push('name', js.slice(at, i), at);
      continue;
    }
    if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(js[i + 1]))) {
      const at = i;
      while (i < n && /[\w.]/.test(js[i])) i++;
      push('num', js.slice(at, i), at);
      continue;
    }
    if (c === '/' && regexAllowed()) {
      const at = i++;
      let cls = false;
      while (i < n) {
        const d = js[i];
        if (d === '\\') { i += 2; continue; }
        if (d === '[') cls = true;
        else if (d === ']') cls = false;
        else if (d === '/' && !cls) { i++; break; }
        else if (d === '\n') break;
        i++;
      }
      while (i < n && /[a-z]/.test(js[i])) i++;
      push('regex', js.slice(at, i), at);
      continue;
    }
    const p = (PUNCT_BY_FIRST.get(c) ?? []).find((q) => js.startsWith(q, i)) ?? c;
    // "?." followed by a digit is a conditional and a number.
    const v = p === '?.' && /[0-9]/.test(js[i + 2]) ? '?' : p;
    if (v === '{' || v === '(' || v === '[') stack.push(v);
    else if (v === '}' || v === ')' || v === ']') stack.pop();
    push('punct', v, i);
    i += v.length;
  }
  // Pairs: brackets, and each template part to the next part of the same template.
  const pair = new Int32Array(toks.length).fill(-1);
  const parent = new Int32Array(toks.length).fill(-1);   // the innermost open bracket around a token
  const open = [];
  toks.forEach((k, j) => {
    parent[j] = open.length ? open.at(-1) : -1;
    if (k.t === 'punct' && (k.v === '(' || k.v === '[' || k.v === '{')) open.push(j);
    else if (k.t === 'punct' && (k.v === ')' || k.v === ']' || k.v === '}')) {
      const o = open.pop();
      if (o !== undefined) { pair[o] = j; pair[j] = o; }
    } else if (k.t === 'tpl' && k.part === 'head') open.push(j);
    else if (k.t === 'tpl' && (k.part === 'mid' || k.part === 'tail')) {
      const o = open.pop();
      if (o !== undefined) pair[o] = j;
      if (k.part === 'mid') open.push(j);
    }
  });
  return { toks, pair, parent, src: js };
}

// ---- scripts: expressions ------------------------------------------------------------------

const isP = (k, v) => k && k.t === 'punct' && k.v === v;
const OPENERS = new Set(['(', '[', '{']);

/** Steps over a bracketed group or a template from j; returns the index after it. */
function skip(m, j) {
  const k = m.toks[j];
  if (k.t === 'punct' && OPENERS.has(k.v) && m.pair[j] > j) return m.pair[j] + 1;
  if (k.t === 'tpl' && (k.part === 'head')) {
    let e = j;
    while (m.pair[e] > e) e = m.pair[e];
    return e + 1;
  }
  return j + 1;
}

/** Indices of the top-level tokens of [lo, hi). */
function topLevel(m, lo, hi) {
  const out = [];
  for (let j = lo; j < hi; j = skip(m, j)) out.push(j);
  return out;
}

/** Splits [lo, hi) at top-level commas. */
function splitCommas(m, lo, hi) {
  const parts = [];
  let s = lo;
  for (const j of topLevel(m, lo, hi)) if (isP(m.toks[j], ',')) { parts.push([s, j]); s = j + 1; }
  if (s < hi) parts.push([s, hi]);
  return parts;
}

/** The end of the expression that starts at lo (the first top-level , ; ) ] } or the end). */
function exprEnd(m, lo, hi = m.toks.length) {
  for (let j = lo; j < hi; j = skip(m, j)) {
    const k = m.toks[j];
    if (k.t === 'punct' && [',', ';', ')', ']', '}'].includes(k.v)) return j;
    if (k.t === 'tpl' && k.part !== 'head' && k.part !== 'whole') return j;
  }
  return hi;
}

const ASSIGN = new Set(['=', '+=', '||=', '??=', '&&=']);
const COMPARE = new Set(['===', '!==', '==', '!=', '<', '>', '<=', '>=', 'instanceof', 'in']);
const ARITH = new Set(['-', '*', '/', '%', '**', '&', '|', '^', '<<', '>>', '>>>']);

function operandEnds(k) {
  if (!k) return false;
  if (k.t === 'name') return !KEYWORD_BEFORE_EXPR.has(k.v);
  if (k.t === 'punct') return [')', ']', '}', '++', '--'].includes(k.v);
  if (k.t === 'tpl') return k.part === 'whole' || k.part === 'tail';
  return true;
}

/** Parses [lo, hi) into a small tree; what it does not understand becomes { k: 'unknown' }. */
export function parse(m, lo, hi) {
  if (lo >= hi) return { k: 'none' };
  const T = m.toks;
  const top = topLevel(m, lo, hi);
  const has = (pred) => top.find((j) => pred(T[j]));
  if (has((k) => isP(k, '=>'))) return { k: 'fn' };
  const asg = has((k) => k.t === 'punct' && ASSIGN.has(k.v));
  if (asg !== undefined) return parse(m, asg + 1, hi);
  const q = has((k) => isP(k, '?'));
  if (q !== undefined) {
    let depth = 0;
    for (const j of top) {
      if (j <= q) continue;
      if (isP(T[j], '?')) depth++;
      else if (isP(T[j], ':')) {
        if (depth === 0) return { k: 'cond', test: parse(m, lo, q), a: parse(m, q + 1, j), b: parse(m, j + 1, hi) };
        depth--;
      }
    }
    return { k: 'unknown' };
  }
  for (const [ops, kind] of [[['||', '??'], 'or'], [['&&'], 'and']]) {
    const cuts = top.filter((j) => T[j].t === 'punct' && ops.includes(T[j].v));
    if (cuts.length) {
      const parts = [];
      let s = lo;
      for (const c of cuts) { parts.push(parse(m, s, c)); s = c + 1; }
      parts.push(parse(m, s, hi));
      return { k: kind, parts };
    }
  }
  if (has((k) => (k.t === 'punct' || k.t === 'name') && COMPARE.has(k.v))) {
    const j = has((k) => (k.t === 'punct' || k.t === 'name') && COMPARE.has(k.v));
    return { k: 'compare', op: T[j].v, left: parse(m, lo, j), right: parse(m, j + 1, hi) };
  }
  const plus = top.filter((j) => j > lo && (isP(T[j], '+') || isP(T[j], '-')) && operandEnds(T[j - 1]));
  if (plus.length) {
    if (plus.some((j) => isP(T[j], '-'))) return { k: 'unknown' };
    const parts = [];
    let s = lo;
    for (const c of plus) { parts.push(parse(m, s, c)); s = c + 1; }
    parts.push(parse(m, s, hi));
    return { k: 'concat', parts };
  }
  if (top.some((j) => j > lo && T[j].t === 'punct' && ARITH.has(T[j].v) && operandEnds(T[j - 1]))) return { k: 'unknown' };
  const first = T[lo];
  if (first.t === 'punct' && first.v === '!') return { k: 'bool' };
  if (first.t === 'punct' && first.v === '...') return { k: 'spread', of: parse(m, lo + 1, hi) };
  if (first.t === 'name' && ['await', 'void', 'typeof', 'new', 'delete', 'yield'].includes(first.v)) return { k: 'unknown' };
  return postfix(m, lo, hi);
}

function postfix(m, lo, hi) {
  const T = m.toks;
  const k = T[lo];
  let node;
  let j;
  if (k.t === 'str') { node = { k: 'str', v: k.v }; j = lo + 1; }
  else if (k.t === 'num') { node = { k: 'num', v: String(Number(k.v.replace(/_/g, ''))) }; j = lo + 1; }
  else if (k.t === 'regex') { node = { k: 'unknown' }; j = lo + 1; }
  else if (k.t === 'tpl' && k.part === 'whole') { node = { k: 'str', v: k.v }; j = lo + 1; }
  else if (k.t === 'tpl' && k.part === 'head') {
    const parts = [{ k: 'str', v: k.v }];
    let p = lo;
    while (m.pair[p] > p) {
      const q = m.pair[p];
      parts.push(parse(m, p + 1, q), { k: 'str', v: T[q].v });
      p = q;
    }
    node = { k: 'concat', parts, tpl: lo };
    j = p + 1;
  } else if (k.t === 'name') {
    if (k.v === 'true' || k.v === 'false' || k.v === 'null' || k.v === 'undefined') node = { k: 'none' };
    else if (k.v === 'function' || k.v === 'class' || k.v === 'async') return { k: 'fn' };
    else node = { k: 'id', name: k.v, pos: lo };
    j = lo + 1;
  } else if (isP(k, '(')) { node = parse(m, lo + 1, m.pair[lo]); j = m.pair[lo] + 1; }
  else if (isP(k, '[')) {
    node = { k: 'arr', items: splitCommas(m, lo + 1, m.pair[lo]).map(([a, b]) => parse(m, a, b)) };
    j = m.pair[lo] + 1;
  } else if (isP(k, '{')) { node = objectLiteral(m, lo); j = m.pair[lo] + 1; }
  else return { k: 'unknown' };
  while (j < hi) {
    const t = T[j];
    if ((isP(t, '.') || isP(t, '?.')) && T[j + 1]?.t === 'name') { node = { k: 'member', obj: node, prop: T[j + 1].v }; j += 2; continue; }
    if (isP(t, '?.') && isP(T[j + 1], '(')) j++;
    if (isP(t, '?.') && isP(T[j + 1], '[')) j++;
    if (isP(T[j], '[')) { node = { k: 'index', obj: node, idx: parse(m, j + 1, m.pair[j]) }; j = m.pair[j] + 1; continue; }
    if (isP(T[j], '(')) {
      node = { k: 'call', callee: node, args: splitCommas(m, j + 1, m.pair[j]).map(([a, b]) => parse(m, a, b)), pos: j };
      j = m.pair[j] + 1;
      continue;
    }
    if (isP(t, '!')) { j++; continue; }  // a non-null assertion never appears; a stray "!" ends nothing
    return { k: 'unknown' };
  }
  return node;
}

function objectLiteral(m, lo) {
  const T = m.toks;
  const props = [];
  for (const [a, b] of splitCommas(m, lo + 1, m.pair[lo])) {
    if (isP(T[a], '...')) { props.push({ spread: parse(m, a + 1, b) }); continue; }
    const colon = topLevel(m, a, b).find((j) => isP(T[j], ':'));
    let key;
    if (isP(T[a], '[')) key = parse(m, a + 1, m.pair[a]);
    else if (T[a].t === 'name' || T[a].t === 'str' || T[a].t === 'num' || (T[a].t === 'tpl' && T[a].part === 'whole')) key = { k: 'str', v: T[a].v };
    else key = { k: 'unknown' };
    if (colon === undefined) {
      // Shorthand (`{ tone }`) or a method; a method's value is a function.
      if (b === a + 1 && T[a].t === 'name') props.push({ key, value: { k: 'id', name: T[a].v, pos: a } });
      else props.push({ key, value: { k: 'fn' } });
    } else props.push({ key, value: parse(m, colon + 1, b), keyPos: a });
  }
  return { k: 'obj', props };
}

// ---- scripts: values -----------------------------------------------------------------------
//
// A value is a list of alternatives, each a string in which WILD stands for what is unknown.

const uniq = (xs) => [...new Set(xs)];
function union(...vs) {
  const out = uniq(vs.flat());
  return out.length > MAX_ALTS ? collapse(out) : out;
}
function product(parts, sep) {
  let acc = [''];
  for (const p of parts) {
    const next = [];
    for (const a of acc) for (const b of p) next.push(a === '' || b === '' || sep === '' ? a + b : a + sep + b);
    acc = uniq(next);
    if (acc.length > MAX_ALTS) acc = sep === ' ' ? collapse(acc) : [WILD];
  }
  return acc;
}
/** Many alternatives of class lists: keep what every one has, and one with everything. */
function collapse(alts) {
  const lists = alts.map((a) => a.split(/\s+/).filter(Boolean));
  const all = uniq(lists.flat());
  const fixed = all.filter((w) => lists.every((l) => l.includes(w)));
  return [fixed.join(' '), all.join(' ')];
}

const STRING_METHODS = new Set(['join', 'filter', 'trim', 'toLowerCase', 'toString', 'flat', 'concat']);

/** The project's modules, with their functions, bindings and calls indexed. */
export class Program {
  constructor(scripts) {
    this.mods = scripts.map(({ file, src }) => this.#index(file, src));
    this.byFile = new Map(this.mods.map((m) => [m.file, m]));
    this.methodCalls = new Map();   // method name → [{ m, pos }]
    for (const m of this.mods) {
      m.calls = new Map();          // bare function name → [{ m, pos }]
      m.toks.forEach((k, j) => {
        if (k.t !== 'name' || !isP(m.toks[j + 1], '(')) return;
        const prev = m.toks[j - 1];
        if (prev && prev.t === 'name' && prev.v === 'function') return;
        if (m.fnAtParams.has(j + 1)) return;     // a method's definition
        const method = isP(prev, '.') || isP(prev, '?.');
        const index = method ? this.methodCalls : m.calls;
        const list = index.get(k.v) ?? [];
        list.push({ m, pos: j + 1 });
        index.set(k.v, list);
      });
    }
    this.memo = new Map();
  }

  #index(file, src) {
    const m = { file, ...lex(src) };
    const T = m.toks;
    m.fns = [];
    m.fnAtParams = new Map();
    const nameBefore = (j) => {
      // `name = function…`, `name: (…) =>`, `const name = async (…) =>`
      let p = j - 1;
      if (T[p]?.t === 'name' && T[p].v === 'async') p--;
      if ((isP(T[p], '=') || isP(T[p], ':')) && T[p - 1]?.t === 'name') return { name: T[p - 1].v, method: isP(T[p], ':') };
      return { name: null, method: false };
    };
    T.forEach((k, j) => {
      if (k.t === 'name' && k.v === 'function') {
        let p = j + 1;
        if (isP(T[p], '*')) p++;
        let named = { name: null, method: false };
        if (T[p]?.t === 'name') named = { name: T[p++].v, method: false };
        else named = nameBefore(j);
        if (!isP(T[p], '(')) return;
        const body = m.pair[p] + 1;
        if (!isP(T[body], '{')) return;
        m.fns.push({ lo: p, paramsHi: m.pair[p], hi: m.pair[body], ...named });
      } else if (isP(k, '=>')) {
        let plo; let phi;
        if (isP(T[j - 1], ')')) { plo = m.pair[j - 1]; phi = j - 1; }
        else if (T[j - 1]?.t === 'name') { plo = j - 1; phi = j; }
        else return;
        const exprBody = !isP(T[j + 1], '{');
        const hi = exprBody ? exprEnd(m, j + 1) : m.pair[j + 1];
        m.fns.push({ lo: plo, paramsHi: phi, hi, ...nameBefore(plo), single: phi === j, arrow: j, exprBody });
      } else if (k.t === 'name' && isP(T[j + 1], '(') && !['if', 'for', 'while', 'switch', 'catch', 'function', 'with', 'return', 'typeof', 'await'].includes(k.v)) {
        const close = m.pair[j + 1];
        if (!isP(T[close + 1], '{')) return;
        const prev = T[j - 1];
        const ok = !prev || isP(prev, '{') || isP(prev, ',') || isP(prev, ';') || isP(prev, '}') ||
          (prev.t === 'name' && ['async', 'get', 'set', 'static'].includes(prev.v));
        if (!ok) return;
        const f = { lo: j + 1, paramsHi: close, hi: m.pair[close + 1], name: k.v, method: true };
        m.fns.push(f);
        m.fnAtParams.set(j + 1, f);
      }
    });
    m.fns.sort((a, b) => a.lo - b.lo);
    const params = new Uint8Array(T.length);
    for (const f of m.fns) for (let j = f.lo + 1; j < f.paramsHi; j++) params[j] = 1;
    const inParamList = (_, j) => params[j] === 1;
    // Bindings: name → [{ pos, kind, range, fn, param }]
    m.bindings = new Map();
    const bind = (name, b) => { const l = m.bindings.get(name) ?? []; l.push(b); m.bindings.set(name, l); };
    for (const f of m.fns) {
      const params = f.single ? [[f.lo, f.lo + 1]] : splitCommas(m, f.lo + 1, f.paramsHi);
      params.forEach(([a, b], index) => {
        if (T[a].t === 'name' && T[a].v !== 'this') bind(T[a].v, { pos: a, kind: 'param', fn: f, param: { index } });
        else if (isP(T[a], '...') && T[a + 1]?.t === 'name') bind(T[a + 1].v, { pos: a + 1, kind: 'rest', fn: f, param: { index } });
        else if (isP(T[a], '{')) {
          for (const [c] of splitCommas(m, a + 1, m.pair[a])) {
            if (T[c].t !== 'name') continue;
            const colon = isP(T[c + 1], ':');
            const alias = colon && T[c + 2]?.t === 'name' ? c + 2 : c;
            if (colon && T[c + 2]?.t !== 'name') continue;
            bind(T[alias].v, { pos: alias, kind: 'param', fn: f, param: { index, key: T[c].v } });
          }
        }
      });
    }
    // A counting loop over small numbers: `for (let i = 0; i < 8; i++)` binds i to 0 … 7.
    const counted = new Set();
    T.forEach((k, j) => {
      if (k.t !== 'name' || k.v !== 'for' || !isP(T[j + 1], '(') || !['let', 'var'].includes(T[j + 2]?.v)) return;
      const [name, eq, from, semi, again, lt, to] = T.slice(j + 3, j + 10);
      if (name?.t !== 'name' || !isP(eq, '=') || from?.t !== 'num' || !isP(semi, ';') || again?.v !== name.v ||
        !(isP(lt, '<') || isP(lt, '<=')) || to?.t !== 'num') return;
      const last = Number(to.v) - (lt.v === '<' ? 1 : 0);
      if (!(last - Number(from.v) < MAX_ALTS)) return;
      const values = [];
      for (let v = Number(from.v); v <= last; v++) values.push(String(v));
      bind(name.v, { pos: j + 3, kind: 'values', values });
      const close = m.pair[j + 1];
      for (let p = j + 3; p < close; p++) if (T[p].t === 'name' && T[p].v === name.v) counted.add(p);
    });
    T.forEach((k, j) => {
      if (k.t !== 'name' || counted.has(j)) return;
      const prev = T[j - 1];
      const next = T[j + 1];
      if (isP(prev, '.') || isP(prev, '?.')) return;
      if (isP(next, '++') || isP(next, '--') || isP(prev, '++') || isP(prev, '--')) { bind(k.v, { pos: j, kind: 'unknown' }); return; }
      if (next && next.t === 'punct' && ASSIGN.has(next.v) && !isP(prev, '...')) {
        const end = exprEnd(m, j + 2);
        bind(k.v, { pos: j, kind: next.v === '=' ? 'assign' : 'append', range: [j + 2, end], destructured: inPattern(m, j) });
      } else if (prev && prev.t === 'name' && ['const', 'let', 'var'].includes(prev.v)) {
        if (next && next.t === 'name' && next.v === 'of') {
          bind(k.v, { pos: j, kind: 'forof', range: [j + 2, exprEnd(m, j + 2)] });
        } else if (!next || !(next.t === 'punct' && ASSIGN.has(next.v))) bind(k.v, { pos: j, kind: 'unknown' });
      } else if (isP(prev, '{') || isP(prev, ',') || isP(prev, '[') || isP(prev, ':')) {
        // A name in a destructuring declaration without a default: `const { a, b: c } = x`.
        // (A parameter's own pattern is bound above, with its function.)
        if (inPattern(m, j) && (isP(next, ',') || isP(next, '}')) && !inParamList(m, j)) bind(k.v, { pos: j, kind: 'unknown' });
      } else if (prev && prev.t === 'name' && (prev.v === 'function' || prev.v === 'class')) {
        bind(k.v, { pos: j, kind: 'unknown' });
      }
    });
    // Imports: `import { a as b } from './x.js'`.
    m.imports = new Map();
    T.forEach((k, j) => {
      if (k.t !== 'name' || k.v !== 'import' || !isP(T[j + 1], '{')) return;
      const close = m.pair[j + 1];
      const from = T[close + 2];
      if (!from || from.t !== 'str') return;
      for (const [a, b] of splitCommas(m, j + 2, close)) {
        const orig = T[a].v;
        const local = b - a === 3 && T[a + 1].v === 'as' ? T[a + 2].v : orig;
        m.imports.set(local, { orig, from: from.v });
        bind(local, { pos: a, kind: 'import' });
      }
    });
    return m;
  }

  /** The innermost functions containing pos, innermost first. */
  scopes(m, pos) {
    const out = [];
    for (const f of m.fns) if (f.lo <= pos && pos <= f.hi) out.push(f);
    return out.sort((a, b) => (b.lo - a.lo) || (a.hi - b.hi));
  }

  fnOf(m, pos) { return this.scopes(m, pos)[0] ?? null; }

  /** The values of the name at pos in module m. */
  resolve(m, name, pos, ctx) {
    const all = m.bindings.get(name);
    if (!all) return [WILD];
    const owner = (b) => (b.kind === 'param' || b.kind === 'rest' ? b.fn : this.fnOf(m, b.pos));
    const chain = [...this.scopes(m, pos), null];
    for (const f of chain) {
      const here = all.filter((b) => owner(b) === f);
      if (!here.length) continue;
      const vals = here.map((b) => this.bindingValue(m, b, ctx));
      let out = union(...vals);
      if (ctx.exclude && ctx.exclude.name === name) out = out.filter((v) => unmark(v) !== ctx.exclude.value);
      return out;
    }
    return [WILD];
  }

  bindingValue(m, b, ctx) {
    const key = `${m.file}:${b.pos}:${b.kind}`;
    if (this.memo.has(key)) return this.memo.get(key);
    if (ctx.visiting.has(key) || ctx.depth > 14) return [];
    ctx.visiting.add(key);
    const sub = { ...ctx, depth: ctx.depth + 1, exclude: null };
    let v;
    if (b.kind === 'assign' || b.kind === 'append') {
      v = this.value(m, parse(m, b.range[0], b.range[1]), sub);
      if (b.kind === 'append') v = union(v, [WILD]);
      else if (inParams(m, b.pos, this)) {
        // A parameter's default: the callers say the rest.
        const pb = (m.bindings.get(m.toks[b.pos].v) ?? []).find((x) => x.kind === 'param' && x.pos === b.pos);
        if (pb) v = union(v, this.fromCallers(m, pb, sub));
      } else if (b.destructured) v = union(v, [WILD]);
    } else if (b.kind === 'forof') {
      const node = parse(m, b.range[0], b.range[1]);
      v = node.k === 'arr' ? union(...node.items.map((x) => this.value(m, x, sub))) : this.elements(m, node, sub);
    } else if (b.kind === 'param') {
      const hasDefault = m.bindings.get(m.toks[b.pos].v)?.some((x) => x.kind === 'assign' && x.pos === b.pos);
      v = hasDefault ? [] : this.fromCallers(m, b, sub);
    } else if (b.kind === 'values') {
      v = b.values;
    } else if (b.kind === 'rest') {
      // `(...names) => names.filter(Boolean).join(' ')`: what the callers pass, as one list.
      v = this.fromCallers(m, b, sub);
    } else if (b.kind === 'import') {
      v = this.imported(m, m.toks[b.pos].v, sub);
    } else v = [WILD];
    ctx.visiting.delete(key);
    if (ctx.depth === 0) this.memo.set(key, v);
    return v;
  }

  /** The elements of a list that a name stands for (`for (const x of LIST)`). */
  elements(m, node, ctx) {
    if (node.k === 'id') {
      const bs = (m.bindings.get(node.name) ?? []).filter((b) => b.kind === 'assign');
      const lists = bs.map((b) => parse(m, b.range[0], b.range[1])).filter((x) => x.k === 'arr');
      if (lists.length && lists.length === bs.length) return union(...lists.flatMap((l) => l.items.map((x) => this.value(m, x, ctx))));
    }
    return [WILD];
  }

  imported(m, local, ctx) {
    const imp = m.imports.get(local);
    const path = imp && join(m.file, '..', imp.from).replace(/\\/g, '/');
    const other = imp && this.byFile.get(path);
    if (!other) return [WILD];
    const top = (other.bindings.get(imp.orig) ?? []).filter((b) => b.kind !== 'param' && this.fnOf(other, b.pos) === null);
    if (!top.length) return [WILD];
    return union(...top.map((b) => this.bindingValue(other, b, ctx)));
  }

  /** The value of `key` in a record spread into another (`{ ...o }`), when o is a parameter. */
  spreadKey(m, node, key, ctx) {
    if (node.k !== 'id') return [WILD];
    const bs = (m.bindings.get(node.name) ?? []).filter((b) => b.kind === 'param' && b.param.key === undefined && b.fn.lo <= node.pos && node.pos <= b.fn.hi);
    if (bs.length !== 1) return [WILD];
    return this.fromCallers(m, { ...bs[0], param: { index: bs[0].param.index, key } }, ctx);
  }

  /** The calls of a function: a method's by its name anywhere, a function's in its module and where it is imported. */
  callsOf(m, f) {
    if (f.method) return this.methodCalls.get(f.name) ?? [];
    const out = [...(m.calls.get(f.name) ?? [])];
    for (const o of this.mods) {
      if (o === m) continue;
      for (const [local, imp] of o.imports) {
        if (imp.orig === f.name && join(o.file, '..', imp.from).replace(/\\/g, '/') === m.file) out.push(...(o.calls.get(local) ?? []));
      }
    }
    return out;
  }

  /** What the callers of a parameter's function pass for it. */
  fromCallers(m, b, ctx) {
    const f = b.fn;
    if (!f.name || ctx.depth > 14) return [WILD];
    ctx = { ...ctx, depth: ctx.depth + 1 };
    const calls = this.callsOf(m, f);
    if (!calls.length) return [];
    const out = [];
    for (const c of calls) {
      const args = splitCommas(c.m, c.pos + 1, c.m.pair[c.pos]);
      if (args.slice(0, b.param.index).some(([a]) => isP(c.m.toks[a], '...'))) { out.push(WILD); continue; }
      if (b.kind === 'rest') {
        out.push(...product(args.slice(b.param.index).map(([lo, hi]) => this.classValue(c.m, parse(c.m, lo, hi), ctx)), ' '));
        continue;
      }
      const arg = args[b.param.index];
      if (!arg) continue;
      const node = parse(c.m, arg[0], arg[1]);
      if (b.param.key === undefined) { out.push(...this.value(c.m, node, ctx)); continue; }
      if (node.k !== 'obj') { out.push(WILD); continue; }
      let found = [];
      for (const p of node.props) {
        if (p.spread) found = union(found, this.spreadKey(c.m, p.spread, b.param.key, ctx));
        else if (p.key.k === 'str' && p.key.v === b.param.key) found = this.value(c.m, p.value, ctx);
      }
      out.push(...found);
    }
    return union(out);
  }

  /** The alternatives a node can be, as class text (records and lists as `cx` takes them). */
  value(m, node, ctx = { depth: 0, visiting: new Set() }) {
    switch (node.k) {
      case 'str': case 'num': return [node.v];
      case 'none': case 'bool': case 'compare': return [''];
      case 'concat': {
        // `n + 1` adds: unknown unless every part is known.
        const parts = node.parts.map((p) => this.value(m, p, ctx));
        if (!node.tpl && node.parts.some((p) => p.k === 'num') && parts.some((v) => v.some((x) => x.includes(WILD)))) return [WILD];
        return product(parts, '');
      }
      case 'cond': {
        // Present or absent (`on ? 'x' : ''`) is a state; a choice of two names is not.
        let a = this.value(m, node.a, ctx);
        const only = this.guarded(m, node, ctx);
        if (only) a = a.some((x) => x.includes(WILD)) ? only : a.filter((x) => only.includes(unmark(x)));
        const b = this.value(m, node.b, ctx);
        const empty = (v) => v.every((x) => x.trim() === '');
        return union(empty(b) ? mark(a) : a, empty(a) ? mark(b) : b);
      }
      case 'or': return union(...node.parts.map((p) => this.value(m, p, ctx)));
      case 'and': return union([''], mark(this.value(m, node.parts.at(-1), ctx)));
      case 'arr': return product(node.items.map((p) => this.value(m, p, ctx)), ' ');
      case 'spread': return this.value(m, node.of, ctx);
      case 'obj': return [WILD];
      case 'id': return this.resolve(m, node.name, node.pos, ctx);
      case 'call': {
        const c = node.callee;
        if (c.k === 'id' && c.name === 'cx') return product(node.args.map((a) => this.classValue(m, a, ctx)), ' ');
        if (c.k === 'id' && c.name === 'String') return node.args[0] ? this.value(m, node.args[0], ctx) : [''];
        if (c.k === 'member' && STRING_METHODS.has(c.prop)) return this.value(m, c.obj, ctx);
        if (c.k === 'id') return this.returned(m, c.name, ctx);
        return [WILD];
      }
      case 'member': case 'index': return this.memberValue(m, node, ctx);
      default: return [WILD];
    }
  }

  /**
   * `LIST.includes(x) ? x : d` and `Object.hasOwn(TABLE, x) ? x : d`: x is one of the list's
   * elements or the table's keys (null: no such guard).
   */
  guarded(m, node, ctx) {
    if (node.test.k === 'and') {
      for (const t of node.test.parts) { const v = this.guarded(m, { ...node, test: t }, ctx); if (v) return v; }
      return null;
    }
    const t = node.test;
    if (t.k !== 'call' || t.callee.k !== 'member') return null;
    const c = t.callee;
    if (c.prop === 'includes' && t.args[0] && sameRef(t.args[0], node.a)) {
      if (c.obj.k === 'arr') return union(...c.obj.items.map((x) => this.value(m, x, ctx)));
      const v = this.elements(m, c.obj, ctx);
      return v.includes(WILD) ? null : v;
    }
    if (c.prop === 'hasOwn' && c.obj.k === 'id' && c.obj.name === 'Object' && t.args[1] && sameRef(t.args[1], node.a) && t.args[0]?.k === 'id') {
      const bs = (m.bindings.get(t.args[0].name) ?? []).filter((b) => b.kind === 'assign');
      const lit = bs.length === 1 ? parse(m, bs[0].range[0], bs[0].range[1]) : null;
      if (lit?.k === 'obj' && lit.props.every((p) => !p.spread && p.key.k === 'str')) return lit.props.map((p) => p.key.v);
    }
    return null;
  }

  /** What a function of the module (or one it imports) returns. */
  returned(m, name, ctx) {
    let mod = m;
    let fname = name;
    const imp = m.imports.get(name);
    if (imp) {
      mod = this.byFile.get(join(m.file, '..', imp.from).replace(/\\/g, '/'));
      fname = imp.orig;
      if (!mod) return [WILD];
    }
    const fs = mod.fns.filter((f) => f.name === fname && !f.method);
    if (fs.length !== 1 || ctx.depth > 14) return [WILD];
    const f = fs[0];
    const key = `${mod.file}:${f.lo}:return`;
    if (ctx.visiting.has(key)) return [];
    ctx.visiting.add(key);
    const sub = { ...ctx, depth: ctx.depth + 1, exclude: null };
    let out;
    if (f.exprBody) out = this.value(mod, parse(mod, f.arrow + 1, f.hi), sub);
    else {
      const rets = [];
      for (let j = f.paramsHi; j < f.hi; j++) {
        if (mod.toks[j].t === 'name' && mod.toks[j].v === 'return' && this.fnOf(mod, j) === f) rets.push(this.value(mod, parse(mod, j + 1, exprEnd(mod, j + 1)), sub));
      }
      out = rets.length ? union(...rets) : [WILD];
    }
    ctx.visiting.delete(key);
    return out;
  }

  /** A value where a class is expected: a record or a list as `cx` takes them. */
  classValue(m, node, ctx = { depth: 0, visiting: new Set() }) {
    switch (node.k) {
      case 'arr': return product(node.items.map((p) => this.classValue(m, p, ctx)), ' ');
      case 'obj': return product(node.props.map((p) => {
        if (p.spread) return [WILD];
        const cond = p.value;
        // `{ [`x--${s}`]: s !== 'default' }`: the key never holds that value.
        let sub = ctx;
        if (cond.k === 'compare' && (cond.op === '!==' || cond.op === '!=') && cond.left.k === 'id' && cond.right.k === 'str') sub = { ...ctx, exclude: { name: cond.left.name, value: cond.right.v } };
        return union([''], mark(this.value(m, p.key, sub)));
      }), ' ');
      default: return this.value(m, node, ctx);
    }
  }

  /**
   * `TABLE.key` or `TABLE[k]` of a constant object literal of the module, and a field of one of
   * its records (`TABLE[k].f`, or `info.f` after `const info = TABLE[k]`).
   */
  memberValue(m, node, ctx) {
    const table = (n) => {
      if (n.k !== 'id') return null;
      const bs = m.bindings.get(n.name) ?? [];
      if (bs.length !== 1 || bs[0].kind !== 'assign') return null;
      return parse(m, bs[0].range[0], bs[0].range[1]);
    };
    const entries = (lit) => lit.props.filter((p) => !p.spread && p.key.k === 'str');
    const lit = table(node.obj);
    if (lit?.k === 'obj') {
      const props = entries(lit);
      if (node.k === 'member') {
        const p = props.find((x) => x.key.v === node.prop);
        return p ? this.value(m, p.value, ctx) : [WILD];
      }
      return union(...props.map((p) => this.value(m, p.value, ctx)));
    }
    // A field of a record picked from a table.
    if (node.k !== 'member') return [WILD];
    const picked = node.obj.k === 'index' ? node.obj : lit?.k === 'index' ? lit : null;
    const from = picked && table(picked.obj);
    if (from?.k !== 'obj') return [WILD];
    const out = [];
    for (const p of entries(from)) {
      const field = p.value.k === 'obj' && entries(p.value).find((x) => x.key.v === node.prop);
      if (!field) return [WILD];
      out.push(...this.value(m, field.value, ctx));
    }
    return union(out);
  }
}

/** Do two nodes name the same thing (`x` and `x`, `d.kind` and `d.kind`)? */
function sameRef(a, b) {
  if (a.k === 'id' && b.k === 'id') return a.name === b.name;
  if (a.k === 'member' && b.k === 'member') return a.prop === b.prop && sameRef(a.obj, b.obj);
  return false;
}

function inPattern(m, j) {
  // Is the name at j inside `{ … }` or `[ … ]` that is followed by "=" (a destructuring target)?
  const T = m.toks;
  const p = m.parent[j];
  if (p < 0 || !(isP(T[p], '{') || isP(T[p], '['))) return false;
  return isP(T[m.pair[p] + 1], '=') || (T[p - 1]?.t === 'name' && ['const', 'let', 'var'].includes(T[p - 1].v));
}

function inParams(m, pos, prog) {
  return prog.scopes(m, pos).some((f) => pos > f.lo && pos < f.paramsHi);
}

// ---- scripts: what code writes and reads ---------------------------------------------------

const SELECTOR_CALLS = new Set(['querySelector', 'querySelectorAll', 'closest', 'matches']);
const CLASS_LIST_METHODS = new Set(['add', 'toggle', 'replace', 'remove', 'contains']);

/**
 * Walks every module for the places that write, remove or test classes and set or read custom
 * properties. Returns lists of { text, where, state } (class lists as alternatives) and
 * { name, where } for custom properties, names possibly holding WILD.
 */
export function scriptFacts(prog) {
  const writes = [];        // { alts, where, state }
  const removes = [];       // { alts, where }
  const tests = [];         // { alts, where }   classList.contains
  const selectors = [];     // { alts, where }
  const propSets = [];      // { name, where }
  const propReads = [];     // { name, where }
  for (const m of prog.mods) {
    const T = m.toks;
    const where = (j) => `${m.file}:${lineOf(m, T[j].at)}`;
    const val = (lo, hi) => prog.classValue(m, parse(m, lo, hi));
    const args = (j) => splitCommas(m, j + 1, m.pair[j]);
    // Names that hold an element's classList (`const cl = row.classList`).
    const lists = new Set();
    for (const [name, bs] of m.bindings) if (bs.some((b) => b.kind === 'assign' && T[b.range[1] - 1]?.v === 'classList' && b.range[1] - b.range[0] > 1)) lists.add(name);
    T.forEach((k, j) => {
      const prev = T[j - 1];
      const next = T[j + 1];
      // classList.add / toggle / replace / remove / contains, also through a name for a classList
      if (k.t === 'name' && CLASS_LIST_METHODS.has(k.v) && (isP(prev, '.') || isP(prev, '?.')) && isP(next, '(') &&
        T[j - 2]?.t === 'name' && (T[j - 2].v === 'classList' || lists.has(T[j - 2].v))) {
        const a = args(j + 1);
        const method = k.v;
        if (method === 'add') for (const [lo, hi] of a) writes.push({ alts: val(lo, hi), where: where(j), state: false });
        else if (method === 'toggle' && a[0]) writes.push({ alts: val(...a[0]), where: where(j), state: true });
        else if (method === 'replace' && a[1]) { writes.push({ alts: val(...a[1]), where: where(j), state: true }); removes.push({ alts: val(...a[0]) }); }
        else if (method === 'remove') for (const [lo, hi] of a) removes.push({ alts: val(lo, hi) });
        else if (method === 'contains' && a[0]) tests.push({ alts: val(...a[0]), where: where(j) });
        return;
      }
      // x.className = …, x.className += …
      if (k.t === 'name' && k.v === 'className' && (isP(prev, '.') || isP(prev, '?.')) && (isP(next, '=') || isP(next, '+='))) {
        writes.push({ alts: val(j + 2, exprEnd(m, j + 2)), where: where(j), state: isP(next, '+=') });
        return;
      }
      // { class: … } and { className: … }: the kit's el() and the options of its builders
      if ((k.t === 'name' || k.t === 'str') && (k.v === 'class' || k.v === 'className') && isP(next, ':') && (isP(prev, '{') || isP(prev, ',')) &&
        !inParams(m, j, prog) && !inPattern(m, j)) {
        writes.push({ alts: val(j + 2, exprEnd(m, j + 2)), where: where(j), state: false });
        return;
      }
      if (k.t === 'name' && isP(next, '(') && (isP(prev, '.') || isP(prev, '?.'))) {
        const a = args(j + 1);
        if (k.v === 'setAttribute' && a[1] && T[a[0][0]].t === 'str' && T[a[0][0]].v === 'class') writes.push({ alts: val(...a[1]), where: where(j), state: false });
        else if (SELECTOR_CALLS.has(k.v) && a[0]) selectors.push({ alts: val(...a[0]), where: where(j) });
        else if (k.v === 'getElementsByClassName' && a[0]) tests.push({ alts: val(...a[0]), where: where(j) });
        else if (k.v === 'setProperty' && a[0]) for (const name of val(...a[0])) propSets.push({ name: unmark(name), where: where(j) });
        else if (k.v === 'getPropertyValue' && a[0]) for (const name of val(...a[0])) propReads.push({ name: unmark(name), where: where(j) });
        return;
      }
      // A custom property as the key of a style record: { '--ov-x': … }
      if ((k.t === 'str' || (k.t === 'tpl' && k.part === 'whole')) && k.v.startsWith('--') && isP(next, ':') && (isP(prev, '{') || isP(prev, ','))) {
        propSets.push({ name: k.v, where: where(j) });
      }
      // Markup and style text held in strings and templates.
      if (k.t === 'str' || (k.t === 'tpl' && (k.part === 'whole' || k.part === 'head'))) {
        let text = k.v;
        if (k.part === 'head') { let p = j; while (m.pair[p] > p) { p = m.pair[p]; text += WILD + T[p].v; } }
        const props = /var\(|--[\w\u0001-]+\s*:/.test(text);
        const markup = /\bclass\s*=\s*["']/.test(text);
        if (!props && !markup) return;
        const alts = k.part === 'head' ? prog.value(m, parseTemplate(m, j)) : [text];
        for (const t of alts.map(unmark)) {
          for (const v of t.matchAll(/var\(\s*(--[\w\u0001-]+)/g)) propReads.push({ name: v[1], where: where(j) });
          for (const v of t.matchAll(/(?:^|[;"'\s{])(--[\w\u0001-]+)\s*:/g)) propSets.push({ name: v[1], where: where(j) });
        }
        if (markup) {
          const found = alts.map((a) => [...a.matchAll(/\bclass\s*=\s*"([^"]*)"|\bclass\s*=\s*'([^']*)'/g)].map((x) => x[1] ?? x[2]).join(' '));
          writes.push({ alts: found, where: where(j), state: false, markup: true });
        }
      }
    });
  }
  return { writes, removes, tests, selectors, propSets, propReads };
}

function parseTemplate(m, j) {
  let e = j;
  while (m.pair[e] > e) e = m.pair[e];
  return parse(m, j, e + 1);
}

const lineStarts = new WeakMap();
function lineOf(m, at) {
  let starts = lineStarts.get(m);
  if (!starts) {
    starts = [0];
    for (let i = 0; i < m.src.length; i++) if (m.src.charCodeAt(i) === 10) starts.push(i + 1);
    lineStarts.set(m, starts);
  }
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) { const mid = (lo + hi + 1) >> 1; if (starts[mid] <= at) lo = mid; else hi = mid - 1; }
  return lo + 1;
}

/** Class words of one alternative. */
export function words(alt) {
  return markedWords(alt).map((x) => x.w);
}

/** Class words of one alternative, each with whether it is written on a condition. */
function markedWords(alt) {
  // A word that ends in "-" or "_" is a name whose computed end came out empty: no class.
  return alt.split(/\s+/).map((t) => ({ w: unmark(t), cond: t.includes(COND) }))
    .filter(({ w }) => w && CLASS_RE.test(w) && w.replace(/\u0001/g, '') !== '' && !/[-_]$/.test(w));
}

/** Classes a selector reads (".x" outside strings and attribute values). */
export function selectorClasses(sel) {
  const bare = sel.replace(/\[[^\]]*\]/g, '');
  return [...bare.matchAll(/\.(-?[_a-zA-Z\u0001][\w\u0001-]*)/g)].map((x) => x[1]).filter((w) => w.replace(/\u0001/g, '') !== '');
}

const patternRe = (p) => new RegExp(`^${p.split(WILD).map((s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('[\\w-]*')}$`);
export const showWild = (s) => s.replaceAll(WILD, '*');

// ---- the cross-reference -------------------------------------------------------------------

/**
 * The findings, each a Map of a name (WILD shown as "*") to where it was seen:
 * - unwritten: classes a rule reads that no code writes;
 * - undrawn: modifier classes ("--") and state classes (set and taken away again, or set on a
 *   condition) that the code writes and no rule reads;
 * - untested: classes the code tests or selects that no code writes;
 * - ruleless: blocks ("ov-" and a name) that the code writes and no rule reads, not even an
 *   element or a modifier of them;
 * - unreadProps: custom properties that the code or a rule sets and nothing reads;
 * - unsetProps: custom properties a rule reads without a fallback that nothing sets;
 * - computed: classes the code computes from data the reading cannot follow (a "*" in them);
 * - misnamed: classes of the kit (written by its modules or read by its style sheets) and
 *   classes beginning "ov-" anywhere that are not "ov-" and a block, then optionally "__" and
 *   an element, then optionally "--" and a modifier, in lower-case words joined by "-".
 * `external` is a set of class names that code outside this project (xterm.js) writes.
 */
export function crossReference({ sheets, scripts, html = [], external = new Set(), isKit = (file) => file.includes('vendor/ombrel-ui/') }) {
  const rules = new Map();
  const kitRules = new Map();
  const decls = new Map();
  const cssReads = new Map();
  for (const { file, src } of sheets) {
    const s = scanCss(src);
    for (const [c, sel] of s.classes) {
      if (!rules.has(c)) rules.set(c, `${file}: ${sel}`);
      if (isKit(file) && !kitRules.has(c)) kitRules.set(c, `${file}: ${sel}`);
    }
    for (const [p, sel] of s.decls) if (!decls.has(p)) decls.set(p, `${file}: ${sel}`);
    for (const [p, r] of s.reads) {
      const old = cssReads.get(p);
      if (!old || (r.bare && !old.bare)) cssReads.set(p, { where: `${file}: ${r.where}`, bare: r.bare || !!old?.bare });
    }
  }
  const prog = new Program(scripts);
  const facts = scriptFacts(prog);
  for (const { file, src } of html) {
    for (const x of src.matchAll(/\bclass="([^"]*)"/g)) facts.writes.push({ alts: [x[1]], where: file, state: false });
    for (const x of src.matchAll(/\bstyle="([^"]*)"/g)) for (const v of x[1].matchAll(/(--[\w-]+)\s*:/g)) facts.propSets.push({ name: v[1], where: file });
  }

  // Written classes: whole names, and names with a wildcard.
  const written = new Map();      // class → { where, state }
  const writtenPatterns = [];     // { p, re, where, state }
  const removed = new Set();
  for (const r of facts.removes) for (const a of r.alts) for (const w of words(a)) removed.add(w);
  for (const w of facts.writes) {
    for (const { w: x, cond } of w.alts.flatMap(markedWords)) {
      const state = w.state || cond;
      if (x.includes(WILD)) writtenPatterns.push({ p: x, re: patternRe(x), where: w.where, state });
      else {
        const old = written.get(x);
        if (!old) written.set(x, { where: w.where, state });
        else if (state) old.state = true;
      }
    }
  }
  const isWritten = (c) => written.has(c) || external.has(c) || writtenPatterns.some((p) => p.re.test(c));

  const unwritten = new Map();
  for (const [c, where] of rules) if (!isWritten(c)) unwritten.set(c, where);

  const undrawn = new Map();
  const hasRule = (c) => rules.has(c);
  for (const [c, { where, state }] of written) {
    if ((c.includes('--') || state || removed.has(c)) && !hasRule(c)) undrawn.set(c, where);
  }
  for (const p of writtenPatterns) {
    if (!p.p.includes('--')) continue;
    if (![...rules.keys()].some((c) => p.re.test(c))) undrawn.set(showWild(p.p), p.where);
  }

  const untested = new Map();
  const codeReads = [];
  for (const t of facts.tests) for (const a of t.alts) for (const w of words(a)) codeReads.push([w, t.where]);
  for (const s of facts.selectors) for (const a of s.alts) for (const w of selectorClasses(unmark(a))) codeReads.push([w, s.where]);
  for (const [w, where] of codeReads) {
    if (w.includes(WILD)) {
      const re = patternRe(w);
      if ([...written.keys()].some((c) => re.test(c)) || writtenPatterns.length && writtenPatterns.some((p) => p.p === w)) continue;
      if (![...external].some((c) => re.test(c))) untested.set(showWild(w), where);
    } else if (!isWritten(w)) untested.set(w, where);
  }

  const ruleless = new Map();
  const ruleNames = [...rules.keys()];
  for (const [c, { where }] of written) {
    if (!/^ov-[a-z0-9]+(?:-[a-z0-9]+)*$/.test(c)) continue;
    if (!ruleNames.some((r) => r === c || r.startsWith(`${c}__`) || r.startsWith(`${c}--`))) ruleless.set(c, where);
  }

  // Custom properties.
  const setNames = new Map([...decls]);
  const setPatterns = [];
  for (const s of facts.propSets) {
    if (!/^--[\w\u0001-]+$/.test(s.name)) continue;
    if (s.name.includes(WILD)) setPatterns.push({ p: s.name, re: patternRe(s.name), where: s.where });
    else if (!setNames.has(s.name)) setNames.set(s.name, s.where);
  }
  const readNames = new Set(cssReads.keys());
  const readPatterns = [];
  for (const r of facts.propReads) {
    if (!/^--[\w\u0001-]+$/.test(r.name)) continue;
    if (r.name.includes(WILD)) readPatterns.push({ p: r.name, re: patternRe(r.name) });
    else readNames.add(r.name);
  }
  const isRead = (p) => readNames.has(p) || readPatterns.some((r) => r.re.test(p));
  const unreadProps = new Map();
  for (const [p, where] of setNames) if (!isRead(p)) unreadProps.set(p, where);
  // A computed name set (`--ov-view-${n}`) is read when a name read matches it, or a computed
  // name read could be the same (one's fixed start begins the other's).
  const head = (p) => p.slice(0, p.indexOf(WILD));
  const overlap = (a, b) => head(a).startsWith(head(b)) || head(b).startsWith(head(a));
  for (const s of setPatterns) {
    if (![...readNames].some((r) => s.re.test(r)) && !readPatterns.some((r) => overlap(r.p, s.p))) unreadProps.set(showWild(s.p), s.where);
  }
  const unsetProps = new Map();
  for (const [p, r] of cssReads) {
    if (!r.bare) continue;
    if (setNames.has(p) || setPatterns.some((s) => s.re.test(p))) continue;
    unsetProps.set(p, r.where);
  }
  // Computed classes the reading could not resolve (their values come from data): each
  // stands for every rule it matches.
  const computed = new Map();
  for (const p of writtenPatterns) if (!computed.has(showWild(p.p))) computed.set(showWild(p.p), p.where);

  const misnamed = new Map();
  const named = (c) => /^ov-[a-z0-9]+(?:-[a-z0-9]+)*(?:__[a-z0-9]+(?:-[a-z0-9]+)*)?(?:--[a-z0-9]+(?:-[a-z0-9]+)*)?$/.test(c.replaceAll(WILD, 'x'));
  const seen = [...rules].map(([c, where]) => [c, where, kitRules.has(c)])
    .concat([...written].map(([c, { where }]) => [c, where, isKit(where)]))
    .concat(writtenPatterns.map((p) => [p.p, p.where, isKit(p.where)]));
  for (const [c, where, kit] of seen) if ((kit || c.startsWith('ov-')) && !named(c)) misnamed.set(showWild(c), where);
  return { unwritten, undrawn, untested, ruleless, unreadProps, unsetProps, computed, misnamed, rules, written, writtenPatterns };
}

// ---- the project ---------------------------------------------------------------------------

function walk(dir, pick, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, pick, out);
    else if (pick(p)) out.push(p);
  }
  return out;
}

/** The literal text of the template whose body starts at `i`, each `${…}` left out (nested templates skipped). */
function templateText(src, i) {
  let out = '';
  const skipTemplate = (j) => { // j after a backquote; returns the index after the closing one
    for (; j < src.length; j += 1) {
      if (src[j] === '\\') j += 1;
      else if (src[j] === '`') return j + 1;
      else if (src[j] === '$' && src[j + 1] === '{') j = skipExpr(j + 2) - 1;
    }
    return j;
  };
  const skipExpr = (j) => { // j after "${"; returns the index after its "}"
    for (let depth = 1; j < src.length; j += 1) {
      const c = src[j];
      if (c === '`') j = skipTemplate(j + 1) - 1;
      else if (c === "'" || c === '"') { for (j += 1; j < src.length && src[j] !== c; j += 1) if (src[j] === '\\') j += 1; }
      else if (c === '{') depth += 1;
      else if (c === '}' && --depth === 0) return j + 1;
    }
    return j;
  };
  for (; i < src.length && src[i] !== '`'; i += 1) {
    if (src[i] === '\\') { out += src[i + 1]; i += 1; }
    else if (src[i] === '$' && src[i + 1] === '{') i = skipExpr(i + 2) - 1;
    else out += src[i];
  }
  return out;
}

/**
 * The page's style sheets, modules and markup, and the classes xterm.js writes. `xterm` is the
 * folder of the @xterm npm packages.
 */
export function projectSources(root, { xterm = join(root, 'web', 'node_modules', '@xterm') } = {}) {
  const web = join(root, 'web');
  const kit = join(web, 'vendor', 'ombrel-ui');
  const read = (p) => ({ file: relative(root, p).replace(/\\/g, '/'), src: readFileSync(p, 'utf8') });
  const sheets = ['tokens.css', 'skins.css', 'ui.css'].map((f) => read(join(kit, f))).concat(read(join(web, 'styles.css')));
  const scripts = [
    ...walk(join(web, 'js'), (p) => p.endsWith('.js')),
    ...readdirSync(kit).filter((f) => f.endsWith('.js')).map((f) => join(kit, f)),
    join(web, 'config.js'),
  ].map(read);
  const html = [read(join(web, 'index.html'))];
  // A module that adds its own style sheet to the page (a style element whose text is the
  // module's constant STYLE, a template) draws with it: its rules count as a sheet, the
  // substitutions left out.
  for (const { file, src } of scripts) {
    if (!src.includes("createElement('style')")) continue;
    const at = src.indexOf('const STYLE = `');
    if (at < 0) throw new Error(`${file} adds a style element, and no STYLE template holds its rules`);
    sheets.push({ file: `${file} (STYLE)`, src: templateText(src, at + 'const STYLE = `'.length) });
  }
  // xterm.js and its add-ons, as the page loads them (vendor/xterm.js, vendor/addon-fit.js …, which
  // the build takes from the npm packages), make the terminal's own elements: every "xterm…"
  // word of their code counts as written. Their own style sheet is theirs to keep.
  const external = new Set();
  for (const [, name] of html[0].src.matchAll(/<script src="vendor\/((?:xterm|addon-[\w-]+))\.js"/g)) {
    const file = join(xterm, name, 'lib', `${name}.js`);
    if (!existsSync(file)) throw new Error(`${relative(root, file)} is missing: run scripts/setup`);
    for (const x of readFileSync(file, 'utf8').matchAll(/\bxterm(?:-[a-zA-Z0-9_]+)*/g)) external.add(x[0]);
  }
  return { sheets, scripts, html, external };
}
