#!/usr/bin/python3
"""Frames longer than an encrypted link's ceiling, over a plain link, from outside.

    link_limits_e2e.py PATH/TO/runner-e2e-serve

Starts the harness and plays, with a client written only from the frame
layouts (python3-websockets, the client of tools/runner_e2e.py):

  a `list` padded to about 70 KB is answered; a paste of 70,000 bytes (one
  Stdin frame of 70,025 bytes) into `head -c 70000 | wc -c` arrives whole,
  so wc prints 70000; an UploadChunk of 65,495 bytes aborts its upload with
  an error reply of id 0 saying "chunk too large (65495 B > 65494 B)", and
  the link goes on; a message over the plain link's cap (16 MiB) is closed
  with code 1009 and a warning naming the limit.

Exits 0 when every check held, 1 otherwise.
"""

import asyncio
import base64
import os
import re
import signal
import subprocess
import sys
import tempfile
import uuid

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import runner_e2e  # noqa: E402
from runner_e2e import CONTROL, Client, Failed, check, request, stdin  # noqa: E402

# The paste is echoed back whole, so a loaded machine may need longer than
# the scenario's usual wait.
runner_e2e.LIMIT = 20.0

FRAME_MAX = 65519
UPLOAD_CHUNK = 5
CAP = 16 << 20


def chunk(upload_id, seq, payload):
    return bytes([UPLOAD_CHUNK]) + uuid.UUID(upload_id).bytes + seq.to_bytes(8, "big") + payload


def output_of(c, sid):
    return b"".join(d for (s, _, d) in c.stdout if s == uuid.UUID(sid).bytes)


async def long_frames(sock, home):
    async with websockets.unix_connect(sock, "ws://runner/", max_size=2**20) as ws:
        c = Client(ws, "client")

        # A request padded past a frame decodes like any other.
        padded = {"op": "list", "id": 1, "pad": "p" * 70000}
        check(len(request(padded)) > FRAME_MAX, "the padded list fits a frame")
        r = await c.ask(padded)
        check(r["op"] == "sessions", f"padded list: {r}")

        # A paste longer than a frame reaches the program whole.
        r = await c.ask({"op": "spawn", "id": 2, "session_type": "shell", "cwd": home})
        check(r["op"] == "spawned", f"spawn: {r}")
        sid = r["session_id"]
        r = await c.ask({"op": "attach", "id": 3, "session_id": sid, "label": "paste",
                         "kind": "cli", "access": "rw"})
        check(r["op"] == "attached", f"attach: {r}")
        screen = base64.b64decode(r.get("snapshot_b64", ""))
        await c.until(lambda: b"$ " in screen + output_of(c, sid), "the prompt")
        await ws.send(stdin(sid, "head -c 70000 | wc -c\r"))
        paste = ("y" * 99 + "\n") * 700
        frame = stdin(sid, paste)
        check(len(paste) == 70000 and len(frame) == 70025, "the paste's size")
        await ws.send(frame)
        counted = re.compile(rb"(^|\n)70000\r?\n")
        try:
            await c.until(lambda: counted.search(output_of(c, sid)), "wc -c printing 70000")
        except Failed:
            raise Failed(f"no 70000 in {output_of(c, sid)[-300:]!r}")

        # A chunk one byte over the largest is refused by its upload, and the
        # client is told why; the link goes on.
        r = await c.ask({"op": "upload_begin", "id": 4, "session_id": sid, "filename": "big.bin",
                         "total_len": 70000})
        check(r["op"] == "upload_ready", f"upload_begin: {r}")
        upload = r["upload_id"]
        await ws.send(chunk(upload, 0, b"u" * 65495))

        def refused():
            return any(rid == 0 and o["op"] == "error" for (rid, o) in c.replies)

        await c.until(refused, "the chunk's refusal")
        errors = [o for (rid, o) in c.replies if rid == 0 and o["op"] == "error"]
        check(errors == [{"op": "error", "id": 0, "message": "chunk too large (65495 B > 65494 B)"}],
              f"refusal: {errors}")
        r = await c.ask({"op": "list", "id": 5})
        check(r["op"] == "sessions", f"list after the refusal: {r}")
        r = await c.ask({"op": "upload_end", "id": 6, "upload_id": upload})
        check(r == {"op": "error", "id": 6, "message": "no such upload"}, f"upload_end: {r}")
        r = await c.ask({"op": "kill", "id": 7, "session_id": sid})
        check(r["op"] == "ok", f"kill: {r}")


async def over_the_cap(sock):
    async with websockets.unix_connect(sock, "ws://runner/", max_size=2**20) as ws:
        code = None
        try:
            await ws.send(bytes([CONTROL]) + b" " * CAP)
            await asyncio.wait_for(ws.recv(), 30)
        except websockets.ConnectionClosed as e:
            code = e.rcvd.code if e.rcvd else None
        except asyncio.TimeoutError:
            raise Failed("the link stayed open")
        check(code == 1009, f"closed with {code}")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryFile("w+") as log:
        harness = subprocess.Popen([sys.argv[1]], stdout=subprocess.PIPE, stderr=log, text=True)
        try:
            line = harness.stdout.readline().strip()
            check(line.startswith("ready "), f"harness said {line!r}")
            sock = line[len("ready "):]
            asyncio.run(long_frames(sock, os.path.join(os.path.dirname(sock), "home")))
            asyncio.run(over_the_cap(sock))
            harness.send_signal(signal.SIGTERM)
            check(harness.wait(20) == 0, "the harness did not exit with 0")
            log.seek(0)
            text = log.read()
            warned = [ln for ln in text.splitlines()
                      if "a message longer than the link takes" in ln and f"limit={CAP}" in ln]
            check(len(warned) == 1, f"warnings: {warned}")
            check("connection closed mid-upload" not in text, "an upload was aborted by the link")
        except Failed as e:
            print(f"FAILED: {e}", file=sys.stderr)
            return 1
        finally:
            if harness.poll() is None:
                harness.kill()
                harness.wait()
    print("link limits e2e: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
