#!/usr/bin/env python3
"""Re-dumps JSON texts with Python's json module, as an outside reference for
the stored records' writers.

Reads standard input as UTF-8 texts separated by NUL bytes, parses each with
json.loads (members keep their order) and writes it back, NUL-separated, in
one of two layouts:

    sorted   json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
             (the bus file: compact, keys in ascending order)
    pretty   json.dumps(v, indent=2, ensure_ascii=False)
             (the settings and open-sessions files: members in their order)

    python3 tools/records_json_ref.py sorted < texts > dumped

A text that does not parse ends the run with status 1 and its number on
standard error.
"""
import json
import sys


def main() -> int:
    if len(sys.argv) != 2 or sys.argv[1] not in ("sorted", "pretty"):
        print("usage: records_json_ref.py sorted|pretty", file=sys.stderr)
        return 2
    texts = sys.stdin.buffer.read().split(b"\0")
    if texts and texts[-1] == b"":
        texts.pop()
    out = []
    for number, text in enumerate(texts, 1):
        try:
            value = json.loads(text.decode("utf-8"))
        except (UnicodeDecodeError, ValueError) as err:
            print(f"text {number}: {err}", file=sys.stderr)
            return 1
        if sys.argv[1] == "sorted":
            out.append(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
        else:
            out.append(json.dumps(value, indent=2, ensure_ascii=False))
    sys.stdout.buffer.write(b"".join(s.encode("utf-8") + b"\0" for s in out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
