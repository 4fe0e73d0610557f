#!/usr/bin/python3
"""Frames longer than an encrypted link's ceiling, over a plain link, from outside.

    link_limits_e2e.py PATH/TO/runner-e2e-serve

Starts the harness and plays, with the client of tools/runner_e2e.py (written
only from the frame layouts, on python3-websockets):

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
import sys

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import runner_e2e  # noqa: E402
from runner_e2e import (CONTROL, Client, Failed, Harness, check, connect, request, run_checks,  # noqa: E402
                        stdin, upload_chunk)

# The paste goes through the terminal's line discipline in 4 KiB lines at a
# time, so a loaded machine may need longer than the scenario's usual wait.
runner_e2e.LIMIT = 20.0

FRAME_MAX = 65519
CAP = 16 << 20


async def long_frames(sock, home):
    async with connect(sock) as ws:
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
        await c.until(lambda: b"$ " in screen + c.output(sid), "the prompt")
        # The terminal's echo of a paste is not kept whole when the reader
        # falls behind (the line discipline's echo buffer is 4 KiB), and what
        # it keeps interleaves with the program's output: the paste goes in
        # with echo off, so the output after the marker is wc's count alone.
        await ws.send(stdin(sid, 'stty -echo; echo "ECHO""-OFF"\r'))
        await c.until(lambda: b"ECHO-OFF" in c.output(sid), "echo off")
        await ws.send(stdin(sid, "head -c 70000 | wc -c\r"))
        paste = ("y" * 99 + "\n") * 700
        frame = stdin(sid, paste)
        check(len(paste) == 70000 and len(frame) == 70025, "the paste's size")
        await ws.send(frame)

        def after_marker():
            out = c.output(sid)
            return out[out.index(b"ECHO-OFF") + len(b"ECHO-OFF"):]

        await c.until(lambda: re.search(rb"[0-9]+\r\n", after_marker()), "wc -c printing its count")
        words = after_marker().replace(b"$ ", b" ").split()
        check(words == [b"70000"], f"after the paste: {after_marker()!r}")

        # A chunk one byte over the largest is refused by its upload, and the
        # client is told why; the link goes on.
        r = await c.ask({"op": "upload_begin", "id": 4, "session_id": sid, "filename": "big.bin",
                         "total_len": 70000})
        check(r["op"] == "upload_ready", f"upload_begin: {r}")
        upload = r["upload_id"]
        await ws.send(upload_chunk(upload, 0, b"u" * 65495))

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
    async with connect(sock) as ws:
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

    def body():
        with Harness(sys.argv[1], keep_log=True) as harness:
            asyncio.run(long_frames(harness.sock, harness.home))
            asyncio.run(over_the_cap(harness.sock))
            harness.stop()
            text = harness.log()
            warned = [ln for ln in text.splitlines()
                      if "a message longer than the link takes" in ln and f"limit={CAP}" in ln]
            check(len(warned) == 1, f"warnings: {warned}")
            check("connection closed mid-upload" not in text, "an upload was aborted by the link")
            check("dropping input" not in text, "input was dropped")

    return run_checks(body, "link limits e2e: ok")


if __name__ == "__main__":
    sys.exit(main())
