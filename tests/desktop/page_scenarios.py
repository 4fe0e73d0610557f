"""The real program under Xvfb with a private session bus, driven through
its page: shell sessions started as the page starts them (the tray's title
and blinking picture while one needs the user, the menu's quit asking while
they run), and the page's attention commands (the switches on disk, the
badge's count beside the tray picture, a notification the server refuses),
and the opener's reach (a local path refused, nothing opened).

Run as: page_scenarios.py <ombrel-ardu program>

The page is reached through WebKit's remote inspector (see `Page`). The
sessions' shell is a small script in place of the user's login shell.
"""

import json
import os
import signal
import stat
import sys
import tempfile
import unittest

import desktop_support
from desktop_support import Page, Panel, free_port, wait_for

# A login shell as the runner starts it ($SHELL -il): in a folder named
# "ring" it rings the terminal bell once, unprompted; in one named "typed" it
# writes the first line typed into it to the file "typed.txt" there; then it
# waits quietly.
SHELL = """#!/bin/sh
case "$PWD" in
  */ring) sleep 1; printf '\\a' ;;
  */typed) IFS= read -r line && printf '%s\\n' "$line" > typed.txt ;;
esac
exec sleep 600
"""


class PagePanel(Panel):
    """The program with its page reachable, its shell sessions running the
    script above."""

    # The capabilities of a notification server started before the program
    # (none is started without them).
    NOTIFICATIONS = None

    def extra_env(self, home):
        """More of the program's environment, for a scenario's own services."""
        return {}

    def setUp(self):
        home = tempfile.mkdtemp(prefix="ombrel-scenario-")
        shell = os.path.join(home, "shell.sh")
        with open(shell, "w") as f:
            f.write(SHELL)
        os.chmod(shell, stat.S_IRWXU)
        port = free_port()
        self.start(env=dict(Page.env(port), SHELL=shell, **self.extra_env(home)), home=home,
                   notifications=self.NOTIFICATIONS)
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
        return sorted(desktop_support.waiting_shells(self.app.descendants()))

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

    def test_an_external_stop_ends_the_shells(self):
        self.spawn("one")
        self.spawn("two")
        shells = wait_for(lambda: len(self.shells()) == 2 and self.shells(), 60)
        self.assertTrue(shells, self.shells())
        self.app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr()[-4000:])
        self.assertIn("ombrel: external stop (SIGTERM) \u2014 exiting gracefully\n", self.app.stderr())
        self.assertFalse(any(os.path.exists(f"/proc/{pid}") for pid in shells))
        self.assertFalse(os.path.exists(self.app.state("window-state.json")))
        # Both saved, at one time, for the next start to offer.
        with open(self.app.state("open-sessions.json")) as f:
            records = json.load(f)["sessions"]
        self.assertEqual(sorted(os.path.basename(r["cwd"]) for r in records), ["one", "two"])
        self.assertEqual(len({r["last_ts"] for r in records}), 1)


