"""What the desktop program's tests share: Xvfb with a session bus of its
own, and the program started on it."""

import os
import shutil
import subprocess
import tempfile
import time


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
        self.bus.stdout.close()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout.split()


class App:
    """The program started on a display with a home of its own, its main
    window found."""

    def __init__(self, program, display, home=None):
        self.display = display
        self.home = home or tempfile.mkdtemp(prefix="ombrel-scenario-")
        self.err = open(os.path.join(self.home, "stderr"), "w+")
        env = dict(display.env, OMBREL_ARDU_HOME=self.home)
        self.proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=self.err)
        self.window = wait_for(lambda: display.xdotool("search", "--onlyvisible", "--name", "^Ombrel Vask$"), 120)
        if not self.window:
            raise AssertionError("no main window")
        self.window = self.window[0]

    def wait_ready(self, limit=120.0):
        """Until the set-up is done (its window handlers connected): the
        hand-over socket is the last thing it makes."""
        if not wait_for(lambda: os.path.exists(self.state(os.path.join("locks", "app.sock"))), limit):
            raise AssertionError("the program's set-up did not finish")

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
