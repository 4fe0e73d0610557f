"""The real program under Xvfb with a private session bus: the ways it ends.

Run as: shell_scenarios.py <ombrel-ardu program>

SIGTERM and SIGINT (the line on standard error, status 0, the sessions'
file written, no geometry saved), Ctrl+Shift+Q with no session running
(quits at once, geometry saved), and the close request (WM_DELETE_WINDOW):
its question, Escape keeping the window, Return hiding it to the tray.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = None


def wait_for(cond, limit=30.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = cond()
        if got:
            return got
        time.sleep(0.05)
    return None


class Display:
    """Xvfb and a session bus of their own."""

    def __init__(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            c = os.read(r, 1)
            if not c:
                break
            number += c
        os.close(r)
        self.env = dict(os.environ, DISPLAY=":" + number.decode().strip(), GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                        LIBGL_ALWAYS_SOFTWARE="1", WEBKIT_DISABLE_DMABUF_RENDERER="1")
        if os.geteuid() == 0:
            self.env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--print-address", "--nofork"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().decode().strip()

    def close(self):
        for p in (self.bus, self.xvfb):
            p.terminate()
            p.wait()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout.split()


class App:
    def __init__(self, display):
        self.display = display
        self.home = tempfile.mkdtemp(prefix="ombrel-scenario-")
        self.err = open(os.path.join(self.home, "stderr"), "w+")
        env = dict(display.env, OMBREL_ARDU_HOME=self.home)
        self.proc = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=self.err)
        self.window = wait_for(lambda: display.xdotool("search", "--onlyvisible", "--name", "^Ombrel Vask$"), 120)
        if not self.window:
            raise AssertionError("no main window")
        self.window = self.window[0]

    def state(self, name):
        return os.path.join(self.home, ".ombrel", name)

    def visible(self, title):
        return self.display.xdotool("search", "--onlyvisible", "--name", title)

    def wait_exit(self, limit=17.0):
        return self.proc.wait(limit)

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def close_request(self):
        from Xlib import X, display as xdisplay, protocol
        d = xdisplay.Display(self.display.env["DISPLAY"])
        win = d.create_resource_object("window", int(self.window))
        msg = protocol.event.ClientMessage(window=win, client_type=d.intern_atom("WM_PROTOCOLS"),
                                           data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        win.send_event(msg)
        d.flush()
        d.close()

    def key(self, window, *keys):
        self.display.xdotool("windowfocus", "--sync", window)
        self.display.xdotool("key", *keys)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        shutil.rmtree(self.home, ignore_errors=True)


class Scenarios(unittest.TestCase):
    def start(self):
        # A display and a bus for each start.
        display = Display()
        self.addCleanup(display.close)
        app = App(display)
        self.addCleanup(app.end)
        return app

    def test_external_stop(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(name):
                app = self.start()
                app.proc.send_signal(sig)
                self.assertEqual(app.wait_exit(), 0, app.stderr()[app.stderr().find('ERROR: Address'):][:6000])
                self.assertIn(f"ombrel: external stop ({name}) \u2014 exiting gracefully\n", app.stderr())
                with open(app.state("open-sessions.json")) as f:
                    self.assertEqual(json.load(f), {"sessions": []})
                self.assertFalse(os.path.exists(app.state("window-state.json")))

    def test_menu_quit_without_sessions_quits_at_once(self):
        app = self.start()
        app.key(app.window, "ctrl+shift+q")
        self.assertEqual(app.wait_exit(), 0)
        self.assertTrue(os.path.exists(app.state("window-state.json")))
        self.assertTrue(os.path.exists(app.state("open-sessions.json")))

    def test_close_request_asks(self):
        app = self.start()
        app.close_request()
        dialog = wait_for(lambda: app.visible("^Close Ombrel Vask\\?$"))
        self.assertTrue(dialog)
        self.assertTrue(wait_for(lambda: os.path.exists(app.state("window-state.json"))))
        # A second request while the question is shown adds nothing.
        app.close_request()
        time.sleep(0.3)
        self.assertEqual(len(app.visible("^Close Ombrel Vask\\?$")), 1)
        # Escape: no answer; the window stays.
        app.key(dialog[0], "Escape")
        self.assertTrue(wait_for(lambda: not app.visible("^Close Ombrel Vask\\?$")))
        self.assertTrue(app.visible("^Ombrel Vask$"))
        # Asked again; Return is "Minimize to tray": the window hides, the app runs.
        app.close_request()
        dialog = wait_for(lambda: app.visible("^Close Ombrel Vask\\?$"))
        self.assertTrue(dialog)
        app.key(dialog[0], "Return")
        self.assertTrue(wait_for(lambda: not app.visible("^Ombrel Vask$")))
        self.assertIsNone(app.proc.poll())
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
