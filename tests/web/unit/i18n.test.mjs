// Text catalogues: their shape, the lookup rules, and plural choice against the
// platform's CLDR plural rules.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const I18N = new URL('../../../web/js/core/i18n.js', import.meta.url).href;
const { EN } = await import('../../../web/js/core/i18n/en.js');
const { CS } = await import('../../../web/js/core/i18n/cs.js');

const PLURAL_CATEGORIES = new Set(['zero', 'one', 'two', 'few', 'many', 'other']);
const isPlural = (node) => node !== null && typeof node === 'object'
  && Object.keys(node).length > 0 && Object.keys(node).every((k) => PLURAL_CATEGORIES.has(k))
  && Object.values(node).every((v) => typeof v === 'string');

function leaves(node, prefix = '', out = new Map()) {
  for (const [name, value] of Object.entries(node)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string' || isPlural(value)) out.set(key, value);
    else leaves(value, key, out);
  }
  return out;
}

const placeholders = (leaf) => new Set(
  (typeof leaf === 'string' ? [leaf] : Object.values(leaf)).flatMap((s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1])));

const AGE_KEYS = ['soft.title', 'soft.body', 'soft.update', 'soft.later',
  'firm.title', 'firm.body', 'firm.update', 'firm.later', 'link'].map((k) => `settings.updates.age.${k}`);

// A fresh instance of the module with localStorage as given (module-level language choice).
let instance = 0;
async function i18nWith(storage) {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'localStorage');
  Object.defineProperty(globalThis, 'localStorage', { configurable: true, get: storage });
  try {
    return await import(`${I18N}?instance=${++instance}`);
  } finally {
    if (saved) Object.defineProperty(globalThis, 'localStorage', saved);
    else delete globalThis.localStorage;
  }
}
const storing = (map) => () => ({ getItem: (k) => (Object.hasOwn(map, k) ? map[k] : null) });

test('the English catalogue holds 948 keys, 13 of them plural entries', () => {
  const en = leaves(EN);
  assert.equal(en.size, 948);
  assert.equal([...en.values()].filter(isPlural).length, 13);
  assert.deepEqual(Object.keys(EN.notify.waitingCount), ['other']);
});

test('Czech has the English tree without the nine age keys, with the same placeholders', () => {
  const en = leaves(EN);
  const cs = leaves(CS);
  assert.deepEqual([...cs.keys()].sort(), [...en.keys()].filter((k) => !AGE_KEYS.includes(k)).sort());
  for (const [key, leaf] of cs) {
    assert.equal(isPlural(leaf), isPlural(en.get(key)), key);
    assert.deepEqual(placeholders(leaf), placeholders(en.get(key)), key);
  }
  const pluralForms = Object.fromEntries([...cs].filter(([, v]) => isPlural(v)).map(([k, v]) => [k, Object.keys(v).sort().join(' ')]));
  for (const [key, forms] of Object.entries(pluralForms)) {
    const want = key === 'notify.waitingCount' ? 'few other'
      : key === 'settings.updates.sessionsSafeRemote' ? 'one other' : 'few many one other';
    assert.equal(forms, want, key);
  }
});

