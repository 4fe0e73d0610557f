"""The page harness's HTTP and bridge surface, from outside, over loopback.

Run as: page_harness_test.py <page-harness program>

A plain HTTP client and a small WebSocket client of our own talk to a real
harness (real hub, runner and pseudo-terminals in a temporary folder): the
asset table's answers, the pages folder kept shut, the bridge's upgrade
checks, commands and channel frames over the bridge, the harness's own
paths, and the ways it ends.
"""

import base64
import datetime
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HARNESS = None


def wait_for(cond, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = cond()
        if got:
            return got
        time.sleep(0.02)
    return None


def no_delay_of(pid, spec):
    """TCP_NODELAY of the established socket that ss finds for the filter
    and that process `pid` owns, read from that very socket (taken over by
    pidfd_getfd); None when there is none or it cannot be taken."""
    import ctypes
    out = subprocess.run(["ss", "-tnpH", "state", "established", f"( {spec} )"], capture_output=True, text=True,
                         check=True).stdout
    m = re.search(rf"pid={pid},fd=(\d+)", out)
    if m is None:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return None
    mine = libc.syscall(438, pidfd, int(m.group(1)), 0)  # pidfd_getfd
    os.close(pidfd)
    if mine < 0:
        return None
    sock = socket.socket(fileno=mine)
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY) != 0
    finally:
        sock.close()


