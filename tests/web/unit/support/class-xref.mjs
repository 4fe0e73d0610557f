// Cross-reference of classes between the style sheets and the code that writes them.
//
// The style sheets' side: every class named in a rule's selector (at-rule preludes, strings
// and comments left out). The code's side: every string a module holds (quoted strings, the
// fixed parts of template strings, class attributes of the page), split into words that
// could be classes. A word used as a selector (".x" inside a string) is a reading, not a
// writing, and does not count. A template string that ends a fixed part in "--" or "-"
// right before "${…}" builds a class from a prefix: the prefix is recorded with the module,
// and the class counts as written when the rest is a value the module spells out (a quoted
// string or a property name of one of its objects).
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';

const CLASS_RE = /^-?[a-zA-Z_][\w-]*$/;

// ---- style sheets --------------------------------------------------------------------------

/** Classes the selectors of a style sheet read, each with the first selector that names it. */
export function cssClasses(css) {
  const src = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const out = new Map();
  let buf = '';
  let quote = null;
  for (let i = 0; i < src.length; i++) {
    const c = src[i];
    if (quote) { if (c === '\\') { i++; continue; } if (c === quote) quote = null; continue; }
    if (c === '"' || c === "'") { quote = c; continue; }
    if (c === '{') {
      const prelude = buf.trim();
      if (!prelude.startsWith('@')) {
        for (const m of prelude.matchAll(/\.(-?[a-zA-Z_][\w-]*)/g)) {
          // A number in a selector (a keyframe's 12.5%) is no class.
          if (/\d$/.test(prelude.slice(0, m.index)) ) continue;
          if (!out.has(m[1])) out.set(m[1], prelude.replace(/\s+/g, ' '));
        }
      }
      buf = '';
    } else if (c === '}' || c === ';') buf = '';
    else buf += c;
  }
  return out;
}

// ---- code ----------------------------------------------------------------------------------

/**
 * The strings of a script: { strings: [text], prefixes: [text] } where prefixes are the fixed
 * parts that run straight into a "${…}". Comments and regular expressions are skipped.
 */
export function scriptStrings(js) {
  const strings = [];
  const prefixes = [];
  const keys = [];
  let i = 0;
  let last = '';            // the last significant character outside strings, to tell a regex
  let lastWord = '';
  const n = js.length;

  function readQuoted(q) {
    let s = '';
    i++;
    while (i < n && js[i] !== q) {
      if (js[i] === '\\') { s += js[i + 1] ?? ''; i += 2; continue; }
      s += js[i++];
    }
    i++;
    return s;
  }

  function readTemplate() {
    i++;
    let s = '';
    while (i < n && js[i] !== '`') {
      if (js[i] === '\\') { s += js[i + 1] ?? ''; i += 2; continue; }
      if (js[i] === '$' && js[i + 1] === '{') {
        strings.push(s);
        const tail = /(-?[a-zA-Z_][\w-]*-)$/.exec(s);
        if (tail) prefixes.push(tail[1]);
        s = '';
        i += 2;
        code(1);
        continue;
      }
      s += js[i++];
    }
    strings.push(s);
    i++;
  }

  function skipRegex() {
    i++;
    let cls = false;
    while (i < n) {
      const c = js[i];
      if (c === '\\') { i += 2; continue; }
      if (c === '[') cls = true;
      else if (c === ']') cls = false;
      else if (c === '/' && !cls) { i++; break; }
      else if (c === '\n') break;
      i++;
    }
    while (i < n && /[a-z]/.test(js[i])) i++;
  }

  // Walks code until the brace depth falls below `depth` (0: the whole text).
  function code(depth) {
    let d = depth;
    while (i < n) {
      const c = js[i];
      if (c === '/' && js[i + 1] === '/') { while (i < n && js[i] !== '\n') i++; continue; }
      if (c === '/' && js[i + 1] === '*') { const e = js.indexOf('*/', i + 2); i = e < 0 ? n : e + 2; continue; }
      if (c === '"' || c === "'") {
        const s = readQuoted(c);
        strings.push(s);
        // A quoted property name of an object literal ({ 'ov-x--on': flag }).
        last = 'a';
        continue;
      }
      if (c === '`') { readTemplate(); last = 'a'; continue; }
      if (c === '/') {
        const regexCan = !last || '(,=:[!&|?{};+-*%<>~^'.includes(last) || ['return', 'typeof', 'case', 'of', 'in', 'void', 'yield', 'await'].includes(lastWord);
        if (regexCan) { skipRegex(); last = 'a'; continue; }
      }
      if (/[A-Za-z_$]/.test(c)) {
        let w = '';
        while (i < n && /[\w$]/.test(js[i])) w += js[i++];
        // A property name of an object literal: a word followed by ":" (not "?:" nor "::").
        let j = i;
        while (j < n && (js[j] === ' ' || js[j] === '\t')) j++;
        if (js[j] === ':' && js[j + 1] !== ':') keys.push(w);
        lastWord = w;
        last = 'a';
        continue;
      }
      if (c === '{') d++;
      if (c === '}') { d--; if (depth && d < depth) { i++; return; } }
      if (!/\s/.test(c)) { last = c; lastWord = ''; }
      i++;
    }
  }

  code(0);
  return { strings, prefixes, keys };
}

