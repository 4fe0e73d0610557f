"""The desktop program as a person starts it: what one start leaves in its
home, that it opens no network port, that a second start hands over to the
first, that another edition holding the data keeps it out, and the exits
without a display.

Run as: program_test.py <ombrel-ardu program>
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

from desktop_support import App, Display, wait_for

PROGRAM = None
HELD_TEXT = ("Ombrel Vask: Ombrel Vask Zan is running and has your sessions. "
             "Quit it first, then start Ombrel Vask.")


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
        cases = [
            # (arguments, exit status, text on standard error, data lock taken)
            (["--remove-agent-files"], 0, "", False),
            (["--remove-agent-files=1"], 101, "error while building Ombrel Vask", True),
            (["--REMOVE-AGENT-FILES"], 101, "error while building Ombrel Vask", True),
            ([], 101, "error while building Ombrel Vask", True),
        ]
        for args, status, text, locked in cases:
            with self.subTest(args=args):
                home = self.home()
                done = run_headless(home, *args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(text, done.stderr)
                self.assertEqual(os.path.exists(os.path.join(home, ".ombrel", "locks")), locked)


if __name__ == "__main__":
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    unittest.main()
