#!/usr/bin/env python3
"""Checks that a bus.json is exactly what Python's sorted compact dump makes of
it: json.dumps(sort_keys=True, separators=(",", ":"), ensure_ascii=False).
Prints the first differing byte and exits 1 when the bytes differ.

usage: bus_json_diff.py path/to/bus.json
"""
import json
import sys

raw = open(sys.argv[1], 'rb').read()
again = json.dumps(json.loads(raw.decode('utf-8')), sort_keys=True, separators=(',', ':'),
                   ensure_ascii=False).encode('utf-8')
if raw == again:
    print(f'same: {len(raw)} bytes')
    sys.exit(0)
at = next((i for i, (a, b) in enumerate(zip(raw, again)) if a != b), min(len(raw), len(again)))
print(f'differs at byte {at}: ours {raw[max(0, at - 30):at + 30]!r}, python {again[max(0, at - 30):at + 30]!r}')
sys.exit(1)
