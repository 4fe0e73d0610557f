#!/usr/bin/python3
"""Seeded fuzzing of the runner on many links at once, with its memory watched.

    runner_fuzz.py PATH/TO/runner-e2e-serve [--links N] [--frames F] [--rounds R]
                   [--seed S] [--max-size BYTES] [--large P]
                   [--peak-bound MB] [--after-bound MB] [--limit SECONDS]

Starts the harness, spawns one shell session that swallows its input
(`stty raw -echo; exec cat >/dev/null`), and reads the harness's resident
memory (VmRSS, /proc/PID/status). Then, R times, opens N links at once; each
link sends F frames drawn from its own generator (seeded from S, the round
and the link's number) while it reads everything the runner sends:

  valid requests (list, list_session_types, padded lists, attach to the
  session), requests with an op the runner does not know (answered with an
  error), broken requests, Stdin to the session and to unknown sessions,
  Resize frames good and bad, uploads begun, fed, ended or left open, chunks
  for unknown uploads, and frames of kinds a client never sends.

Most frames are small; with probability P (0.02 when not given) a frame is
large, its size drawn log-uniformly up to BYTES (16 MiB less 64 bytes when
not given, just under the plain link's cap). Every link ends with a `list`,
and every request of it that must be answered (all but the broken ones) must
be answered before the link closes, within SECONDS (120) per round.

Memory, for each round: the peak is the harness's VmHWM (reset before the
round through /proc/PID/clear_refs); "after" is its VmRSS once every link of
the round has closed, read when it is within the after-bound of the start
(waiting up to 20 s for that) or, without a bound, once it stopped falling.
With --peak-bound, every round's peak must be within MB of the start; with
--after-bound, the memory after the last round must be within MB of it.

Prints a line per round on standard error, then "runner fuzz: start=..
peak=.. after=.. (MB)" (the highest peak, the memory after the last round),
and "runner fuzz: ok" with status 0 when every check held; 1 otherwise. The
harness is stopped with SIGTERM at the end and must exit with 0.
"""

import argparse
import asyncio
import json
import os
import random
import sys
import time
import types
import uuid

import websockets
import websockets.client
import websockets.frames

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from runner_e2e import CONTROL, STDIN, UPLOAD_CHUNK, Failed, Harness, check, request  # noqa: E402

RESIZE = 4
CAP = 16 << 20
CHUNK_MAX = 65494

# A client masks every frame it sends; a zero mask is as valid as any and
# lets megabytes go out without the pure-Python XOR of every byte.
_apply_mask = websockets.frames.apply_mask
websockets.frames.secrets = types.SimpleNamespace(token_bytes=lambda n: bytes(n))
websockets.frames.apply_mask = lambda data, mask: data if mask == b"\0\0\0\0" else _apply_mask(data, mask)


def memory_mb(pid):
    """VmRSS and VmHWM of the process, in MB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) / 1024
    return fields["VmRSS"], fields["VmHWM"]


def reset_peak(pid):
    """Makes the process's VmHWM its present VmRSS."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


async def settle(pid, start, bound):
    """VmRSS once the memory came back within `bound` MB of `start` (or 20 s
    passed); without a bound, once it fell less than 1 MB in a second."""
    limit = time.monotonic() + 20
    rss, _ = memory_mb(pid)
    if bound is not None:
        while rss - start > bound and time.monotonic() < limit:
            await asyncio.sleep(0.1)
            rss, _ = memory_mb(pid)
        return rss
    while time.monotonic() < limit:
        await asyncio.sleep(1)
        now, _ = memory_mb(pid)
        if rss - now < 1:
            return now
        rss = now
    return rss


class Client(websockets.client.WebSocketClientProtocol):
    """Answers the runner's pings without waiting for its own sends to drain.

    The library answers a ping from its reading task and then waits until its
    write buffer drains. A link that sends faster than the runner takes while
    the runner waits for this link to read its replies would then stall both
    ways: the runner does not read because its replies do not go out, and
    this side does not read because its pong waits behind its sends."""

    async def pong(self, data=b""):
        await self.ensure_open()
        self.write_frame_sync(True, websockets.frames.OP_PONG, websockets.frames.prepare_ctrl(data))


def connect(sock):
    return websockets.unix_connect(sock, "ws://runner/", max_size=None, max_queue=None, ping_interval=None,
                                   close_timeout=5, create_protocol=Client)


