"""The real program under Xvfb with a private session bus: the ways it ends.

Run as: shell_scenarios.py <ombrel-ardu program>

SIGTERM and SIGINT (the line on standard error, status 0, the sessions'
file written, no geometry saved), Ctrl+Shift+Q with no session running
(quits at once, geometry saved), and the close request (WM_DELETE_WINDOW):
its question, Escape keeping the window, Return hiding it to the tray. The
tray item as a panel sees it over D-Bus: registered with a watcher, its
title, its menu, and the menu's Quit.
"""

import json
import os
import select
import signal
import subprocess
import sys
import time
import unittest

from desktop_support import App, Display, wait_for

PROGRAM = None
HERE = os.path.dirname(os.path.abspath(__file__))


class Scenarios(unittest.TestCase):
    def start(self):
        # A display and a bus for each start.
        display = Display()
        self.addCleanup(display.close)
        app = App(PROGRAM, display)
        self.addCleanup(app.end)
        app.wait_ready()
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


def read_line(stream, limit=60.0):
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


class Tray(unittest.TestCase):
    def setUp(self):
        self.display = Display()
        self.addCleanup(self.display.close)
        # A panel's watcher on the private bus before the app starts.
        self.watcher = subprocess.Popen([sys.executable, os.path.join(HERE, "sni_watcher.py")], env=self.display.env,
                                        stdout=subprocess.PIPE)
        self.addCleanup(self.watcher.stdout.close)
        self.addCleanup(self.watcher.wait)
        self.addCleanup(self.watcher.terminate)
        self.assertEqual(read_line(self.watcher.stdout), "ready")
        self.app = App(PROGRAM, self.display)
        self.addCleanup(self.app.end)
        self.app.wait_ready()
        registered = read_line(self.watcher.stdout)
        self.assertTrue(registered, "the tray item did not register")
        self.name, self.path = registered.split(" ", 1)

    def item_property(self, prop):
        return subprocess.run(["gdbus", "call", "--session", "--dest", self.name, "--object-path", self.path,
                               "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", prop],
                              env=self.display.env, capture_output=True, text=True).stdout

    def bus(self):
        from gi.repository import Gio
        return Gio.DBusConnection.new_for_address_sync(
            self.display.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

    def test_title_menu_and_quit(self):
        from gi.repository import GLib, Gio
        title = "Ombrel Vask \u2014 0 session(s)"
        self.assertTrue(wait_for(lambda: f"'{title}'" in self.item_property("Title")), self.item_property("Title"))

        bus = self.bus()
        self.addCleanup(bus.close_sync, None)

        def call(path, iface, method, args, reply):
            return bus.call_sync(self.name, path, iface, method, args, GLib.VariantType(reply),
                                 Gio.DBusCallFlags.NONE, 10000, None).unpack()

        (menu,) = call(self.path, "org.freedesktop.DBus.Properties", "Get",
                       GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")
        _, (_, _, children) = call(menu, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        items = {props.get("label"): ident for ident, props, _ in children if props.get("label")}
        self.assertEqual(list(items), ["Show Ombrel Vask", "Quit"])

        # The menu's Quit quits at once, without a question.
        call(menu, "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (items["Quit"], "clicked", GLib.Variant("i", 0), 0)), "()")
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr()[-4000:])
        self.assertTrue(os.path.exists(self.app.state("open-sessions.json")))


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
