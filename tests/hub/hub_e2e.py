#!/usr/bin/python3
"""Scenarios played against hub-e2e-serve from outside, with python3-websockets
as the client; written only from the frame layouts and the control texts.

    hub_e2e.py SCENARIO ws://127.0.0.1:PORT T [Q]

T is the tool's folder (its state root is T/state/.ombrel), Q the outlet's port
(the dialled runner's port in the scenario "dialled").
Prints "PASS" and exits 0 when every check held, else "FAIL: why" and 1.
Every wait reads frames until its condition holds, with a 10 s limit.
"""

import asyncio
import json
import os
import re
import select
import socket
import subprocess
import sys
import time
import uuid

import websockets

LIMIT = 10.0
STDIN, EVENT, CONTROL, HELLO, CEVENT = 1, 2, 3, 16, 17


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def hello(obj):
    return bytes([HELLO]) + json.dumps(obj, separators=(",", ":")).encode()


def request(obj):
    return bytes([CONTROL]) + json.dumps(obj, separators=(",", ":")).encode()


def stdin(sid, text):
    return bytes([STDIN]) + uuid.UUID(sid).bytes + bytes(8) + text.encode()


async def connect(url, path):
    return await websockets.connect(url + path, max_size=2**20, ping_interval=None)


async def frames_until(ws, cond, what, limit=LIMIT):
    """Reads frames until cond(frame) holds; returns that frame."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + limit
    while True:
        left = deadline - loop.time()
        if left <= 0:
            raise Failed(f"waiting for {what}")
        try:
            msg = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            raise Failed(f"waiting for {what}")
        check(isinstance(msg, bytes), "a text message")
        if cond(msg):
            return msg


async def next_frame(ws, what, limit=LIMIT):
    return await frames_until(ws, lambda m: True, what, limit)


async def silent(ws, seconds):
    """True when nothing arrives for that long."""
    try:
        await asyncio.wait_for(ws.recv(), seconds)
        return False
    except asyncio.TimeoutError:
        return True


def cev(text):
    return bytes([CEVENT]) + text.encode()


def ss_listening():
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True).stdout
    return [line.split()[3] for line in out.splitlines() if line.split()]


def sh(*cmd):
    subprocess.run(cmd, check=True)


def outlet_port(edge):
    """The port the outlet listens on: the listening socket that is not the
    tool's client port."""
    listening = ss_listening()
    ports = {int(address.rsplit(":", 1)[1]) for address in listening}
    ports.discard(edge)
    check(len(ports) == 1, f"listening: {listening!r}")
    return ports.pop()


def verdict(scenario):
    """Runs one scenario coroutine: prints "PASS" and gives 0, or prints
    "FAIL: why" and gives 1."""
    try:
        asyncio.run(scenario)
    except Failed as e:
        print(f"FAIL: {e}")
        return 1
    print("PASS")
    return 0


SNAPSHOT = ('{"ev":"snapshot","runners":[{"id":"local","label":"local","provider_id":"","addr":"dial-in",'
            '"online":true,"kind":"dial_in","version":"0.8.7"}],"pending":[]}')
BASELINE = [f'{{"ev":"workspace","owner":"local","name":"{n}","version":0,"workspace":""}}'
            for n in ("ownlist", "runnerorder", "sshbook", "views")]
EXPOSURE0 = '{"ev":"hub_exposure","version":0,"allow_remote_runners":false,"advertise":false,"persisted":true}'


async def start_sequence(ws, key=False):
    got = [await next_frame(ws, f"start frame {i}") for i in range(6)]
    check(got[0] == cev(SNAPSHOT), f"snapshot: {got[0]!r}")
    for i, text in enumerate(BASELINE):
        check(got[1 + i] == cev(text), f"baseline {i}: {got[1 + i]!r}")
    if not key:
        check(got[5] == cev(EXPOSURE0), f"exposure: {got[5]!r}")
    else:
        obj = json.loads(got[5][1:])
        check(list(obj)[:-1] == ["ev", "version", "allow_remote_runners", "advertise", "persisted"]
              and list(obj)[-1] == "hub_key", f"exposure keys: {got[5]!r}")
        check(len(obj["hub_key"]) == 71, f"hub_key: {obj['hub_key']!r}")


async def scenario_start(url, t, q):
    ws = await connect(url, "/control")
    await start_sequence(ws)
    check(await silent(ws, 0.3), "more frames after the start")


async def scenario_key(url, t, q):
    ws = await connect(url, "/control")
    await start_sequence(ws, key=True)
    check(os.path.exists(os.path.join(t, "state", ".ombrel", "hub-noise.key")), "no hub-noise.key")


async def scenario_workspace(url, t, q):
    a = await connect(url, "/control")
    b = await connect(url, "/control")
    await start_sequence(a)
    await start_sequence(b)
    # Ignored: an unknown topic, a request frame, an empty frame, bad JSON.
    for frame in (hello({"op": "hello", "topics": ["nope"]}), request({"op": "list", "id": 1}), b"",
                  bytes([HELLO]) + b"{not json"):
        await a.send(frame)
    put = hello({"op": "put_workspace", "name": "views", "base_version": 0, "workspace": '{"a":1}'})
    want = cev('{"ev":"workspace","owner":"local","name":"views","version":1,"workspace":"{\\"a\\":1}"}')
    await a.send(put)
    for ws in (a, b):
        got = await next_frame(ws, "the workspace broadcast")
        check(got == want, f"broadcast: {got!r}")
    await a.send(put)  # stale now: the stored version 1 again
    for ws in (a, b):
        got = await next_frame(ws, "the repeated broadcast")
        check(got == want, f"repeat: {got!r}")
    await a.send(hello({"op": "put_workspace", "name": "sshbook", "base_version": 0, "workspace": "x" * 262145}))
    check(await silent(a, 0.5), "an oversized put was broadcast")
    await a.send(hello({"op": "put_workspace", "name": "sshbook", "base_version": 0, "workspace": "y"}))
    got = await next_frame(a, "the sshbook broadcast")
    check(got == cev('{"ev":"workspace","owner":"local","name":"sshbook","version":1,"workspace":"y"}'),
          f"sshbook: {got!r}")


