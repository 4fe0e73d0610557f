"""What the desktop program's tests share: Xvfb with a session bus of its
own, and the program started on it."""

import asyncio
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
# The program under test, set by the script that runs the scenarios.
PROGRAM = None


# What CTest reads as "skipped".
SKIPPED = 77

# How long a quit may take, from the program's own limits: after the main
# loop ends it waits at most 17 s for the reap of its sessions and at most
# 5 s for an abandoned update install, then ends the process at once
# (std::_Exit: no static destructors, no sanitizer's end, the web view's
# helpers not waited for). The rest, the quit reaching the main loop and
# the process's end, took under half a second with the suite's other tests
# loading the machine (load average 14 on 8 cores); 8 s are left for it.
EXIT_LIMIT = 17.0 + 5.0 + 8.0


def require(tools=("Xvfb", "dbus-daemon", "xdotool"), modules=("gi", "Xlib", "websockets")):
    """Ends the run as skipped when a program or a Python module that the
    scenarios drive is not on this machine."""
    import importlib.util
    missing = [t for t in tools if shutil.which(t) is None]
    missing += [m for m in modules if importlib.util.find_spec(m) is None]
    if missing:
        print(f"skipped: not on this machine: {', '.join(missing)}")
        sys.exit(SKIPPED)


def wait_for(cond, limit=120.0):
    """Until `cond()` is truthy, its value; None when `limit` seconds passed
    first. The deadline is generous: the whole test suite may run beside
    the program, and a condition that holds ends the wait at once."""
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
        # A server that could not take the display number it picked, or that
        # takes no client, is made again.
        for _ in range(3):
            number = self._xvfb()
            if number and wait_for(lambda: self._answers(number), 30):
                break
            self.xvfb.kill()
            self.xvfb.wait()
        else:
            raise AssertionError(f"Xvfb did not start: {self.alive()[1]}")
        self.env = dict(os.environ, DISPLAY=":" + number, GDK_BACKEND="x11", NO_AT_BRIDGE="1",
                        LIBGL_ALWAYS_SOFTWARE="1", WEBKIT_DISABLE_DMABUF_RENDERER="1")
        if os.geteuid() == 0:
            self.env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        # The session's runtime folder is ours, removed with the display: the
        # bus leaves its socket file behind when it is stopped, and the sound
        # server's client would make a folder of its own in /tmp without one.
        self.run_dir = tempfile.mkdtemp(prefix="ombrel-run-")
        self.env["XDG_RUNTIME_DIR"] = self.run_dir
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--print-address", "--nofork",
                                     f"--address=unix:dir={self.run_dir}"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().decode().strip()

    def _xvfb(self):
        """A new Xvfb on a display number it picks; the number, or "" when it ended first."""
        self.xvfb_log = tempfile.TemporaryFile("w+")
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                                      # no server reset each time the last client (a probe) leaves
                                      "-noreset"],
                                     pass_fds=(w,), stderr=self.xvfb_log)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            c = os.read(r, 1)
            if not c:
                break
            number += c
        os.close(r)
        return number.decode().strip()

    @staticmethod
    def _answers(number):
        return subprocess.run(["xdotool", "getdisplaygeometry"], env=dict(os.environ, DISPLAY=":" + number),
                              capture_output=True).returncode == 0

    def answers(self):
        return self._answers(self.env["DISPLAY"][1:])

    def alive(self):
        """Whether the X server still runs, and what it wrote."""
        self.xvfb_log.seek(0)
        return self.xvfb.poll() is None, self.xvfb_log.read()[-2000:]

    def close(self):
        for p in (self.bus, self.xvfb):
            p.terminate()
            p.wait()
        self.bus.stdout.close()
        self.xvfb_log.close()
        shutil.rmtree(self.run_dir, ignore_errors=True)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout.split()

    def iconify_requests(self):
        """Starts listening on the root window for the requests a client makes
        to have one of its windows minimized (ICCCM's WM_CHANGE_STATE to
        IconicState), as a window manager hears them. `seen(window)` waits
        for one naming `window`; `close()` it when done."""
        from Xlib import X, display as xdisplay
        d = xdisplay.Display(self.env["DISPLAY"])
        root = d.screen().root
        root.change_attributes(event_mask=X.SubstructureNotifyMask)
        d.sync()
        change_state = d.intern_atom("WM_CHANGE_STATE")
        iconic = 3

        class Requests:
            def seen(self, window, limit=60.0):
                end = time.monotonic() + limit
                while time.monotonic() < end:
                    while d.pending_events():
                        e = d.next_event()
                        if (e.type == X.ClientMessage and e.client_type == change_state and e.window.id == int(window)
                                and e.data[1][0] == iconic):
                            return True
                    select.select([d.fileno()], [], [], 0.1)
                return False

            def close(self):
                d.close()
        return Requests()

    def other_window(self):
        """A window of another client, mapped and given the keyboard, so that
        the program's windows are not in front. `destroy()` it when done."""
        from Xlib import X, display as xdisplay
        d = xdisplay.Display(self.env["DISPLAY"])
        screen = d.screen()
        win = screen.root.create_window(0, 0, 50, 50, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                        event_mask=X.StructureNotifyMask)
        win.set_wm_name("other")
        win.map()
        while d.next_event().type != X.MapNotify:
            pass
        win.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()

        class Other:
            def destroy(self):
                win.destroy()
                d.close()
        return Other()