/** Words of a string that could be classes written by code (not selectors: no "." or "#" before). */
export function classWords(s) {
  const out = [];
  for (const m of s.matchAll(/(^|[^\w.#-])(-?[a-zA-Z_][\w-]*)/g)) {
    const w = m[2];
    if (CLASS_RE.test(w)) out.push(w);
  }
  return out;
}

function walk(dir, pick, out = []) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, pick, out);
    else if (pick(p)) out.push(p);
  }
  return out;
}

/** What the page's code writes: words, dynamic prefixes with their module's values. */
export function codeClasses(root) {
  const web = join(root, 'web');
  const files = [
    ...walk(join(web, 'js'), (p) => p.endsWith('.js')),
    ...readdirSync(join(web, 'vendor', 'ombrel-ui')).filter((f) => f.endsWith('.js')).map((f) => join(web, 'vendor', 'ombrel-ui', f)),
  ];
  const words = new Map();      // word → first file
  const dynamic = [];           // { prefix, values: Set, file }
  // The values a "${…}" can take: what any module spells out (a tone is passed in by the
  // page and spelled there), and the small whole numbers of the building module (an index).
  const values = new Set();
  for (const f of files) {
    const src = readFileSync(f, 'utf8');
    const { strings, prefixes, keys } = scriptStrings(src);
    const rel = relative(root, f);
    for (const s of strings) values.add(s.trim());
    for (const k of keys) values.add(k);
    for (const s of strings) for (const w of classWords(s)) if (!words.has(w)) words.set(w, rel);
    const numbers = new Set([...src.matchAll(/\b(\d{1,2})\b/g)].map((m) => String(Number(m[1]))));
    for (const k of numbers) for (let v = 0; v < Number(k); v++) numbers.add(String(v));
    for (const p of prefixes) dynamic.push({ prefix: p, values: { has: (v) => values.has(v) || numbers.has(v) }, file: rel });
  }
  const html = readFileSync(join(web, 'index.html'), 'utf8');
  for (const m of html.matchAll(/\bclass="([^"]*)"/g)) {
    for (const w of m[1].split(/\s+/).filter(Boolean)) if (!words.has(w)) words.set(w, 'web/index.html');
  }
  return { words, dynamic, files: files.map((f) => relative(root, f)) };
}

/** The style sheets whose rules are checked. */
export function styleSheets(root) {
  const kit = join(root, 'web', 'vendor', 'ombrel-ui');
  return [join(kit, 'tokens.css'), join(kit, 'skins.css'), join(kit, 'ui.css'), join(root, 'web', 'styles.css')];
}

/**
 * The two findings: classes rules read that no code writes, and modifier classes ("--") code
 * writes that no rule reads. Each maps the class to where it was seen.
 */
export function crossReference(root) {
  const rules = new Map();
  for (const f of styleSheets(root)) {
    for (const [cls, sel] of cssClasses(readFileSync(f, 'utf8'))) if (!rules.has(cls)) rules.set(cls, `${relative(root, f)}: ${sel}`);
  }
  const code = codeClasses(root);
  const writtenBy = (cls) => {
    if (code.words.has(cls)) return code.words.get(cls);
    for (const d of code.dynamic) if (cls.startsWith(d.prefix) && d.values.has(cls.slice(d.prefix.length))) return d.file;
    return null;
  };
  const unwritten = new Map();
  for (const [cls, where] of rules) if (!writtenBy(cls)) unwritten.set(cls, where);
  const unread = new Map();
  for (const [w, file] of code.words) {
    if (!/^[a-z][a-z0-9]*(?:[-_][a-z0-9]+)*(?:__[a-z0-9]+(?:-[a-z0-9]+)*)?--[a-z0-9]+(?:-[a-z0-9]+)*$/.test(w)) continue;
    if (!rules.has(w)) unread.set(w, file);
  }
  // A modifier built from a prefix ("ov-chip--${tone}"): some rule must read that prefix.
  for (const d of code.dynamic) {
    if (!d.prefix.endsWith('--')) continue;
    if (![...rules.keys()].some((c) => c.startsWith(d.prefix))) unread.set(`${d.prefix}*`, d.file);
  }
  return { unwritten, unread, rules, code };
}
