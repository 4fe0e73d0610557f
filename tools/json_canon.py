#!/usr/bin/env python3
"""Re-dumps JSON texts, one per line, in Python's own compact form.

Reads standard input as UTF-8 lines (split on line feeds only: U+2028 inside
a text is not a line break here), parses each line with Python's json module
(members keep their order) and writes it back with separators (",", ":") and
ensure_ascii=False, one per line. A typed writer whose output comes back
byte for byte agrees with Python on escapes, numbers and member order.

    python3 tools/json_canon.py < lines.jsonl > canon.jsonl

Exits with status 1 and the line number on standard error when a line does
not parse.
"""
import json
import sys


def main() -> int:
    data = sys.stdin.buffer.read()
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    out = []
    for number, line in enumerate(lines, 1):
        try:
            value = json.loads(line.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as err:
            print(f"line {number}: {err}", file=sys.stderr)
            return 1
        out.append(json.dumps(value, separators=(",", ":"), ensure_ascii=False))
    sys.stdout.buffer.write("".join(s + "\n" for s in out).encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
