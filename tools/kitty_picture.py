#!/usr/bin/env python3
"""Prints a PNG as a kitty graphics transfer followed by Unicode placeholder cells.

Usage: kitty_picture.py PICTURE.png [--id N] [--cols C] [--rows R] [--split K]

The transfer goes out in base64 chunks of 4096 bytes; --split K cuts the whole
output into K writes of about equal size (flushed one by one), so that commands and
placeholders cross write boundaries.
"""
import argparse
import base64
import struct
import sys
import time

# The protocol's row and column diacritics, ascending.
RANGES = """0305 030D 030E 0310 0312 033D 033E 033F 0346 034A 034B 034C 0350 0351 0352 0357 035B 0363-036F 0483-0487 0592-0595 0597-0599 059C-05A1 05A8 05A9 05AB 05AC 05AF 05C4 0610-0617 0657-065B 065D 065E 06D6-06DC 06DF-06E2 06E4 06E7 06E8 06EB 06EC 0730 0732 0733 0735 0736 073A 073D 073F-0741 0743 0745 0747 0749 074A 07EB-07F1 07F3 0816-0819 081B-0823 0825-0827 0829-082D 0951 0953 0954 0F82 0F83 0F86 0F87 135D-135F 17DD 193A 1A17 1A75-1A7C 1B6B 1B6D-1B73 1CD0-1CD2 1CDA 1CDB 1CE0 1DC0 1DC1 1DC3-1DC9 1DCB 1DCC 1DD1-1DE6 1DFE 20D0 20D1 20D4-20D7 20DB 20DC 20E1 20E7 20E9 20F0 2CEF-2CF1 2DE0-2DFF A66F A67C A67D A6F0 A6F1 A8E0-A8F1 AAB0 AAB2 AAB3 AAB7 AAB8 AABE AABF AAC1 FE20-FE26 10A0F 10A38 1D185-1D189 1D1AA-1D1AD 1D242-1D244"""
DIACRITICS = []
for tok in RANGES.split():
    if "-" in tok:
        a, b = tok.split("-")
        DIACRITICS.extend(range(int(a, 16), int(b, 16) + 1))
    else:
        DIACRITICS.append(int(tok, 16))
PLACEHOLDER = chr(0x10EEEE)


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG")
    return struct.unpack(">II", data[16:24])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("png")
    ap.add_argument("--id", type=int, default=0x0A0B0C)
    ap.add_argument("--cols", type=int)
    ap.add_argument("--rows", type=int)
    ap.add_argument("--split", type=int, default=1)
    a = ap.parse_args()
    data = open(a.png, "rb").read()
    w, h = png_size(data)
    cols = a.cols or max(1, min(40, (w + 9) // 10))
    rows = a.rows or max(1, min(20, (h + 19) // 20))
    b64 = base64.b64encode(data).decode()
    chunks = [b64[i:i + 4096] for i in range(0, len(b64), 4096)] or [""]
    out = []
    for n, c in enumerate(chunks):
        more = 1 if n + 1 < len(chunks) else 0
        if n == 0:
            out.append(f"\x1b_Ga=T,U=1,f=100,q=2,i={a.id},c={cols},r={rows},m={more};{c}\x1b\\")
        else:
            out.append(f"\x1b_Gm={more};{c}\x1b\\")
    rgb = a.id & 0xFFFFFF
    high = a.id >> 24
    fg = f"\x1b[38;2;{rgb >> 16};{(rgb >> 8) & 255};{rgb & 255}m"
    for r in range(rows):
        cells = "".join(PLACEHOLDER + chr(DIACRITICS[r]) + chr(DIACRITICS[c]) + (chr(DIACRITICS[high]) if high else "") for c in range(cols))
        out.append(f"{fg}{cells}\x1b[39m\r\n")
    raw = "".join(out).encode()
    k = max(1, a.split)
    step = (len(raw) + k - 1) // k
    for i in range(0, len(raw), step):
        sys.stdout.buffer.write(raw[i:i + step])
        sys.stdout.buffer.flush()
        if k > 1:
            time.sleep(0.05)


if __name__ == "__main__":
    main()
