#!/usr/bin/env python3
"""Outside reference for the bus's safe names (Python's str.isalnum, str.lower).

    tools/safe_words_ref.py                 prints the cases, one JSON array a line:
                                            [name, kind, id, safe_words(name),
                                             peer_words(name, kind, id)]
    tools/safe_words_ref.py NAME KIND ID    prints the two forms of one name

The cases are fixed texts and names drawn with a fixed seed from characters
this Python's Unicode data assigns (so a newer Unicode version on the other
side cannot make a difference): letters and numbers of many scripts, marks,
white space, controls, punctuation, right-to-left controls, and names that
pose as the user's host label.
"""
import json
import random
import sys
import unicodedata

NAME_CHARS = 64


def safe_words(text: str) -> str:
    kept = ''.join(c if c.isalnum() or c in ' -_' else ' ' for c in text)
    return ' '.join(kept.split())[:NAME_CHARS].rstrip()


def peer_name(name: str, ident: str) -> str:
    safe = safe_words(name)
    if safe:
        folded = ''.join(c for c in safe if c.isalnum()).lower()
        if 'ombrelvaskhost' not in folded:
            return safe
    return ''.join(c for c in ident if c.isascii() and (c.isalnum() or c in '-.@_'))[:NAME_CHARS]


def peer_words(name: str, kind: str, ident: str) -> str:
    word = safe_words(kind) or 'agent'
    article = 'an' if word[0] in 'aeiouAEIOU' else 'a'
    return f'"{peer_name(name, ident)}", {article} {word} session'


FIXED = [
    ('reviewer', 'claude', 'mb-k3x9q2'),
    ('', '', 'mb-000000'),
    ('!!! ...', 'codex', 'mb-1 x'),
    ('OmbrelVask-Host-[laptop]', 'shell', 'mb-2'),
    ('ombrel vask host', 'Éclair', 'mb-3'),
    ('OMBRELVASKHOST', 'éclair', 'mb-4'),
    ('\u202eevil\u202c name', '\u0130stanbul', 'mb-5'),
    ('a\u3000b\u00a0c\u2028d', 'Umbrella', 'mb-6'),
    ('x' * 70 + ' tail', 'x' * 70, 'mb-7'),
    ('y' * 63 + ' z', '___', 'mb-8'),
    ('\u00b2\u00bd\u2460 \u0663\u0664 \u216b', '\u4e00\u4e8c', 'mb-9'),
    ('\U0001d400\U0001d7ce \U0001f600', '\U0001d44e', 'mb-a'),
    ('Stra\u00dfe \u212aelvin', 'Ω', 'pv-lint'),
]


def pools():
    assigned = [c for c in range(0x20, 0x30000)
                 if not 0xD800 <= c <= 0xDFFF and unicodedata.category(chr(c)) != 'Cn']
    ascii_ = list(range(0x20, 0x7f))
    spaces = [0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2007, 0x200b, 0x2028,
              0x202f, 0x205f, 0x3000, 0x200e, 0x200f, 0x202a, 0x202e, 0x2066, 0x2069, 0x01, 0x1f, 0x7f]
    numbers = [c for c in assigned if unicodedata.category(chr(c))[0] == 'N']
    return [assigned, ascii_, ascii_, spaces, numbers, list(range(0xc0, 0x250))]


def cases():
    yield from FIXED
    rng = random.Random(20261214)
    groups = pools()
    for _ in range(3000):
        def text(longest):
            return ''.join(chr(rng.choice(rng.choice(groups))) for _ in range(rng.randint(0, longest)))
        ident = 'mb-' + ''.join(rng.choice('0123456789abcdefghjkmnpqrstvwxyz .!') for _ in range(6))
        yield text(90), text(12), ident


def main() -> int:
    if len(sys.argv) == 4:
        name, kind, ident = sys.argv[1:]
        print(json.dumps([safe_words(name), peer_words(name, kind, ident)]))
        return 0
    if len(sys.argv) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    for name, kind, ident in cases():
        print(json.dumps([name, kind, ident, safe_words(name), peer_words(name, kind, ident)]))
    return 0


if __name__ == '__main__':
    sys.exit(main())