async def scenario_exposure(url, t, q):
    a = await connect(url, "/control")
    b = await connect(url, "/control")
    await start_sequence(a)
    await start_sequence(b)
    await a.send(hello({"op": "set_hub_exposure", "base_version": 5, "advertise": True}))
    got = await next_frame(a, "the stale refusal")
    check(got == cev('{"ev":"hub_exposure_rejected","reason":{"reason":"stale","current":0}}'), f"stale: {got!r}")
    await a.send(hello({"op": "set_hub_exposure", "hub_id": "x", "base_version": 0, "advertise": True}))
    got = await next_frame(a, "the foreign_hub refusal")
    check(got == cev('{"ev":"hub_exposure_rejected","reason":{"reason":"foreign_hub"}}'), f"foreign: {got!r}")
    check(await silent(b, 0.3), "the other client heard a refusal")
    await a.send(hello({"op": "set_hub_exposure", "base_version": 0, "advertise": True}))
    want = cev('{"ev":"hub_exposure","version":1,"allow_remote_runners":false,"advertise":true,"persisted":true}')
    for ws in (a, b):
        got = await next_frame(ws, "the exposure broadcast")
        check(got == want, f"exposure: {got!r}")
    with open(os.path.join(t, "state", ".ombrel", "hub-settings.toml")) as f:
        text = f.read()
    check(text == "allow_remote_runners = false\nadvertise = true\n", f"hub-settings.toml: {text!r}")


async def scenario_outlet(url, t, q):
    check(not any(a.endswith(f":{q}") for a in ss_listening()), "something listens on Q at start")
    a = await connect(url, "/control")
    await start_sequence(a)
    await a.send(hello({"op": "set_hub_exposure", "base_version": 0, "allow_remote_runners": True}))
    got = await next_frame(a, "the exposure broadcast")
    check(got == cev('{"ev":"hub_exposure","version":1,"allow_remote_runners":true,"advertise":false,'
                     '"persisted":true}'), f"exposure: {got!r}")
    check(f"0.0.0.0:{q}" in ss_listening(), f"0.0.0.0:{q} not listed: {ss_listening()}")


async def scenario_outlet_busy(url, t, q):
    other = subprocess.Popen([sys.executable, "-c", f"""
import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.2", {q})); s.listen(); print("up", flush=True); time.sleep(60)"""],
                             stdout=subprocess.PIPE, text=True)
    try:
        check(other.stdout.readline().strip() == "up", "the other listener did not start")
        a = await connect(url, "/control")
        await start_sequence(a)
        await a.send(hello({"op": "set_hub_exposure", "base_version": 0, "allow_remote_runners": True}))
        got = await next_frame(a, "the bind refusal")
        check(got == cev('{"ev":"hub_exposure_rejected","reason":{"reason":"bind_failed",'
                         '"msg":"Address already in use"}}'), f"bind_failed: {got!r}")
        check(f"127.0.0.1:{q}" in ss_listening(), f"not rolled back: {ss_listening()}")
        b = await connect(url, "/control")
        await start_sequence(b)  # version 0 still
    finally:
        other.kill()
        other.wait()


async def scenario_shell(url, t, q):
    ws = await connect(url, "/ws?runner=local")

    async def ask(obj):
        await ws.send(request(obj))

        def answer(m):
            return m[0] == CONTROL and json.loads(m[1:]).get("id") == obj["id"]
        return json.loads((await frames_until(ws, answer, f"the reply to {obj['op']}"))[1:])

    r = await ask({"op": "list", "id": 1})
    check(r["op"] == "sessions", f"list: {r}")
    r = await ask({"op": "spawn", "id": 2, "session_type": "shell", "cwd": os.path.join(t, "home")})
    check(r["op"] == "spawned", f"spawn: {r}")
    sid = r["session_id"]
    r = await ask({"op": "attach", "id": 3, "session_id": sid, "label": "e2e", "kind": "cli", "access": "rw"})
    check(r["op"] == "attached", f"attach: {r}")
    await ws.send(stdin(sid, "echo hub-$((6*7))\r"))
    await frames_until(ws, lambda m: m[0] == 0 and b"hub-42" in m, "hub-42")


# A configured runner dialled over TCP: runner-e2e-serve --tcp on the port Q,
# started before the hub by the test (its pid in T/r2.pid, the program in
# $OMBREL_RUNNER_SERVE); the scenario stops it and starts it again itself.
def runner_row(q, online):
    return {"id": "r2", "label": socket.gethostname().split(".")[0].strip(), "provider_id": "",
            "addr": f"127.0.0.1:{q}", "online": online, "kind": "configured", "version": ""}


async def runner_rows(url):
    ws = await connect(url, "/control")
    rows = cev_obj(await next_frame(ws, "the snapshot"))["runners"]
    await ws.close()
    return rows


async def ended_without_a_frame(ws, what):
    try:
        got = await asyncio.wait_for(ws.recv(), LIMIT)
    except websockets.ConnectionClosed:
        return
    except asyncio.TimeoutError:
        raise Failed(f"{what}: still open")
    raise Failed(f"{what}: got {got!r}")


async def ends(ws, what, limit=30):
    """Reads whatever comes until the hub closes the session."""
    try:
        while True:
            await asyncio.wait_for(ws.recv(), limit)
    except websockets.ConnectionClosed:
        return
    except asyncio.TimeoutError:
        raise Failed(f"{what}: still open")


async def listed(ws, rid):
    await ws.send(request({"op": "list", "id": rid}))
    got = await frames_until(ws, lambda m: m[0] == CONTROL and json.loads(m[1:]).get("id") == rid,
                             f"the sessions reply {rid}", limit=30)
    check(json.loads(got[1:])["op"] == "sessions", f"list: {got!r}")


