#!/usr/bin/env python3
"""The fingerprint of a plugin folder, computed apart from the runner's code.

Usage:
  fingerprint.py DIR                 prints DIR's fingerprint
  fingerprint.py --header OUT DIR... writes a C++ header with one constant per
                                     folder, named after the folder

The digest input is, for every regular file below the folder sorted by its
relative name in byte order: the name (components joined by "/") as UTF-8,
one zero byte, the content length as a little-endian u64, the contents.
Anything that is neither a folder nor a regular file is an error.
"""
import hashlib
import os
import stat
import struct
import sys


def files(top):
    out = []
    stack = [(top, '')]
    while stack:
        folder, rel = stack.pop()
        for entry in os.scandir(folder):
            name = entry.name if not rel else rel + '/' + entry.name
            mode = entry.stat(follow_symlinks=False).st_mode
            if stat.S_ISDIR(mode):
                stack.append((entry.path, name))
            elif stat.S_ISREG(mode):
                out.append((name.encode('utf-8', 'surrogateescape').decode('utf-8', 'replace').encode(), entry.path))
            else:
                raise OSError(f'not a file or a folder: {entry.path}')
    out.sort(key=lambda p: p[0])
    return out


def fingerprint(top):
    h = hashlib.sha256()
    for name, path in files(top):
        with open(path, 'rb') as f:
            data = f.read()
        h.update(name + b'\0' + struct.pack('<Q', len(data)) + data)
    return h.hexdigest()


def main(argv):
    if len(argv) >= 3 and argv[0] == '--header':
        out, dirs = argv[1], argv[2:]
        lines = ['// Generated at build time from the shipped plugin folders; do not edit.',
                 '#pragma once', '', '#include <string_view>', '',
                 'namespace ombrel_runner::plugins::shipped {', '']
        for d in dirs:
            ident = 'k' + ''.join(p.capitalize() for p in os.path.basename(os.path.normpath(d)).split('-'))
            lines.append(f'inline constexpr std::string_view {ident} = "{fingerprint(d)}";')
        lines += ['', '}  // namespace ombrel_runner::plugins::shipped', '']
        text = '\n'.join(lines)
        try:
            with open(out) as f:
                if f.read() == text:
                    return 0
        except OSError:
            pass
        with open(out, 'w') as f:
            f.write(text)
        return 0
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    print(fingerprint(argv[0]))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
