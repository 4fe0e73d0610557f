#!/usr/bin/env python3
"""Sends one line to a runner's local endpoint and prints the answer line.

    tools/endpoint-call.py '{"v":3,"cap":"…","op":"list"}' [SOCKET]

The socket is SOCKET, else OMBREL_ENDPOINT, else the address in the first
endpoint file (runner-<pid>.json) of OMBREL_ENDPOINTS or ~/.ombrel/endpoints
whose name matches its pid. Exits with status 1 when no answer line came.
"""
import json
import os
import re
import socket
import sys


def endpoint_from_files() -> str | None:
    folder = os.environ.get('OMBREL_ENDPOINTS') or os.path.join(os.path.expanduser('~'), '.ombrel', 'endpoints')
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return None
    for name in names:
        m = re.fullmatch(r'runner-(\d+)\.json', name)
        if not m:
            continue
        try:
            with open(os.path.join(folder, name), encoding='utf-8') as f:
                record = json.load(f)
        except (OSError, ValueError):
            continue
        if isinstance(record, dict) and record.get('pid') == int(m.group(1)) and isinstance(record.get('address'), str):
            return record['address']
    return None


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    line = sys.argv[1]
    path = sys.argv[2] if len(sys.argv) > 2 else (os.environ.get('OMBREL_ENDPOINT') or endpoint_from_files())
    if not path:
        print('endpoint-call: no endpoint found', file=sys.stderr)
        return 1
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(path)
        s.sendall(line.encode('utf-8') + b'\n')
        answer = b''
        while b'\n' not in answer:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
    if not answer:
        return 1
    sys.stdout.write(answer.split(b'\n', 1)[0].decode('utf-8', 'replace') + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
