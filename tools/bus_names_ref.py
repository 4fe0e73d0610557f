#!/usr/bin/env python3
"""Prints the reference slug and label of each name given (or of the bus
model tests' names): the slug by Python's full lower-casing, the label by
unicodedata's categories and str.isspace's white space, as the bus names
mailboxes and providers."""
import sys
import unicodedata


def slug(text):
    out, gap = [], False
    for ch in text.lower():
        if ch.isascii() and ch.isalnum():
            if gap and out:
                out.append('-')
            gap = False
            out.append(ch)
        else:
            gap = True
    s = ''.join(out)[:32]
    return s.rstrip('-')


def label(text):
    text = ''.join(' ' if unicodedata.category(c) == 'Cc' else c for c in text)
    joined = ' '.join(p for p in text.split() if p)
    return joined[:64].rstrip(' ')


NAMES = ["  Build  Bot!!", "---", "\u0130a", "Stra\u00dfe", "\u212Aelvin", "  \x01one\t  two   three\n",
         "\u05e9\u05dc\u05d5\u05dd abc", "\u202eevil\u202c", "a\u00a0\u2003b\u0085c", "!!!", "x" * 70,
         "y" * 63 + " z", "q" * 31 + "-!r"]

for name in sys.argv[1:] or NAMES:
    print(ascii(name), ascii(slug(name)), ascii(label(name)))
