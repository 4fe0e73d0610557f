#!/usr/bin/python3
"""End-to-end check of the runner over its WebSocket link, from outside.

    runner_e2e.py PATH/TO/runner-e2e-serve

Starts the harness, then plays one scenario with two clients written only
from the frame layouts (python3-websockets), keeping each client's view of
the terminal in pyte, an independent terminal emulator:

  spawn a shell; attach view A and view B; type into A and read the echo;
  claim the size, resize to 100x30 and ask `stty size`; detach A (its input
  is then dropped) while B starts output that arrives later; re-attach A
  from a whole screen (it must equal B's screen, cursor included) and from
  a sequence number (the output must go on without a hole); kill the
  session (both clients get the new list); stop the harness with SIGTERM
  and check the saved open sessions.

Every wait reads frames until its condition holds, with a 5 s limit.
Exits 0 when every check held, 1 otherwise.
"""

import asyncio
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import uuid

import pyte
import websockets

LIMIT = 5.0
STDOUT, STDIN, EVENT, CONTROL, RESIZE, UPLOAD_CHUNK = 0, 1, 2, 3, 4, 5


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def request(obj):
    return bytes([CONTROL]) + json.dumps(obj).encode()


def stdin(sid, text):
    return bytes([STDIN]) + uuid.UUID(sid).bytes + bytes(8) + text.encode()


def upload_chunk(upload_id, seq, payload):
    return bytes([UPLOAD_CHUNK]) + uuid.UUID(upload_id).bytes + seq.to_bytes(8, "big") + payload


def connect(sock):
    """A WebSocket link to the harness's socket."""
    return websockets.unix_connect(sock, "ws://runner/", max_size=2**20)


class Harness:
    """runner-e2e-serve for the length of a `with`: `sock` is its socket,
    `top` its folder and `home` the sessions' home; with `keep_log` what it
    writes on standard error is kept for `log()`. Leaving the `with` kills it
    when `stop` has not ended it, and removes its folder."""

    def __init__(self, program, keep_log=False):
        self.program = program
        self.keep_log = keep_log
        self.proc = None
        self.errors = None

    def __enter__(self):
        self.errors = tempfile.TemporaryFile("w+") if self.keep_log else None
        self.proc = subprocess.Popen([self.program], stdout=subprocess.PIPE, stderr=self.errors, text=True)
        try:
            line = self.proc.stdout.readline().strip()
            check(line.startswith("ready "), f"harness said {line!r}")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        self.sock = line[len("ready "):]
        self.top = os.path.dirname(self.sock)
        self.home = os.path.join(self.top, "home")
        return self

    def stop(self):
        """The quit by SIGTERM, which must end the harness with status 0."""
        self.proc.send_signal(signal.SIGTERM)
        status = self.proc.wait(20)
        check(status == 0, f"the harness did not exit with 0 but {status}")

    def log(self):
        self.errors.seek(0)
        return self.errors.read()

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.errors:
            self.errors.close()
        # The harness made its folder (sessions' home, state, uploads) and
        # leaves it: it goes with the harness.
        top = getattr(self, "top", None)
        if top and os.path.basename(top).startswith("runner-e2e-"):
            shutil.rmtree(top, ignore_errors=True)
        return False


def run_checks(body, ok_text):
    """Runs `body`; 0 and `ok_text` when every check held, else 1 and why."""
    try:
        body()
    except Failed as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    print(ok_text)
    return 0