def log_lines(t, text):
    with open(os.path.join(t, "hub.log"), encoding="utf-8", errors="replace") as f:
        return [line for line in f if text in line and 'runner="r2"' in line]


async def scenario_dialled(url, t, q):
    rows = await runner_rows(url)
    check(rows[0] == runner_row(q, True) and rows[1]["id"] == "local" and len(rows) == 2, f"runners: {rows}")
    ws = await connect(url, "/ws?runner=r2")
    await listed(ws, 1)
    await ended_without_a_frame(await connect(url, "/ws?runner=nope"), "an unknown runner")

    with open(os.path.join(t, "r2.pid")) as f:
        os.kill(int(f.read()), 15)
    await ends(ws, "a client of the stopped runner")
    loop = asyncio.get_running_loop()
    deadline = loop.time() + LIMIT
    while (await runner_rows(url))[0] != runner_row(q, False):
        check(loop.time() < deadline, "the stopped runner is still online")
        await asyncio.sleep(0.1)
    await ended_without_a_frame(await connect(url, "/ws?runner=r2"), "a client while the runner is down")
    await hub_logged(t, "upstream re-dial failed")
    check(log_lines(t, "upstream re-dial failed"), "the failed re-dial does not name r2")

    runner = await asyncio.create_subprocess_exec(
        os.environ["OMBREL_RUNNER_SERVE"], "--dir", os.path.join(t, "r2"), "--tcp", f"127.0.0.1:{q}",
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.DEVNULL)
    try:
        ready = (await asyncio.wait_for(runner.stdout.readline(), 60)).decode().strip()
        check(ready == f"ready ws://127.0.0.1:{q}", f"the runner again: {ready!r}")
        before = len(log_lines(t, "upstream (re)dialed"))
        a, b = await asyncio.gather(connect(url, "/ws?runner=r2"), connect(url, "/ws?runner=r2"))
        await asyncio.gather(listed(a, 2), listed(b, 3))
        check(len(log_lines(t, "upstream (re)dialed")) == before + 1, "two clients at once dialled twice")
        check((await runner_rows(url))[0] == runner_row(q, True), "the re-dialled runner is not online")
    finally:
        runner.terminate()
        await runner.wait()


async def scenario_idle(url, t, q):
    # The silent client is a bare socket that upgrades and then never sends
    # a byte (no pong either); it only watches for the end of the stream.
    host, port = url[len("ws://"):].split(":")
    raw = socket.create_connection((host, int(port)))
    raw.sendall(b"GET /control HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    raw.setblocking(False)
    talker = await connect(url, "/control")
    loop = asyncio.get_running_loop()
    start = loop.time()
    ended = False
    while loop.time() - start < 4.5:
        await talker.send(hello({"op": "hello"}))
        try:
            while True:
                await asyncio.wait_for(talker.recv(), 0.01)
        except asyncio.TimeoutError:
            pass
        try:
            while not ended:
                if raw.recv(65536) == b"":
                    ended = True
        except BlockingIOError:
            pass
        except ConnectionError:
            ended = True
        await asyncio.sleep(0.5)
    raw.close()
    check(ended, "the silent client is still open")
    check(not talker.closed, "the talking client was closed")



# The outlet, played by a runner written here from the wire rules: dissononce's
# NKpsk0 initiator, HKDF from python3-cryptography, raw HTTP for refusals.
R1_SECRET = "a" * 64


def derive_psk(secret, label, rid):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    info = f"ombrel-protocol|{label}|{rid}|v1".encode()
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=b"ombrel-noise-psk-v1", info=info).derive(secret.encode())


def nkpsk0_initiator(hub_pub, psk):
    from dissononce.cipher.chachapoly import ChaChaPolyCipher
    from dissononce.dh.x25519.public import PublicKey
    from dissononce.dh.x25519.x25519 import X25519DH
    from dissononce.hash.blake2s import Blake2sHash
    from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
    from dissononce.processing.impl.cipherstate import CipherState
    from dissononce.processing.impl.handshakestate import HandshakeState
    from dissononce.processing.impl.symmetricstate import SymmetricState
    from dissononce.processing.modifiers.psk import PSKPatternModifier
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())
    hs.initialize(PSKPatternModifier(0).modify(NKHandshakePattern()), True, b"ombrel-protocol|runner<->hub|v1",
                  rs=PublicKey(hub_pub), psks=[psk])
    return hs