class Keys(PagePanel):
    """The window's chords: the menu's and the key monitor's reach the page
    as "keymap:action" and nothing else; the others reach the page as keys."""

    def test_chords_the_shell_takes_and_those_it_passes(self):
        action = "keymap:action"
        self.page.listen(action)
        self.page.evaluate("window.__keys = []; window.addEventListener('keydown', (e) => {"
                           " if (!['Control', 'Shift', 'Alt', 'Meta', 'Super', 'OS'].includes(e.key))"
                           " window.__keys.push(e.key); }, true); true")
        taken = (("ctrl+shift+w", "pane.close"), ("super+ctrl+Left", "pane.resize.left"),
                 ("super+ctrl+shift+Right", "tab.move.right"))
        for n, (chord, name) in enumerate(taken, 1):
            with self.subTest(chord):
                self.app.key(self.app.window, chord)
                self.assertTrue(wait_for(lambda: len(self.page.heard(action)) == n), self.page.heard(action))
                self.assertEqual(self.page.heard(action)[-1], name)
        # Passed on: the page sees the keys, no action comes.
        for chord in ("super+ctrl+shift+Up", "super+ctrl+alt+Left"):
            self.app.key(self.app.window, chord)
        self.assertTrue(wait_for(lambda: self.page.evaluate("window.__keys") == ["ArrowUp", "ArrowLeft"]),
                        self.page.evaluate("window.__keys"))
        self.assertEqual(len(self.page.heard(action)), len(taken))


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

    def urgent(self):
        """Whether the main window asks for attention (its WM hints)."""
        from Xlib import Xutil, display as xdisplay
        d = xdisplay.Display(self.display.env["DISPLAY"])
        try:
            hints = d.create_resource_object("window", int(self.app.window)).get_wm_hints()
            return bool(hints and hints.flags & Xutil.UrgencyHint)
        finally:
            d.close()

    def test_the_badge_count_and_the_bounce(self):
        from gi.repository import GLib, Gio
        badges = []
        self.conn.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
                                   Gio.DBusSignalFlags.NONE, lambda *a: badges.append(a[5].unpack()), None)

        def badge():
            while GLib.MainContext.default().iteration(False):
                pass
            return badges[-1] if badges else None
        # A persistent bounce, so the hint stays until the window has the
        # focus (a once-bounce's second is shorter than a loaded page's
        # answer), while another window has the keyboard.
        self.assertEqual(self.page.invoke("attention_set_prefs", {"notify": True, "badge": True,
                                                                  "bounce": "persistent"}), {"ok": None})
        other = self.display.other_window()
        for unread, label, visible in ((3, "3", True), (0, "", False), (2, "2", True)):
            with self.subTest(unread=unread):
                self.assertEqual(self.page.invoke("attention_rumble", {"unread": unread, "fresh": True, "loud": None}),
                                 {"ok": None})
                self.assertTrue(wait_for(lambda: self.item_property("XAyatanaLabel") == label),
                                self.item_property("XAyatanaLabel"))
                self.assertTrue(wait_for(lambda: badge() and badge()[1].get("count-visible") == visible), badge())
                self.assertEqual(badge()[0], "application://ombrel-vask.desktop")
                if visible:
                    self.assertEqual(badge()[1]["count"], unread)
                self.assertTrue(wait_for(lambda: self.urgent() == visible))
        # The window given the focus: the bounce ends.
        other.destroy()
        self.app.focus(self.app.window)
        self.assertTrue(wait_for(lambda: not self.urgent()))
        # With the badge switched off the count goes.
        self.assertEqual(self.page.invoke("attention_set_prefs", {"notify": True, "badge": False, "bounce": "once"}),
                         {"ok": None})
        self.page.invoke("attention_rumble", {"unread": 4, "fresh": False, "loud": None})
        self.assertTrue(wait_for(lambda: self.item_property("XAyatanaLabel") == ""))


class Notifications(PagePanel):
    """The page's notifications on a notification server that offers
    actions and markup, and their clicks."""

    NOTIFICATIONS = "body body-markup actions"

    def test_a_notification_its_click_and_its_end(self):
        click = "ombrel:notification-click"
        self.page.listen(click)
        server = self.notifications
        # Another window has the keyboard: the page's notifications show.
        other = self.display.other_window()
        args = {"title": "Claude is waiting", "body": "<b>x</b> & y", "rid": "local", "sid": "s-1"}
        self.assertEqual(self.page.invoke("notify_session", args), {"ok": True})
        self.assertEqual(self.page.invoke("notify_session", args), {"ok": True})
        sent = server.calls("Notify")
        self.assertEqual(len(sent), 2, sent)
        app_name, replaces, _, summary, body, actions, hints, _ = sent[0][1]
        self.assertEqual((app_name, replaces, summary, body, actions),
                         ("Ombrel Vask", 0, "Claude is waiting", "&lt;b&gt;x&lt;/b&gt; &amp; y", ["default", "Open"]))
        self.assertEqual((hints.get("desktop-entry"), hints.get("suppress-sound")), ("ombrel-vask", True))
        # The second replaces the first (dbusmock numbers from 1).
        self.assertEqual(sent[1][1][1], 1)

        # Another action, then the click: the window comes forward, the page
        # hears whose session it was, once.
        server.click(1, "other")
        server.click(1)
        self.assertTrue(wait_for(lambda: self.page.heard(click)))
        self.assertEqual(self.page.heard(click), [{"rid": "local", "sid": "s-1"}])
        # (No window manager here: the window with the keyboard.)
        active = lambda: self.display.xdotool("getwindowfocus") == [self.app.window]
        self.assertTrue(wait_for(active), self.display.xdotool("getwindowfocus"))
        other.destroy()
        # The window has the focus: the notification goes.
        self.assertTrue(wait_for(lambda: [1] in [a for _, a in server.calls("CloseNotification")]),
                        server.calls())

        # At quit the notification goes too.
        other = self.display.other_window()
        self.addCleanup(other.destroy)
        self.assertTrue(wait_for(lambda: not active()))
        self.assertEqual(self.page.invoke("notify_session", args), {"ok": True})
        closes = len(server.calls("CloseNotification"))
        self.app.proc.terminate()
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr()[-4000:])
        self.assertEqual(len(server.calls("CloseNotification")), closes + 1, server.calls())


