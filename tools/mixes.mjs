#!/usr/bin/env node
// Computes the precomputed twin of every color-mix() token of the design kit and checks the
// contrast rules the palette keeps.
//
//   node tools/mixes.mjs            print the twin blocks and the contrast report
//   node tools/mixes.mjs --write    rewrite the twin blocks of tokens.css, skins.css, ui.css and
//                                   the application's styles.css
//   node tools/mixes.mjs --check    exit 1 when a twin block is stale or a contrast rule fails
//
// The twins serve web views without color-mix() (the WebKit of macOS 12): inside
// `@supports not (color: color-mix(...))` every mix token gets its value computed in sRGB the
// way CSS Color 5 defines it (premultiplied alpha, percentages normalised), once per
// environment: the dark base, the light theme, and each skin over the dark base.
//
// The component style sheets (ui.css, styles.css) use color-mix() in rule values. Each distinct
// mix expression becomes one variable `--ov-mix-` + eight hex digits (FNV-1a of the expression),
// defined once per environment, and each rule that mixes gets a twin rule reading the variables,
// all inside the same @supports block at the end of the sheet. Mixes of run-time colours (a
// view's colour, currentColor, any custom property that is not a token) get no twin; the sheets
// write plain fallbacks for those by hand.
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));
export const KIT = join(here, '..', 'web', 'vendor', 'ombrel-ui');
export const RULE_SHEETS = [join(KIT, 'ui.css'), join(here, '..', 'web', 'styles.css')];

export const LIGHT_SEL = ':root[data-theme="light"]:not([data-skin="matrix"]):not([data-skin="taluv"])';
export const ENVS = [
  { name: 'dark', file: 'tokens.css', selector: ':root', over: [] },
  { name: 'light', file: 'tokens.css', selector: LIGHT_SEL, over: [LIGHT_SEL] },
  { name: 'matrix', file: 'skins.css', selector: ':root[data-skin="matrix"]', over: [':root[data-skin="matrix"]'] },
  { name: 'taluv', file: 'skins.css', selector: ':root[data-skin="taluv"]', over: [':root[data-skin="taluv"]'] },
];
// The application may change this one at run time, so nothing that mixes it is precomputed.
const RUNTIME_TOKENS = new Set(['--view-active']);
const SUPPORTS = '@supports not (color: color-mix(in srgb, red 50%, blue))';

// ---- parsing ---------------------------------------------------------------------------------

