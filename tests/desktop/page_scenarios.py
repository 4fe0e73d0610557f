"""The real program under Xvfb with a private session bus, driven through
its page: shell sessions started as the page starts them (the tray's title
and blinking picture while one needs the user, the menu's quit asking while
they run), and the page's attention commands (the switches on disk, the
badge's count beside the tray picture).

Run as: page_scenarios.py <ombrel-ardu program>

The page is reached through WebKit's remote inspector (see `Page`). The
sessions' shell is a small script in place of the user's login shell.
"""

import json
import os
import stat
import sys
import tempfile
import unittest

import desktop_support
from desktop_support import Page, Panel, free_port, wait_for

# A login shell as the runner starts it ($SHELL -il): in a folder named
# "ring" it rings the terminal bell once, unprompted; then it waits quietly.
SHELL = """#!/bin/sh
case "$PWD" in */ring) sleep 1; printf '\\a' ;; esac
exec sleep 600
"""


class PagePanel(Panel):
    """The program with its page reachable, its shell sessions running the
    script above."""

    def setUp(self):
        home = tempfile.mkdtemp(prefix="ombrel-scenario-")
        shell = os.path.join(home, "shell.sh")
        with open(shell, "w") as f:
            f.write(SHELL)
        os.chmod(shell, stat.S_IRWXU)
        port = free_port()
        self.start(env=dict(Page.env(port), SHELL=shell), home=home)
        self.page = Page(port)
        # The page's own connection to the local runner, with its session types.
        self.page.wait("(() => { const r = window.__ombrelApp?.store.runners.get('local');"
                       " return !!r && r.commands.some((t) => t.id === 'shell'); })()")


class Sessions(PagePanel):
    """Shell sessions started through the page, as the page starts them."""

    def spawn(self, name):
        folder = os.path.join(self.app.home, name)
        os.makedirs(folder, exist_ok=True)
        self.page.evaluate(f"window.__ombrelApp.conns.send('local', {{op: 'spawn', session_type: 'shell', "
                           f"cwd: {json.dumps(folder)}}}) !== null")
        return folder

    def shells(self):
        """The sessions' shells (by then the waiting `sleep` they became)."""
        def waiting(pid):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    return f.read() == b"sleep\x00600\x00"
            except OSError:
                return False
        return sorted(pid for pid in self.app.descendants() if waiting(pid))

    def sessions(self):
        return self.page.evaluate("[...window.__ombrelApp.store.runners.get('local').sessions.values()]"
                                  ".map((s) => ({cwd: s.cwd, unread: s.unread, state: s.state}))")

    def test_two_sessions_one_needs_you(self):
        # Another window has the keyboard: the main window is not in front.
        self.display.xdotool("mousemove", "1599", "999")
        self.addCleanup(self.display.other_window().destroy)
        self.spawn("calm")
        self.spawn("ring")
        title = "Ombrel Vask \u2014 2 session(s), 1 needs you"
        self.assertTrue(wait_for(lambda: self.item_property("Title") == title, 60),
                        (self.item_property("Title"), self.sessions()))
        # The picture blinks: both pictures come by while nobody looks.
        normal, attention = "ombrel-tray-symbolic", "ombrel-tray-attention-symbolic"
        seen = set()
        self.assertTrue(wait_for(lambda: seen.add(self.item_property("IconName")) or {normal, attention} <= seen),
                        seen)
        # The main window brought to the front: the normal picture, for good.
        # (The title may lose its "needs you" then: the page marks the
        # session it shows as seen once the window has the focus.)
        self.app.focus(self.app.window)
        self.assertTrue(wait_for(lambda: self.item_property("IconName") == normal))

    def test_menu_quit_asks_while_sessions_run(self):
        for name in ("one", "two", "three"):
            self.spawn(name)
        self.assertTrue(wait_for(lambda: self.item_property("Title") == "Ombrel Vask \u2014 3 session(s)", 60),
                        self.item_property("Title"))
        shells = wait_for(lambda: len(self.shells()) == 3 and self.shells())
        self.assertTrue(shells, self.shells())
        self.app.key(self.app.window, "ctrl+shift+q")
        dialog = wait_for(lambda: self.app.visible("^Quit Ombrel Vask\\?$"))
        self.assertTrue(dialog)
        # A close request meanwhile asks nothing more (it saves the geometry,
        # which tells that it was handled).
        geometry = self.app.state("window-state.json")
        if os.path.exists(geometry):
            os.remove(geometry)
        self.app.close_request()
        self.assertTrue(wait_for(lambda: os.path.exists(geometry)))
        # Return is "Cancel": everything runs on.
        self.app.key(dialog[0], "Return")
        self.assertTrue(wait_for(lambda: not self.app.visible("^Quit Ombrel Vask\\?$")))
        self.assertFalse(self.app.visible("^Close Ombrel Vask\\?$"))
        self.assertTrue(self.app.visible("^Ombrel Vask$"))
        self.assertIsNone(self.app.proc.poll())
        self.assertEqual(self.shells(), shells)
        # Asked again; Alt+Q is "Quit": the sessions end with the app.
        self.app.key(self.app.window, "ctrl+shift+q")
        dialog = wait_for(lambda: self.app.visible("^Quit Ombrel Vask\\?$"))
        self.assertTrue(dialog)
        self.app.key(dialog[0], "alt+q")
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr()[-4000:])
        self.assertTrue(os.path.exists(self.app.state("window-state.json")))
        self.assertTrue(wait_for(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in shells)))


