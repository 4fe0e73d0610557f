#!/usr/bin/python3
"""End-to-end check of the user's bus requests, from outside.

    runner_bus_e2e.py PATH/TO/runner-e2e-serve

Starts the harness with the message bus on (`--bus --owner`), with a `codex`
program of its own on the search path that is a plain shell, then plays one
scenario over a WebSocket client written only from the frame layouts
(python3-websockets):

  the bus list answers `bus`; a system message with an unknown name or to
  no mailbox is refused with the bus's text; a rule with a side that is no
  side is refused with the exact text and leaves runner-settings.json as
  it was, a valid one comes back in the settings with an `r-` id; Codex is
  connected to the bus
  and a Codex session started, whose mailbox shows in the bus state; the
  status message to it waits (the session has no thread yet) with an expiry
  300,000 ms after the send; the user cancels it, and a second cancel finds
  nothing; the mailbox of the running session cannot be removed; once the
  session is killed it can, and then it is gone.

Every wait reads frames until its condition holds, with a 10 s limit.
Exits 0 when every check held, 1 otherwise.
"""

import asyncio
import json
import os
import signal
import subprocess
import sys
import tempfile

import websockets

LIMIT = 10.0
EVENT, CONTROL = 2, 3


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


class Client:
    def __init__(self, ws):
        self.ws = ws
        self.replies = {}
        self.events = []

    async def read_one(self, deadline):
        left = deadline - asyncio.get_running_loop().time()
        if left <= 0:
            raise asyncio.TimeoutError()
        msg = await asyncio.wait_for(self.ws.recv(), left)
        check(isinstance(msg, bytes), "a text message")
        if msg[0] == CONTROL:
            obj = json.loads(msg[1:])
            self.replies[obj.get("id")] = obj
        elif msg[0] == EVENT:
            self.events.append(json.loads(msg[1:]))

    async def until(self, cond, what):
        deadline = asyncio.get_running_loop().time() + LIMIT
        while not cond():
            try:
                await self.read_one(deadline)
            except asyncio.TimeoutError:
                raise Failed(f"waiting for {what}")

    async def ask(self, obj):
        rid = obj["id"]
        await self.ws.send(bytes([CONTROL]) + json.dumps(obj).encode())
        await self.until(lambda: rid in self.replies, f"the reply to {obj['op']} {rid}")
        return self.replies.pop(rid)


def said(reply):
    """The error's text, or the reply's op."""
    return reply.get("message") if reply.get("op") == "error" else reply.get("op")


def find_key(obj, key):
    if isinstance(obj, dict):
        if key in obj:
            return obj
        obj = list(obj.values())
    if isinstance(obj, list):
        for v in obj:
            found = find_key(v, key)
            if found is not None:
                return found
    return None


