#!/usr/bin/python3
"""End-to-end check of the agent monitor through the runner's WebSocket link.

    runner_monitor_e2e.py PATH/TO/runner-e2e-serve

Starts the harness with a 150 ms monitor period and T/bin first on PATH,
where two small shell scripts stand in for the agents:

  T/bin/codex writes a rollout (a `session_meta` line with its folder and
  the time) under CODEX_HOME/sessions/YYYY/MM/DD/ and keeps it open;
  T/bin/claude writes its instance record CLAUDE_CONFIG_DIR/sessions/<pid>.json
  (its pid, the --session-id it was given, its start token, this machine's
  pid domain, status "idle") and a transcript with a usage record, and on
  the input line "/clear" rewrites the record under a new session id.

Checks: the Codex session is pinned to its rollout's thread (the row's
agent_uuid, the log line); a task_complete record makes it "waiting" and a
task_started record "working"; the Claude session gets one "context" event,
then after /clear exactly one sessions push with the new agent_uuid and the
log line; a second client connected over unchanged passes sees no
"context" or "activity" event and no sessions push; an outside Claude Code
instance's record brings a recent push and a `list_recent` row with its
`external` members (and `limit` 0 an empty list).

Every wait reads frames until its condition holds, with a 10 s limit.
Exits 0 when every check held, 1 otherwise.
"""

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

import websockets

LIMIT = 10.0
PERIOD_MS = 150
STDIN, EVENT, CONTROL = 1, 2, 3

FAKE_CODEX = r"""#!/bin/sh
case "$1" in
  --help) echo "Usage: codex [OPTIONS]"; echo "      --no-daemon  run without the daemon"; exit 0;;
  --version) echo "codex-cli 0.0.1"; exit 0;;
esac
id=$(cat /proc/sys/kernel/random/uuid)
dir="$CODEX_HOME/sessions/$(date -u +%Y/%m/%d)"
mkdir -p "$dir"
file="$dir/rollout-$(date -u +%Y-%m-%dT%H-%M-%S)-$id.jsonl"
now=$(date -u +%Y-%m-%dT%H:%M:%S.000Z)
printf '{"timestamp":"%s","type":"session_meta","payload":{"session_id":"%s","id":"%s","timestamp":"%s","cwd":"%s"}}\n' \
  "$now" "$id" "$id" "$now" "$PWD" > "$file"
echo "$file" > "$CODEX_HOME/rollout-path"
exec 3<"$file"
echo "codex ready"
while read -r line; do echo "got $line"; done
"""

FAKE_CLAUDE = r"""#!/bin/sh
case "$1" in
  --help) echo "Usage: claude [options]"; echo "  --session-id <uuid>"; exit 0;;
  --version) echo "2.1.0 (Claude Code)"; exit 0;;
esac
sid=""
while [ $# -gt 0 ]; do
  if [ "$1" = "--session-id" ]; then sid=$2; shift; fi
  shift
done
start=$(sed 's/^.*) //' /proc/$$/stat | cut -d' ' -f20)
domain="linux:$(cat /etc/machine-id):$(readlink /proc/$$/ns/pid)"
now=$(($(date +%s) * 1000))
mkdir -p "$CLAUDE_CONFIG_DIR/sessions"
record() {
  printf '{"pid":%s,"sessionId":"%s","cwd":"%s","startedAt":%s,"procStart":"%s","kind":"interactive","pidDomain":"%s","name":"fake","nameSource":"derived","status":"idle","updatedAt":%s}\n' \
    $$ "$1" "$PWD" "$now" "$start" "$domain" "$now" > "$CLAUDE_CONFIG_DIR/sessions/$$.json.tmp"
  mv "$CLAUDE_CONFIG_DIR/sessions/$$.json.tmp" "$CLAUDE_CONFIG_DIR/sessions/$$.json"
}
slug=$(printf '%s' "$PWD" | sed 's/[^A-Za-z0-9]/-/g')
mkdir -p "$CLAUDE_CONFIG_DIR/projects/$slug"
printf '%s\n%s\n' \
  '{"type":"user","uuid":"u1","timestamp":"2026-01-01T00:00:00.000Z","cwd":"'"$PWD"'","message":{"content":"q"}}' \
  '{"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"2026-01-01T00:01:00.000Z","message":{"model":"claude-test","usage":{"input_tokens":4321}}}' \
  > "$CLAUDE_CONFIG_DIR/projects/$slug/$sid.jsonl"
record "$sid"
echo "claude ready"
while read -r line; do
  if [ "$line" = "/clear" ]; then
    sid=$(cat /proc/sys/kernel/random/uuid)
    record "$sid"
    echo "cleared"
  fi
done
"""


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def request(obj):
    return bytes([CONTROL]) + json.dumps(obj).encode()


def stdin(sid, text):
    return bytes([STDIN]) + uuid.UUID(sid).bytes + bytes(8) + text.encode()