test('every literal key the modules look up exists in English', async () => {
  const en = leaves(EN);
  const files = [];
  const walkDir = async (dir) => {
    for (const entry of await readdir(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) await walkDir(full);
      else if (entry.name.endsWith('.js') && !full.includes(`${path.sep}i18n${path.sep}`)) files.push(full);
    }
  };
  await walkDir(path.join(ROOT, 'web/js'));
  let seen = 0;
  for (const file of files) {
    const text = await readFile(file, 'utf8');
    for (const m of text.matchAll(/\b(t|tn|translate|translateN)\(\s*'([\w.]+)'/g)) {
      seen++;
      const leaf = en.get(m[2]);
      assert.ok(leaf !== undefined, `${path.relative(ROOT, file)}: ${m[2]}`);
      assert.equal(isPlural(leaf), m[1] === 'tn' || m[1] === 'translateN', `${m[2]} looked up with ${m[1]}`);
    }
  }
  assert.ok(seen > 0);
});

test('lookups in English: fallbacks, keys, placeholders and plural nodes', async () => {
  const { t, tn, getLocale, availableLocales, fmtNumber, fmtDate, fmtRelative } = await i18nWith(storing({}));
  assert.equal(getLocale(), 'en');
  const when = new Date(Date.UTC(2026, 0, 2, 15, 4));
  assert.equal(fmtNumber(1234.5), '1,234.5');
  assert.equal(fmtNumber(0.256, { style: 'percent' }), '26%');
  assert.equal(fmtDate(when), new Intl.DateTimeFormat('en', { dateStyle: 'medium', timeStyle: 'short' }).format(when));
  assert.equal(fmtDate(when, { year: 'numeric' }), '2026');
  assert.equal(fmtRelative(-1, 'day'), 'yesterday');
  assert.equal(fmtRelative(3, 'hour'), 'in 3 hours');
  assert.deepEqual(availableLocales(), ['en', 'cs']);
  const rows = [
    [t('boot.editionMismatch.heading'), 'Edition mismatch'],
    [t('no.such.key', undefined, 'Fallback'), 'Fallback'],
    [t('no.such.key'), 'no.such.key'],
    [t('detail.backgroundTasks'), 'detail.backgroundTasks'], // a plural node is never returned as text
    [t('detail.backgroundTasks', undefined, 'tasks'), 'tasks'],
    [t('common'), 'common'],
    [t('notify.waitingBody'), '{name} finished and is waiting.'],
    [t('notify.waitingBody', {}), '{name} finished and is waiting.'],
    [t('notify.waitingBody', { name: 'api' }), 'api finished and is waiting.'],
    [t('notify.waitingBody', { constructor: 'x' }), '{name} finished and is waiting.'],
    [t('notify.waitingMore', { names: 'a, b', rest: 3 }), 'a, b +3'],
    [tn('detail.backgroundTasks', 1), '1 task'],
    [tn('detail.backgroundTasks', 0), '0 tasks'],
    [tn('detail.backgroundTasks', 2, { count: 'two' }), 'two tasks'],
    [tn('notify.waitingCount', 1, { names: 'api' }), '1 waiting: api'],
    [tn('no.such.plural', 3), 'no.such.plural'],
    [tn('no.such.plural', 1, undefined, { one: '{count} thing', other: '{count} things' }), '1 thing'],
    [tn('common.cancel', 2), 'common.cancel'],
  ];
  for (const [got, want] of rows) assert.equal(got, want);
});

test('Czech: its own texts, English for the missing age keys and few/other plural forms', async () => {
  const { t, tn, getLocale, fmtNumber } = await i18nWith(storing({ 'ombrel.locale': 'cs' }));
  assert.equal(getLocale(), 'cs');
  assert.equal(t('settings.updates.age.soft.title'), EN.settings.updates.age.soft.title);
  assert.equal(t('common.cancel'), CS.common.cancel);
  assert.notEqual(CS.common.cancel, EN.common.cancel);
  assert.equal(tn('detail.backgroundTasks', 2), CS.detail.backgroundTasks.few.replace('{count}', '2'));
  assert.equal(tn('detail.backgroundTasks', 5), CS.detail.backgroundTasks.other.replace('{count}', '5'));
  assert.equal(fmtNumber(1234.5), new Intl.NumberFormat('cs').format(1234.5));
});

test('a stored language without a catalogue, or storage that throws, stays English', async () => {
  for (const storage of [storing({ 'ombrel.locale': 'xx' }), () => { throw new Error('denied'); }]) {
    const { getLocale, t } = await i18nWith(storage);
    assert.equal(getLocale(), 'en');
    assert.equal(t('common.cancel'), 'Cancel');
  }
});

test('tn picks the CLDR category of Intl.PluralRules for 0–200 in en and cs', async () => {
  const probe = { one: 'one {count}', few: 'few {count}', many: 'many {count}', other: 'other {count}' };
  for (const [locale, storage] of [['en', storing({})], ['cs', storing({ 'ombrel.locale': 'cs' })]]) {
    const { tn } = await i18nWith(storage);
    const rules = new Intl.PluralRules(locale);
    for (let n = 0; n <= 200; n++) {
      assert.equal(tn('no.such.plural', n, undefined, probe), `${rules.select(n)} ${n}`, `${locale} ${n}`);
      const entry = locale === 'cs' ? CS.detail.backgroundTasks : EN.detail.backgroundTasks;
      const form = entry[rules.select(n)] ?? entry.other;
      assert.equal(tn('detail.backgroundTasks', n), form.replaceAll('{count}', String(n)));
    }
  }
});
