// The design kit outside the browser: the precomputed colour mixes and the contrast rules,
// the release record, the fonts (read back with fontTools) and the markup module's pure parts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import {
  KIT, loadKit, allTwins, contrast, contrastReport, parseColour, mix, formatColour,
} from '../../../tools/mixes.mjs';
import {
  stateName, STATES, contextFillLevel, contextToneWeights, contextCacheStage, shortcutParts, shortcutName, arrangeMenu,
  ICON_NAMES, TYPE_MARK_NAMES, typeName,
} from '../../../web/vendor/ombrel-ui/markup.js';

const root = join(KIT, '..', '..', '..');
const kit = loadKit();
const twins = allTwins(kit.blocks);
const twin = (env, name) => twins[env].find(([k]) => k === name)?.[1];

test('the twins in the style sheets are the ones tools/mixes.mjs computes, and every contrast rule holds', () => {
  const r = spawnSync(process.execPath, [join(root, 'tools', 'mixes.mjs'), '--check'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

test('telling twins', () => {
  const rows = [
    ['dark', '--waiting-bg', 'rgba(217, 162, 46, 0.18)'], ['light', '--waiting-bg', '#e0d6c2'],
    ['dark', '--dead', '#be8e98'], ['dark', '--starting', '#5ea57f'], ['dark', '--compacting', '#49a157'],
    ['matrix', '--compacting', '#45a253'], ['taluv', '--compacting', '#4aa35c'], ['dark', '--view-frame', '#81848b'],
    ['dark', '--active-border', '#5b879a'], ['matrix', '--active-border', '#2d7468'], ['taluv', '--active-border', '#975979'],
    ['light', '--dead', '#8e414b'], ['light', '--compacting', '#368251'], ['light', '--active-border', '#6a999d'],
    ['dark', '--sess-surface', 'rgba(255, 255, 255, 0.03)'], ['matrix', '--resume-bg', 'rgba(43, 179, 163, 0.12)'],
  ];
  for (const [env, name, want] of rows) assert.equal(twin(env, name), want, `${env} ${name}`);
  // The light theme's session surfaces are plain colours, so they have no twin there.
  for (const n of ['--sess-surface', '--sess-surface-idle', '--sess-surface-busy']) assert.equal(twin('light', n), undefined);
  // Nothing that mixes the run-time view colour is precomputed.
  for (const env of Object.keys(twins)) assert.equal(twin(env, '--view-active'), undefined);
  // Every mix token has its twin in every environment where it is a mix.
  const mixTokens = ['--dead', '--starting', '--compacting', '--waiting-bg', '--waiting-bg-peak', '--idle-bg', '--done-bg', '--dead-bg',
    '--working-bg', '--starting-bg', '--compacting-bg', '--unknown-bg', '--resume-bg', '--view-frame', '--active-border'];
  for (const env of Object.keys(twins)) for (const t of mixTokens) assert.ok(twin(env, t), `${env} ${t}`);
});

test('colour mixing follows CSS Color 5 (premultiplied, normalised percentages)', () => {
  const red = parseColour('#ff0000'), blue = parseColour('#0000ff'), clear = parseColour('transparent');
  assert.equal(formatColour(mix(red, 0.5, blue, null)), '#800080');
  assert.equal(formatColour(mix(red, 0.3, clear, null)), 'rgba(255, 0, 0, 0.3)');
  assert.equal(formatColour(mix(red, 0.2, blue, 0.2)), 'rgba(128, 0, 128, 0.4)', 'a sum under 100 % scales the alpha');
  assert.equal(formatColour(mix(parseColour('rgba(0, 0, 255, 0.5)'), 0.5, red, 0.5)), 'rgba(170, 0, 85, 0.75)');
});

test('the WCAG 2 contrast formula and the palette rules', () => {
  // Reference ratios from the WCAG 2 definition of relative luminance.
  assert.equal(Math.round(contrast(parseColour('#000'), parseColour('#fff')) * 100) / 100, 21);
  assert.equal(Math.round(contrast(parseColour('#777777'), parseColour('#ffffff')) * 100) / 100, 4.48);
  assert.equal(Math.round(contrast(parseColour('#767676'), parseColour('#ffffff')) * 100) / 100, 4.54);
  const rows = contrastReport(kit.blocks);
  assert.ok(rows.length >= 4 * (6 * 6 + 8 * 2));
  assert.deepEqual(rows.filter((r) => !r.ok), []);
});

test('MANIFEST lists every file of the kit and sha256sum -c accepts it', () => {
  const manifest = readFileSync(join(KIT, 'MANIFEST'), 'utf8');
  assert.match(manifest, /^# ombrel-storybook 0\.88\.1\n/);
  assert.equal(readFileSync(join(KIT, 'VERSION'), 'utf8'), 'ombrel-storybook 0.88.1\n');
  const r = spawnSync('sha256sum', ['-c', '--strict', 'MANIFEST'], { cwd: KIT, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  const listed = new Set(manifest.split('\n').filter((l) => l && !l.startsWith('#')).map((l) => l.slice(66)));
  const walk = (d) => readdirSync(d).flatMap((f) => (statSync(join(d, f)).isDirectory() ? walk(join(d, f)) : [join(d, f)]));
  const files = walk(KIT).map((f) => relative(KIT, f)).filter((f) => f !== 'MANIFEST');
  assert.deepEqual(files.filter((f) => !listed.has(f)), [], 'files missing from MANIFEST (tools/kit-manifest.sh)');
  for (const f of ['fonts/LICENSE-CascadiaMono.txt', 'fonts/LICENSE-OmbrelKeys.txt', 'marks/LICENSE-CC0-1.0.txt', 'marks/LICENSE-CC-BY-SA-4.0.txt']) assert.ok(listed.has(f), f);
});

test('the shell marks are the published ones from simple-icons, paths unchanged, each with its attribution and licence', () => {
  const icons = join(root, 'web', 'node_modules', 'simple-icons');
  const data = JSON.parse(readFileSync(join(icons, 'data', 'simple-icons.json'), 'utf8'));
  const published = (slug) => /<path d="([^"]+)"/.exec(readFileSync(join(icons, 'icons', `${slug}.svg`), 'utf8'))[1];
  const mark = (f) => readFileSync(join(KIT, 'marks', f), 'utf8');
  const parts = (svg) => ({ notice: /<!--([\s\S]*?)-->/.exec(svg)?.[1] ?? '', path: /<path fill="([^"]+)" d="([^"]+)"/.exec(svg)?.slice(1) });

  const bash = parts(mark('gnu-bash.svg'));
  assert.deepEqual(bash.path, [`#${data.find((i) => i.slug === 'gnubash').hex}`, published('gnubash')], 'one colour, the published path');
  assert.equal(data.find((i) => i.slug === 'gnubash').license.type, 'MIT');
  assert.match(bash.notice, /GNU Bash logomark.*MIT licence.*simple-icons/);
  for (const [f, fill] of [['zsh-logomark.svg', '#F15A24'], ['zsh-logomark-white.svg', '#FFFFFF']]) {
    const zsh = parts(mark(f));
    assert.deepEqual(zsh.path, [fill, published('zsh')], f);
    assert.match(zsh.notice, /Zsh logomark.*CC BY-SA 4\.0, see LICENSE-CC-BY-SA-4\.0\.txt/, f);
    assert.doesNotMatch(zsh.notice, /CC0/, f);
  }
  const text = mark('LICENSE-CC-BY-SA-4.0.txt');
  assert.match(text, /^http:\/\/creativecommons\.org\/licenses\/by-sa\/4\.0\/\n\nAttribution-ShareAlike 4\.0 International\n/);
  assert.match(text, /Creative Commons Attribution-ShareAlike 4\.0 International Public\nLicense/);
  assert.match(text, /Section 8 -- Interpretation\./);
  assert.doesNotMatch(text, /^ \.$/m, 'no Debian continuation marks left');
});

const py = (code) => JSON.parse(execFileSync('/usr/bin/python3', ['-c', code], { encoding: 'utf8' }));

test('fontTools reads back the key face: eight symbols on Cascadia Mono\'s cell and vertical metrics', () => {
  const keys = join(KIT, 'fonts', 'ombrel-keys.woff2');
  const cascadia = join(KIT, 'fonts', 'cascadia-mono-braille.woff2');
  const info = py(`
import json; from fontTools.ttLib import TTFont
def m(p, outlines):
    t = TTFont(p); cm = t.getBestCmap(); g = t['glyf'] if outlines else None
    o = {'upm': t['head'].unitsPerEm, 'family': t['name'].getDebugName(1),
         'v': [t['hhea'].ascent, t['hhea'].descent, t['hhea'].lineGap, t['OS/2'].sTypoAscender, t['OS/2'].sTypoDescender, t['OS/2'].usWinAscent, t['OS/2'].usWinDescent],
         'cps': sorted(cm)}
    o['glyphs'] = {hex(c): [t['hmtx'][cm[c]][0], g[cm[c]].xMin, g[cm[c]].xMax] for c in cm} if g else {}
    return o
print(json.dumps({'keys': m(${JSON.stringify(keys)}, True), 'cascadia': m(${JSON.stringify(cascadia)}, False)}))`);
  const want = [0x21e7, 0x21ea, 0x2303, 0x2318, 0x2325, 0x2326, 0x232b, 0x238b];
  assert.equal(info.keys.family, 'Ombrel Keys');
  assert.equal(info.keys.upm, 2048);
  assert.deepEqual(info.keys.cps, want);
  for (const c of want) {
    const [adv, x0, x1] = info.keys.glyphs[`0x${c.toString(16)}`];
    assert.equal(adv, 1200);
    assert.ok(x0 >= 0 && x1 <= 1200, `ink of U+${c.toString(16)} inside the cell`);
  }
  assert.deepEqual(info.keys.v, info.cascadia.v);
});

test('Cascadia Mono ships from npm with its weight axis clamped to 400–700, its braille block complete at the cell width', () => {
  const npm = join(root, 'web', 'node_modules', '@fontsource-variable', 'cascadia-mono', 'files');
  const subsets = ['latin', 'latin-ext', 'braille', 'symbols2', 'greek', 'cyrillic', 'cyrillic-ext', 'vietnamese'];
  const faces = py(`
import json; from fontTools.ttLib import TTFont
def f(p):
    t = TTFont(p)
    return {'axes': [[a.axisTag, a.minValue, a.defaultValue, a.maxValue] for a in t['fvar'].axes], 'cps': sorted(t.getBestCmap()), 'family': t['name'].getDebugName(1)}
print(json.dumps({s: [f(${JSON.stringify(KIT)} + '/fonts/cascadia-mono-' + s + '.woff2'), f(${JSON.stringify(npm)} + '/cascadia-mono-' + s + '-wght-normal.woff2')] for s in ${JSON.stringify(subsets)}}))`);
  for (const s of subsets) {
    const [kit, pkg] = faces[s];
    assert.deepEqual(kit.axes, [['wght', 400, 400, 700]], s);
    assert.deepEqual(pkg.axes, [['wght', 200, 400, 700]], `${s}: the package's own range`);
    assert.deepEqual([kit.family, kit.cps], [pkg.family, pkg.cps], `${s}: the same face and characters`);
  }
  const braille = py(`
import json; from fontTools.ttLib import TTFont
t = TTFont(${JSON.stringify(join(KIT, 'fonts', 'cascadia-mono-braille.woff2'))}); cm = t.getBestCmap()
print(json.dumps({'missing': [c for c in range(0x2800, 0x2900) if c not in cm], 'advances': sorted({t['hmtx'][cm[c]][0] for c in range(0x2800, 0x2900) if c in cm}), 'upm': t['head'].unitsPerEm}))`);
  assert.deepEqual(braille, { missing: [], advances: [1200], upm: 2048 });
  const css = readFileSync(join(KIT, 'tokens.css'), 'utf8');
  for (const s of subsets) assert.ok(css.includes(`url('fonts/cascadia-mono-${s}.woff2')`), s);
  assert.match(css, /unicode-range: U\+2800-28FF;/);
  assert.match(css, /font-family: 'Ombrel Keys';[\s\S]*?unicode-range: U\+21E7, U\+21EA, U\+2303, U\+2318, U\+2325, U\+2326, U\+232B, U\+238B;/);
});

test('state names, context levels and gauge weights', () => {
  assert.equal(Object.keys(STATES).length, 13);
  for (const [input, want] of [['waiting', 'waiting'], ['nope', 'unknown'], ['', 'unknown'], [null, 'unknown'], ['toString', 'unknown'], ['__proto__', 'unknown']]) {
    assert.equal(stateName(input), want, String(input));
  }
  assert.equal(STATES.unknown.glyph, 'ring');
  assert.equal(STATES.unknown.wants, 'no state reported');
  for (const [d, want] of [
    [{}, 'unknown'], [{ used: 1200 }, 'count'], [{ fraction: NaN }, 'unknown'], [{ fraction: 1.2 }, 'unknown'], [{ fraction: -1 }, 'unknown'],
    [{ fraction: '0.5' }, 'unknown'], [{ fraction: 0 }, 'ok'], [{ fraction: 0.79 }, 'ok'], [{ fraction: 0.8 }, 'warn'], [{ fraction: 1 }, 'warn'],
    [{ fraction: 0.6, warnAt: 0.5 }, 'warn'],
  ]) assert.equal(contextFillLevel(d), want, JSON.stringify(d));
  for (const [f, want] of [[0, { mid: 0, high: 0, tone: 0 }], [0.25, { mid: 50, high: 0, tone: 5 }], [0.75, { mid: 100, high: 50, tone: 15 }], [1, { mid: 100, high: 100, tone: 20 }], [0.333, { mid: 66.6, high: 0, tone: 7 }]]) {
    assert.deepEqual(contextToneWeights(f), want, String(f));
  }
  assert.equal(contextCacheStage('soon', 'ok'), 'soon');
  assert.equal(contextCacheStage('soon', 'unknown'), null);
  assert.equal(contextCacheStage('weird', 'warn'), null);
});

test('shortcut caps and spoken names', () => {
  const rows = [
    [{ chord: { mods: 'ctrl+shift', key: 'KeyK' }, mac: true }, ['ctrl', 'shift'], ['K'], 'Control+Shift+K'],
    [{ chord: { mods: 'meta+alt', code: 'Digit3' }, mac: true }, ['alt', 'meta'], ['3'], 'Option+Command+3'],
    [{ chord: { mods: 'meta+alt', code: 'Digit3' } }, ['alt', 'meta'], ['3'], 'Alt+Windows+3'],
    [{ chord: { mods: 'ctrl', keys: ['1', '2', '3', '4', '5', '6', '7', '8', '9'] } }, ['ctrl'], ['1–9'], 'Control+1 to 9'],
    [{ chord: { key: 'ArrowLeft' } }, [], ['←'], 'Left arrow'],
    [{ chord: { mods: 'shift', key: 'PageUp' } }, ['shift'], ['PgUp'], 'Shift+Page Up'],
    [{ chord: { key: 'Escape' } }, [], ['Esc'], 'Esc'],
    [{ chord: { code: 'BracketLeft' } }, [], ['['], '['],
    [{ text: 'Ctrl+Shift+C' }, ['ctrl', 'shift'], ['C'], 'Control+Shift+C'],
    [{ text: '⌘⇧ [ ]', mac: true }, ['shift', 'meta'], ['[', ']'], 'Shift+Command+[, ]'],
    [{ text: 'Ctrl+PgUp/PgDn' }, ['ctrl'], ['PgUp', 'PgDn'], 'Control+Page Up, Page Down'],
    [{ text: 'Ctrl+a/bc' }, ['ctrl'], ['a/bc'], 'Control+a/bc'],
  ];
  for (const [input, mods, keys, spoken] of rows) {
    const parts = shortcutParts(input);
    assert.deepEqual(parts, { mods, keys }, JSON.stringify(input));
    assert.equal(shortcutName(parts, { mac: input.mac }), spoken, JSON.stringify(input));
  }
});

test('menu items are arranged: dangerous ones last behind one separator, notes in the foot, no stray separators', () => {
  const lbl = (items) => arrangeMenu(items).map((i) => (i.separator ? '-' : i.note != null ? `(${i.note})` : i.label));
  assert.deepEqual(lbl([{ label: 'Delete', danger: true }, { separator: true }, { label: 'Rename' }, { separator: true }]), ['Rename', '-', 'Delete']);
  assert.deepEqual(lbl([{ separator: true }, { label: 'A' }, { separator: true }, { separator: true }, { label: 'B' }, { label: 'Kill', danger: true }, { note: 'v1' }]), ['A', '-', 'B', '-', 'Kill', '-', '(v1)']);
  assert.deepEqual(lbl([]), []);
  assert.deepEqual(lbl([null, { label: 'only' }]), ['only']);
});

test('icon names and type marks', () => {
  assert.deepEqual(ICON_NAMES, ['add', 'back', 'book', 'cache-expired', 'cache-late', 'cache-soon', 'close', 'collapse', 'copy', 'detach', 'error', 'expand', 'eye', 'folder', 'info', 'kill', 'limit', 'lock', 'machine', 'monitor', 'more', 'mute', 'ok', 'play', 'play-round', 'refresh', 'rename', 'resize', 'screen', 'search', 'settings', 'sleep', 'sound', 'sound-off', 'splitDown', 'splitRight', 'star', 'stop', 'terminal', 'warn', 'wrench']);
  assert.equal(TYPE_MARK_NAMES.tmux, 'screen');
  assert.equal(TYPE_MARK_NAMES.fish, 'terminal');
  assert.equal(TYPE_MARK_NAMES.python, undefined);
  assert.deepEqual(['claude', 'codex', 'powershell', 'bash', 'zsh', 'fish'].map(typeName), ['Claude Code', 'Codex CLI', 'PowerShell', 'Bash', 'Zsh', 'fish']);
});

test('the capitalised builders are records of create, update and destroy', async () => {
  const m = await import('../../../web/vendor/ombrel-ui/markup.js');
  const names = ['SessionRow', 'ResumeRow', 'Pane', 'Views', 'BadgeButton', 'ContextFill', 'RunnerPanel', 'RunnerTabs', 'Sessionbar', 'MailboxRow', 'Chat',
    'Composer', 'BusDirectory', 'ConsentDialog', 'ConsentSetting', 'DetailPanel', 'EmptyPane', 'SettingsShell', 'TileGrid', 'ViewPanel', 'Attention', 'FolderChip', 'RunnerOrder'];
  const lacking = names.flatMap((n) => ['create', 'update', 'destroy'].filter((f) => typeof m[n]?.[f] !== 'function').map((f) => `${n}.${f}`));
  assert.deepEqual(lacking, []);
});
