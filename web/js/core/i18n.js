// Text catalogues: every text shown to people is looked up here by a dotted key.
// The language is chosen once, when this module loads, from localStorage
// `ombrel.locale`; a language without a catalogue, or storage that cannot be read,
// leaves the page in English. Missing texts of another language fall back to English.

import { EN } from './i18n/en.js';
import { CS } from './i18n/cs.js';

const CATALOGUES = { en: EN, cs: CS };
const LOCALE_KEY = 'ombrel.locale';

function chooseLocale() {
  try {
    const stored = globalThis.localStorage?.getItem(LOCALE_KEY);
    if (typeof stored === 'string' && Object.hasOwn(CATALOGUES, stored)) return stored;
  } catch {
    // storage switched off or private mode: stay English
  }
  return 'en';
}

const locale = chooseLocale();
const current = CATALOGUES[locale];

// Resolved text leaves of the current language by key. Only keys that name a text
// are kept, so the map never grows beyond the catalogue.
const textCache = new Map();
let pluralRules = null;

function walk(root, key) {
  let node = root;
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object') return undefined;
    node = Object.hasOwn(node, part) ? node[part] : undefined;
  }
  return node;
}

function lookup(key, test) {
  const node = walk(current, key);
  if (test(node) || locale === 'en') return node;
  return walk(EN, key);
}

const isText = (node) => typeof node === 'string';
const isForms = (node) => node !== null && typeof node === 'object';

function fill(text, params) {
  if (params === null || typeof params !== 'object') return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.hasOwn(params, name) ? String(params[name]) : whole);
}

/** The text of `key` with `{name}` placeholders filled from `params`. */
export function t(key, params, fallback) {
  let text = textCache.get(key);
  if (text === undefined) {
    const node = typeof key === 'string' ? lookup(key, isText) : undefined;
    if (typeof node === 'string') {
      text = node;
      textCache.set(key, text);
    } else {
      text = typeof fallback === 'string' ? fallback : String(key);
    }
  }
  return params === undefined ? text : fill(text, params);
}

/** The plural form of `key` for `count`, with `{count}` and `params` filled in. */
export function tn(key, count, params, fallback) {
  const node = typeof key === 'string' ? lookup(key, isForms) : undefined;
  const forms = isForms(node) ? node : isForms(fallback) ? fallback : {};
  pluralRules ??= new Intl.PluralRules(locale);
  const category = pluralRules.select(count);
  let text = forms[category];
  if (typeof text !== 'string') text = forms.other;
  if (typeof text !== 'string') text = String(key);
  const all = { count };
  if (params !== null && typeof params === 'object') Object.assign(all, params);
  return fill(text, all);
}

export function getLocale() {
  return locale;
}

export function availableLocales() {
  return Object.keys(CATALOGUES);
}

export function fmtNumber(n, opts) {
  return new Intl.NumberFormat(locale, opts).format(n);
}

export function fmtDate(date, opts) {
  return new Intl.DateTimeFormat(locale, opts ?? { dateStyle: 'medium', timeStyle: 'short' }).format(date);
}

export function fmtRelative(value, unit) {
  return new Intl.RelativeTimeFormat(locale, { numeric: 'auto' }).format(value, unit);
}