def raw_upgrade(q, query, extra="", host="127.0.0.1"):
    """Sends an upgrade request by hand, from the host's own address; gives
    the whole answer as text."""
    with socket.create_connection((host, int(q)), timeout=LIMIT, source_address=(host, 0)) as s:
        s.sendall((f"GET /?{query} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   f"{extra}\r\n").encode())
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out.decode()
            out += chunk


async def open_outlet(url, t, q):
    a = await connect(url, "/control")
    got = [await next_frame(a, f"start frame {i}") for i in range(6)]
    hub_pub = bytes.fromhex(json.loads(got[5][1:])["hub_key"].replace("-", ""))
    await a.send(hello({"op": "set_hub_exposure", "base_version": 0, "allow_remote_runners": True}))
    await next_frame(a, "the exposure broadcast")
    return a, hub_pub


async def noise_connect(q, rid, secret, hub_pub, inst="", host="127.0.0.1", send=True, mode="connect",
                        ver="1.2.3-beta%2Bb", provider=None):
    """A Noise leg from the host's own address; its first handshake message
    is sent unless send is false (it is kept as ws.first_message)."""
    query = f"id={rid}&mode={mode}&ver={ver}&inst={inst}"
    if provider is not None:
        query += f"&provider_id={provider}"
    ws = await websockets.connect(f"ws://{host}:{q}/?{query}",
                                  subprotocols=["ombrel.v1", "ombrel.v1.noise"], ping_interval=None,
                                  local_addr=(host, 0))
    check(ws.subprotocol == "ombrel.v1.noise", f"subprotocol {ws.subprotocol!r}")
    hs = nkpsk0_initiator(hub_pub, derive_psk(secret, "runner<->hub", rid))
    buf = bytearray()
    hs.write_message(b"", buf)
    ws.first_message = bytes(buf)
    if send:
        await ws.send(bytes(buf))
    return ws, hs


def sessions_reply(req_id):
    return bytes([CONTROL]) + json.dumps({"op": "sessions", "id": req_id, "sessions": []},
                                         separators=(",", ":")).encode()


async def finish_connect(ws, hs, first=()):
    """Reads the hub's handshake reply and answers the sealed request the hub
    sends every newcomer on an encrypted connect leg before the link may join
    the pool, after sending the frames of first; gives the runner's two
    ciphers (sending, receiving)."""
    split = hs.read_message(await asyncio.wait_for(ws.recv(), LIMIT), bytearray())
    send_cs, recv_cs = split
    for frame in first:
        await ws.send(send_cs.encrypt_with_ad(b"", frame))
    frame = recv_cs.decrypt_with_ad(b"", await asyncio.wait_for(ws.recv(), LIMIT))
    check(frame[0] == CONTROL, f"the hub's first frame: {frame!r}")
    req = json.loads(frame[1:])
    check(req.get("op") == "list", f"the hub's first request: {req!r}")
    await ws.send(send_cs.encrypt_with_ad(b"", sessions_reply(req["id"])))
    return split


SID_A = "a1a1a1a1-0000-4000-8000-000000000001"


def unread_event(sid):
    return bytes([EVENT]) + json.dumps({"ev": "unread", "session_id": sid, "unread": True},
                                       separators=(",", ":")).encode()


async def attention_is(t, count, limit=LIMIT):
    """Waits until the hub's attention file holds count."""
    path = os.path.join(t, "state", ".ombrel", "attention")
    loop = asyncio.get_running_loop()
    deadline = loop.time() + limit
    while True:
        try:
            with open(path) as f:
                now = f.read()
        except FileNotFoundError:
            now = None
        if now == count:
            return
        if loop.time() > deadline:
            raise Failed(f"attention file {now!r}, wanted {count!r}")
        await asyncio.sleep(0.05)


async def serve_list(ws, split):
    """The runner's side of a link: answers every `list` until the link ends."""
    send_cs, recv_cs = split
    try:
        async for msg in ws:
            frame = recv_cs.decrypt_with_ad(b"", msg)
            if frame[:1] == bytes([CONTROL]) and json.loads(frame[1:]).get("op") == "list":
                await ws.send(send_cs.encrypt_with_ad(b"", sessions_reply(json.loads(frame[1:])["id"])))
    except websockets.ConnectionClosed:
        pass


async def scenario_dial_in(url, t, q):
    refusals = [
        ("id=r1&mode=request-client", "", "403 Forbidden", "client enrollment is disabled until a client exists (#303)"),
        ("id=r1&mode=connect", "Origin: http://x\r\n", "403 Forbidden", "origin not allowed"),
        ("mode=connect", "", "400 Bad Request", "missing id"),
        ("id=" + "a" * 65 + "&mode=connect", "", "400 Bad Request", "invalid id (allowed: A-Za-z0-9._-, max 64)"),
        ("id=r1&mode=connect", "Authorization: Bearer wrong\r\n", "401 Unauthorized", "bad client secret"),
        ("id=zz&mode=connect", "Sec-WebSocket-Protocol: ombrel.v1, ombrel.v1.noise\r\n", "401 Unauthorized",
         "unknown client"),
        ("id=r1&mode=enroll", "", "426 Upgrade Required", "update ombrel-runner to pair with this hub"),
    ]
    a, hub_pub = await open_outlet(url, t, q)
    for query, extra, status, text in refusals:
        answer = raw_upgrade(q, query, extra)
        check(answer.startswith(f"HTTP/1.1 {status}\r\n"), f"{query}: {answer!r}")
        check(answer.endswith("\r\n\r\n" + text), f"{query} body: {answer!r}")

    # r1 over Noise: the reply completes the handshake, the pool announces it.
    # An event the runner sends at once, before its answer, still counts.
    ws, hs = await noise_connect(q, "r1", R1_SECRET, hub_pub, inst="A")
    await finish_connect(ws, hs, first=[unread_event(SID_A)])
    got = await next_frame(a, "runner_added")
    check(got == cev('{"ev":"runner_added","runner":{"id":"r1","label":"r1","provider_id":"","addr":"dial-in",'
                     '"online":true,"kind":"dial_in","version":"1.2.3-beta2Bb"}}'), f"runner_added: {got!r}")
    await attention_is(t, "1")

    # Another instance of r1 is a collision; the first link runs on.
    other, hs2 = await noise_connect(q, "r1", R1_SECRET, hub_pub, inst="B")
    await finish_connect(other, hs2)
    await hub_logged(t, "dial-in connect REJECTED — id already held by another live instance (collision)")
    check(await silent(a, 0.5), "an event for the colliding instance")

    # A wrong secret fails the handshake: no reply, no close message, no event.
    bad, _ = await noise_connect(q, "r1", "b" * 64, hub_pub)
    try:
        msg = await asyncio.wait_for(bad.recv(), LIMIT)
        raise Failed(f"a message after a failed handshake: {msg!r}")
    except websockets.ConnectionClosed as e:
        check(e.rcvd is None, f"close message after a failed handshake: {e.rcvd!r}")

    # A plain verify of "local" with the shared secret: upgrade, then a close without status.
    v = await websockets.connect(f"ws://127.0.0.1:{q}/?id=local&mode=verify", ping_interval=None,
                                 subprotocols=["ombrel.v1"],
                                 extra_headers={"Authorization": "Bearer local-secret"})
    check(v.subprotocol == "ombrel.v1", f"verify subprotocol {v.subprotocol!r}")
    try:
        await asyncio.wait_for(v.recv(), LIMIT)
        raise Failed("a message on a verify leg")
    except websockets.ConnectionClosed as e:
        check(e.rcvd is not None and e.rcvd.code == 1005, f"verify close: {e.rcvd!r}")

    await ws.close()
    got = await next_frame(a, "runner_removed")
    check(json.loads(got[1:]).get("ev") == "runner_removed", f"runner_removed: {got!r}")
    await attention_is(t, "0")

    # What a newcomer may send before its answer is bounded: the 257th frame ends it.
    flood, hs = await noise_connect(q, "r1", R1_SECRET, hub_pub, inst="A")
    try:
        await finish_connect(flood, hs, first=[unread_event(SID_A)] * 257)
        while True:
            await asyncio.wait_for(flood.recv(), LIMIT)
    except websockets.ConnectionClosed as e:
        check(e.rcvd is None, f"a close message to a flooding newcomer: {e.rcvd!r}")
    except asyncio.TimeoutError:
        raise Failed("a newcomer that sent 257 frames before its answer was kept")
    await hub_logged(t, "dial-in connect: too many frames before the sealed answer — closing")
    check(await silent(a, 0.3), "a control event for a flooding newcomer")
    await attention_is(t, "0")



# Pairing and enrolment, with tools/fake_runner.py as the runner in a second
# process; the operator's answers go through the tool's standard input (the
# FIFO T/hub.stdin), and the hub's log (T/hub.log) is read for its lines.
FAKE_RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "fake_runner.py")
ENROLL_KEY = "enrol-key-E"


class Runner:
    def __init__(self, proc):
        self.proc = proc

    async def line(self, prefix, limit=LIMIT):
        """The next line of the runner's output (its "hub_key" line passed
        over unless asked for); it must start with prefix."""
        while True:
            try:
                raw = await asyncio.wait_for(self.proc.stdout.readline(), limit)
            except asyncio.TimeoutError:
                raise Failed(f"waiting for the runner's {prefix!r}")
            text = raw.decode().rstrip("\n")
            if prefix == "hub_key" or not text.startswith("hub_key"):
                break
        check(text.startswith(prefix), f"runner said {text!r}, wanted {prefix!r}")
        return text[len(prefix):].strip()

    async def stop(self):
        if self.proc.returncode is None:
            self.proc.kill()
        await self.proc.wait()


async def fake_runner(q, rid, mode, *extra, source="127.0.0.1"):
    proc = await asyncio.create_subprocess_exec(
        "/usr/bin/python3", FAKE_RUNNER, "--port", str(q), "--id", rid, "--mode", mode, "--from", source, *extra,
        stdout=asyncio.subprocess.PIPE)
    return Runner(proc)


def decide(t, req_id, answer):
    with open(os.path.join(t, "hub.stdin"), "w") as f:
        f.write(f"decide {req_id} {answer}\n")


async def hub_logged(t, text, limit=LIMIT):
    """Waits until the hub's log holds the text; gives the line."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + limit
    while True:
        with open(os.path.join(t, "hub.log"), encoding="utf-8", errors="replace") as f:
            for line in f:
                if text in line:
                    return line
        if loop.time() > deadline:
            raise Failed(f"the hub never logged {text!r}")
        await asyncio.sleep(0.05)


def cev_obj(m):
    check(m[0] == CEVENT, f"not a control event: {m!r}")
    return json.loads(m[1:])


async def control_event(ws, ev, what, **match):
    def cond(m):
        if m[0] != CEVENT:
            return False
        o = json.loads(m[1:])
        if o.get("ev") != ev:
            return False
        inner = o.get("pending", o.get("runner", o))
        return all(inner.get(k, o.get(k)) == v for k, v in match.items())
    return cev_obj(await frames_until(ws, cond, what))


async def pending_request(a, t, q, rid, *extra, source="127.0.0.1"):
    """Files a request for rid; gives the runner, its code and the req_id."""
    r = await fake_runner(q, rid, "request", *extra, source=source)
    await r.line("hub_key")
    code = await r.line("code")
    check(len(code) == 7 and code[3] == "-", f"code {code!r}")
    added = await control_event(a, "pending_added", f"pending_added of {rid}", id=rid)
    entry = added["pending"]
    check(entry["code"] == code, f"pending code {entry['code']!r} against the runner's {code!r}")
    check(entry["peer"] == source, f"peer {entry['peer']!r}")
    check((entry["hostname"], entry["platform"], entry["kind"]) == ("lab-box", "linux", "runner"), f"entry {entry}")
    check(str(uuid.UUID(entry["req_id"])) == entry["req_id"], f"req_id {entry['req_id']!r}")
    return r, code, entry["req_id"]


async def scenario_pairing(url, t, q):
    a, hub_pub = await open_outlet(url, t, q)
    hub_hex = hub_pub.hex()

    # Approval: the runner gets a secret and the hub's key, then connects with it.
    r, code, req = await pending_request(a, t, q, "r2")
    line = await hub_logged(t, "enrollment request pending approval")
    check(code in line and "r2" in line, f"pending log: {line!r}")
    decide(t, req, "approve")
    answer = json.loads(await r.line("answer"))
    check(sorted(answer) == ["hub_noise_pub", "secret"] and answer["hub_noise_pub"] == hub_hex, f"answer {answer}")
    check(await r.line("closed") == "1005", "no close message without status after the answer")
    await control_event(a, "pending_resolved", "pending_resolved approved", req_id=req)
    with open(os.path.join(t, "state", ".ombrel", "hub-registry.toml")) as f:
        check('id = "r2"' in f.read(), "r2 is not in the registry")
    c2 = await fake_runner(q, "r2", "connect", "--noise", "--secret", answer["secret"], "--hub-key", hub_hex)
    await c2.line("connected")
    await control_event(a, "runner_added", "runner_added r2", id="r2")
    edge = await connect(url, "/ws?runner=r2")
    await edge.send(request({"op": "list", "id": 5}))
    got = await frames_until(edge, lambda m: m[0] == CONTROL, "the fake runner's sessions")
    check(json.loads(got[1:]) == {"op": "sessions", "id": 5, "sessions": []}, f"sessions: {got!r}")
    await c2.stop()

    # Deny.
    r, _, req = await pending_request(a, t, q, "r3")
    decide(t, req, "deny")
    check(await r.line("answer") == '{"error":"request denied"}', "deny answer")
    check(await r.line("closed") == "1005", "no close message after the refusal")

    # A runner that never answers the hub's close message is let go at once,
    # not after the pairing limit.
    r, _, req = await pending_request(a, t, q, "r3h", "--misbehave", "hold-close")
    try:
        decide(t, req, "deny")
        check(await r.line("answer") == '{"error":"request denied"}', "deny answer to a runner holding the close")
        await r.line("close held")
        await r.line("dropped", limit=5)
    finally:
        await r.stop()

    # A newer request for the same name replaces the older one.
    old, _, old_req = await pending_request(a, t, q, "r4")
    new, _, new_req = await pending_request(a, t, q, "r4")
    check(await old.line("answer") == '{"error":"replaced by a newer request for the same name"}', "replaced")
    await old.line("closed")

    # A runner that leaves while it waits withdraws its request.
    await new.stop()
    await control_event(a, "pending_resolved", "pending_resolved of the withdrawn request", req_id=new_req)
    await hub_logged(t, "the runner left before the operator answered - request withdrawn")

    # So does one that sends a close message and keeps the connection open.
    closer, _, closer_req = await pending_request(a, t, q, "r5", "--misbehave", "close-and-hold")
    await closer.line("close sent")
    await control_event(a, "pending_resolved", "pending_resolved after a close message", req_id=closer_req,
                        outcome="canceled")
    await closer.stop()

    # Enrolment with the key: a secret at once, then "already enrolled"; another key gets nothing.
    e = await fake_runner(q, "r6", "enroll", "--enroll-key", ENROLL_KEY)
    answer = json.loads(await e.line("answer"))
    check(sorted(answer) == ["hub_noise_pub", "secret"] and len(answer["secret"]) == 64, f"enroll answer {answer}")
    e = await fake_runner(q, "r6", "enroll", "--enroll-key", ENROLL_KEY)
    check(await e.line("answer") == '{"error":"already enrolled — connect with your stored secret"}', "again")
    e = await fake_runner(q, "r7", "enroll", "--enroll-key", "another-key")
    check(await e.line("closed") == "none", "a wrong key was answered")
    await hub_logged(t, "enrollment with the key FAILED (wrong key, or the request was changed on the way)")

    # An approval for a running id replaces its secret and ends its link.
    live = await fake_runner(q, "r1", "connect", "--noise", "--secret", R1_SECRET, "--hub-key", hub_hex)
    await live.line("connected")
    r, _, req = await pending_request(a, t, q, "r1")
    decide(t, req, "approve")
    json.loads(await r.line("answer"))
    await live.line("ended")
    await hub_logged(t, "approval REPLACED the secret of an already-enrolled id; a runner still using the old one is out")
    await hub_logged(t, "closed the live connection that used the replaced secret")

    # Bad input: each exchange ends with its cause and the runner gets nothing.
    bad = [
        ("text", "unexpected Text("),
        ("two-values", "pairing: a sealed frame is not JSON"),
        ("no-commit", "pairing: the runner sent no commitment"),
        ("short-commit", "pairing: the runner sent no commitment"),
        ("reveal-62", "pairing: the runner revealed no nonce"),
        ("reveal-66", "pairing: the runner revealed no nonce"),
        ("reveal-number", "pairing: the runner revealed no nonce"),
        ("wrong-reveal", "pairing: the runner's nonce does not match its commitment"),
        # NX's first message carries nothing to check: the runner finds the
        # other prologue in the hub's reply and leaves.
        ("other-id", "during the Noise exchange"),
        ("other-mode", "during the Noise exchange"),
    ]
    for i, (how, cause) in enumerate(bad):
        rid = f"bad{i}"
        b = await fake_runner(q, rid, "request", "--misbehave", how, source="127.0.0.5")
        out = await b.line("")
        while not out.startswith("closed") and out != "handshake failed":
            check(not out.startswith("answer"), f"{how}: answered {out!r}")
            out = await b.line("")
        check(out in ("closed none", "handshake failed"), f"{how}: {out!r}")
        line = await hub_logged(t, f'client="{rid}"')
        check("pairing request FAILED before it reached the operator" in line and cause in line, f"{how}: {line!r}")
    # With the enrolment key, the first message is sealed under the prologue:
    # the hub's handshake read refuses another id or mode.
    for how in ("other-id", "other-mode"):
        rid = f"e-{how}"
        b = await fake_runner(q, rid, "enroll", "--enroll-key", ENROLL_KEY, "--misbehave", how)
        check(await b.line("closed") == "none", f"enroll {how} was answered")
        line = await hub_logged(t, f'client="{rid}"')
        check("enrollment with the key FAILED" in line and "noise handshake read" in line, f"enroll {how}: {line!r}")
    ok = await fake_runner(q, "nl", "request", "--misbehave", "trailing-newline", source="127.0.0.5")
    await ok.line("hub_key")
    await ok.line("code")
    await ok.stop()

    # Pending limits: a fifth request from one address is refused.
    waiting = []
    for i in range(4):
        w, _, _ = await pending_request(a, t, q, f"p{i}", source="127.0.0.4")
        waiting.append(w)
    x = await fake_runner(q, "p4", "request", source="127.0.0.4")
    await x.line("hub_key")
    await x.line("code")
    check(await x.line("answer") == '{"error":"too many pending requests (in total, or from this address)"}', "limit")
    for w in waiting:
        await w.stop()

    # Three unanswered attempts hold a name back at the upgrade.
    for _ in range(3):
        h = await fake_runner(q, "hb", "request", "--misbehave", "wrong-reveal", source="127.0.0.6")
        await h.line("hub_key")
        await h.line("code")
        await h.line("closed")
    h = await fake_runner(q, "hb", "request", source="127.0.0.7")
    check(await h.line("refused") == "429", "a held-back name was let through")

    # An unwritable registry: neither enrolment nor approval is saved.
    path = os.path.join(t, "state", ".ombrel", "hub-registry.toml")
    os.remove(path)
    os.makedirs(os.path.join(path, "keep"))
    e = await fake_runner(q, "r8", "enroll", "--enroll-key", ENROLL_KEY)
    check(await e.line("answer") == '{"error":"enroll failed"}', "enroll with an unwritable registry")
    r, _, req = await pending_request(a, t, q, "r9")
    decide(t, req, "approve")
    check(await r.line("answer") == '{"error":"enroll failed"}', "approval with an unwritable registry")
    await hub_logged(t, "enroll persist failed")


async def scenario_pairing_limits(url, t, q):
    a, hub_pub = await open_outlet(url, t, q)
    r, _, req = await pending_request(a, t, q, "r2")
    check(await r.line("answer") == '{"error":"request timed out"}', "time-out answer")
    await r.line("closed")
    await control_event(a, "pending_resolved", "pending_resolved of the timed-out request", req_id=req)
    for how, cause in (("silent", "pairing: no handshake from the runner"),
                       ("silent-after-handshake", "pairing: the peer went silent")):
        s = await fake_runner(q, how, "request", "--misbehave", how)
        out = await s.line("")
        while not out.startswith("closed"):
            out = await s.line("")
        check(out == "closed none", f"{how}: {out!r}")
        line = await hub_logged(t, f'client="{how}"')
        check(cause in line, f"{how}: {line!r}")


# The outlet's bounds on peers that have not yet proven anything.
TOO_MANY = "dial-in: too many connections waiting to authenticate — closing"


def silent_socket(q, source):
    """A TCP connection to the outlet from source that never sends a byte."""
    return socket.create_connection(("127.0.0.1", int(q)), timeout=LIMIT, source_address=(source, 0))


def ended(sock):
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


def closed_among(socks, what, limit=LIMIT):
    """Waits until one of the sockets reads its end without any answer; gives it."""
    deadline = time.monotonic() + limit
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise Failed(f"waiting for {what} to be closed")
        readable, _, _ = select.select(socks, [], [], left)
        if readable:
            check(ended(readable[0]), f"{what}: an answer")
            return readable[0]


def log_count(t, text):
    with open(os.path.join(t, "hub.log"), encoding="utf-8", errors="replace") as f:
        return sum(text in line for line in f)


async def scenario_outlet_limits(url, t, q):
    a, _ = await open_outlet(url, t, q)
    # Eight silent connections per address: the ninth from one address ends.
    first = [silent_socket(q, "127.0.0.1") for _ in range(9)]
    gone = closed_among(first, "the ninth connection from one address")
    since = time.monotonic()
    held = [s for s in first if s is not gone]
    # Sixty-four in all, from eight addresses: the sixty-fifth ends.
    for n in range(2, 9):
        held += [silent_socket(q, f"127.0.0.{n}") for _ in range(8)]
    held.append(silent_socket(q, "127.0.0.9"))
    gone = closed_among(held, "the sixty-fifth connection")
    held.remove(gone)
    quick = time.monotonic() - since < 9
    readable, _, _ = select.select(held, [], [], 0.3)
    check(not readable, f"{len(readable)} more connections ended")
    count = log_count(t, TOO_MANY)
    check(count == 1 if quick else 1 <= count <= 2, f"{count} warnings for two refusals within 10 s")
    # Closing them frees their slots: an upgrade is answered again.
    for s in held:
        s.close()
    deadline = time.monotonic() + LIMIT
    while not raw_upgrade(q, "mode=connect").startswith("HTTP/1.1 400 Bad Request\r\n"):
        check(time.monotonic() < deadline, "no answer after the slots were freed")
    check(await silent(a, 0.1), "a control event for a silent connection")


async def scenario_outlet_silent(url, t, q):
    a, hub_pub = await open_outlet(url, t, q)
    s = silent_socket(q, "127.0.0.1")
    closed_among([s], "a peer that never sends its upgrade")
    # Upgraded to Noise, then silent: dropped after the wait, no close message.
    for mode, line in (("connect", "dial-in noise handshake FAILED — closing (no plaintext fallback)"),
                       ("verify", "dial-in verify: noise handshake FAILED — closing")):
        ws, _ = await noise_connect(q, "r1", R1_SECRET, hub_pub, send=False, mode=mode)
        try:
            msg = await asyncio.wait_for(ws.recv(), LIMIT)
            raise Failed(f"{mode}: a message to a silent peer: {msg!r}")
        except websockets.ConnectionClosed as e:
            check(e.rcvd is None, f"{mode}: a close message to a silent peer: {e.rcvd!r}")
        await hub_logged(t, line)
    check(await silent(a, 0.1), "a control event for a silent leg")


def hub_socket_options(pid, fd):
    """TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_NODELAY of the hub's own socket,
    taken over by pidfd_getfd; none where the system does not allow it."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return None
    mine = libc.syscall(438, pidfd, fd, 0)  # pidfd_getfd
    os.close(pidfd)
    if mine < 0:
        return None
    sock = socket.socket(fileno=mine)
    try:
        return (sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPINTVL),
                sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0)
    finally:
        sock.close()