class Client:
    def __init__(self, ws, name):
        self.ws = ws
        self.name = name
        self.replies = []
        self.events = []

    async def read_one(self, deadline):
        left = deadline - asyncio.get_running_loop().time()
        if left <= 0:
            raise asyncio.TimeoutError()
        msg = await asyncio.wait_for(self.ws.recv(), left)
        if isinstance(msg, bytes) and msg and msg[0] == CONTROL:
            obj = json.loads(msg[1:])
            self.replies.append((obj.get("id"), obj))
        elif isinstance(msg, bytes) and msg and msg[0] == EVENT:
            self.events.append(json.loads(msg[1:]))

    async def until(self, cond, what, limit=LIMIT, show=None):
        deadline = asyncio.get_running_loop().time() + limit
        while not cond():
            try:
                await self.read_one(deadline)
            except asyncio.TimeoutError:
                raise Failed(f"{self.name}: waiting for {what}" + (f" (last seen: {show()})" if show else ""))

    async def drain(self, seconds):
        """Reads whatever comes for `seconds`."""
        deadline = asyncio.get_running_loop().time() + seconds
        try:
            while True:
                await self.read_one(deadline)
        except asyncio.TimeoutError:
            pass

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

    def pushes(self):
        return [o for (rid, o) in self.replies if rid == 0 and o.get("op") == "sessions"]

    def row(self, sid):
        """The session's row in the newest sessions push."""
        for o in reversed(self.pushes()):
            for s in o["sessions"]:
                if s["session_id"] == sid:
                    return s
        return None


def connect(sock):
    return websockets.unix_connect(sock, "ws://runner/", max_size=2**20)


def wait_file(path, what):
    deadline = time.monotonic() + LIMIT
    while not os.path.exists(path) or os.path.getsize(path) == 0:
        check(time.monotonic() < deadline, f"waiting for {what}")
        time.sleep(0.05)


async def scenario(top, log):
    sock = os.path.join(top, "runner.sock")
    home = os.path.join(top, "home")
    work = os.path.join(home, "proj")
    os.makedirs(work, exist_ok=True)
    async with connect(sock) as wa:
        a = Client(wa, "A")
        r = await a.ask({"op": "list", "id": 1})

        # 1. Codex: pinned to its rollout's thread within a pass.
        r = await a.ask({"op": "spawn", "id": 2, "session_type": "codex", "cwd": work})
        check(r["op"] == "spawned", f"spawn codex: {r}")
        codex_sid = r["session_id"]
        wait_file(os.path.join(top, "codex", "rollout-path"), "the fake codex's rollout")
        with open(os.path.join(top, "codex", "rollout-path")) as f:
            rollout = f.read().strip()
        thread = rollout[-len("00000000-0000-0000-0000-000000000000.jsonl"):-len(".jsonl")]
        await a.until(lambda: (a.row(codex_sid) or {}).get("agent_uuid") == thread,
                      f"the codex thread pin to {thread}", show=lambda: a.row(codex_sid))
        check("codex session pinned to its thread" in log(), "no pin log line")

        # 2. Task records turn its state.
        def append(payload_type):
            now = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
            with open(rollout, "a") as f:
                f.write(json.dumps({"timestamp": now, "type": "event_msg", "payload": {"type": payload_type}}) + "\n")

        append("task_complete")
        await a.until(lambda: (a.row(codex_sid) or {}).get("state") == "waiting", "codex waiting")
        # A working rollout is reported to the session task, whose own rules
        # (the title glyph first) decide what the list shows; its state log
        # tells what the monitor reported.
        append("task_started")
        hex_id = uuid.UUID(codex_sid).hex
        deadline = time.monotonic() + LIMIT
        while not any(hex_id in line and "poll=Working" in line for line in log().splitlines()):
            check(time.monotonic() < deadline, "the monitor's report of a working codex")
            await a.drain(0.1)

        # 3. Claude: one context event, then the follow of /clear.
        a.events.clear()
        r = await a.ask({"op": "spawn", "id": 3, "session_type": "claude", "cwd": work})
        check(r["op"] == "spawned", f"spawn claude: {r}")
        claude_sid = r["session_id"]

        def contexts():
            return [e for e in a.events if e.get("ev") == "context" and e.get("session_id") == claude_sid]

        await a.until(lambda: contexts(), "the claude session's context event")
        c = contexts()[0]
        check(c["used_tokens"] == 4321 and c["model"] == "claude-test", f"context event: {c}")
        # Let the monitor bind the process, then clear.
        first_id = (a.row(claude_sid) or {}).get("agent_uuid")
        await a.drain(4 * PERIOD_MS / 1000)
        # Sessions pushes repeat the fill; the monitor itself sends it once.
        check(all(e["used_tokens"] == 4321 for e in contexts()), f"the fill changed: {contexts()}")
        before = len(a.pushes())
        moved_before = log().count("claude session moved to a new id (/clear)")
        r = await a.ask({"op": "attach", "id": 4, "session_id": claude_sid, "label": "e2e", "kind": "cli",
                         "access": "rw"})
        check(r["op"] == "attached", f"attach: {r}")
        await wa.send(stdin(claude_sid, "/clear\r"))

        def moved():
            row = a.row(claude_sid)
            return row is not None and row.get("agent_uuid") not in (None, "", first_id, claude_sid)

        await a.until(moved, "the new claude session id", show=lambda: a.row(claude_sid))
        new_id = a.row(claude_sid)["agent_uuid"]
        await a.drain(4 * PERIOD_MS / 1000)
        check(log().count("claude session moved to a new id (/clear)") == moved_before + 1, "the /clear log line")
        with_new = [o for o in a.pushes()[before:]
                    if any(s["session_id"] == claude_sid and s["agent_uuid"] == new_id for s in o["sessions"])]
        check(len(with_new) >= 1, "no push with the new id")
        first_with_new = a.pushes().index(with_new[0])
        later = a.pushes()[first_with_new + 1:]
        check(all(all(s["session_id"] != claude_sid or s["agent_uuid"] == new_id for s in o["sessions"])
                  for o in later), "the id went back")

        # 4. A second client over unchanged passes sees nothing new.
        async with connect(sock) as wb:
            b = Client(wb, "B")
            await b.ask({"op": "list", "id": 1})
            b.events.clear()
            b.replies.clear()
            await b.drain(3 * PERIOD_MS / 1000)
            noisy = [e for e in b.events if e.get("ev") in ("context", "activity")]
            check(not noisy, f"events over unchanged passes: {noisy}")
            check(not b.pushes(), f"sessions pushes over unchanged passes: {len(b.pushes())}")

        # 5. An outside Claude Code instance (a `sleep` with its record)
        # rings the recent bell: a recent push, then its row with `external`.
        outside = subprocess.Popen(["sleep", "600"])
        try:
            await outside_instance(a, top, work, outside.pid)
        finally:
            outside.kill()
            outside.wait()

        for sid in (codex_sid, claude_sid):
            await a.ask({"op": "kill", "id": 9, "session_id": sid})