class RefusedNotifications(PagePanel):
    """A notification server that refuses the session's notification: the
    program says so in its log and shows the plain one instead."""

    NOTIFICATIONS = "body actions"

    def test_the_refused_notification_falls_back_to_a_plain_one(self):
        from gi.repository import GLib, Gio
        server = self.notifications
        # The server refuses its next notification, then takes them again.
        code = ("self.refused = getattr(self, 'refused', False)\n"
                "if not self.refused:\n"
                "    self.refused = True\n"
                "    raise dbus.exceptions.DBusException('notifications are off',"
                " name='org.freedesktop.Notifications.Error.Refused')\n"
                "ret = dbus.UInt32(7)\n")
        self.conn.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                            "org.freedesktop.DBus.Mock", "AddMethod",
                            GLib.Variant("(sssss)", ("org.freedesktop.Notifications", "Notify", "susssasa{sv}i", "u",
                                                     code)), None, Gio.DBusCallFlags.NONE, 10000, None)
        other = self.display.other_window()
        self.addCleanup(other.destroy)
        args = {"title": "Claude is waiting", "body": "done", "rid": "local", "sid": "s-1"}
        self.assertEqual(self.page.invoke("notify_session", args), {"ok": True})
        self.assertTrue(wait_for(lambda: len(server.calls("Notify")) == 2), server.calls())
        (_, refused), (_, plain) = server.calls("Notify")
        # The session's own, with its action; then the plain one, without.
        self.assertEqual((refused[3], refused[4], refused[5]), ("Claude is waiting", "done", ["default", "Open"]))
        self.assertEqual((plain[3], plain[4], plain[5]), ("Claude is waiting", "done", []))
        logs = self.app.state("logs")
        line = "INFO ombrel_client_core::toast_fdo: the notification centre refused it \u2014 falling back to a plain" \
               " notification error="

        def toast_lines():
            found = []
            for name in os.listdir(logs):
                with open(os.path.join(logs, name), errors="replace") as f:
                    found += [text for text in f.read().splitlines() if "toast" in text]
            return found
        self.assertTrue(wait_for(lambda: any(line in text for text in toast_lines())), toast_lines())


class Opener(PagePanel):
    """What the page may open through the shell's opener: an item's folder,
    never a local file itself. The desktop's handler of folders and text
    files (in a temporary XDG home) writes down what it is given."""

    def extra_env(self, home):
        self.opened = os.path.join(home, "opened")
        handler = os.path.join(home, "handler.sh")
        with open(handler, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {self.opened}\n")
        os.chmod(handler, stat.S_IRWXU)
        xdg = {name: os.path.join(home, "xdg", name) for name in ("config", "data", "cache")}
        os.makedirs(os.path.join(xdg["data"], "applications"))
        os.makedirs(xdg["config"])
        with open(os.path.join(xdg["data"], "applications", "ombrel-test-handler.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Test handler\nExec={handler} %f\n"
                    "MimeType=inode/directory;text/plain;\n")
        with open(os.path.join(xdg["config"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\ninode/directory=ombrel-test-handler.desktop\n"
                    "text/plain=ombrel-test-handler.desktop\n")
        # No desktop named: the opener asks the XDG files above.
        return dict(XDG_CONFIG_HOME=xdg["config"], XDG_DATA_HOME=xdg["data"], XDG_CACHE_HOME=xdg["cache"],
                    XDG_CURRENT_DESKTOP="", DESKTOP_SESSION="")

    def opener(self, op, arg):
        """An opener call as a page script makes it: {"ok": null} or {"err": text}."""
        self.page.evaluate(f"window.__opened = null; window.__OMBREL_SHELL__.opener.{op}({json.dumps(arg)})"
                           f".then(() => {{ window.__opened = {{ok: null}}; }},"
                           f" (e) => {{ window.__opened = {{err: String(e)}}; }}); true")
        return self.page.wait("window.__opened")

    def test_a_page_opening_a_local_path_is_refused_and_nothing_opens(self):
        folder = os.path.join(self.app.home, "docs")
        os.makedirs(folder)
        note = os.path.join(folder, "note.txt")
        with open(note, "w") as f:
            f.write("a note\n")
        self.assertEqual(self.opener("openPath", note),
                         {"err": "opener.openPath not allowed by the capability ardu-main"})
        # What the capability grants still opens, after the refused call:
        # the handler hears of the folder only.
        self.assertEqual(self.opener("revealItemInDir", note), {"ok": None})
        self.assertTrue(wait_for(lambda: os.path.exists(self.opened), 60), self.app.stderr()[-4000:])
        with open(self.opened) as f:
            self.assertEqual(f.read().splitlines(), [folder])


if __name__ == "__main__":
    desktop_support.PROGRAM = sys.argv.pop(1)
    desktop_support.require(modules=("gi", "Xlib", "websockets", "dbusmock"))
    unittest.main()