async def scenario_keepalive(url, t, q):
    a, hub_pub = await open_outlet(url, t, q)
    ws, hs = await noise_connect(q, "r1", R1_SECRET, hub_pub)
    await finish_connect(ws, hs)
    await control_event(a, "runner_added", "runner_added of r1", id="r1")
    # While the hub's last bytes wait for their acknowledgement, ss shows the
    # retransmission timer in place of keep-alive's: ask again until they
    # are acknowledged.
    deadline = time.monotonic() + LIMIT
    while True:
        out = subprocess.run(["ss", "-tnopH", "state", "established", f"( sport = :{q} )"], capture_output=True,
                             text=True, check=True).stdout
        lines = out.splitlines()
        check(len(lines) == 1, f"ss: {out!r}")
        timer = re.search(r"timer:\(keepalive,(\d+)sec,0\)", lines[0])
        if timer is not None or "timer:(on," not in lines[0] or time.monotonic() > deadline:
            break
        await asyncio.sleep(0.05)
    check(timer is not None and 0 < int(timer.group(1)) <= 20, f"keep-alive timer: {lines[0]!r}")
    owner = re.search(r"pid=(\d+),fd=(\d+)", lines[0])
    check(owner is not None, f"ss names no process: {lines[0]!r}")
    opts = hub_socket_options(int(owner.group(1)), int(owner.group(2)))
    if opts is not None:
        check(opts == (20, 5, True), f"keep-alive idle and interval, no delay {opts}")
    await ws.close()


