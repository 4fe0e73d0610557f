#!/usr/bin/env python3
"""Terminal output workloads for the runner's benchmarks, from a fixed seed.

    gen_workload.py KIND MIB OUT      KIND: plain | log | tui

plain: ASCII lines of words.
log:   log lines with SGR (16, 256 and true colours), CJK text and box
       drawing, ended by CRLF.
tui:   synchronized-update frames (ESC[?2026h ... ESC[?2026l) that repaint
       a 200x50 screen row by row with cursor moves and colours.
"""
import random
import sys

WORDS = ("alpha beta gamma delta epsilon session runner output frame view terminal screen "
         "cursor byte chunk stream agent build test pass fail error warning info debug").split()
CJK = "漢字仮名交じり文日本語中文字符测试输出终端会话"
BOX = "─│┌┐└┘├┤┬┴┼═║╔╗╚╝"


def plain_line(r):
    n = r.randint(3, 18)
    return (" ".join(r.choice(WORDS) for _ in range(n)) + "\n").encode()


def log_line(r):
    level = r.choice(["\x1b[32mINFO\x1b[0m", "\x1b[33mWARN\x1b[0m", "\x1b[1;31mERROR\x1b[0m",
                      "\x1b[38;5;%dmDEBUG\x1b[0m" % r.randint(16, 255)])
    ts = "\x1b[2m2026-12-13T%02d:%02d:%02d.%03dZ\x1b[0m" % (
        r.randint(0, 23), r.randint(0, 59), r.randint(0, 59), r.randint(0, 999))
    words = " ".join(r.choice(WORDS) for _ in range(r.randint(2, 10)))
    rgb = "\x1b[38;2;%d;%d;%dm%s\x1b[0m" % (r.randint(0, 255), r.randint(0, 255), r.randint(0, 255),
                                          r.choice(WORDS))
    cjk = "".join(r.choice(CJK) for _ in range(r.randint(0, 8)))
    box = "".join(r.choice(BOX) for _ in range(r.randint(0, 12)))
    return ("%s %s %s %s %s %s\r\n" % (ts, level, words, rgb, cjk, box)).encode()


def tui_frame(r, cols=200, rows=50):
    out = ["\x1b[?2026h\x1b[H"]
    for row in range(1, rows + 1):
        out.append("\x1b[%d;1H" % row)
        if row == 1 or row == rows:
            out.append("\x1b[7m" + (" " + r.choice(WORDS) + " ").ljust(cols)[:cols] + "\x1b[0m")
            continue
        colour = "\x1b[38;5;%dm" % r.randint(16, 255)
        text = (" ".join(r.choice(WORDS) for _ in range(r.randint(4, 30))))[:cols - 4]
        out.append("│ " + colour + text + "\x1b[0m\x1b[K")
        out.append("\x1b[%d;%dH│" % (row, cols))
    out.append("\x1b[%d;%dH\x1b[?2026l" % (r.randint(2, rows - 1), r.randint(3, cols - 2)))
    return "".join(out).encode()


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("plain", "log", "tui"):
        sys.stderr.write(__doc__)
        sys.exit(2)
    kind, size, path = sys.argv[1], int(float(sys.argv[2]) * 1024 * 1024), sys.argv[3]
    r = random.Random(20261213)
    make = {"plain": plain_line, "log": log_line, "tui": tui_frame}[kind]
    written = 0
    with open(path, "wb") as f:
        while written < size:
            piece = make(r)
            piece = piece[: size - written] if written + len(piece) > size and kind != "tui" else piece
            f.write(piece)
            written += len(piece)


if __name__ == "__main__":
    main()
