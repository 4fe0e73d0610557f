#!/usr/bin/env bash
# Puts the kit's fonts in place: Cascadia Mono's normal-style WOFF2 files from npm
# (@fontsource-variable/cascadia-mono, SIL OFL 1.1), one file per unicode-range block, their
# weight axis clamped to 400..700 (the weights the kit declares) and otherwise unchanged, and
# the "Ombrel Keys" face built from Debian's Fira Code.
# Run after changing either package, then `tools/kit-manifest.sh` to refresh MANIFEST.
set -euo pipefail
command -v woff2_compress >/dev/null || { echo "update.sh: needs Debian's woff2 package (apt-get install woff2)" >&2; exit 1; }
root=$(cd "$(dirname "$0")/../.." && pwd)
src=$root/web/node_modules/@fontsource-variable/cascadia-mono
out=$root/web/vendor/ombrel-ui/fonts
mkdir -p "$out"
for sub in latin latin-ext braille symbols2 greek cyrillic cyrillic-ext vietnamese; do
  /usr/bin/python3 "$root/tools/fonts/clamp-weight.py" "$src/files/cascadia-mono-$sub-wght-normal.woff2" "$out/cascadia-mono-$sub.woff2"
done
# The package's licence file begins with the packager's attribution; the font's own copyright
# (its name table) goes first instead, then the licence text unchanged.
ofl=$(sed '1,/^$/d' "$src/LICENSE")
{
  echo 'Cascadia Mono'
  echo 'Copyright (c) 2019 - Present, Microsoft Corporation, with Reserved Font Name Cascadia Code.'
  echo 'Modified: the normal-style WOFF2 files of the npm package @fontsource-variable/cascadia-mono,'
  echo 'their weight axis clamped to 400..700 by fontTools, glyphs and names unchanged.'
  echo
  echo "$ofl"
} >"$out/LICENSE-CascadiaMono.txt"
{
  echo 'Ombrel Keys'
  echo 'A modified subset of Fira Code (Debian package fonts-firacode):'
  echo 'Copyright (c) 2014, Nikita Prokopov (http://tonsky.me), Mozilla Foundation, Telefonica S.A.'
  echo 'Modified by the Ombrel project: only the eight key symbols U+2318 U+2325 U+21E7 U+2303 U+238B'
  echo 'U+232B U+2326 U+21EA, rescaled and refitted to a cell of 1,200 of 2,048 units with Cascadia'
  echo "Mono's vertical metrics, renamed \"Ombrel Keys\"."
  echo
  echo "$ofl"
} >"$out/LICENSE-OmbrelKeys.txt"
/usr/bin/python3 "$root/tools/fonts/make-keys.py" /usr/share/fonts/truetype/firacode/FiraCode-Regular.ttf \
  "$out/cascadia-mono-braille.woff2" "$out/ombrel-keys.woff2"