def silent_verify(q):
    """A plain verify leg of r1 from loopback whose peer reads the upgrade's
    answer and the close message and then never answers the close; gives
    the socket once both arrived."""
    s = socket.create_connection(("127.0.0.1", int(q)), timeout=LIMIT, source_address=("127.0.0.1", 0))
    s.sendall((f"GET /?id=r1&mode=verify HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               f"Sec-WebSocket-Protocol: ombrel.v1\r\nAuthorization: Bearer {R1_SECRET}\r\n\r\n").encode())
    got = b""
    while not (b"\r\n\r\n" in got and got.split(b"\r\n\r\n", 1)[1] == b"\x88\x00"):
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            chunk = b""
        check(chunk, f"a silent verify peer: the hub ended with {got!r}")
        got += chunk
    check(got.startswith(b"HTTP/1.1 101 "), f"a silent verify peer: {got!r}")
    return s


async def scenario_verify_close(url, t, q):
    a, hub_pub = await open_outlet(url, t, q)
    # Nine plain verify legs in a row from one address, none answering the
    # close message: each ends with its close, holding nothing, ...
    held = []
    for i in range(9):
        s = silent_verify(q)
        held.append(s)
        try:
            gone = ended(s)
        except socket.timeout:
            gone = False
        check(gone, f"verify leg {i + 1}: still open {LIMIT} s after its close message")
    # ... so a good runner from the same address gets in at once.
    ws, hs = await noise_connect(q, "r1", R1_SECRET, hub_pub, inst="A")
    await finish_connect(ws, hs)
    await control_event(a, "runner_added", "runner_added of r1 after nine silent verify legs", id="r1")
    for s in held:
        s.close()
    await ws.close()


# A runner's first NKpsk0 message, recorded and sent again by someone else on
# a new connection: the hub answers it, but the newcomer cannot open the
# hub's sealed request, so the live runner keeps its place.
REPLAYED = "dial-in connect: no sealed answer under the session keys — closing (a replayed handshake?)"


async def scenario_replay(url, t, q):
    a, hub_pub = await open_outlet(url, t, q)
    live, hs = await noise_connect(q, "r1", R1_SECRET, hub_pub, inst="A", ver="2.0.0", provider="prov-A")
    split = await finish_connect(live, hs)
    serving = asyncio.ensure_future(serve_list(live, split))
    await control_event(a, "runner_added", "runner_added of the live r1", id="r1", provider_id="prov-A")
    row = {"id": "r1", "label": "r1", "provider_id": "prov-A", "addr": "dial-in", "online": True,
           "kind": "dial_in", "version": "2.0.0"}

    async def answers_a_new_client(rid):
        edge = await connect(url, "/ws?runner=r1")
        await listed(edge, rid)
        await edge.close()

    for n, query in enumerate(["id=r1&mode=connect&ver=2.0.0&inst=A&provider_id=prov-A",
                               "id=r1&mode=connect&ver=6.6.6&inst=A&provider_id=forged",
                               "id=r1&mode=connect&ver=6.6.6&provider_id=forged"]):
        replayer = await websockets.connect(f"ws://127.0.0.1:{q}/?{query}", ping_interval=None,
                                            subprotocols=["ombrel.v1", "ombrel.v1.noise"])
        check(replayer.subprotocol == "ombrel.v1.noise", f"{query}: subprotocol {replayer.subprotocol!r}")
        await replayer.send(live.first_message)
        await asyncio.wait_for(replayer.recv(), LIMIT)  # the hub answers the replayed message
        # It cannot answer the sealed request that follows: dropped, no close message.
        try:
            while True:
                await asyncio.wait_for(replayer.recv(), LIMIT)
        except websockets.ConnectionClosed as e:
            check(e.rcvd is None, f"{query}: a close message to the replayer: {e.rcvd!r}")
        except asyncio.TimeoutError:
            raise Failed(f"{query}: the replayer is still connected")
        # The hub may drop the connection a moment before its line is written.
        deadline = asyncio.get_running_loop().time() + LIMIT
        while log_count(t, REPLAYED) < n + 1 and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.05)
        check(log_count(t, REPLAYED) == n + 1, f"{query}: {log_count(t, REPLAYED)} replays logged")
        rows = await runner_rows(url)
        check(row in rows, f"{query}: runners {rows}")
        check(not serving.done() and not live.closed, f"{query}: the live runner's link was closed")
        await answers_a_new_client(10 + n)
    check(await silent(a, 0.3), "a control event for a replayed handshake")

    # The runner itself connecting again takes its place at once.
    again, hs = await noise_connect(q, "r1", R1_SECRET, hub_pub, inst="A", ver="2.0.1", provider="prov-A")
    split = await finish_connect(again, hs)
    serving_again = asyncio.ensure_future(serve_list(again, split))
    await control_event(a, "runner_added", "runner_added of the reconnected r1", id="r1", version="2.0.1")
    check(dict(row, version="2.0.1") in await runner_rows(url), "the reconnected runner is not listed")
    await answers_a_new_client(20)
    for w in (live, again):
        await w.close()
    await asyncio.gather(serving, serving_again)


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}


def main():
    name, url, t = sys.argv[1], sys.argv[2], sys.argv[3]
    q = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    return verdict(SCENARIOS[name](url, t, q))


if __name__ == "__main__":
    sys.exit(main())