async def scenario(sock, top):
    async with websockets.unix_connect(sock, "ws://runner/", max_size=2**22) as ws:
        c = Client(ws)
        n = iter(range(1, 1000))

        listed = await c.ask({"id": next(n), "op": "bus_list"})
        check(listed.get("op") == "bus" and "state" in listed and "history" in listed, f"bus_list: {listed}")
        check(said(await c.ask({"id": next(n), "op": "bus_system", "to": "mb-aaaaaa", "template": "Status"}))
              == "no system message `Status`", "an unknown template is refused")
        check(said(await c.ask({"id": next(n), "op": "bus_system", "to": "pv-alpha", "template": "status"}))
              == "no such mailbox", "a provider is no mailbox")

        # Codex connected to the bus, then a Codex session.
        settings = await c.ask({"id": next(n), "op": "get_runner_settings"})
        agents = find_key(settings, "agents")
        version = find_key(settings, "version")
        check(agents is not None and version is not None, f"settings: {settings}")
        scope = next(a["scope"] for a in agents["agents"] if a["agent"] == "codex")
        connected = await c.ask({"id": next(n), "op": "set_agent_connected", "base_version": version["version"],
                                 "agent": "codex", "on": True, "scope": scope, "text_version": "agent-connect 1",
                                 "client": "bus e2e", "draws": ["agent_consent"]})
        check(connected.get("op") != "error", f"connect: {connected}")

        # Rules: a side that is no side, then a valid rule.
        def settings_file():
            for root, _, files in os.walk(os.path.join(top, "state")):
                if "runner-settings.json" in files:
                    with open(os.path.join(root, "runner-settings.json"), "rb") as f:
                        return f.read()
            return None
        before = settings_file()
        check(before is not None, "no runner-settings.json after connecting an agent")
        version = find_key(await c.ask({"id": next(n), "op": "get_runner_settings"}), "version")
        bad = await c.ask({"id": next(n), "op": "bus_rule_set", "base_version": version["version"],
                           "rule": {"from": "host", "to": "*", "action": "deny"}})
        check(said(bad) == "`host` is no rule side: `*`, an address (mb-…, pv-…), `kind:<type>` or `runner:<id>`",
              f"a bad rule: {bad}")
        check(settings_file() == before, "a refused rule changed runner-settings.json")
        good = await c.ask({"id": next(n), "op": "bus_rule_set", "base_version": version["version"],
                            "rule": {"from": "kind:claude", "to": "*", "action": "deny"}})
        check(good.get("op") == "runner_settings", f"a valid rule: {good}")
        rules = (find_key(good, "rules") or {}).get("rules", [])
        check(any(r.get("from") == "kind:claude" and str(r.get("id", "")).startswith("r-") for r in rules),
              f"the stored rule: {rules}")
        spawned = await c.ask({"id": next(n), "op": "spawn", "session_type": "codex", "cwd": top})
        check(spawned.get("op") == "spawned", f"spawn: {spawned}")
        sid = spawned["session_id"]

        # Its mailbox, from the bus list.
        mailbox = None
        for _ in range(200):
            listed = await c.ask({"id": next(n), "op": "bus_list"})
            for m in find_key(listed, "mailboxes")["mailboxes"] if find_key(listed, "mailboxes") else []:
                if m.get("kind") == "codex" and "offline_since_ms" not in m:
                    mailbox = m["id"]
            if mailbox:
                break
            await c.until(lambda: any(e.get("ev") == "bus_state" for e in c.events), "a bus state")
            c.events.clear()
        check(mailbox is not None, f"no mailbox for the codex session: {listed}")

        sent = await c.ask({"id": next(n), "op": "bus_system", "to": mailbox, "template": "status"})
        check(sent.get("op") == "bus_sent", f"bus_system: {sent}")
        m = sent["message"]
        check(m["from"] == "host" and m["to"] == mailbox and len(m["text"].encode()) == 443, f"message: {m}")
        check(m["status"].get("kind") == "queued"
              and m["status"].get("expires_at_ms") == m["at_ms"] + 300000, f"status: {m['status']}")

        # The bus may hand the message to the idle session before the cancel
        # arrives (a loaded machine); a cancel must then be refused, and
        # must succeed only while the message still waits.
        cancelled = said(await c.ask({"id": next(n), "op": "bus_cancel", "msg_id": m["msg_id"]}))
        if cancelled != "ok":
            history = find_key(await c.ask({"id": next(n), "op": "bus_list"}), "history") or {}
            now = [e for e in history.get("history", []) if e.get("msg_id") == m["msg_id"]]
            check(cancelled == "no message of yours with that id is waiting"
                  and now and now[-1]["status"].get("kind") != "queued",
                  f"cancel: {cancelled}; the message now: {now}")
        check(said(await c.ask({"id": next(n), "op": "bus_cancel", "msg_id": m["msg_id"]}))
              == "no message of yours with that id is waiting", "a second cancel")

        check(said(await c.ask({"id": next(n), "op": "bus_remove", "mailbox": mailbox}))
              == "its session is running; a running session keeps its mailbox", "remove while running")
        check(said(await c.ask({"id": next(n), "op": "kill", "session_id": sid})) == "ok", "kill")
        removed = None
        for _ in range(200):
            removed = said(await c.ask({"id": next(n), "op": "bus_remove", "mailbox": mailbox}))
            if removed != "its session is running; a running session keeps its mailbox":
                break
            c.events.clear()
            await c.until(lambda: any(e.get("ev") == "bus_state" for e in c.events), "the mailbox offline")
        check(removed == "ok", f"remove after the end: {removed}")
        check(said(await c.ask({"id": next(n), "op": "bus_remove", "mailbox": mailbox})) == "no such mailbox",
              "removed once")


def main():
    program = sys.argv[1]
    with tempfile.TemporaryDirectory() as top:
        top = os.path.realpath(top)
        os.makedirs(os.path.join(top, "bin"))
        codex = os.path.join(top, "bin", "codex")
        with open(codex, "w") as f:
            f.write("#!/bin/sh\nif [ \"$1\" = \"--help\" ]; then echo 'Usage: codex'; exit 0; fi\nexec /bin/sh -i\n")
        os.chmod(codex, 0o755)
        env = dict(os.environ, PATH=os.path.join(top, "bin") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        with open(os.path.join(top, "serve.log"), "w") as log:
            proc = subprocess.Popen([program, "--bus", "--owner", "--dir", top], stdout=subprocess.PIPE,
                                    stderr=log, text=True, env=env)
            try:
                line = proc.stdout.readline().strip()
                check(line.startswith("ready "), f"harness said {line!r}")
                asyncio.run(scenario(line[len("ready "):], top))
            except Failed as e:
                print(f"FAILED: {e}", file=sys.stderr)
                with open(os.path.join(top, "serve.log")) as f:
                    sys.stderr.write(f.read()[-4000:])
                return 1
            finally:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
    print("runner bus e2e: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