class Client:
    """One connection: every frame read lands in `frames` and in the screens
    of the views it follows."""

    def __init__(self, ws, name):
        self.ws = ws
        self.name = name
        self.replies = []  # (id, object)
        self.stdout = []  # (sid bytes, seq, data)
        self.events = []
        self.order = []  # "reply:<id>" / "stdout" in arrival order
        self.screen = None
        self.stream = None
        self.session = None  # the session whose screen we follow
        self.follow = False
        self.seqs = []

    def start_screen(self, cols, rows, snapshot):
        self.screen = pyte.Screen(cols, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.stream.feed(snapshot)
        self.follow = True
        self.seqs = []

    async def read_one(self, deadline):
        left = deadline - asyncio.get_running_loop().time()
        if left <= 0:
            raise Failed(f"{self.name}: time-out")
        msg = await asyncio.wait_for(self.ws.recv(), left)
        check(isinstance(msg, bytes), f"{self.name}: a text message")
        kind = msg[0]
        if kind == CONTROL:
            obj = json.loads(msg[1:])
            self.replies.append((obj.get("id"), obj))
            self.order.append(f"reply:{obj.get('id')}")
        elif kind == STDOUT:
            sid, seq, data = msg[1:17], int.from_bytes(msg[17:25], "big"), msg[25:]
            self.stdout.append((sid, seq, data))
            self.order.append("stdout")
            if self.follow and self.session and sid == uuid.UUID(self.session).bytes:
                if self.seqs:
                    check(seq == self.seqs[-1] + 1, f"{self.name}: seq {seq} after {self.seqs[-1]}")
                self.seqs.append(seq)
                self.stream.feed(data)
        elif kind == EVENT:
            obj = json.loads(msg[1:])
            self.events.append(obj)
            if (self.follow and obj.get("ev") == "resize_applied"
                    and obj.get("session_id") == self.session):
                size = obj["effective_size"]
                self.screen.resize(size["rows"], size["cols"])
        return msg

    async def until(self, cond, what):
        deadline = asyncio.get_running_loop().time() + LIMIT
        while not cond():
            try:
                await self.read_one(deadline)
            except asyncio.TimeoutError:
                raise Failed(f"{self.name}: waiting for {what}")

    async def ask(self, obj):
        rid = obj["id"]
        await self.ws.send(request(obj))
        found = []

        def answered():
            for i, (got, o) in enumerate(self.replies):
                if got == rid:
                    found.append(self.replies.pop(i)[1])
                    return True
            return False

        await self.until(answered, f"the reply to {obj['op']} {rid}")
        return found[0]

    def shows(self, text):
        return self.screen is not None and any(text in line for line in self.screen.display)

    def output(self, sid):
        """Every byte of output read so far from the session `sid`."""
        return b"".join(d for (s, _, d) in self.stdout if s == uuid.UUID(sid).bytes)


async def scenario(sock, home):
    async with connect(sock) as wa, connect(sock) as wb:
        a, b = Client(wa, "A"), Client(wb, "B")

        # 1. spawn
        r = await a.ask({"op": "spawn", "id": 1, "session_type": "shell", "cwd": home})
        check(r["op"] == "spawned", f"spawn: {r}")
        sid = r["session_id"]

        # 2. attach A: the reply comes before any output of the view
        a.session = sid
        r = await a.ask({"op": "attach", "id": 2, "session_id": sid, "label": "e2e",
                         "kind": "cli", "access": "rw"})
        check(r["op"] == "attached", f"attach A: {r}")
        for key in ("view_id", "base_seq", "next_seq", "effective_size", "present",
                    "cursor_visible"):
            check(key in r, f"attached lacks {key}")
        check("stdout" not in a.order[:a.order.index("reply:2")], "output before the attach reply")
        view_a = r["view_id"]
        size = r["effective_size"]
        a.start_screen(size["cols"], size["rows"], base64.b64decode(r.get("snapshot_b64", "")))

        # 3. B attaches too and follows to the end
        b.session = sid
        r = await b.ask({"op": "attach", "id": 2, "session_id": sid, "label": "ref",
                         "kind": "cli", "access": "ro"})
        check(r["op"] == "attached", f"attach B: {r}")
        size = r["effective_size"]
        b.start_screen(size["cols"], size["rows"], base64.b64decode(r.get("snapshot_b64", "")))

        # 4. type into A
        await wa.send(stdin(sid, "echo e2e-$((6*7))\r"))
        await a.until(lambda: a.shows("e2e-42"), "e2e-42 on A")

        # 5. size
        r = await a.ask({"op": "claim_size", "id": 3, "session_id": sid, "view_id": view_a})
        check(r["op"] == "ok", f"claim_size: {r}")
        await wa.send(bytes([RESIZE]) + json.dumps(
            {"session_id": sid, "cols": 100, "rows": 30, "view_id": view_a}).encode())
        await wa.send(stdin(sid, "stty size\r"))
        await a.until(lambda: a.shows("30 100"), "30 100 on A")
        await b.until(lambda: b.shows("30 100"), "30 100 on B")

        # 6. detach A; its input is dropped; B starts late output
        last_a = a.seqs[-1] if a.seqs else r_next(a)
        r = await a.ask({"op": "detach", "id": 5, "session_id": sid, "view_id": view_a})
        check(r["op"] == "ok", f"detach: {r}")
        a.follow = False
        await wa.send(stdin(sid, "echo LOST\r"))
        await wb.send(stdin(sid, "(sleep 1; echo late-output)&\r"))
        await b.until(lambda: sum(("late-output" in line) for line in b.screen.display) >= 2,
                      "late-output on B")

        # 7. re-attach from a whole screen: it equals B's
        r = await a.ask({"op": "attach", "id": 6, "session_id": sid, "label": "e2e",
                         "kind": "cli", "access": "rw"})
        check(r["op"] == "attached", f"re-attach: {r}")
        size = r["effective_size"]
        fresh = pyte.Screen(size["cols"], size["rows"])
        pyte.ByteStream(fresh).feed(base64.b64decode(r.get("snapshot_b64", "")))
        check(fresh.display == b.screen.display,
              "re-attached screen differs from B:\n" + "\n".join(fresh.display) + "\n---\n"
              + "\n".join(b.screen.display))
        check((fresh.cursor.x, fresh.cursor.y) == (b.screen.cursor.x, b.screen.cursor.y),
              f"cursor {(fresh.cursor.x, fresh.cursor.y)} vs {(b.screen.cursor.x, b.screen.cursor.y)}")
        text = "\n".join(fresh.display)
        check("e2e-42" in text and "late-output" in text, "the re-attached screen lacks output")
        check("LOST" not in text, "the dropped input reached the session")

        # 8. re-attach from a sequence number: output goes on without a hole
        r = await a.ask({"op": "detach", "id": 61, "session_id": sid, "view_id": r["view_id"]})
        check(r["op"] == "ok", f"detach: {r}")
        since = last_a + 1
        before = len(a.stdout)
        r = await a.ask({"op": "attach", "id": 7, "session_id": sid, "label": "e2e",
                         "kind": "cli", "access": "rw", "since_seq": since})
        check(r["op"] == "attached", f"attach since: {r}")
        if r.get("snapshot_b64"):
            check(r["base_seq"] <= r["next_seq"], "a whole screen with bad numbers")
        else:
            last = r["next_seq"] - 1
            await a.until(lambda: any(s == last for (_, s, _) in a.stdout[before:]),
                          f"output from seq {since} to {last}")
            seqs = [s for (_, s, _) in a.stdout[before:]]
            check(seqs[0] == since and seqs == list(range(since, since + len(seqs))),
                  f"a hole in {seqs}")
            resumed = b"".join(d for (_, _, d) in a.stdout[before:])
            check(b"late-output" in resumed, f"the missed output did not come: {seqs} {resumed!r} {r}")

        # 9. kill: ok, then this client's list without S; B gets a fresh one
        b.replies.clear()
        r = await a.ask({"op": "kill", "id": 9, "session_id": sid})
        check(r["op"] == "ok", f"kill: {r}")

        def listed_without(c):
            return any(rid == 0 and o["op"] == "sessions"
                       and all(s["session_id"] != sid for s in o["sessions"])
                       for (rid, o) in c.replies)

        await a.until(lambda: listed_without(a), "A's list after kill")
        await b.until(lambda: listed_without(b), "B's list after kill")


def r_next(c):
    raise Failed(f"{c.name}: no output seen before the detach")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2

    def body():
        with Harness(sys.argv[1]) as harness:
            asyncio.run(scenario(harness.sock, harness.home))

            # 10. quit
            harness.stop()
            with open(os.path.join(harness.top, "state", ".ombrel", "open-sessions.json")) as f:
                saved = f.read()
            check(saved == '{\n  "sessions": []\n}', f"open-sessions.json is {saved!r}")

    return run_checks(body, "runner e2e: ok")


if __name__ == "__main__":
    sys.exit(main())
