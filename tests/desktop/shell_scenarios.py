"""The real program under Xvfb with a private session bus: the ways it ends.

Run as: shell_scenarios.py <ombrel-ardu program>

SIGTERM and SIGINT (the line on standard error, status 0, the sessions'
file written, no geometry saved), Ctrl+Shift+Q with no session running
(quits at once, geometry saved), and the close request (WM_DELETE_WINDOW):
its question, Escape keeping the window, and Return minimizing it to the
task bar where no tray host runs. The tray item as a panel sees it over
D-Bus: registered with a watcher, its title, its menu, the menu's Quit, and
its Show bringing back the window hidden to the tray. The main window's place kept across starts (moved and
resized, beyond the screen, maximized), and the stale pictures cleaned at
start.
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

import desktop_support
from desktop_support import App, Display, Panel, wait_for

PROGRAM = None


class Scenarios(unittest.TestCase):
    def start(self, display=None, home=None, env=None):
        # A display and a bus for each start, unless one is given.
        if display is None:
            display = Display()
            self.addCleanup(display.close)
        app = App(PROGRAM, display, home, env)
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
        self.assertTrue(dialog, (app.window, app.windows(), os.path.exists(app.state("window-state.json"))))
        self.assertTrue(wait_for(lambda: os.path.exists(app.state("window-state.json"))))
        # A second request while the question is shown adds nothing. Every
        # request saves the geometry first: its file coming back tells that
        # the request was handled.
        os.remove(app.state("window-state.json"))
        app.close_request()
        self.assertTrue(wait_for(lambda: os.path.exists(app.state("window-state.json"))))
        self.assertEqual(len(app.visible("^Close Ombrel Vask\\?$")), 1)
        # Escape: no answer; the window stays.
        app.key(dialog[0], "Escape")
        self.assertTrue(wait_for(lambda: not app.visible("^Close Ombrel Vask\\?$")))
        self.assertTrue(app.visible("^Ombrel Vask$"))
        # Asked again; Return is "Minimize to tray". No tray host runs on
        # this bus, so a hidden window could never be shown again: it is
        # minimized to the task bar instead (with no window manager on
        # Xvfb the request is all there is to see), and the app runs.
        requests = app.display.iconify_requests()
        self.addCleanup(requests.close)
        app.close_request()
        dialog = wait_for(lambda: app.visible("^Close Ombrel Vask\\?$"))
        self.assertTrue(dialog)
        app.key(dialog[0], "Return")
        self.assertTrue(requests.seen(app.window), "the window was not minimized")
        self.assertTrue(wait_for(lambda: not app.visible("^Close Ombrel Vask\\?$")))
        self.assertTrue(app.visible("^Ombrel Vask$"))
        self.assertIsNone(app.proc.poll())
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)


def geometry(app):
    """The main window's place and size as X has them: (x, y, w, h)."""
    out = app.display.xdotool("getwindowgeometry", app.window)
    x, y = out[out.index("Position:") + 1].split(",")
    w, h = out[out.index("Geometry:") + 1].split("x")
    return int(x), int(y), int(w), int(h)


def net_wm_state(app):
    """The window's _NET_WM_STATE atoms."""
    out = subprocess.run(["xprop", "-id", app.window, "_NET_WM_STATE"], env=app.display.env, capture_output=True,
                         text=True).stdout
    return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", out))


MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}