class Link:
    """One fuzzing link: sends its frames, reads everything, and keeps the
    ids of the replies it got."""

    def __init__(self, ws, rng, sid, home, max_size, large):
        self.ws = ws
        self.rng = rng
        self.sid = sid
        self.home = home
        self.max_size = max_size
        self.large = large
        self.want = set()  # ids of requests that must be answered
        self.got = set()
        self.replies = {}  # id -> reply object, for the few we wait on
        self.waiting = {}  # id -> future
        self.next_id = 1
        self.bytes_sent = 0

    def take_id(self):
        rid = self.next_id
        self.next_id += 1
        return rid

    async def reader(self):
        try:
            async for msg in self.ws:
                if isinstance(msg, bytes) and msg and msg[0] == CONTROL:
                    try:
                        obj = json.loads(msg[1:])
                    except ValueError:
                        continue
                    rid = obj.get("id")
                    if isinstance(rid, int) and rid:
                        self.got.add(rid)
                        fut = self.waiting.pop(rid, None)
                        if fut and not fut.done():
                            fut.set_result(obj)
        except websockets.ConnectionClosed:
            pass

    def size(self):
        if self.rng.random() < self.large:
            return int(2 ** self.rng.uniform(16, (self.max_size).bit_length() - 1e-9)) % self.max_size
        return self.rng.randrange(0, 1024)

    def letters(self, n):
        # Printable and newlines only: the session's cat swallows them.
        if n <= 64:
            return "".join(self.rng.choice("abcxyz\n") for _ in range(n)).encode()
        return (b"fuzz\n" * (n // 5 + 1))[:n]

    async def send(self, frame):
        self.bytes_sent += len(frame)
        await self.ws.send(frame)

    async def ask(self, obj):
        fut = asyncio.get_running_loop().create_future()
        self.waiting[obj["id"]] = fut
        self.want.add(obj["id"])
        await self.send(request(obj))
        try:
            return await asyncio.wait_for(fut, 60)
        except asyncio.TimeoutError:
            raise Failed(f"no reply to {obj['op']} {obj['id']}")

    async def one(self):
        r = self.rng.random()
        n = self.size()
        if r < 0.15:
            rid = self.take_id()
            self.want.add(rid)
            await self.send(request({"op": self.rng.choice(["list", "list_session_types"]), "id": rid}))
        elif r < 0.25:
            rid = self.take_id()
            self.want.add(rid)
            await self.send(request({"op": "list", "id": rid, "pad": "p" * n}))
        elif r < 0.35:
            rid = self.take_id()
            self.want.add(rid)
            op = self.rng.choice(["fuzz_op", "attach", "upload_end", "o" * min(n, 4096)])
            await self.send(request({"op": op, "id": rid, "junk": "j" * n}))
        elif r < 0.42:
            body = json.dumps({"op": "list", "id": self.rng.randrange(1, 1 << 30)}).encode()
            cut = self.rng.randrange(1, len(body))
            await self.send(bytes([CONTROL]) + body[:cut] + b"\x00" * n)
        elif r < 0.47:
            rid = self.take_id()
            self.want.add(rid)
            await self.send(request({"op": "attach", "id": rid, "session_id": self.sid, "label": "fz",
                                     "kind": "cli", "access": self.rng.choice(["rw", "ro"])}))
        elif r < 0.62:
            target = self.sid if self.rng.random() < 0.7 else str(uuid.UUID(int=self.rng.getrandbits(128)))
            await self.send(bytes([STDIN]) + uuid.UUID(target).bytes + bytes(8) + self.letters(n))
        elif r < 0.68:
            good = {"session_id": self.sid, "cols": self.rng.randrange(20, 200), "rows": self.rng.randrange(5, 60)}
            body = json.dumps(good if self.rng.random() < 0.5 else {"cols": "x" * n}).encode()
            await self.send(bytes([RESIZE]) + body)
        elif r < 0.76:
            await self.upload()
        elif r < 0.86:
            await self.send(bytes([UPLOAD_CHUNK]) + self.rng.randbytes(16) + bytes(8) + b"u" * n)
        else:
            kind = self.rng.choice([0, 2, 6, 16, 17, 99, 255])
            await self.send(bytes([kind]) + self.rng.randbytes(min(n, 64)) + b"\x01" * max(0, n - 64))

    async def upload(self):
        total = self.rng.randrange(0, 300_000)
        r = await self.ask({"op": "upload_begin", "id": self.take_id(), "session_id": self.sid,
                            "filename": "fuzz.bin", "total_len": total})
        if r.get("op") != "upload_ready":
            return
        upload = r["upload_id"]
        seq, left = 0, total
        while left > 0 and self.rng.random() < 0.9:
            n = min(left, self.rng.randrange(1, CHUNK_MAX + 2))
            await self.send(bytes([UPLOAD_CHUNK]) + uuid.UUID(upload).bytes + seq.to_bytes(8, "big") + b"u" * n)
            seq += 1
            left -= n
        if self.rng.random() < 0.7:
            rid = self.take_id()
            self.want.add(rid)
            await self.send(request({"op": "upload_end", "id": rid, "upload_id": upload}))


async def one_link(sock, seed, sid, home, frames, max_size, large, deadline):
    rng = random.Random(seed)
    async with connect(sock) as ws:
        link = Link(ws, rng, sid, home, max_size, large)
        reading = asyncio.ensure_future(link.reader())
        try:
            for _ in range(frames):
                await link.one()
            last = link.take_id()
            link.want.add(last)
            await link.send(request({"op": "list", "id": last}))
            loop = asyncio.get_running_loop()
            while not link.want <= link.got:
                if loop.time() > deadline:
                    missing = sorted(link.want - link.got)
                    raise Failed(f"link {seed}: {len(missing)} requests unanswered, first {missing[:5]}")
                await asyncio.sleep(0.02)
        finally:
            await ws.close()
            reading.cancel()
        return link.bytes_sent


async def set_up(sock, home):
    """The session every link types into: a cat that swallows its input."""
    async with connect(sock) as ws:
        link = Link(ws, random.Random(0), None, home, 0, 0)
        reading = asyncio.ensure_future(link.reader())
        r = await asyncio.wait_for(link.ask({"op": "spawn", "id": 1, "session_type": "shell", "cwd": home}), 20)
        check(r["op"] == "spawned", f"spawn: {r}")
        sid = r["session_id"]
        r = await asyncio.wait_for(link.ask({"op": "attach", "id": 2, "session_id": sid, "label": "setup",
                                             "kind": "cli", "access": "rw"}), 20)
        check(r["op"] == "attached", f"attach: {r}")
        await ws.send(bytes([STDIN]) + uuid.UUID(sid).bytes + bytes(8) + b"stty raw -echo; exec cat >/dev/null\r")
        r = await asyncio.wait_for(link.ask({"op": "list", "id": 3}), 20)
        await ws.close()
        reading.cancel()
        return sid


async def fuzz(args, h):
    sid = await set_up(h.sock, h.home)
    start, _ = memory_mb(h.proc.pid)
    sent = 0
    began = time.monotonic()
    peak = after = start
    for rnd in range(args.rounds):
        reset_peak(h.proc.pid)
        deadline = asyncio.get_running_loop().time() + args.limit
        seeds = [args.seed * 1_000_003 + rnd * 10_007 + i for i in range(args.links)]
        links = asyncio.gather(*(one_link(h.sock, s, sid, h.home, args.frames, args.max_size, args.large,
                                          deadline) for s in seeds))
        try:
            done = await asyncio.wait_for(links, args.limit + 10)
        except asyncio.TimeoutError:
            raise Failed(f"round {rnd + 1} did not end within {args.limit + 10:.0f} s")
        sent += sum(done)
        # The runner tears a link down after it saw it close.
        after = await settle(h.proc.pid, start, args.after_bound)
        _, round_peak = memory_mb(h.proc.pid)
        peak = max(peak, round_peak)
        print(f"round {rnd + 1}: {args.links} links, {args.links * args.frames} frames, "
              f"{sent / 2**20:.0f} MiB sent so far, {time.monotonic() - began:.0f} s; "
              f"start {start:.0f} MB, peak {round_peak:.0f} MB, after {after:.0f} MB", file=sys.stderr)
    return start, peak, after, sent, time.monotonic() - began


def main():
    p = argparse.ArgumentParser()
    p.add_argument("harness")
    p.add_argument("--links", type=int, default=50)
    p.add_argument("--frames", type=int, default=200)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--max-size", type=int, default=CAP - 64)
    p.add_argument("--large", type=float, default=0.02)
    p.add_argument("--peak-bound", type=float)
    p.add_argument("--after-bound", type=float)
    p.add_argument("--limit", type=float, default=120.0)
    args = p.parse_args()
    try:
        with Harness(args.harness, keep_log=True) as h:
            start, peak, after, sent, took = asyncio.run(fuzz(args, h))
            h.stop()
        print(f"runner fuzz: start={start:.0f} peak={peak:.0f} after={after:.0f} (MB); "
              f"{sent / 2**20:.0f} MiB in {took:.1f} s")
        if args.peak_bound is not None:
            check(peak - start <= args.peak_bound, f"peak {peak:.0f} MB is more than {args.peak_bound} MB "
                  f"over the start {start:.0f} MB")
        if args.after_bound is not None:
            check(after - start <= args.after_bound, f"memory after the links {after:.0f} MB is more than "
                  f"{args.after_bound} MB over the start {start:.0f} MB")
    except Failed as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    print("runner fuzz: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
