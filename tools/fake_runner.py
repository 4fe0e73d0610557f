#!/usr/bin/python3
"""A runner that dials in to the hub's outlet, written from the wire rules
only, for end-to-end tests: Debian's python3-dissononce (Noise),
python3-cryptography (HKDF, SHA-256) and python3-websockets.

    fake_runner.py --port Q --id ID --mode connect|verify|request|enroll
                   [--noise] [--secret S] [--hub-key HEX] [--enroll-key K]
                   [--inst I] [--ver V] [--hostname H] [--platform P]
                   [--misbehave WHAT] [--from ADDR]

connect: NKpsk0 with --secret when --noise (the hub's key from --hub-key,
dashes allowed), else a plain leg with the secret as bearer; prints
"connected", answers every `list` request with a fixed `sessions` reply and
prints "ended" when the hub ends the link.
verify: the same handshake, then waits for the hub's close; prints "verified".
request: NX, commit, the hub's nonce, the reveal; prints "code DDD-DDD", then
"answer <json>" and "closed" when the hub closes.
enroll: NXpsk0 with the key from --enroll-key; prints "answer <json>".

Every line goes to standard output at once. --misbehave breaks the dialogue
on purpose, for the hub's refusals: silent, silent-after-handshake, text,
two-values, trailing-newline, no-commit, short-commit, reveal-62, reveal-66,
reveal-number, wrong-reveal, other-id, other-mode, leave (closes once it
printed the code), close-and-hold (sends a close message once it printed the
code, then holds the connection open and reads nothing), hold-close (once it
printed the code it reads the hub's messages itself and never answers the
close message: prints "answer <json>", "close held" when the close arrives
and "dropped" when the hub drops the connection).
"""

import argparse
import asyncio
import json
import os
import select
import sys

import websockets
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.public import PublicKey
from dissononce.exceptions.decrypt import DecryptFailedException
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.NX import NXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

# The transport's fixed labels, the same on every peer.
PSK_SALT = b"ombrel-noise-psk-v1"
PROTOCOL = "ombrel-protocol"
VERSION = "v1"
RUNNER_LEG = "runner<->hub"
ENROL = "enrl"
COMMIT_LABEL = b"ombrel-pair-commit-v1"
CODE_LABEL = b"ombrel-pair-code-v1"
CONTROL = 3


def say(*words):
    print(*words, flush=True)


def derive_psk(secret, label, rid):
    info = f"{PROTOCOL}|{label}|{rid}|{VERSION}".encode()
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=PSK_SALT, info=info).derive(secret.encode())


def sha256(data):
    h = hashes.Hash(hashes.SHA256())
    h.update(data)
    return h.finalize()


def pair_code(h, n_r, n_h):
    okm = HKDF(algorithm=hashes.SHA256(), length=8, salt=h, info=CODE_LABEL).derive(n_r + n_h)
    n = int.from_bytes(okm, "big") % 1_000_000
    return f"{n // 1000:03d}-{n % 1000:03d}"


def handshake(pattern, prologue, psk=None, rs=None):
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())
    hs.initialize(pattern, True, prologue, rs=PublicKey(rs) if rs else None, psks=[psk] if psk else None)
    return hs


class Sealed:
    """The runner's side of the link cipher after the handshake."""

    def __init__(self, ws, split):
        self.ws, self.send_cs, self.recv_cs = ws, split[0], split[1]

    async def send_text(self, text):
        await self.ws.send(self.send_cs.encrypt_with_ad(b"", text.encode()))

    async def send(self, value):
        await self.send_text(json.dumps(value, separators=(",", ":")))

    async def recv(self):
        msg = await self.ws.recv()
        return json.loads(self.recv_cs.decrypt_with_ad(b"", msg))


async def run_handshake(ws, hs):
    buf = bytearray()
    hs.write_message(b"", buf)
    await ws.send(bytes(buf))
    reply = await ws.recv()
    split = hs.read_message(reply, bytearray())
    return split


async def wait_close(ws):
    """Reads until the link ends; the close message's code (1005: a close
    without status) or "none" when the hub dropped the connection."""
    try:
        while True:
            await ws.recv()
    except websockets.ConnectionClosed as e:
        return "none" if e.rcvd is None else str(e.rcvd.code)


