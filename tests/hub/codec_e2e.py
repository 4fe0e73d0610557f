#!/usr/bin/python3
"""The hub's own reading of client texts, played against hub-e2e-serve from
outside with python3-websockets (helpers shared with hub_e2e.py).

    codec_e2e.py SCENARIO ws://127.0.0.1:PORT T

    control    control messages in both forms, numeric topics, messages that
               do not read (dropped, the session goes on), stored documents in
               both forms as a new control session announces them
    readonly   a read-only client's requests: forwarded, refused to that
               client alone, or dropped

Prints "PASS" and exits 0 when every check held, else "FAIL: why" and 1.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hub_e2e import (CONTROL, HELLO, Failed, cev, check, connect, frames_until,  # noqa: E402
                     next_frame, start_sequence, verdict)


def raw(kind, text):
    return bytes([kind]) + text.encode()


def views_file(t):
    return os.path.join(t, "state", ".ombrel", "users", "local", "views.json")


async def opening_views(url):
    """The views document a new control session is told at its start."""
    ws = await connect(url, "/control")
    for i in range(6):
        got = json.loads((await next_frame(ws, f"start frame {i}"))[1:])
        if got.get("ev") == "workspace" and got.get("name") == "views":
            await ws.close()
            return got["version"], got["workspace"]
    raise Failed("no views document at the start")


async def scenario_control(url, t):
    a = await connect(url, "/control")
    b = await connect(url, "/control")
    await start_sequence(a)
    await start_sequence(b)

    # Read and left without answer; then messages that do not read. None of
    # them changes anything or ends the session: the put after them is the
    # next thing either client hears.
    dropped = [
        '{"topics":[2,0,2],"op":"hello"}', '["hello",["pending",1]]',
        '{"op":"hello","topics":null}', '{"op":"hello","topics":["Runners"]}', '{"op":1}', '{"op":"Hello"}',
        '{"op":"put_workspace","base_version":-1,"workspace":"x"}',
        '{"op":"put_workspace","base_version":1.0,"workspace":"x"}',
        '{"op":"put_workspace","base_version":1e3,"workspace":"x"}',
        '{"op":"put_workspace","name":null,"base_version":0,"workspace":"x"}',
        '{"op":"put_workspace","base_version":0,"workspace":{"a":1}}',
        '{"op":"put_workspace","base_version":0,"base_version":0,"workspace":"x"}',
        '["put_workspace"]', '["set_hub_exposure",null]', '["set_hub_exposure",null,0,false,false,1]', '[]',
    ]
    for text in dropped:
        await a.send(raw(HELLO, text))
    await a.send(raw(HELLO, '{"op":"put_workspace","base_version":0,"workspace":"","extra":{"deep":[1,2]}}'))
    want = cev('{"ev":"workspace","owner":"local","name":"views","version":1,"workspace":""}')
    for ws in (a, b):
        got = await next_frame(ws, "the first put's broadcast")
        check(got == want, f"after the dropped messages: {got!r}")

    await a.send(raw(HELLO, '["put_workspace","views",1,"{\\"a\\":1}"]'))
    want = cev('{"ev":"workspace","owner":"local","name":"views","version":2,"workspace":"{\\"a\\":1}"}')
    for ws in (a, b):
        got = await next_frame(ws, "the positional put's broadcast")
        check(got == want, f"positional put: {got!r}")
    with open(views_file(t), "rb") as f:
        stored = f.read()
    check(stored == b'{"version":2,"workspace":"{\\"a\\":1}"}', f"views.json: {stored!r}")

    await a.send(raw(HELLO, '["set_hub_exposure",null,0,false,false]'))
    want = cev('{"ev":"hub_exposure","version":1,"allow_remote_runners":false,"advertise":false,"persisted":true}')
    for ws in (a, b):
        got = await next_frame(ws, "the exposure broadcast")
        check(got == want, f"positional exposure: {got!r}")

    # Stored documents as a new session is told them.
    for text, version, doc in (('[4,"text"]', 4, "text"), ('{"version":2,"workspace":{"a":1}}', 0, ""),
                               ('[4]', 0, ""), ('[4,"text",5]', 0, ""), ('{"workspace":"w","version":3}', 3, "w")):
        with open(views_file(t), "w") as f:
            f.write(text)
        got = await opening_views(url)
        check(got == (version, doc), f"{text} announced as {got}")


async def scenario_readonly(url, t):
    ro = await connect(url, "/ws?runner=local&role=ro")
    other = await connect(url, "/ws?runner=local")

    async def reply(ws, rid, what):
        def is_reply(m):
            return m[0] == CONTROL and json.loads(m[1:]).get("id") == rid
        return await frames_until(ws, is_reply, what)

    await ro.send(raw(CONTROL, '{"op":"list_commands","id":1}'))
    got = json.loads((await reply(ro, 1, "list_commands"))[1:])
    check(got["op"] == "session_types", f"list_commands: {got}")
    await ro.send(raw(CONTROL, '["list",7]'))
    got = json.loads((await reply(ro, 7, "list in the array form"))[1:])
    check(got["op"] == "sessions", f"[list,7]: {got}")

    refusals = [
        ('{"op":"LIST","id":2}', 2, "hub 1.2.2 cannot authorize request `LIST`"),
        ('{"op":"attach","id":3,"session_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","label":"x","kind":"cli",'
         '"access":"rw"}', 3, "view-only: operation not permitted"),
        ('{"op":"attach","id":4,"session_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","label":"x","kind":"cli"}',
         4, "hub 1.2.2 cannot authorize request `attach`"),
        ('{"op":"kill","id":18446744073709551615,"session_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"}',
         18446744073709551615, "view-only: operation not permitted"),
    ]
    for text, rid, message in refusals:
        await ro.send(raw(CONTROL, text))
        got = await reply(ro, rid, f"the refusal of {text}")
        want = raw(CONTROL, json.dumps({"op": "error", "id": rid, "message": message}, separators=(",", ":"),
                                       ensure_ascii=False))
        check(got == want, f"{text}: {got!r}")

    # Dropped, and the session goes on: the next reply is the next request's.
    for text in ('{"op":"list","id":1.0}', '{"op":"list","id":5} x', '{"op":"list","op":"list","id":5}', ''):
        await ro.send(raw(CONTROL, text))
    await ro.send(raw(CONTROL, '{"op":"list","id":8}'))
    got = await frames_until(ro, lambda m: m[0] == CONTROL, "the reply after the dropped requests")
    check(json.loads(got[1:]).get("id") == 8, f"after the drops: {got!r}")

    # The other client of the runner (it hears the runner's replies to every
    # client) heard none of the refusals, which go to the refused client alone.
    heard = []
    await other.send(raw(CONTROL, '{"op":"list","id":9}'))

    def until_nine(m):
        heard.append(m)
        return m[0] == CONTROL and json.loads(m[1:]).get("id") == 9
    await frames_until(other, until_nine, "the other client's reply")
    errors = [m for m in heard if m[0] == CONTROL and json.loads(m[1:]).get("op") == "error"]
    check(not errors, f"the other client heard {errors!r}")


SCENARIOS = {"control": scenario_control, "readonly": scenario_readonly}


def main():
    name, url, t = sys.argv[1], sys.argv[2], sys.argv[3]
    return verdict(SCENARIOS[name](url, t))


if __name__ == "__main__":
    sys.exit(main())
