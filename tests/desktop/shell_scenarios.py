"""The real program under Xvfb with a private session bus: the ways it ends.

Run as: shell_scenarios.py <ombrel-ardu program>

SIGTERM and SIGINT (the line on standard error, status 0, the sessions'
file written, no geometry saved), Ctrl+Shift+Q with no session running
(quits at once, geometry saved), and the close request (WM_DELETE_WINDOW):
its question, Escape keeping the window, Return hiding it to the tray. The
tray item as a panel sees it over D-Bus: registered with a watcher, its
title, its menu, the menu's Quit, and its Show bringing back the window
hidden to the tray.
"""

import json
import os
import signal
import sys
import unittest

import desktop_support
from desktop_support import App, Display, Panel, wait_for

PROGRAM = None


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
        # Asked again; Return is "Minimize to tray": the window hides, the app runs.
        app.close_request()
        dialog = wait_for(lambda: app.visible("^Close Ombrel Vask\\?$"))
        self.assertTrue(dialog)
        app.key(dialog[0], "Return")
        self.assertTrue(wait_for(lambda: not app.visible("^Ombrel Vask$")))
        self.assertIsNone(app.proc.poll())
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait_exit(), 0)


class Tray(Panel):
    def setUp(self):
        self.start()

    def test_title_menu_and_quit(self):
        title = "Ombrel Vask \u2014 0 session(s)"
        self.assertTrue(wait_for(lambda: self.item_property("Title") == title), self.item_property("Title"))
        self.assertEqual(list(self.menu_items()[1]), ["Show Ombrel Vask", "Quit"])

        # The menu's Quit quits at once, without a question.
        self.click("Quit")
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