class Harness:
    def __init__(self, *args):
        self.dir = tempfile.mkdtemp(prefix="page-harness-test-")
        self.proc = subprocess.Popen([HARNESS, "--dir", self.dir, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"^ready http://127\.0\.0\.1:(\d+)/$", line.strip())
        if not m:
            raise AssertionError(f"no ready line: {line!r}")
        self.port = int(m.group(1))
        self.origin = f"http://127.0.0.1:{self.port}"

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, data

    def token(self):
        _, _, body = self.request("GET", "/config.js")
        return re.search(rb"/__bridge\?t=([0-9a-f]{32})'", body).group(1).decode()

    def stop(self, how="stdin"):
        if self.proc.poll() is None:
            if how == "stdin":
                self.proc.stdin.close()
            else:
                self.proc.send_signal(how)
        code = self.proc.wait(timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)
        return code


class WebSocket:
    """Just enough of a WebSocket client: masked text frames out, whole messages in."""

    def __init__(self, port, path, origin):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [f"GET {path} HTTP/1.1", f"Host: 127.0.0.1:{port}", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        if origin is not None:
            lines.append(f"Origin: {origin}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1]) if head else 0
        self.next_id = 1
        self.pending = []

    def _take(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the harness closed the bridge")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send_text(self, text):
        data = text.encode()
        n = len(data)
        head = bytes([0x81])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def receive(self):
        """The next whole message: ("text", str) or ("binary", bytes)."""
        kind, parts = None, []
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._take(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._take(8))[0]
            payload = self._take(n)
            op = b0 & 0x0F
            if op in (0x9, 0xA):  # ping, pong
                continue
            if op == 0x8:
                raise EOFError("close")
            if op in (0x1, 0x2):
                kind = "text" if op == 0x1 else "binary"
            parts.append(payload)
            if b0 & 0x80:
                data = b"".join(parts)
                return (kind, data.decode()) if kind == "text" else (kind, data)

    def next_message(self, pred, limit=20.0):
        """The first message (kept back ones first) for which pred holds; others are kept."""
        for i, m in enumerate(self.pending):
            if pred(m):
                return self.pending.pop(i)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            m = self.receive()
            if pred(m):
                return m
            self.pending.append(m)
        return None

    def call(self, message):
        """One bridge message; its answer as a dict ({"ok":…} or {"err":…})."""
        call_id = self.next_id
        self.next_id += 1
        self.send_text(json.dumps({"id": call_id, "msg": json.dumps(message)}))
        got = self.next_message(lambda m: m[0] == "text" and json.loads(m[1]).get("re") == call_id)
        return json.loads(json.loads(got[1])["a"])

    def invoke(self, cmd, args):
        return self.call({"k": "invoke", "cmd": cmd, "args": args})

    def frame(self, channel, kind, needle):
        def hit(m):
            if m[0] != "binary" or struct.unpack(">I", m[1][:4])[0] != channel:
                return False
            return m[1][4] == kind and needle in m[1][5:]
        got = self.next_message(hit)
        return got[1][4:] if got else None

    def close(self):
        self.sock.close()


class PageHarnessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pages = tempfile.mkdtemp(prefix="page-harness-pages-")
        with open(os.path.join(cls.pages, "p.html"), "w") as f:
            f.write("<!doctype html><title>p</title>")
        os.mkdir(os.path.join(cls.pages, "sub"))
        with open(os.path.join(cls.pages, "sub", "m.js"), "w") as f:
            f.write("export {};")
        secret = os.path.join(os.path.dirname(cls.pages), os.path.basename(cls.pages) + "-secret.txt")
        with open(secret, "w") as f:
            f.write("secret")
        os.symlink(secret, os.path.join(cls.pages, "out.txt"))
        with open(os.path.join(cls.pages, ".hidden"), "w") as f:
            f.write("hidden")
        cls.h = Harness("--pages", cls.pages)

    @classmethod
    def tearDownClass(cls):
        cls.h.stop()
        shutil.rmtree(cls.pages, ignore_errors=True)
        os.remove(cls.pages + "-secret.txt")

    def test_assets_config_and_backup(self):
        status, headers, body = self.h.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        self.assertRegex(headers["content-security-policy"], r"script-src 'self' 'wasm-unsafe-eval' 'sha256-")
        self.assertIn(b"<title>Ombrel Vask</title>", body)
        status, headers, body = self.h.request("GET", "/js/boot.js")
        self.assertEqual((status, headers["content-type"]), (200, "text/javascript; charset=utf-8"))
        self.assertNotIn("content-security-policy", headers)
        status, headers, body = self.h.request("GET", "/config.js")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b'window.__OMBREL__={edition:"ardu",transport:"ipc"};'), body[:80])
        self.assertIn(b"window.__OMBREL_SHELL__", body)
        status, headers, body = self.h.request("GET", "/__ombrel/webstore?x=1")
        self.assertEqual((status, headers["content-type"], headers["cache-control"], body),
                         (200, "application/json", "no-store", b"{}"))

    def test_the_pages_folder_serves_only_its_own_files(self):
        cases = [
            ("/__test/p.html", 200),
            ("/__test/sub/m.js", 200),
            ("/__test/../CMakeLists.txt", 404),
            ("/__test/%2e%2e/" + os.path.basename(self.pages) + "-secret.txt", 404),
            ("/__test/sub/%2e%2e/p.html", 404),
            ("/__test/out.txt", 404),
            ("/__test/.hidden", 404),
            ("/__test/sub//m.js", 404),
            ("/__test/", 404),
            ("/__test/sub", 404),
            ("/__test/p.html%00.js", 404),
        ]
        for path, want in cases:
            status, headers, body = self.h.request("GET", path)
            self.assertEqual(status, want, path)
            self.assertNotIn(b"secret", body, path)
        _, headers, _ = self.h.request("GET", "/__test/sub/m.js")
        self.assertEqual(headers["content-type"], "text/javascript")
        _, headers, _ = self.h.request("GET", "/__test/p.html")
        self.assertIn("content-security-policy", headers)

    def test_the_bridge_upgrade_needs_the_token_and_this_origin(self):
        token = self.h.token()
        cases = [
            (f"/__bridge?t={token}", None, 403),
            (f"/__bridge?t={token}", "http://evil.test", 403),
            (f"/__bridge?t={token}", f"http://localhost:{self.h.port}", 403),
            ("/__bridge?t=" + "0" * 32, self.h.origin, 403),
            ("/__bridge", self.h.origin, 403),
            (f"/__bridge?t={token}", self.h.origin, 101),
        ]
        for path, origin, want in cases:
            ws = WebSocket(self.h.port, path, origin)
            self.assertEqual(ws.status, want, (path, origin))
            ws.close()

    def test_the_bridge_sends_each_message_without_delay(self):
        # A key's echo must not wait for the page's acknowledgement of the
        # message before it.
        if shutil.which("ss") is None:
            self.skipTest("ss (iproute2) is missing")
        ws = WebSocket(self.h.port, f"/__bridge?t={self.h.token()}", self.h.origin)
        self.assertEqual(ws.status, 101)
        mine = ws.sock.getsockname()[1]
        self.assertIs(no_delay_of(self.h.proc.pid, f"sport = :{self.h.port} and dport = :{mine}"), True)
        ws.close()

    def test_harness_paths_refuse_other_origins_and_bad_input(self):
        status, _, _ = self.h.request("GET", "/__harness/calls", headers={"Origin": "http://evil.test"})
        self.assertEqual(status, 403)
        status, _, _ = self.h.request("POST", "/__harness/drop?conn=1", headers={"Origin": "http://evil.test"})
        self.assertEqual(status, 403)
        status, _, body = self.h.request("GET", "/__harness/calls", headers={"Origin": self.h.origin})
        self.assertEqual(status, 200)
        self.assertIsInstance(json.loads(body), list)
        for path, want in [("/__harness/drop?conn=-1", 400), ("/__harness/drop?conn=1.5", 400),
                           ("/__harness/drop?conn=4294967296", 400), ("/__harness/drop", 400),
                           ("/__harness/emit", 400), ("/__harness/nope", 404)]:
            self.assertEqual(self.h.request("POST", path)[0], want, path)
        self.assertEqual(self.h.request("POST", "/__harness/emit?event=e", body="{not json")[0], 400)
        self.assertEqual(self.h.request("GET", "/__harness/drop?conn=1")[0], 405)

    def test_commands_channels_events_and_drop_over_the_bridge(self):
        ws = WebSocket(self.h.port, f"/__bridge?t={self.h.token()}", self.h.origin)
        self.assertEqual(ws.status, 101)
        # argument failures come before any effect
        self.assertEqual(ws.invoke("ombrel_open", {"kind": "control", "runner": "", "onFrame": "__CHANNEL__:5"}),
                         {"err": "command ombrel_open missing required key role"})
        self.assertEqual(ws.invoke("ombrel_open", {"kind": "control", "runner": "", "role": "", "onFrame": "ch"}),
                         {"err": "invalid args `onFrame` for command `ombrel_open`: expected a channel"})
        opened = ws.invoke("ombrel_open", {"kind": "control", "runner": "", "role": "", "onFrame": "__CHANNEL__:5"})
        conn = opened["ok"]
        self.assertIsInstance(conn, int)
        self.assertEqual(ws.invoke("ombrel_send", {"conn": conn, "data": list(b'\x10{"op":"hello"}')}), {"ok": None})
        snapshot = ws.frame(5, 0x11, b'"snapshot"')
        self.assertIsNotNone(snapshot)
        self.assertIn(b'"local"', snapshot)

        # the hub ends it: the channel hears of it once
        status, _, body = self.h.request("POST", f"/__harness/drop?conn={conn}")
        self.assertEqual((status, json.loads(body)), (200, {"dropped": True}))
        self.assertIsNotNone(ws.next_message(lambda m: m == ("text", '{"end":5}')))
        self.assertEqual(ws.invoke("ombrel_close", {"conn": conn}), {"ok": None})

        # the bridge's own calls
        self.assertEqual(ws.call({"k": "window", "op": "hide"}),
                         {"err": "window.hide not allowed by the capability ardu-main"})
        self.assertEqual(ws.call({"k": "window", "op": "isMaximized"}), {"ok": False})
        self.assertEqual(ws.call({"k": "opener", "op": "openUrl", "arg": "file:///etc/passwd"}),
                         {"err": "not allowed to open url file:///etc/passwd"})
        self.assertEqual(ws.call({"k": "opener", "op": "openUrl", "arg": "HTTPS://example.org/"}), {"ok": None})
        self.assertEqual(ws.call({"k": "opener", "op": "openPath", "arg": "/etc/passwd"}),
                         {"err": "opener.openPath not allowed by the capability ardu-main"})
        self.assertEqual(ws.call({"k": "nope"}), {"err": "unknown bridge message nope"})

        # the backup goes through the table and comes back on its path
        self.assertEqual(ws.invoke("webstore_save", {"json": '{"ombrel-x":"1"}'}), {"ok": None})
        self.assertEqual(self.h.request("GET", "/__ombrel/webstore")[2], b'{"ombrel-x":"1"}')

        # a shell event reaches the page
        status, _, body = self.h.request("POST", "/__harness/emit?event=ombrel%3Aping", body='{"n":[1]}')
        self.assertEqual((status, json.loads(body)["pages"] >= 1), (200, True))
        got = ws.next_message(lambda m: m[0] == "text" and '"ev"' in m[1])
        self.assertEqual(json.loads(got[1]), {"ev": "ombrel:ping", "payload": {"n": [1]}})

        _, _, body = self.h.request("GET", "/__harness/calls")
        calls = json.loads(body)
        self.assertIn({"cmd": "opener.openUrl", "args": {"url": "HTTPS://example.org/"}}, calls)
        self.assertIn({"cmd": "window.isMaximized", "args": {}}, calls)
        self.assertNotIn({"cmd": "opener.openPath", "args": {"path": "/etc/passwd"}}, calls)

        # a page that goes away takes its connections with it
        runner = ws.invoke("ombrel_open", {"kind": "ws", "runner": "local", "role": "full",
                                           "onFrame": "__CHANNEL__:6"})["ok"]
        ws.close()
        self.assertTrue(wait_for(lambda: json.loads(
            self.h.request("POST", f"/__harness/drop?conn={runner}")[2]) == {"dropped": False}))

    def test_a_read_only_connection_is_refused_a_kill_on_its_own_channel_only(self):
        ws = WebSocket(self.h.port, f"/__bridge?t={self.h.token()}", self.h.origin)

        def opened(role, channel):
            return ws.invoke("ombrel_open", {"kind": "ws", "runner": "local", "role": role,
                                             "onFrame": f"__CHANNEL__:{channel}"})["ok"]

        def send(conn, request):
            data = b"\x03" + json.dumps(request).encode()
            self.assertEqual(ws.invoke("ombrel_send", {"conn": conn, "data": list(data)}), {"ok": None})

        def reply(channel, rid):
            def hit(m):
                if m[0] != "binary" or struct.unpack(">I", m[1][:4])[0] != channel or m[1][4] != 3:
                    return False
                return json.loads(m[1][5:]).get("id") == rid
            got = ws.next_message(hit)
            self.assertIsNotNone(got, f"no reply {rid} on channel {channel}")
            return json.loads(got[1][5:])

        full, viewer = opened("", 7), opened("ro", 8)
        send(full, {"op": "spawn", "id": 1, "session_type": "shell", "cwd": self.h.dir})
        spawned = reply(7, 1)
        self.assertEqual(spawned["op"], "spawned", spawned)
        sid = spawned["session_id"]

        send(viewer, {"op": "kill", "id": 2, "session_id": sid})
        self.assertEqual(reply(8, 2), {"op": "error", "id": 2, "message": "view-only: operation not permitted"})
        send(full, {"op": "kill", "id": 3, "session_id": sid})
        self.assertEqual(reply(7, 3)["op"], "ok")
        # the refusal went to the read-only channel alone
        self.assertFalse([m for m in ws.pending if m[0] == "binary" and b"view-only" in m[1]])
        for conn in (full, viewer):
            ws.invoke("ombrel_close", {"conn": conn})
        ws.close()

    def test_developer_switch_reaches_store_and_log(self):
        ws = WebSocket(self.h.port, f"/__bridge?t={self.h.token()}", self.h.origin)
        states = ws.invoke("diag_set", {"key": "hub.debug_log", "on": True})["ok"]
        self.assertEqual([s["key"] for s in states], ["hub.debug_log", "runner.attach_log", "runner.state_log",
                                                      "runner.osc_log", "runner.raw_dump", "runner.debug_log"])
        self.assertTrue(states[0]["on"])
        with open(os.path.join(self.h.dir, "state/.ombrel/store/diag/hub.debug_log")) as f:
            self.assertEqual(f.read(), "1\n")
        log = os.path.join(self.h.dir, "state/.ombrel/logs",
                           "page-harness.log." + datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d"))

        def debug_lines():
            with open(log, errors="replace") as f:
                return [l for l in f if "DEBUG" in l.upper() and "ombrel_hub_engine" in l]

        before = len(debug_lines()) if os.path.exists(log) else 0
        conn = ws.invoke("ombrel_open", {"kind": "control", "runner": "", "role": "", "onFrame": "__CHANNEL__:1"})["ok"]
        ws.invoke("ombrel_send", {"conn": conn, "data": list(b'\x10{"op":"hello"}')})
        self.assertIsNotNone(ws.frame(1, 0x11, b'"snapshot"'))
        self.assertTrue(wait_for(lambda: len(debug_lines()) > before), "hub debug lines reach the log")
        states = ws.invoke("diag_set", {"key": "hub.debug_log", "on": False})["ok"]
        self.assertFalse(states[0]["on"])
        ws.close()


class StartAndStop(unittest.TestCase):
    def test_record_replaces_the_start_record_and_signals_end_it(self):
        for how in (signal.SIGTERM, signal.SIGINT, "stdin"):
            h = Harness("--record", '{"edition":"zan","transport":"ipc","instance":2}')
            _, _, body = h.request("GET", "/config.js")
            self.assertTrue(body.startswith(b'window.__OMBREL__={"edition":"zan","instance":2,"transport":"ipc"};'),
                            body[:80])
            self.assertEqual(h.stop(how), 0, how)

    def test_bad_options_exit_2(self):
        for args in (["--port", "70000"], ["--record", "{x"], ["--nope", "1"], ["--dir"]):
            self.assertEqual(subprocess.run([HARNESS, *args], stdin=subprocess.DEVNULL, capture_output=True).returncode,
                             2, args)


if __name__ == "__main__":
    HARNESS = sys.argv.pop(1)
    unittest.main()