class WindowPlace(Scenarios):
    """The main window's place kept across starts (window-state.json), on
    Xvfb's one 1600 x 1000 screen with no window manager."""

    def saved(self, app):
        with open(app.state("window-state.json")) as f:
            return json.load(f)

    def quit(self, app):
        app.key(app.window, "ctrl+shift+q")
        self.assertEqual(app.wait_exit(), 0, app.stderr()[-4000:])

    def home_with(self, state):
        """A home whose saved window state is `state`."""
        home = tempfile.mkdtemp(prefix="ombrel-scenario-")
        os.makedirs(os.path.join(home, ".ombrel"))
        with open(os.path.join(home, ".ombrel", "window-state.json"), "w") as f:
            json.dump(state, f)
        return home

    def test_moved_and_resized_it_opens_there_again(self):
        display = Display()
        self.addCleanup(display.close)
        app = self.start(display)
        display.xdotool("windowsize", "--sync", app.window, "900", "700")
        display.xdotool("windowmove", "--sync", app.window, "100", "120")
        self.assertTrue(wait_for(lambda: geometry(app) == (100, 120, 900, 700)), geometry(app))
        self.quit(app)
        self.assertEqual(self.saved(app), {"x": 100, "y": 120, "w": 900, "h": 700, "maximized": False})
        again = self.start(display, home=app.home)
        self.assertTrue(wait_for(lambda: geometry(again) == (100, 120, 900, 700)), geometry(again))
        self.assertFalse(net_wm_state(again) & MAXIMIZED)

    def test_a_place_beyond_the_screen_is_fitted_onto_it(self):
        # Saved on a monitor that is gone: placed inside the screen, size kept.
        app = self.start(home=self.home_with({"x": 5000, "y": 3000, "w": 800, "h": 600, "maximized": False}))
        self.assertTrue(wait_for(lambda: geometry(app) == (800, 400, 800, 600)), geometry(app))

    def test_a_maximized_window_comes_back_maximized(self):
        app = self.start(home=self.home_with({"x": 50, "y": 60, "w": 700, "h": 500, "maximized": True}))
        self.assertTrue(wait_for(lambda: MAXIMIZED <= net_wm_state(app)), net_wm_state(app))
        self.assertEqual(geometry(app)[:2], (50, 60))
        self.quit(app)
        self.assertTrue(self.saved(app)["maximized"], self.saved(app))


class Pictures(Scenarios):
    """The pictures opened in earlier runs, in the cache folder."""

    def test_stale_pictures_are_cleaned_at_start(self):
        cache = tempfile.mkdtemp(prefix="ombrel-cache-")
        self.addCleanup(shutil.rmtree, cache, ignore_errors=True)
        folder = os.path.join(cache, "ombrel-vask", "pictures")
        os.makedirs(folder)
        two_days_ago = time.time() - 2 * 86400
        names = {"stale": "a" * 40 + ".png", "fresh": "b" * 40 + ".png", "other": "notes.txt"}
        for key, name in names.items():
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(b"\x89PNG")
            if key != "fresh":
                os.utime(path, (two_days_ago, two_days_ago))
        self.start(env={"XDG_CACHE_HOME": cache})
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(folder, names["stale"]))),
                        os.listdir(folder))
        self.assertEqual(sorted(os.listdir(folder)), sorted([names["fresh"], names["other"]]))


class Tray(Panel):
    def setUp(self):
        self.start()

    def test_title_menu_and_quit(self):
        title = "Ombrel Vask \u2014 0 session(s)"
        self.assertTrue(wait_for(lambda: self.item_property("Title") == title), self.item_property("Title"))
        self.assertEqual(list(self.menu_items()[1]), ["Show Ombrel Vask", "Quit"])

        # The menu's Quit quits at once, without a question.
        self.click("Quit", ends_program=True)
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr()[-4000:])
        self.assertTrue(os.path.exists(self.app.state("open-sessions.json")))

    def test_minimized_to_the_tray_and_shown_again(self):
        self.app.close_request()
        dialog = wait_for(lambda: self.app.visible("^Close Ombrel Vask\\?$"))
        self.assertTrue(dialog)
        self.app.key(dialog[0], "Return")
        self.assertTrue(wait_for(lambda: not self.app.visible("^Ombrel Vask$")))
        self.click("Show Ombrel Vask")
        self.assertTrue(wait_for(lambda: self.app.visible("^Ombrel Vask$")))
        self.assertIsNone(self.app.proc.poll())


if __name__ == "__main__":
    PROGRAM = desktop_support.PROGRAM = sys.argv.pop(1)
    desktop_support.require()
    unittest.main()
