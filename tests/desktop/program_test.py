"""The desktop program as a person starts it: what one start leaves in its
home, that it opens no network port, that a second start hands over to the
first, that another edition holding the data keeps it out, and the exits
without a display.

Run as: program_test.py <ombrel-ardu program>
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from desktop_support import App, Display, free_port, wait_for

PROGRAM = None
HELD_TEXT = ("Ombrel Vask: Ombrel Vask Zan is running and has your sessions. "
             "Quit it first, then start Ombrel Vask.")


def build_time():
    """When the program under test was built, as the build fixes it."""
    if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit():
        return int(os.environ["SOURCE_DATE_EPOCH"])
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    return int(subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=source, capture_output=True, text=True,
                              check=True).stdout)


def without_display(home):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["OMBREL_ARDU_HOME"] = home
    return env


def run_headless(home, *args):
    return subprocess.run([PROGRAM, *args], env=without_display(home), capture_output=True, text=True,
                          timeout=60, stdin=subprocess.DEVNULL)


def listening_sockets_of(pid):
    out = subprocess.run(["ss", "-ltunpH"], capture_output=True, text=True, check=True).stdout
    return [line for line in out.splitlines() if f"pid={pid}," in line]


class Program(unittest.TestCase):
    def home(self):
        home = tempfile.mkdtemp(prefix="ombrel-program-")
        self.addCleanup(subprocess.run, ["rm", "-rf", home])
        return home

    def test_a_start_and_a_second_start(self):
        display = Display()
        self.addCleanup(display.close)
        app = App(PROGRAM, display, self.home())
        self.addCleanup(app.end)
        state = os.path.join(app.home, ".ombrel")

        def log_text():
            logs = os.path.join(state, "logs")
            names = sorted(n for n in os.listdir(logs) if n.startswith("ardu.log")) if os.path.isdir(logs) else []
            text = ""
            for name in names:
                with open(os.path.join(logs, name), errors="replace") as f:
                    text += f.read()
            return text

        self.assertTrue(wait_for(lambda: "in-process runner 'local' wired" in log_text()), log_text())
        text = log_text()
        self.assertIn("ardu: in-process runner 'local' wired (hub\u2194runner over duplex, zero-port)", text)
        self.assertRegex(text, r"ombrel-ardu.*version.*bundle")
        # The start event names the package's version and when the program
        # was built: the time of the commit it was built from, or
        # SOURCE_DATE_EPOCH when the build set it.
        start = re.search(r"ombrel-ardu version=.*, built (\S+?)\"? bundle=\"?([^\s\"]+)", text)
        self.assertTrue(start, text)
        self.assertEqual(start.group(2), "1.0.0")
        self.assertEqual(start.group(1), time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(build_time())))
        self.assertTrue(wait_for(lambda: re.search(r"dial-in runner connected.*local", log_text())), log_text())
        with open(os.path.join(state, "store", "app", "edition")) as f:
            self.assertEqual(f.read(), "ardu\n")
        self.assertEqual([], [os.path.join(d, n) for d, _, names in os.walk(app.home) for n in names
                              if n == "hub-noise.key"])
        self.assertEqual(listening_sockets_of(app.proc.pid), [])

        # A second start hands over to the first and ends; the first stays.
        # The first listens for it once its set-up is done, after the runner
        # joined.
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(state, "locks", "app.sock")), 120))
        again = subprocess.run([PROGRAM], env=dict(display.env, OMBREL_ARDU_HOME=app.home),
                               capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIsNone(app.proc.poll())
        self.assertTrue(app.visible("^Ombrel Vask$"))

        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0, app.stderr()[-4000:])

    def test_another_edition_holding_the_data_keeps_it_out(self):
        home = self.home()
        store = os.path.join(home, ".ombrel", "store", "app")
        locks = os.path.join(home, ".ombrel", "locks")
        os.makedirs(store)
        os.makedirs(locks)
        with open(os.path.join(store, "edition"), "w") as f:
            f.write("zan\n")
        # util-linux flock holds the lock as the other edition would.
        # Blocking, so that the probe below taking the lock for an instant
        # cannot make it give up.
        holder = subprocess.Popen(["flock", os.path.join(locks, "app.lock"), "sleep", "120"])
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.assertTrue(wait_for(lambda: subprocess.run(
            ["flock", "-n", os.path.join(locks, "app.lock"), "true"]).returncode != 0))
        done = run_headless(home)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(HELD_TEXT, done.stderr)

    def test_the_switch_and_the_exits_without_a_display(self):
        # Without a display the application cannot be built: the start-up
        # that main runs it under says so as its last line and ends with 101
        # (without that start-up the failure would abort the program).
        no_display = "error while building Ombrel Vask: no display\n"
        cases = [
            # (arguments, exit status, end of standard error, data lock taken)
            (["--remove-agent-files"], 0, "", False),
            (["--remove-agent-files=1"], 101, no_display, True),
            (["--REMOVE-AGENT-FILES"], 101, no_display, True),
            ([], 101, no_display, True),
        ]
        for args, status, text, locked in cases:
            with self.subTest(args=args):
                home = self.home()
                done = run_headless(home, *args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertTrue(done.stderr.endswith(text), done.stderr)
                self.assertEqual(os.path.exists(os.path.join(home, ".ombrel", "locks")), locked)


def programs_at(home):
    """The ids of the programs running with this home."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"OMBREL_ARDU_HOME={home}".encode() in f.read().split(b"\0") and \
                        os.path.samefile(f"/proc/{pid}/exe", PROGRAM):
                    found.append(int(pid))
        except OSError:
            continue
    return found