class App:
    """The program started on a display with a home of its own, its main
    window found."""

    def __init__(self, program, display, home=None, env=None, args=()):
        self.display = display
        self.home = home or tempfile.mkdtemp(prefix="ombrel-scenario-")
        self.err = open(os.path.join(self.home, "stderr"), "w+")
        env = dict(display.env, OMBREL_ARDU_HOME=self.home, **(env or {}))
        # A start whose first connection to the X server failed while the
        # server answers others is made again (up to three starts): on a
        # loaded machine this was seen about once in a whole test run, and it
        # is the server's share, not the program's (which ends with "no
        # display" as it should).
        starts = 3
        for attempt in range(starts):
            self.proc = subprocess.Popen([program, *args], env=env, stdout=subprocess.DEVNULL, stderr=self.err)
            # A cold start on a loaded machine can take minutes; a program
            # that ended is reported at once.
            found = wait_for(lambda: self.proc.poll() is not None or
                             display.xdotool("search", "--onlyvisible", "--name", "^Ombrel Vask$"), 300)
            if attempt == starts - 1 or not (found is True and self.proc.returncode == 101 and "no display" in self.stderr()
                               and display.answers()):
                break
            self.err.seek(0)
            self.err.truncate()
            print(f"the program found no display at its start while {display.env['DISPLAY']} answers; "
                  "starting it once more", file=sys.stderr)
        if found is True or not found:
            raise AssertionError(f"no main window (the program's exit: {self.proc.poll()}; it wrote:\n"
                                 f"{self.stderr()[-4000:]}; the X server (running, its output): {display.alive()})")
        self.window = found[0]

    def wait_ready(self, limit=300.0):
        """Until the set-up is done (its window handlers connected): the
        hand-over socket is the last thing it makes."""
        if not wait_for(lambda: os.path.exists(self.state(os.path.join("locks", "app.sock"))), limit):
            raise AssertionError("the program's set-up did not finish")

    def state(self, name):
        return os.path.join(self.home, ".ombrel", name)

    def visible(self, title):
        return self.display.xdotool("search", "--onlyvisible", "--name", title)

    def windows(self):
        """The visible windows and their names, for failure messages."""
        names = {}
        for w in self.display.xdotool("search", "--onlyvisible", "--name", ""):
            names[w] = subprocess.run(["xdotool", "getwindowname", w], env=self.display.env, capture_output=True,
                                      text=True).stdout.strip()
        return names

    def inspector_refused(self):
        """Whether WebKit could not serve the page's inspector (its port was
        taken between our pick and its bind)."""
        with open(os.path.join(self.home, "stderr"), errors="replace") as f:
            return "Failed to start remote inspector HTTP server" in f.read()

    def wait_exit(self, limit=EXIT_LIMIT):
        """The program's exit status once it ended; a program slower to quit
        than its own limits allow fails the wait (see EXIT_LIMIT)."""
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
        # A round trip before the connection closes: the server may not have
        # read the request yet, and a connection that goes away takes its
        # unread requests with it (on a loaded machine, most first requests).
        d.sync()
        d.close()

    def focus(self, window):
        self.display.xdotool("windowfocus", "--sync", window)

    def key(self, window, *keys):
        self.focus(window)
        self.display.xdotool("key", *keys)

    def descendants(self):
        """The program's child processes and theirs, by id."""
        return descendants(self.proc.pid)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # The web view's helper processes outlive the program for a moment and
        # may still write their storage into the home: they end first.
        if not wait_for(lambda: not self.left_behind(), 30):
            for pid in self.left_behind():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            wait_for(lambda: not self.left_behind(), 30)
        self.err.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def left_behind(self):
        """The processes still running that were started with this home (the
        program's helpers and sessions, whoever their parent is now)."""
        mark = f"OMBREL_ARDU_HOME={self.home}".encode()
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        found.append(int(pid))
            except OSError:
                pass
        return found