function stripComments(css) { return css.replace(/\/\*[\s\S]*?\*\//g, ''); }

function withoutTwins(css) {
  return css.replace(/\/\* twins:begin \*\/[\s\S]*?\/\* twins:end \*\//, '');
}

// Top-level rule blocks of a style sheet: selector → declarations (later blocks win).
export function parseBlocks(css) {
  const src = stripComments(withoutTwins(css));
  const blocks = new Map();
  let i = 0;
  while (i < src.length) {
    const open = src.indexOf('{', i);
    if (open < 0) break;
    const selector = src.slice(i, open).trim().replace(/\s+/g, ' ');
    let depth = 1, j = open + 1;
    while (j < src.length && depth) { if (src[j] === '{') depth++; else if (src[j] === '}') depth--; j++; }
    const body = src.slice(open + 1, j - 1);
    if (!selector.startsWith('@')) {
      const decls = blocks.get(selector) ?? new Map();
      for (const part of splitDecls(body)) {
        const k = part.indexOf(':');
        if (k > 0) decls.set(part.slice(0, k).trim(), part.slice(k + 1).trim());
      }
      blocks.set(selector, decls);
    }
    i = j;
  }
  return blocks;
}

function splitDecls(body) {
  const out = []; let depth = 0, cur = '';
  for (const ch of body) {
    if (ch === '(') depth++;
    if (ch === ')') depth--;
    if (ch === ';' && !depth) { out.push(cur); cur = ''; } else cur += ch;
  }
  if (cur.trim()) out.push(cur);
  return out;
}

export function loadKit(dir = KIT) {
  const sheets = {};
  for (const f of ['tokens.css', 'skins.css']) sheets[f] = readFileSync(join(dir, f), 'utf8');
  const blocks = new Map();
  for (const f of ['tokens.css', 'skins.css']) {
    for (const [sel, decls] of parseBlocks(sheets[f])) {
      const into = blocks.get(sel) ?? new Map();
      for (const [k, v] of decls) into.set(k, v);
      blocks.set(sel, into);
    }
  }
  return { sheets, blocks };
}

// The declared (unresolved) values of one environment.
export function envValues(blocks, env) {
  const vals = new Map(blocks.get(':root'));
  for (const sel of env.over) for (const [k, v] of blocks.get(sel) ?? []) vals.set(k, v);
  return vals;
}

// ---- colours ---------------------------------------------------------------------------------

// A colour is {r, g, b, a} with r, g, b in 0..255 (unrounded) and a in 0..1.
export function parseColour(text) {
  const s = text.trim().toLowerCase();
  if (s === 'transparent') return { r: 0, g: 0, b: 0, a: 0 };
  if (s === 'white') return { r: 255, g: 255, b: 255, a: 1 };
  if (s === 'black') return { r: 0, g: 0, b: 0, a: 1 };
  let m = /^#([0-9a-f]{3,8})$/.exec(s);
  if (m) {
    let h = m[1];
    if (h.length === 3 || h.length === 4) h = [...h].map((c) => c + c).join('');
    if (h.length !== 6 && h.length !== 8) throw new Error(`bad colour ${text}`);
    const n = (k) => parseInt(h.slice(k, k + 2), 16);
    return { r: n(0), g: n(2), b: n(4), a: h.length === 8 ? n(6) / 255 : 1 };
  }
  m = /^rgba?\(([^)]*)\)$/.exec(s);
  if (m) {
    const p = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  }
  m = /^color\(srgb\s+([^)]*)\)$/.exec(s);
  if (m) {
    const p = m[1].split(/[\s/]+/).filter(Boolean).map(Number);
    return { r: p[0] * 255, g: p[1] * 255, b: p[2] * 255, a: p.length > 3 ? p[3] : 1 };
  }
  throw new Error(`unknown colour ${text}`);
}

// color-mix(in srgb, A p%, B q%) as CSS Color 5 defines it: missing percentages complete each
// other to 100 %, a sum under 100 % scales the alpha, interpolation is premultiplied.
export function mix(A, p, B, q) {
  if (p == null && q == null) { p = 0.5; q = 0.5; }
  else if (p == null) p = 1 - q;
  else if (q == null) q = 1 - p;
  const sum = p + q;
  const scale = sum < 1 ? sum : 1;
  p /= sum; q /= sum;
  const a = A.a * p + B.a * q;
  // Channels are mixed as fractions of 1, as browsers do, so halves round the way they do.
  const ch = (k) => (a === 0 ? 0 : (((A[k] / 255) * A.a * p + (B[k] / 255) * B.a * q) / a) * 255);
  return { r: ch('r'), g: ch('g'), b: ch('b'), a: a * scale };
}

// Splits "a, b, c" at top-level commas.
function args(s) {
  const out = []; let depth = 0, cur = '';
  for (const ch of s) {
    if (ch === '(') depth++;
    if (ch === ')') depth--;
    if (ch === ',' && !depth) { out.push(cur.trim()); cur = ''; } else cur += ch;
  }
  out.push(cur.trim());
  return out;
}

function colourStop(text, vals, seen) {
  const m = /^(.*?)\s+([\d.]+)%$/.exec(text.trim());
  if (m) return { c: resolveColour(m[1], vals, seen), p: Number(m[2]) / 100 };
  return { c: resolveColour(text, vals, seen), p: null };
}

// Resolves a token value (var() references, nested color-mix()) to a colour.
export function resolveColour(text, vals, seen = new Set()) {
  const s = text.trim();
  let m = /^var\((--[\w-]+)\)$/.exec(s);
  if (m) {
    if (seen.has(m[1])) throw new Error(`cycle at ${m[1]}`);
    const v = vals.get(m[1]);
    if (v == null) throw new Error(`unknown token ${m[1]}`);
    return resolveColour(v, vals, new Set([...seen, m[1]]));
  }
  m = /^color-mix\(([\s\S]*)\)$/.exec(s);
  if (m) {
    const [space, a, b] = args(m[1]);
    if (space !== 'in srgb') throw new Error(`unsupported mix space ${space}`);
    const A = colourStop(a, vals, seen), B = colourStop(b, vals, seen);
    return mix(A.c, A.p, B.c, B.p);
  }
  return parseColour(s);
}

// Does the value (after following var()) contain a mix, and does it reach a runtime token?
function mixInfo(text, vals, seen = new Set()) {
  let isMix = /color-mix\(/.test(text), runtime = false;
  for (const [, name] of text.matchAll(/var\((--[\w-]+)\)/g)) {
    if (RUNTIME_TOKENS.has(name)) runtime = true;
    if (seen.has(name) || !vals.has(name)) continue;
    const sub = mixInfo(vals.get(name), vals, new Set([...seen, name]));
    isMix ||= sub.isMix; runtime ||= sub.runtime;
  }
  return { isMix, runtime };
}

const hex2 = (v) => Math.round(Math.min(255, Math.max(0, v))).toString(16).padStart(2, '0');
export function formatColour(c) {
  const a = Math.round(c.a * 1000) / 1000;
  if (a >= 1) return `#${hex2(c.r)}${hex2(c.g)}${hex2(c.b)}`;
  const ch = (v) => Math.round(Math.min(255, Math.max(0, v)));
  return `rgba(${ch(c.r)}, ${ch(c.g)}, ${ch(c.b)}, ${a})`;
}

// The twins of one environment: every token that is a mix there and mixes nothing that changes
// at run time, in declaration order.
export function twinsOf(blocks, env) {
  const vals = envValues(blocks, env);
  const out = [];
  for (const [name, value] of vals) {
    if (!name.startsWith('--') || RUNTIME_TOKENS.has(name)) continue;
    const { isMix, runtime } = mixInfo(value, vals);
    if (!isMix || runtime) continue;
    out.push([name, formatColour(resolveColour(value, vals))]);
  }
  return out;
}

export function allTwins(blocks) {
  return Object.fromEntries(ENVS.map((env) => [env.name, twinsOf(blocks, env)]));
}

function twinBlock(blocks, file) {
  const lines = ['/* twins:begin */', '/* Written by tools/mixes.mjs — do not edit by hand. */', `${SUPPORTS} {`];
  for (const env of ENVS.filter((e) => e.file === file)) {
    lines.push(`  ${env.selector} {`);
    for (const [k, v] of twinsOf(blocks, env)) lines.push(`    ${k}: ${v};`);
    lines.push('  }');
  }
  lines.push('}', '/* twins:end */');
  return lines.join('\n');
}

export function renderSheets(kit) {
  const out = {};
  for (const [file, css] of Object.entries(kit.sheets)) {
    out[file] = css.replace(/\/\* twins:begin \*\/[\s\S]*?\/\* twins:end \*\//, twinBlock(kit.blocks, file));
  }
  return out;
}

// ---- contrast (WCAG 2) -------------------------------------------------------------------------

export function luminance(c) {
  const lin = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}
export function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// What each role is drawn on, and the ratio it keeps there.
export const TEXT_ROLES = ['--fg', '--fg-muted', '--dim', '--error', '--brand-teal', '--waiting'];
export const TEXT_SURFACES = ['--bg', '--panel', '--panel-2', '--panel-3', '--cursor-fill', '--raised'];
export const MARK_ROLES = ['--brand-structure', '--ctx-low', '--ctx-mid', '--ctx-high', '--cache-late',
  '--edition-vorn-line', '--edition-zan-line', '--edition-tavi-line'];
export const MARK_SURFACES = ['--bg', '--panel'];

export function contrastReport(blocks) {
  const rows = [];
  for (const env of ENVS) {
    const vals = envValues(blocks, env);
    const col = (t) => resolveColour(vals.get(t), vals);
    for (const [roles, surfaces, min] of [[TEXT_ROLES, TEXT_SURFACES, 4.5], [MARK_ROLES, MARK_SURFACES, 3]]) {
      for (const role of roles) for (const surface of surfaces) {
        const ratio = contrast(col(role), col(surface));
        rows.push({ env: env.name, role, surface, ratio: Math.round(ratio * 100) / 100, min, ok: ratio >= min });
      }
    }
  }
  return rows;
}

// ---- twins of the component style sheets ---------------------------------------------------------

// FNV-1a, 32 bits, as eight hex digits.
function fnv(text) {
  let h = 0x811c9dc5;
  for (const ch of new TextEncoder().encode(text)) { h ^= ch; h = Math.imul(h, 0x01000193) >>> 0; }
  return h.toString(16).padStart(8, '0');
}
const norm = (s) => s.replace(/\s+/g, ' ').replace(/\(\s+/g, '(').replace(/\s+\)/g, ')').trim();
export const mixVar = (expr) => `--ov-mix-${fnv(norm(expr))}`;

// The outermost color-mix(...) expressions of a value, in order.
export function mixesIn(value) {
  const out = [];
  let i = 0;
  while ((i = value.indexOf('color-mix(', i)) >= 0) {
    let depth = 0, j = i + 'color-mix'.length;
    for (; j < value.length; j++) { if (value[j] === '(') depth++; else if (value[j] === ')' && --depth === 0) break; }
    out.push(value.slice(i, j + 1));
    i = j + 1;
  }
  return out;
}

// Rules of a sheet with their enclosing at-rules: [{at: ['@media …'], selector, decls: [[prop, value]]}].
// Blocks under `@supports not (…color-mix…)` are the hand-written fallbacks and are left alone.
export function parseRules(css) {
  const src = stripComments(withoutTwins(css));
  const rules = [];
  const walk = (text, at) => {
    let i = 0;
    while (i < text.length) {
      const open = text.indexOf('{', i);
      if (open < 0) break;
      const head = text.slice(i, open).trim().replace(/\s+/g, ' ');
      let depth = 1, j = open + 1;
      while (j < text.length && depth) { if (text[j] === '{') depth++; else if (text[j] === '}') depth--; j++; }
      const body = text.slice(open + 1, j - 1);
      if (head.startsWith('@')) {
        if (/^@(media|container|supports)/.test(head) && !/^@supports not/.test(head)) walk(body, [...at, head]);
      } else {
        const decls = [];
        for (const part of splitDecls(body)) {
          const k = part.indexOf(':');
          if (k > 0) decls.push([part.slice(0, k).trim(), part.slice(k + 1).trim()]);
        }
        rules.push({ at, selector: head, decls });
      }
      i = j;
    }
  };
  walk(src, []);
  return rules;
}

// A mix can be precomputed when every var() it reads is a token of the kit and it mixes no
// current colour.
function fixedMix(expr, vals) {
  if (/currentcolor/i.test(expr)) return false;
  for (const [, name] of expr.matchAll(/var\((--[\w-]+)/g)) {
    if (!vals.has(name) || RUNTIME_TOKENS.has(name)) return false;
    if (mixInfo(vals.get(name), vals).runtime) return false;
  }
  return true;
}

// The twins of one rule sheet: {rules: [{at, selector, decls}], vars: Map(name → expr)}.
export function ruleTwins(css, blocks) {
  const base = envValues(blocks, ENVS[0]);
  const vars = new Map();
  const rules = [];
  for (const r of parseRules(css)) {
    const decls = [];
    for (const [prop, value] of r.decls) {
      if (prop.startsWith('--')) continue;
      const mixes = mixesIn(value);
      if (!mixes.length || !mixes.every((m) => fixedMix(m, base))) continue;
      let v = value;
      for (const m of mixes) { const name = mixVar(m); vars.set(name, norm(m)); v = v.replace(m, `var(${name})`); }
      decls.push([prop, v]);
    }
    if (decls.length) rules.push({ at: r.at, selector: r.selector, decls });
  }
  return { rules, vars };
}

// The value of every mix variable of a sheet in each environment: {env: [[name, colour]]}.
export function ruleTwinValues(css, blocks) {
  const { vars } = ruleTwins(css, blocks);
  const out = {};
  for (const env of ENVS) {
    const vals = envValues(blocks, env);
    out[env.name] = [...vars].map(([name, expr]) => [name, formatColour(resolveColour(expr, vals))]);
  }
  return out;
}

export function renderRuleSheet(css, blocks) {
  const { rules } = ruleTwins(css, blocks);
  const values = ruleTwinValues(css, blocks);
  const lines = ['/* twins:begin */', '/* Written by tools/mixes.mjs — do not edit by hand. */', `${SUPPORTS} {`];
  for (const r of rules) {
    const pad = '  '.repeat(r.at.length + 1);
    for (const [k, a] of r.at.entries()) lines.push(`${'  '.repeat(k + 1)}${a} {`);
    lines.push(`${pad}${r.selector} { ${r.decls.map(([p, v]) => `${p}: ${v};`).join(' ')} }`);
    for (let k = r.at.length - 1; k >= 0; k--) lines.push(`${'  '.repeat(k + 1)}}`);
  }
  for (const env of ENVS) {
    if (!values[env.name].length) continue;
    lines.push(`  ${env.selector} {`);
    for (const [k, v] of values[env.name]) lines.push(`    ${k}: ${v};`);
    lines.push('  }');
  }
  lines.push('}', '/* twins:end */');
  const block = lines.join('\n');
  if (/\/\* twins:begin \*\/[\s\S]*?\/\* twins:end \*\//.test(css)) return css.replace(/\/\* twins:begin \*\/[\s\S]*?\/\* twins:end \*\//, () => block);
  return `${css.replace(/\s*$/, '')}\n\n${block}\n`;
}

// ---- command line ----------------------------------------------------------------------------

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const kit = loadKit();
  const rendered = renderSheets(kit);
  const mode = process.argv[2] ?? '';
  const failing = contrastReport(kit.blocks).filter((r) => !r.ok);
  const rules = Object.fromEntries(RULE_SHEETS.map((f) => [f, readFileSync(f, 'utf8')]));
  const renderedRules = Object.fromEntries(Object.entries(rules).map(([f, css]) => [f, renderRuleSheet(css, kit.blocks)]));
  if (mode === '--write') {
    for (const [f, css] of Object.entries(rendered)) writeFileSync(join(KIT, f), css);
    for (const [f, css] of Object.entries(renderedRules)) writeFileSync(f, css);
  } else if (mode !== '--check') {
    for (const [env, twins] of Object.entries(allTwins(kit.blocks))) {
      console.log(`${env}:`);
      for (const [k, v] of twins) console.log(`  ${k}: ${v}`);
    }
  }
  for (const r of failing) console.log(`contrast: ${r.env} ${r.role} on ${r.surface} is ${r.ratio}:1, below ${r.min}:1`);
  let stale = false;
  if (mode === '--check') {
    for (const [f, css] of Object.entries(rendered)) {
      if (css !== kit.sheets[f]) { console.log(`mixes: the twins of ${f} are stale (node tools/mixes.mjs --write)`); stale = true; }
    }
    for (const [f, css] of Object.entries(renderedRules)) {
      if (css !== rules[f]) { console.log(`mixes: the twins of ${f} are stale (node tools/mixes.mjs --write)`); stale = true; }
    }
  }
  process.exit(mode === '--check' && (stale || failing.length) ? 1 : 0);
}