class AttentionCommands(PagePanel):
    """The page's attention commands as the program answers them."""

    def test_the_switches_on_disk_and_in_the_page(self):
        changed = "ombrel:attention-style-changed"
        self.page.listen(changed)
        self.assertEqual(self.page.invoke("attention_prefs"),
                         {"ok": {"notify": True, "badge": True, "bounce": "once"}})
        self.assertEqual(self.page.invoke("attention_set_prefs", {"notify": True, "badge": False,
                                                                  "bounce": "persistent"}), {"ok": None})
        folder = self.app.state(os.path.join("store", "attention"))

        def read(key):
            with open(os.path.join(folder, key)) as f:
                return f.read()
        self.assertEqual([read(k) for k in ("notify", "badge", "bounce")], ["1\n", "0\n", "persistent\n"])
        self.assertTrue(wait_for(lambda: self.page.heard(changed)))
        # A word the command does not know changes nothing.
        self.assertEqual(self.page.invoke("attention_set_prefs", {"notify": False, "badge": True, "bounce": "Once"}),
                         {"err": "unknown bounce style: Once"})
        self.assertEqual([read(k) for k in ("notify", "badge", "bounce")], ["1\n", "0\n", "persistent\n"])
        # A switch changed by hand reaches the page too.
        before = len(self.page.heard(changed))
        with open(os.path.join(folder, "notify"), "w") as f:
            f.write("0")
        self.assertTrue(wait_for(lambda: len(self.page.heard(changed)) > before))
        self.assertEqual(self.page.invoke("attention_prefs"),
                         {"ok": {"notify": False, "badge": False, "bounce": "persistent"}})

    def test_the_badge_count_beside_the_tray_picture(self):
        for unread, label in ((3, "3"), (0, ""), (2, "2")):
            with self.subTest(unread=unread):
                self.assertEqual(self.page.invoke("attention_rumble", {"unread": unread, "fresh": True, "loud": None}),
                                 {"ok": None})
                self.assertTrue(wait_for(lambda: self.item_property("XAyatanaLabel") == label),
                                self.item_property("XAyatanaLabel"))
        # With the badge switched off the count goes.
        self.assertEqual(self.page.invoke("attention_set_prefs", {"notify": True, "badge": False, "bounce": "once"}),
                         {"ok": None})
        self.page.invoke("attention_rumble", {"unread": 4, "fresh": False, "loud": None})
        self.assertTrue(wait_for(lambda: self.item_property("XAyatanaLabel") == ""))


if __name__ == "__main__":
    desktop_support.PROGRAM = sys.argv.pop(1)
    desktop_support.require()
    unittest.main()