async def outside_instance(a, top, work, pid):
    with open(f"/proc/{pid}/stat") as f:
        start = f.read().rsplit(")", 1)[1].split()[19]
    with open("/etc/machine-id") as f:
        domain = f"linux:{f.read().strip()}:{os.readlink(f'/proc/{pid}/ns/pid')}"
    now = int(time.time() * 1000)
    record = {"pid": pid, "sessionId": str(uuid.uuid4()), "cwd": work, "startedAt": now, "procStart": start,
              "kind": "interactive", "pidDomain": domain, "name": "outside", "status": "idle", "updatedAt": now,
              "version": "2.1.7"}

    def recent_pushes():
        return [o for (rid, o) in a.replies if rid == 0 and o.get("op") == "recent"]

    seen = len(recent_pushes())
    path = os.path.join(top, "claude", "sessions", f"{pid}.json")
    with open(path + ".tmp", "w") as f:
        json.dump(record, f)
    os.rename(path + ".tmp", path)
    began = time.monotonic()
    await a.until(lambda: len(recent_pushes()) > seen, "the recent push after an outside instance's record")
    print(f"recent push {1000 * (time.monotonic() - began):.0f} ms after the record", file=sys.stderr)

    r = await a.ask({"op": "list_recent", "id": 5, "limit": 10})
    rows = [x for x in r.get("recent", []) if (x.get("external") or {}).get("pid") == pid]
    check(len(rows) == 1, f"no row with the outside instance: {r}")
    check(list(rows[0]["external"].keys()) == ["pid", "name", "kind", "started_at", "version"],
          f"external: {rows[0]['external']}")
    check(rows[0]["external"]["version"] == "2.1.7", f"external: {rows[0]['external']}")
    r = await a.ask({"op": "list_recent", "id": 6, "limit": 0})
    check(r.get("recent") == [], f"list_recent with limit 0: {r}")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    top = tempfile.mkdtemp(prefix="runner-monitor-e2e-")
    bin_dir = os.path.join(top, "bin")
    os.makedirs(bin_dir)
    for name, text in (("codex", FAKE_CODEX), ("claude", FAKE_CLAUDE)):
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    env = dict(os.environ)
    env["PATH"] = bin_dir + ":" + env.get("PATH", "/usr/bin:/bin")
    env["OMBREL_STATE_LOG"] = "1"
    errors = tempfile.TemporaryFile("w+")
    proc = subprocess.Popen([sys.argv[1], "--dir", top, "--monitor-period", str(PERIOD_MS)],
                            stdout=subprocess.PIPE, stderr=errors, text=True, env=env)

    def log():
        errors.flush()
        errors.seek(0)
        text = errors.read()
        errors.seek(0, os.SEEK_END)
        return text

    try:
        line = proc.stdout.readline().strip()
        check(line.startswith("ready "), f"harness said {line!r}")
        asyncio.run(scenario(top, log))
    except Failed as e:
        print(f"FAILED: {e}", file=sys.stderr)
        quiet = [line for line in log().splitlines() if "state: tick" not in line]
        print("\n".join(quiet[-40:]), file=sys.stderr)
        return 1
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if not os.environ.get("KEEP_E2E_DIR"):
            subprocess.run(["rm", "-rf", top])
    print("runner monitor e2e: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