class Driver:
    """A W3C WebDriver session on WebKitWebDriver, which starts the program."""

    def __init__(self, env, program):
        self.port = free_port()
        # The program's standard error is the driver's.
        self.err = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        if not wait_for(self._up):
            raise AssertionError("WebKitWebDriver did not start")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": program, "args": []}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def _up(self):
        try:
            return self.call("GET", "/status")["ready"]
        except OSError:
            return False

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.read().decode(errors='replace')}") from None

    def do(self, method, what, body=None):
        return self.call(method, f"/session/{self.session}/{what}", body)

    def script(self, source, *args):
        return self.do("POST", "execute/sync", {"script": source, "args": list(args)})

    def awaited(self, expression):
        """The value of a promise made in the page."""
        return self.do("POST", "execute/async", {"script": f"const done = arguments[arguments.length - 1];"
                                                           f" Promise.resolve({expression}).then(done,"
                                                           f" (e) => done({{thrown: String(e)}}));", "args": []})

    def end(self, home):
        # The program the driver started ends as on an external stop; the
        # session then has no window left to close.
        for pid in programs_at(home):
            os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not programs_at(home))
        try:
            self.call("DELETE", f"/session/{self.session}")
        except AssertionError:
            pass
        finally:
            self.proc.terminate()
            self.proc.wait()
            self.err.close()

    def stderr(self):
        self.err.seek(0)
        return self.err.read()


class Driven(unittest.TestCase):
    """The real window driven by WebKitWebDriver (the program started by it,
    with WebKit automation allowed)."""

    def test_the_page_in_the_window(self):
        if shutil.which("WebKitWebDriver") is None:
            self.skipTest("WebKitWebDriver is not on this machine")
        display = Display()
        self.addCleanup(display.close)
        home = tempfile.mkdtemp(prefix="ombrel-program-")
        self.addCleanup(subprocess.run, ["rm", "-rf", home])
        # A backup of the page's storage exists: the app's own origin opens.
        os.makedirs(os.path.join(home, ".ombrel", "store", "webstore"))
        with open(os.path.join(home, ".ombrel", "store", "webstore", "localstorage"), "w") as f:
            f.write("{}")
        env = dict(display.env, OMBREL_ARDU_HOME=home, OMBREL_AUTOMATION="1")
        started = time.time()
        driver = Driver(env, PROGRAM)
        self.addCleanup(driver.end, home)
        self.assertEqual(driver.do("GET", "url"), "ombrel://localhost/")
        self.assertEqual(driver.do("GET", "title"), "Ombrel Vask")
        record = driver.script("return window.__OMBREL__")
        self.assertEqual((record["edition"], record["transport"]), ("ardu", "ipc"))
        loaded = driver.script("const n = performance.getEntriesByType('navigation')[0];"
                               " return performance.timeOrigin + n.domContentLoadedEventEnd;")
        print(f"start to DOMContentLoaded: {(loaded / 1000 - started) * 1000:.0f} ms", file=sys.stderr)
        # The shell's own files.
        webstore = driver.awaited("fetch('/__ombrel/webstore').then(async (r) => [r.status,"
                                  " r.headers.get('content-type'), r.headers.get('cache-control'), await r.text()])")
        self.assertEqual(webstore[:3], [200, "application/json", "no-store"])
        # The backup as stored, or as the page wrote it again meanwhile: the
        # page's first backup adds only its generation key to the empty store.
        stored = json.loads(webstore[3])
        stored.pop("ombrel-webstore-gen", None)
        self.assertEqual(stored, {}, webstore[3])
        # The bridge reaches the joined hub: the control connection's first answer names the runner.
        opened = driver.awaited("new Promise((done) => { const ch = new window.__OMBREL_SHELL__.Channel();"
                                " let got = ''; ch.onmessage = (b) => { got += new TextDecoder().decode(b);"
                                " if (got.includes('local')) done(true); };"
                                " window.__OMBREL_SHELL__.invoke('ombrel_open', {kind: 'control', runner: '',"
                                " role: '', onFrame: ch}).then((conn) => window.__OMBREL_SHELL__.invoke('ombrel_send',"
                                " {conn, data: [16, ...new TextEncoder().encode('{\"op\":\"hello\"}')]})); })")
        self.assertIs(opened, True)
        # A page off the app's origin is refused; the page stays.
        driver.script("window.location.href = 'https://user:pw@example.org/'; return true")
        blocked = "ardu: blocked navigation to a non-app origin: https://example.org/\n"
        self.assertTrue(wait_for(lambda: blocked in driver.stderr()), driver.stderr()[-4000:])
        self.assertEqual(driver.do("GET", "url"), "ombrel://localhost/")


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
