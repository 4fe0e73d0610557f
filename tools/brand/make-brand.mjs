#!/usr/bin/env node
// Draws the kit's brand files and shell marks from the geometry the markup module uses, so the
// page's marks and the shipped files are the same drawing.
//
//   brand/mark-on-dark.svg, mark-on-light.svg, mark-mono.svg   the product mark
//   brand/tile-<edition>.svg                                    the edition tiles (one per word)
//   brand/lockup-<edition>-<horizontal|stacked>-on-<dark|light>.svg
//   marks/gnu-bash.svg                                          the Bash mark from simple-icons
//   marks/zsh-logomark.svg, zsh-logomark-white.svg              the Zsh mark from simple-icons
//   marks/LICENSE-CC-BY-SA-4.0.txt                              the Zsh mark's licence, from the
//                                                               copyright file of Debian's
//                                                               adwaita-icon-theme package
//
// usage: node tools/brand/make-brand.mjs
import { mkdirSync, readFileSync, writeFileSync, copyFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { MARK_GEOMETRY, markArt, tileArt, EDITION_WORDS } from '../../web/vendor/ombrel-ui/markup.js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const kit = join(root, 'web', 'vendor', 'ombrel-ui');
const icons = join(root, 'web', 'node_modules', 'simple-icons');

const NOTICE = '<!-- Ombrel Vask brand artwork, drawn by the Ombrel project (tools/brand/make-brand.mjs). -->';
const GROUND = {
  dark: { h: '#23808f', dots: '#7ad8f8', text: '#dadde2', sub: '#3aa3b3' },
  light: { h: '#073a44', dots: '#00697a', text: '#1f2530', sub: '#073a44' },
};
const TILES = {
  vorn: { tile: '#262b33', mark: '#8fb7bf', dots: '#7ad8f8', 'icon-edge': '#6b7482', wait: '#d29922' },
  zan: { tile: '#12858c', mark: '#f2f7f8', dots: '#c9f3ff', 'icon-edge': '#5fc0c7', wait: '#ffdb80' },
  tavi: { tile: '#1c3a86', mark: '#e8edf2', dots: '#7ad8f8', 'icon-edge': '#4368c8', wait: '#d29922' },
};
const FONT = "font-family=\"'Cascadia Mono', ui-monospace, monospace\"";

const doc = (viewBox, title, body, w, h) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${viewBox}"${w ? ` width="${w}" height="${h}"` : ''} role="img">\n${NOTICE}\n<title>${title}</title>\n${body}\n</svg>\n`;

function write(rel, text) {
  const p = join(kit, rel);
  mkdirSync(dirname(p), { recursive: true });
  writeFileSync(p, text);
}

const mark = (g) => markArt({ colours: GROUND[g] });
write('brand/mark-on-dark.svg', doc(MARK_GEOMETRY.viewBox, 'Ombrel Vask', mark('dark')));
write('brand/mark-on-light.svg', doc(MARK_GEOMETRY.viewBox, 'Ombrel Vask', mark('light')));
write('brand/mark-mono.svg', doc(MARK_GEOMETRY.viewBox, 'Ombrel Vask', markArt({ mono: true, colours: { h: 'currentColor', dots: 'currentColor' } })));

const tile = (e) => tileArt(e, { colours: TILES[e] });
for (const e of Object.keys(EDITION_WORDS)) {
  const title = `Ombrel Vask ${EDITION_WORDS[e]}`;
  write(`brand/tile-${e}.svg`, doc('0 0 100 100', title, tile(e)));
  for (const g of ['dark', 'light']) {
    const c = GROUND[g];
    const lead = e === 'vorn' ? `<g transform="translate(0 -2)">${mark(g)}</g>` : `<g transform="scale(0.6)">${tile(e)}</g>`;
    write(`brand/lockup-${e}-horizontal-on-${g}.svg`, doc('0 0 300 60', title,
      `${lead}\n<text x="72" y="40" ${FONT} font-size="28" letter-spacing="-1.1" fill="${c.text}">Ombrel Vask</text>\n` +
      `<text x="252" y="40" ${FONT} font-size="13" letter-spacing="1.8" fill="${c.sub}">${EDITION_WORDS[e].toUpperCase()}</text>`));
    const leadS = e === 'vorn' ? `<g transform="translate(50 0) scale(1.6)">${mark(g)}</g>` : `<g transform="translate(50 0)">${tile(e)}</g>`;
    write(`brand/lockup-${e}-stacked-on-${g}.svg`, doc('0 0 200 200', title,
      `${leadS}\n<text x="100" y="136" text-anchor="middle" ${FONT} font-size="26" letter-spacing="-1" fill="${c.text}">Ombrel</text>\n` +
      `<text x="100" y="164" text-anchor="middle" ${FONT} font-size="26" letter-spacing="-1" fill="${c.text}">Vask</text>\n` +
      `<text x="100" y="188" text-anchor="middle" ${FONT} font-size="12" letter-spacing="1.7" fill="${c.sub}">${EDITION_WORDS[e].toUpperCase()}</text>`));
  }
}

// Shell marks: the shells' published marks as the npm package simple-icons carries them, each
// path unchanged, with its attribution and licence notice as a comment. Bash: single-coloured in
// its brand green, which reads on dark and light grounds; simple-icons' data records its source,
// the official Bash logo, under the MIT licence. Zsh: coloured for light grounds and white for
// dark ones, under CC BY-SA 4.0.
const iconPath = (slug) => /<path d="([^"]+)"/.exec(readFileSync(join(icons, 'icons', `${slug}.svg`), 'utf8'))[1];
const iconData = (slug) => JSON.parse(readFileSync(join(icons, 'data', 'simple-icons.json'), 'utf8')).find((i) => i.slug === slug);
const bash = iconData('gnubash');
if (bash?.license?.type !== 'MIT') throw new Error(`simple-icons no longer records the Bash mark as MIT (${JSON.stringify(bash?.license)}): check its notice`);
write('marks/gnu-bash.svg', `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" role="img">
<!-- GNU Bash logomark, the official Bash logo (${bash.source}), under the MIT licence as recorded by the npm package simple-icons, from which it is taken (see DISCLAIMER-simple-icons.md); the path is unchanged. -->
<title>GNU Bash</title>
<path fill="#${bash.hex}" d="${iconPath('gnubash')}"/>
</svg>
`);
const zshNotice = `<!-- Zsh logomark, the Zsh project's logo (${iconData('zsh').source}), as published in the npm package simple-icons (see DISCLAIMER-simple-icons.md), under the Creative Commons Attribution-ShareAlike 4.0 International licence (CC BY-SA 4.0, see LICENSE-CC-BY-SA-4.0.txt); the path is unchanged. -->`;
for (const [file, fill] of [['marks/zsh-logomark.svg', '#F15A24'], ['marks/zsh-logomark-white.svg', '#FFFFFF']]) {
  write(file, `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" role="img">\n${zshNotice}\n<title>Zsh</title>\n<path fill="${fill}" d="${iconPath('zsh')}"/>\n</svg>\n`);
}
// The licence text: the CC-BY-SA-4.0 stanza of a Debian copyright file, its continuation lines
// unindented and its " ." lines made empty.
const ADWAITA = '/usr/share/doc/adwaita-icon-theme/copyright';
let copyright;
try { copyright = readFileSync(ADWAITA, 'utf8'); } catch { throw new Error(`${ADWAITA} is missing: apt-get install adwaita-icon-theme`); }
const stanza = /^License: CC-BY-SA-4\.0\n((?: .*\n)+)/m.exec(copyright)?.[1];
if (!stanza || !stanza.includes('Attribution-ShareAlike 4.0 International Public License')) throw new Error(`no CC BY-SA 4.0 text in ${ADWAITA}`);
write('marks/LICENSE-CC-BY-SA-4.0.txt', stanza.split('\n').map((l) => (l === ' .' ? '' : l.slice(1))).join('\n').trimEnd() + '\n');
copyFileSync(join(icons, 'LICENSE.md'), join(kit, 'marks', 'LICENSE-CC0-1.0.txt'));
copyFileSync(join(icons, 'DISCLAIMER.md'), join(kit, 'marks', 'DISCLAIMER-simple-icons.md'));