def read_raw(fd):
    """The connection's bytes, chunk by chunk, until it ends (blocking, so
    it runs off the event loop)."""
    while True:
        select.select([fd], [], [])
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            continue
        except ConnectionResetError:
            return
        if not chunk:
            return
        yield chunk


def frames_of(data):
    """The complete frames at the start of data (the hub's are unmasked) as
    (opcode, payload) pairs, and the bytes left over."""
    out = []
    while len(data) >= 2:
        n, at = data[1] & 0x7F, 2
        if n == 126:
            n, at = int.from_bytes(data[2:4], "big"), 4
        elif n == 127:
            n, at = int.from_bytes(data[2:10], "big"), 10
        if len(data) < at + n:
            break
        out.append((data[0] & 0x0F, data[at:at + n]))
        data = data[at + n:]
    return out, data


async def hold_close(ws, link):
    """From now on the hub's messages are read here, under the WebSocket
    library, so that the hub's close message is never answered."""
    ws.transport.pause_reading()
    fd = os.dup(ws.transport.get_extra_info("socket").fileno())
    loop = asyncio.get_running_loop()
    chunks = asyncio.Queue()

    def pump():
        for chunk in read_raw(fd):
            loop.call_soon_threadsafe(chunks.put_nowait, chunk)
        loop.call_soon_threadsafe(chunks.put_nowait, None)

    reader = loop.run_in_executor(None, pump)
    data = b""
    while (chunk := await chunks.get()) is not None:
        frames, data = frames_of(data + chunk)
        for opcode, payload in frames:
            if opcode == 2:
                answer = json.loads(link.recv_cs.decrypt_with_ad(b"", payload))
                say("answer", json.dumps(answer, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
            elif opcode == 8:
                say("close held")
    await reader
    os.close(fd)
    say("dropped")


async def pairing(args, ws):
    mode = args.mode
    prologue_mode = {"request": "enroll", "enroll": "request"}[mode] if args.misbehave == "other-mode" else mode
    prologue_id = args.id + "x" if args.misbehave == "other-id" else args.id
    prologue = f"{PROTOCOL}|pair|{prologue_mode}|{prologue_id}|{VERSION}".encode()
    psk = derive_psk(args.enroll_key, ENROL, args.id) if mode == "enroll" else None
    pattern = PSKPatternModifier(0).modify(NXHandshakePattern()) if psk else NXHandshakePattern()
    hs = handshake(pattern, prologue, psk=psk)
    if args.misbehave == "silent":
        say("closed", await wait_close(ws))
        return
    try:
        split = await run_handshake(ws, hs)
    except DecryptFailedException:
        # The hub's reply does not verify (another prologue or key).
        say("handshake failed")
        await ws.close()
        return
    h = hs.symmetricstate.get_handshake_hash()
    say("hub_key", hs.rs.data.hex())
    link = Sealed(ws, split)
    if args.misbehave == "silent-after-handshake":
        say("closed", await wait_close(ws))
        return
    n_r = os.urandom(32)
    first = {"commit": sha256(COMMIT_LABEL + h + n_r).hex(), "hostname": args.hostname, "platform": args.platform}
    if mode == "enroll":
        first = {"hostname": args.hostname}
    if args.misbehave == "no-commit":
        del first["commit"]
    if args.misbehave == "short-commit":
        first["commit"] = first["commit"][:62]
    if args.misbehave == "text":
        await ws.send("hello")
    elif args.misbehave == "two-values":
        await link.send_text(json.dumps(first) + " {}")
    elif args.misbehave == "trailing-newline":
        await link.send_text(json.dumps(first) + "\n")
    else:
        await link.send(first)
    if mode == "request":
        n_h = bytes.fromhex((await link.recv())["nonce"])
        reveal = {"nonce": n_r.hex()}
        if args.misbehave == "reveal-62":
            reveal["nonce"] = n_r.hex()[:62]
        elif args.misbehave == "reveal-66":
            reveal["nonce"] = n_r.hex() + "ab"
        elif args.misbehave == "reveal-number":
            reveal["nonce"] = 12345
        elif args.misbehave == "wrong-reveal":
            reveal["nonce"] = os.urandom(32).hex()
        await link.send(reveal)
        say("code", pair_code(h, n_r, n_h))
        if args.misbehave == "leave":
            await ws.close()
            say("closed")
            return
        if args.misbehave == "hold-close":
            await hold_close(ws, link)
            return
        if args.misbehave == "close-and-hold":
            # A close message, then nothing: the connection stays open and
            # nothing more is read, so the hub's own close is never answered.
            ws.transport.pause_reading()
            ws.transport.write(b"\x88\x80" + os.urandom(4))
            say("close sent")
            await asyncio.sleep(3600)
            return
    try:
        answer = await link.recv()
        say("answer", json.dumps(answer, separators=(",", ":"), sort_keys=True, ensure_ascii=False))
    except websockets.ConnectionClosed as e:
        say("closed", "none" if e.rcvd is None else e.rcvd.code)
        return
    say("closed", await wait_close(ws))


async def serve(ws, link):
    """Answers `list` with a fixed `sessions` reply until the link ends."""
    while True:
        msg = await ws.recv()
        frame = link.recv_cs.decrypt_with_ad(b"", msg) if link else msg
        if not frame or frame[0] != CONTROL:
            continue
        req = json.loads(frame[1:])
        if req.get("op") != "list":
            continue
        reply = bytes([CONTROL]) + json.dumps({"op": "sessions", "id": req.get("id"), "sessions": []},
                                              separators=(",", ":")).encode()
        await ws.send(link.send_cs.encrypt_with_ad(b"", reply) if link else reply)


async def runner_leg(args, ws):
    link = None
    if args.noise:
        check = ws.subprotocol == "ombrel.v1.noise"
        if not check:
            say("no noise", ws.subprotocol)
            return
        hub_key = bytes.fromhex(args.hub_key.replace("-", ""))
        hs = handshake(PSKPatternModifier(0).modify(NKHandshakePattern()),
                       f"{PROTOCOL}|{RUNNER_LEG}|{VERSION}".encode(),
                       psk=derive_psk(args.secret, RUNNER_LEG, args.id), rs=hub_key)
        try:
            split = await run_handshake(ws, hs)
        except websockets.ConnectionClosed as e:
            say("closed", "none" if e.rcvd is None else e.rcvd.code)
            return
        link = Sealed(ws, split)
    if args.mode == "verify":
        await wait_close(ws)
        say("verified")
        return
    say("connected")
    try:
        await serve(ws, link)
    except websockets.ConnectionClosed:
        pass
    say("ended")


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--id", required=True)
    p.add_argument("--mode", required=True, choices=["connect", "verify", "request", "enroll"])
    p.add_argument("--noise", action="store_true")
    p.add_argument("--secret", default="")
    p.add_argument("--hub-key", default="")
    p.add_argument("--enroll-key", default="")
    p.add_argument("--inst", default="")
    p.add_argument("--ver", default="")
    p.add_argument("--hostname", default="lab-box")
    p.add_argument("--platform", default="linux")
    p.add_argument("--misbehave", default="")
    p.add_argument("--from", dest="source", default="", help="the local address to connect from")
    args = p.parse_args()
    query = f"id={args.id}&mode={args.mode}"
    for key in ("inst", "ver"):
        if getattr(args, key):
            query += f"&{key}={getattr(args, key)}"
    protocols = ["ombrel.v1", "ombrel.v1.noise"] if args.noise or args.mode in ("request", "enroll") else ["ombrel.v1"]
    headers = {"Authorization": f"Bearer {args.secret}"} if args.secret and not args.noise else {}
    try:
        ws = await websockets.connect(f"ws://{args.host}:{args.port}/?{query}", subprotocols=protocols,
                                      extra_headers=headers, ping_interval=None, max_size=2**20,
                                      **({"local_addr": (args.source, 0)} if args.source else {}))
    except websockets.InvalidStatusCode as e:
        say("refused", e.status_code)
        return 1
    if args.mode in ("request", "enroll"):
        try:
            await pairing(args, ws)
        except websockets.ConnectionClosed as e:
            say("closed", "none" if e.rcvd is None else e.rcvd.code)
    else:
        await runner_leg(args, ws)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
