#!/usr/bin/python3
"""Scenarios played against hub-e2e-serve from outside, with python3-websockets
as the client; written only from the frame layouts and the control texts.

    hub_e2e.py SCENARIO ws://127.0.0.1:PORT T [Q]

T is the tool's folder (its state root is T/state/.ombrel), Q the outlet's port.
Prints "PASS" and exits 0 when every check held, else "FAIL: why" and 1.
Every wait reads frames until its condition holds, with a 10 s limit.
"""

import asyncio
import json
import os
import socket
import subprocess
import sys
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


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items() if name.startswith("scenario_")}


def main():
    name, url, t = sys.argv[1], sys.argv[2], sys.argv[3]
    q = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    try:
        asyncio.run(SCENARIOS[name](url, t, q))
    except Failed as e:
        print(f"FAIL: {e}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