def descendants(root):
    """The child processes of `root` and theirs, by id."""
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        for task in os.listdir(f"/proc/{pid}/task") if os.path.isdir(f"/proc/{pid}/task") else []:
            try:
                with open(f"/proc/{pid}/task/{task}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            found += kids
            todo += kids
    return found


def waiting_shells(pids):
    """Those of `pids` that are a session's shell become its waiting `sleep 600`."""
    def waiting(pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return f.read() == b"sleep\x00600\x00"
        except OSError:
            return False
    return [p for p in pids if waiting(p)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def inspector_port():
    """A port free now, for a program to bind later: chosen below the range
    the system hands out to outgoing connections, since on a busy machine a
    port from that range is often taken by some loopback connection before
    the program binds it."""
    import random
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    for _ in range(100):
        port = random.randrange(10000, low)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    return free_port()


class Page:
    """The page in the program's main window, as a script of ours sees it.

    WebKit serves its remote inspector over loopback HTTP when the program is
    started with WEBKIT_INSPECTOR_HTTP_SERVER (`Page.env()`); scripts are
    evaluated in the page through the inspector's target protocol, one
    connection per evaluation. The program itself opens no port for it.
    """

    def __init__(self, port):
        self.port = port
        self.next_slot = 0

    @staticmethod
    def env(port):
        return {"WEBKIT_INSPECTOR_HTTP_SERVER": f"127.0.0.1:{port}"}

    def listed(self):
        """Whether the inspector lists the page."""
        return self._socket_path() is not None

    def _listing(self):
        """The inspector's list of targets, or None when it does not answer."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/", timeout=10) as r:
                return r.read().decode()
        except OSError:
            return None

    def _socket_path(self):
        found = re.search(r"/socket/\d+/\d+/WebPage", self._listing() or "")
        return found.group(0) if found else None

    # How long one answer of the inspector may take: the page shares a
    # loaded machine with its web process.
    ANSWER_LIMIT = 120
    # How long a connection waits for the page's target to be announced
    # before the listing is read again (a navigation of the page can leave
    # the path read before it without a target).
    TARGET_LIMIT = 20

    async def _evaluate(self, path, expression):
        """The inspector's answer, or None when the page's target was not
        announced on this path (nothing was evaluated then)."""
        import websockets
        async with websockets.connect(f"ws://127.0.0.1:{self.port}{path}", max_size=None,
                                      open_timeout=self.ANSWER_LIMIT) as ws:
            target = None
            while target is None:
                try:
                    msg = json.loads(await asyncio.wait_for(ws.recv(), self.TARGET_LIMIT))
                except asyncio.TimeoutError:
                    return None
                if msg.get("method") == "Target.targetCreated":
                    target = msg["params"]["targetInfo"]["targetId"]
            inner = {"id": 1, "method": "Runtime.evaluate",
                     "params": {"expression": expression, "returnByValue": True}}
            await ws.send(json.dumps({"id": 1, "method": "Target.sendMessageToTarget",
                                      "params": {"targetId": target, "message": json.dumps(inner)}}))
            while True:
                msg = json.loads(await asyncio.wait_for(ws.recv(), self.ANSWER_LIMIT))
                if msg.get("method") == "Target.dispatchMessageFromTarget":
                    return json.loads(msg["params"]["message"])

    def evaluate(self, expression):
        """The value of `expression` (JSON-like values only); a thrown error
        raises."""
        import websockets.exceptions
        end = time.monotonic() + self.ANSWER_LIMIT
        answer = None
        while answer is None:
            path = wait_for(self._socket_path, max(1.0, end - time.monotonic()))
            if not path or time.monotonic() > end:
                # What the inspector listed last tells a page that is gone
                # from a target that was never announced.
                listed = re.findall(r"/socket/\d+/\d+/\w+", self._listing() or "")
                raise AssertionError(f"the page is not inspectable (the inspector lists {listed or 'nothing'})")
            try:
                answer = asyncio.run(self._evaluate(path, expression))
            except (OSError, asyncio.IncompleteReadError, websockets.exceptions.ConnectionClosed):
                # The page navigated (its move to the app's own origin) and
                # took this inspector connection with it: ask the new one.
                answer = None
        if "error" in answer:
            raise AssertionError(f"the inspector refused: {answer['error']}")
        result = answer["result"]
        if result.get("wasThrown"):
            raise AssertionError(f"the page threw: {result['result'].get('description')}")
        return result["result"].get("value")

    def wait(self, expression, limit=60.0):
        """Until `expression` is truthy in the page; its value."""
        got = wait_for(lambda: self.evaluate(expression), limit)
        if not got:
            raise AssertionError(f"never true in the page: {expression}")
        return got

    def listen(self, event):
        """Starts recording what the page hears of a shell event; `heard`
        reads the payloads."""
        self.evaluate(f"(window.__heard = window.__heard || {{}})[{json.dumps(event)}] = [];"
                      f" window.__OMBREL_SHELL__.listen({json.dumps(event)},"
                      f" (e) => window.__heard[{json.dumps(event)}].push(e.payload)); true")

    def heard(self, event):
        return self.evaluate(f"window.__heard[{json.dumps(event)}]")

    def invoke(self, cmd, args=None, limit=30.0):
        """A shell command as the page calls it: {"ok": value} or {"err": text}."""
        self.next_slot += 1
        slot = f"__scenario{self.next_slot}"
        self.evaluate(f"window.{slot} = null; window.__OMBREL_SHELL__.invoke({json.dumps(cmd)}, {json.dumps(args or {})})"
                      f".then((v) => {{ window.{slot} = {{ok: v === undefined ? null : v}}; }},"
                      f" (e) => {{ window.{slot} = {{err: String(e)}}; }}); true")
        return self.wait(f"window.{slot}", limit)


def read_line(stream, limit=120.0):
    end = time.monotonic() + limit
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([stream], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            return None
        c = os.read(stream.fileno(), 1)
        if not c:
            return None
        line += c
    return line.decode().strip()


class NotificationServer:
    """python3-dbusmock's notification server on the display's bus, with the
    given capabilities; `calls` reads what it was asked, as dbusmock recorded
    it."""

    def __init__(self, display, capabilities):
        self.display = display
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                                      json.dumps({"capabilities": capabilities})],
                                     env=display.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: self._gdbus("org.freedesktop.DBus.Mock.GetCalls") is not None):
            raise AssertionError("the notification server did not start")

    def _gdbus(self, method, *args):
        done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                               "--object-path", "/org/freedesktop/Notifications", "--method", method, *args],
                              env=self.display.env, capture_output=True, text=True)
        return done.stdout if done.returncode == 0 else None

    def calls(self, method=None):
        """The calls as (method, [arguments]), in order."""
        from gi.repository import GLib
        text = self._gdbus("org.freedesktop.DBus.Mock.GetCalls")
        (calls,) = GLib.Variant.parse(GLib.VariantType("(a(tsav))"), text.strip(), None, None).unpack()
        return [(name, list(args)) for _, name, args in calls if method is None or name == method]

    def click(self, ident, action="default"):
        self._gdbus("org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.Notifications", "ActionInvoked", "us",
                    f"[<uint32 {ident}>, <{json.dumps(action)}>]")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Panel(unittest.TestCase):
    """The program started beside a panel's StatusNotifierWatcher, its tray
    item read over D-Bus as the panel reads it."""

    # The program's arguments.
    ARGS = ()

    def start(self, env=None, home=None, notifications=None):
        self.display = Display()
        self.addCleanup(self.display.close)
        if notifications is not None:
            self.notifications = NotificationServer(self.display, notifications)
            self.addCleanup(self.notifications.close)
        # The watcher on the private bus before the app starts.
        self.watcher = subprocess.Popen([sys.executable, os.path.join(HERE, "sni_watcher.py")], env=self.display.env,
                                        stdout=subprocess.PIPE)
        self.addCleanup(self.watcher.stdout.close)
        self.addCleanup(self.watcher.wait)
        self.addCleanup(self.watcher.terminate)
        self.assertEqual(read_line(self.watcher.stdout), "ready")
        self.before_app()
        self.app = App(PROGRAM, self.display, home, env, self.ARGS)
        self.addCleanup(self.app.end)
        self.app.wait_ready()
        registered = read_line(self.watcher.stdout)
        self.assertTrue(registered, "the tray item did not register")
        self.name, self.path = registered.split(" ", 1)
        self.conn = self.bus()
        self.addCleanup(self.conn.close_sync, None)

    def start_inspectable(self, env=None, home=None, notifications=None, limit=240.0):
        """`start` with the program's page reachable through WebKit's
        inspector (`Page`). A start whose inspector could not take its port is
        ended and made again on another one."""
        for _ in range(3):
            port = inspector_port()
            self.start(env=dict(Page.env(port), **(env or {})), home=home, notifications=notifications)
            page = Page(port)
            if not wait_for(lambda: page.listed() or self.app.inspector_refused(), limit):
                raise AssertionError(f"the page is not inspectable; the program wrote:\n{self.app.stderr()[-4000:]}")
            if not self.app.inspector_refused():
                return page
            self.app.proc.kill()
            self.app.proc.wait()
        raise AssertionError("the inspector's port was taken at every start")

    def before_app(self):
        """What a scenario puts on the display's bus before the program starts."""

    def bus(self):
        from gi.repository import Gio
        return Gio.DBusConnection.new_for_address_sync(
            self.display.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def call(self, path, iface, method, args, reply):
        from gi.repository import GLib, Gio
        return self.conn.call_sync(self.name, path, iface, method, args, GLib.VariantType(reply),
                                   Gio.DBusCallFlags.NONE, 10000, None).unpack()

    def item_property(self, prop):
        from gi.repository import GLib
        (value,) = self.call(self.path, "org.freedesktop.DBus.Properties", "Get",
                             GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), "(v)")
        return value

    def menu_items(self):
        """The tray menu's items by label, and the menu's object path."""
        from gi.repository import GLib
        menu = self.item_property("Menu")
        _, (_, _, children) = self.call(menu, "com.canonical.dbusmenu", "GetLayout",
                                        GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        return menu, {props.get("label"): ident for ident, props, _ in children if props.get("label")}

    def click(self, label, ends_program=False):
        """Clicks a tray menu item. An item that ends the program may end it
        before its answer leaves: for such an item, no answer is no fault (the
        caller then waits for the program's end)."""
        from gi.repository import Gio, GLib
        menu, items = self.menu_items()
        try:
            self.call(menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (items[label], "clicked", GLib.Variant("i", 0), 0)), "()")
        except GLib.Error as error:
            if not (ends_program and Gio.DBusError.get_remote_error(error) == "org.freedesktop.DBus.Error.NoReply"):
                raise


