#!/usr/bin/env python3
"""Writes resources/THIRD-PARTY-NOTICES.html: the licences of what the program ships.

The npm packages whose files go into the asset table carry their licence
texts, which are copied in full from web/node_modules; the libraries the
program links are listed with their licences. Run it again when the
shipped packages change; the output is committed.
"""
import html
import json
import os

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
NPM = os.path.join(ROOT, 'web', 'node_modules')
SHIPPED = ['@xterm/xterm', '@xterm/addon-fit', '@xterm/addon-clipboard', '@xterm/addon-unicode11',
           '@xterm/addon-image', '@xterm/addon-progress', '@xterm/addon-web-links', '@xterm/addon-webgl',
           '@fontsource-variable/cascadia-mono', 'lucide-static']
KIT = os.path.join(ROOT, 'web', 'vendor', 'ombrel-ui')
# The design kit's own third-party files: its fonts and the shells' marks, with the licence
# text each ships beside it.
KIT_FILES = [
    ('Cascadia Mono (the kit\'s copy, its weight axis clamped)', 'SIL Open Font License 1.1', 'fonts/LICENSE-CascadiaMono.txt'),
    ('Ombrel Keys (a modified subset of Fira Code)', 'SIL Open Font License 1.1', 'fonts/LICENSE-OmbrelKeys.txt'),
    ('The Zsh logomark', 'CC BY-SA 4.0', 'marks/LICENSE-CC-BY-SA-4.0.txt'),
    ('simple-icons (the package the shell marks are taken from)', 'CC0 1.0', 'marks/LICENSE-CC0-1.0.txt'),
]
# Marks whose notice (the comment in the file) names their licence; no text of it ships here.
KIT_NOTICES = ['marks/gnu-bash.svg']
LINKED = [
    ('Boost (Asio, Beast)', 'Boost Software License 1.0'),
    ('OpenSSL 3', 'Apache License 2.0'),
    ('fmt', 'MIT License'),
    ('spdlog', 'MIT License'),
    ('nlohmann/json', 'MIT License'),
    ('toml11', 'MIT License'),
    ('RE2', 'BSD 3-Clause License'),
    ('utf8proc', 'MIT License and the Unicode data licence'),
    ('Brotli', 'MIT License'),
    ('GTK 3, GLib, GDK-Pixbuf', 'GNU Lesser General Public License 2.1 or later (linked dynamically)'),
    ('WebKitGTK 4.1, libsoup 3', 'GNU Lesser General Public License 2 or later and BSD licences (linked dynamically)'),
]


def main():
    parts = ['<!doctype html>', '<html lang="en">', '<head><meta charset="utf-8">',
             '<title>Ombrel Vask: third-party notices</title></head>', '<body>',
             '<h1>Third-party notices</h1>',
             '<p>Ombrel Vask ships or links the following software. Their licences follow.</p>',
             '<h2>Shipped in the program\'s front end</h2>']
    for name in SHIPPED:
        folder = os.path.join(NPM, name)
        meta = json.load(open(os.path.join(folder, 'package.json')))
        text = open(os.path.join(folder, 'LICENSE'), encoding='utf-8').read()
        parts.append(f'<h3>{html.escape(name)} {html.escape(meta["version"])} '
                     f'({html.escape(str(meta.get("license", "")))})</h3>')
        parts.append(f'<pre>{html.escape(text.strip())}</pre>')
    parts.append('<h2>The design kit\'s fonts and marks</h2>')
    for title, licence, rel in KIT_FILES:
        text = open(os.path.join(KIT, rel), encoding='utf-8').read()
        parts.append(f'<h3>{html.escape(title)} ({html.escape(licence)})</h3>')
        parts.append(f'<pre>{html.escape(text.strip())}</pre>')
    for rel in KIT_NOTICES:
        svg = open(os.path.join(KIT, rel), encoding='utf-8').read()
        notice = svg.split('<!--', 1)[1].split('-->', 1)[0].strip()
        parts.append(f'<h3>{html.escape(os.path.basename(rel))}</h3>')
        parts.append(f'<p>{html.escape(notice)}</p>')
    parts.append('<h2>Linked libraries</h2><ul>')
    for name, licence in LINKED:
        parts.append(f'<li>{html.escape(name)}: {html.escape(licence)}</li>')
    parts += ['</ul>', '</body>', '</html>', '']
    with open(os.path.join(ROOT, 'resources', 'THIRD-PARTY-NOTICES.html'), 'w', encoding='utf-8') as f:
        f.write('\n'.join(parts))


if __name__ == '__main__':
    main()
