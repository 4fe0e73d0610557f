"""The real program's page as a person meets it: a session row clicked in
the sidebar taking the keys typed next, a restore row's Resume showing the
session it brings back, a Claude Code session getting the plugins of the
program's resource folder, the settings backup across an outside stop, the
shell's key chords reaching the page, a bell that becomes a desktop
notification with its sound, the page icon's pulse, the developer switches
on disk, and an update offered by a loopback feed.

Run as: front_scenarios.py <ombrel-ardu program>

The page is reached through WebKit's remote inspector (desktop_support.Page).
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

import desktop_support
from desktop_support import Panel, read_line, wait_for
from page_scenarios import SHELL

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class Front(Panel):
    """The program with its page reachable; its shells ring in folders named
    "ring" (see page_scenarios.SHELL)."""

    def start_page(self, home=None, env=None):
        home = home or tempfile.mkdtemp(prefix="ombrel-front-")
        shell = os.path.join(home, "shell.sh")
        if not os.path.exists(shell):
            with open(shell, "w") as f:
                f.write(SHELL)
            os.chmod(shell, 0o700)
        self.page = self.start_inspectable(env=dict(SHELL=shell, **(env or {})), home=home)
        # The page's own connection to the local runner, with its session types.
        # The first start on a new home moves the page to its own origin; on a
        # loaded machine the inspector may lose the page for minutes then.
        end = time.monotonic() + 480
        while True:
            try:
                self.page.wait("(() => { const r = window.__ombrelApp?.store.runners.get('local');"
                               " return !!r && r.commands.some((t) => t.id === 'shell'); })()", 240)
                break
            except AssertionError:
                if time.monotonic() > end:
                    raise
        return home

    def spawn(self, name, shown=True):
        """Starts a shell session in a folder of that name; the page opens it
        as it opens any session it started, unless not `shown`."""
        folder = os.path.join(self.app.home, name)
        os.makedirs(folder, exist_ok=True)
        if shown:
            self.page.evaluate(f"window.__ombrelApp.conns.send('local', {{op: 'spawn', session_type: 'shell', "
                               f"cwd: {json.dumps(folder)}}}) !== null")
        else:
            self.page.evaluate(f"window.__ombrelApp.requests.spawnInFolder('local', 'shell', {json.dumps(folder)},"
                               " () => {}) !== null")
        return self.page.wait(f"[...window.__ombrelApp.store.runners.get('local').sessions.values()]"
                              f".find((s) => s.cwd === {json.dumps(folder)})?.session_id")

    def click(self, selector, ctrl=False, shift=False):
        self.page.wait(f"!!document.querySelector({json.dumps(selector)})")
        self.page.evaluate(f"document.querySelector({json.dumps(selector)}).dispatchEvent(new MouseEvent('click',"
                           f" {{bubbles: true, cancelable: true, ctrlKey: {json.dumps(ctrl)},"
                           f" shiftKey: {json.dumps(shift)}}})); true")


class Opening(Front):
    """Sessions opened from the sidebar as a person opens them, with the X
    pointer, in the wide layout (the sidebar beside the stage)."""

    DIRECT = "document.querySelector('#stage .ws-direct')"

    def wide(self):
        self.display.xdotool("windowmove", "--sync", self.app.window, "0", "0")
        self.display.xdotool("windowsize", "--sync", self.app.window, "1200", "800")
        self.page.wait("innerWidth >= 1000 && !!document.querySelector('#sidebar .ov-runner-card')")
        self.app.focus(self.app.window)

    def pointer_click(self, selector):
        """Moves the X pointer onto the middle of the element and clicks there."""
        # Where the page's top left corner is in the window: the pointer's
        # place as the page hears it.
        self.page.evaluate("window.__pointer = null; addEventListener('mousemove', (e) => {"
                           " window.__pointer = [e.clientX, e.clientY]; }); true")
        self.display.xdotool("mousemove", "--sync", "--window", self.app.window, "250", "250")
        x, y = self.page.wait("window.__pointer")
        dx, dy = 250 - x, 250 - y
        at = self.page.wait(f"(() => {{ const n = document.querySelector({json.dumps(selector)});"
                            " const r = n?.getBoundingClientRect(); return r && r.width > 0 &&"
                            " [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()")
        self.display.xdotool("mousemove", "--sync", "--window", self.app.window, str(at[0] + dx), str(at[1] + dy),
                             "click", "1")

    @staticmethod
    def typed_line(folder):
        """The line a shell started in `folder` wrote of what was typed into it, or None yet."""
        try:
            with open(os.path.join(folder, "typed.txt")) as f:
                return f.read()
        except OSError:
            return None

    def focused(self):
        """What holds the page's keyboard focus, for failure messages."""
        return self.page.evaluate("(() => { const a = document.activeElement;"
                                  " return a ? `${a.tagName}.${a.className}` : null; })()")

    def test_a_row_clicked_in_the_sidebar_takes_what_is_typed_next(self):
        self.start_page()
        self.wide()
        # Not shown until the click: the wait below is for the click's work.
        sid = self.spawn("typed", shown=False)
        self.pointer_click(f'#sidebar .ov-row--session[data-sid="{sid}"]')
        # Opened and attached: what is typed now goes to the session (and a
        # key the web view hands over before the button's release too).
        self.page.wait(f"{self.DIRECT}?.dataset.sid === {json.dumps(sid)}"
                       " && window.__ombrelApp.views().direct.term?.holdId === null")
        self.display.xdotool("type", "--delay", "20", "typed after the click")
        self.display.xdotool("key", "Return")
        folder = os.path.join(self.app.home, "typed")
        self.assertTrue(wait_for(lambda: self.typed_line(folder) == "typed after the click\n", 60),
                        (self.typed_line(folder), "the focus is on", self.focused()))

    def test_a_split_gives_the_new_pane_the_keyboard_and_a_start_there_takes_the_keys(self):
        self.start_page()
        self.wide()
        sid = self.spawn("split")
        # A new view (its name's field closed), the session opened into its one pane.
        self.page.wait(f"{self.DIRECT}?.dataset.sid === {json.dumps(sid)}")
        self.app.key(self.app.window, "ctrl+shift+t")
        self.page.wait("document.activeElement?.matches('.ws-tabs input') === true")
        self.app.key(self.app.window, "Escape")
        self.page.wait("!!document.querySelector('#stage .ws-pane.ws-pane--empty')")
        self.page.evaluate(f"window.__ombrelApp.views().openFromSidebar('local', {json.dumps(sid)}); true")
        first = f'#stage .ws-pane[data-sid="{sid}"]'
        self.page.wait(f"!!document.querySelector('{first} .xterm-helper-textarea')")
        self.pointer_click(f"{first} .xterm-screen")
        self.page.wait(f"document.activeElement?.closest('{first}') !== null")
        self.app.key(self.app.window, "alt+shift+d")
        empty = "#stage .ws-pane.ws-pane--empty"
        self.page.wait(f"!!document.activeElement?.closest('{empty}')")
        # The pane that gave the keyboard away draws the cursor of a terminal without it.
        self.assertFalse(self.page.evaluate(f"document.querySelector('{first} .xterm').classList.contains('focus')"))
        # A start in the new pane, then a line typed at once, before its terminal is there.
        folder = os.path.join(self.app.home, "typed")
        os.makedirs(folder)
        self.page.evaluate(f"Object.assign(window.__ombrelApp.dashboard().pick('local'), {{folder: {json.dumps(folder)},"
                           " kind: 'shell'}); true")
        self.pointer_click(f'{empty} [data-cmd="shell"] .ov-sess-newgo')
        self.display.xdotool("type", "--delay", "20", "typed in the new pane")
        self.display.xdotool("key", "Return")
        self.assertTrue(wait_for(lambda: self.typed_line(folder) == "typed in the new pane\n", 60),
                        (self.typed_line(folder), "the focus is on", self.focused()))

    def test_resume_on_a_restore_row_opens_and_shows_the_session(self):
        home = self.start_page()
        old = self.spawn("kept")
        # The program stops with the session running: it is offered for
        # restoring at the next start.
        self.app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr()[-4000:])
        self.start_page(home=home)
        self.wide()
        row = f'#sidebar .ov-row[data-kind="restore"][data-sid="{old}"]'
        self.page.wait(f"!!document.querySelector('{row} .ov-sess-newgo')")
        self.pointer_click(f"{row} .ov-sess-newgo")
        folder = json.dumps(os.path.realpath(os.path.join(home, "kept")))
        new = self.page.wait("[...window.__ombrelApp.store.runners.get('local').sessions.values()]"
                             f".find((s) => s.cwd === {folder})?.session_id")
        self.assertNotEqual(new, old)
        # Shown on the stage, attached, and revealed in the sidebar's Running
        # tab (its row there is drawn once the store knows the session, after
        # which nothing takes the stage from it).
        shown = (f"{self.DIRECT}?.dataset.sid === {json.dumps(new)}"
                 " && window.__ombrelApp.views().direct.term?.holdId === null"
                 f" && !!document.querySelector('#sidebar .ov-row--session.ov-row--active[data-sid=\"{new}\"]')")
        try:
            self.page.wait(shown)
        except AssertionError:
            stage = self.page.evaluate("document.getElementById('stage').textContent.slice(0, 200)")
            raise AssertionError(f"the restored session is not shown; the stage says: {stage!r}") from None


# Claude Code's connector as the fake Claude Code starts it (the program
# beside the fake): it keeps the arguments the fake was started with, one a
# line, then waits as a session does.
ARGS_KEEPER = """#!/bin/sh
tr '\\0' '\\n' < /proc/$PPID/cmdline > "$OMBREL_TEST_ARGS.part" && mv "$OMBREL_TEST_ARGS.part" "$OMBREL_TEST_ARGS"
exec sleep 600
"""


class Plugins(Front):
    """A Claude Code session started from the page gets the plugins the
    program carries in its resource folder: copies in the state root, handed
    to Claude Code as --plugin-dir. The program runs from a folder holding
    only itself and its resources, so no other plugin folder is near it; the
    fake Claude Code (tests/fakes) is first on the search path as `claude`."""

    def test_a_claude_session_gets_the_plugins_of_the_resource_folder(self):
        built = desktop_support.PROGRAM
        fake = os.path.join(os.path.dirname(os.path.abspath(built)), "fake_claude")
        self.assertTrue(os.path.exists(fake), f"{fake} is not built")
        home = tempfile.mkdtemp(prefix="ombrel-front-")
        self.addCleanup(shutil.rmtree, home, True)
        site = os.path.join(home, "site")
        os.makedirs(site)
        program = os.path.join(site, "ombrel-ardu")
        try:
            os.link(built, program)
        except OSError:
            shutil.copy2(built, program)
        shutil.copytree(os.path.join(os.path.dirname(built), "resources"), os.path.join(site, "resources"))
        # A copy, not a link: the fake starts the program beside its own file.
        tools = os.path.join(home, "tools")
        os.makedirs(tools)
        shutil.copy2(fake, os.path.join(tools, "claude"))
        with open(os.path.join(tools, "ov-connector"), "w") as f:
            f.write(ARGS_KEEPER)
        os.chmod(os.path.join(tools, "ov-connector"), 0o700)
        args = os.path.join(home, "claude-args")
        env = {"PATH": tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
               "CLAUDE_CONFIG_DIR": os.path.join(home, "claude-config"),
               "FAKE_CLAUDE_VERSION": "2.1.299 (Claude Code)", "OMBREL_TEST_ARGS": args}
        desktop_support.PROGRAM = program
        try:
            self.start_page(home=home, env=env)
        finally:
            desktop_support.PROGRAM = built
        folder = os.path.join(home, "work")
        os.makedirs(folder)
        self.page.evaluate(f"window.__ombrelApp.conns.send('local', {{op: 'spawn', session_type: 'claude', "
                           f"cwd: {json.dumps(folder)}}}) !== null")

        def started_with():
            try:
                with open(args) as f:
                    return f.read().splitlines()
            except OSError:
                return None
        given = wait_for(started_with)
        self.assertTrue(given, self.app.stderr()[-4000:])
        dirs = [given[i + 1] for i, a in enumerate(given[:-1]) if a == "--plugin-dir"]
        copies = os.path.realpath(self.app.state("plugins"))
        named = {}
        for d in dirs:
            inside = os.path.relpath(os.path.realpath(d), copies)
            self.assertFalse(inside.startswith(".."), (d, copies))
            self.assertTrue(os.path.isdir(os.path.join(d, ".claude-plugin")), d)
            named[inside.split(os.sep)[0]] = d
        # The connector needs the plugin connection, which this program does
        # not serve; the updater is off until the user switches it on.
        self.assertEqual(sorted(named), ["attachment-marks", "linker", "media-support"], given)


class Backup(Front):
    """The settings copy the desktop keeps in its small store: the first start
    saves it on the old origin and moves to the app's own; a setting changed
    there survives an outside stop even when the web view's own storage is
    gone."""

    def backup(self):
        """The copy as the desktop keeps it, or None."""
        try:
            with open(self.app.state(os.path.join("store", "webstore", "localstorage"))) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def test_first_start_moves_and_a_setting_survives_an_outside_stop(self):
        home = self.start_page()
        self.page.wait("location.href === 'ombrel://localhost/'")
        # Saved before the move, with the generation the restore compares.
        first = self.backup()
        self.assertTrue(first and "ombrel-webstore-gen" in first, first)
        self.page.evaluate("localStorage.setItem('ombrel-theme', 'light'); true")
        self.assertTrue(wait_for(lambda: (self.backup() or {}).get("ombrel-theme") == "light"), self.backup())
        self.app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait_exit(30), 0, self.app.stderr()[-4000:])
        # The web view may write its storage late or not at all on such a
        # stop; with it gone, only the desktop's copy can bring the setting back.
        shutil.rmtree(self.app.state("webview"), ignore_errors=True)
        self.start_page(home=home)
        self.assertEqual(self.page.evaluate("location.href"), "ombrel://localhost/")
        self.assertEqual(self.page.evaluate("localStorage.getItem('ombrel-theme')"), "light")
        self.assertEqual(self.page.evaluate("document.documentElement.dataset.theme"), "light")


class Keys(Front):
    """A chord the window's key monitor sees reaches the page as one action."""

    def test_ctrl_shift_w_closes_the_focused_pane(self):
        self.start_page()
        sid = self.spawn("keys")
        self.page.listen("keymap:action")
        self.click(f'.ov-row--session[data-sid="{sid}"]')
        self.page.wait("!!document.querySelector('#stage .xterm-helper-textarea')")
        panes = "document.querySelectorAll('#stage .ws-pane').length"
        # A view of its own for the session, then split.
        # Each layout is written to the hub before the next chord, as a
        # person's chords come: two writes within one round trip race (the
        # echo of the first is taken over the second), which this test is
        # not about.
        version = "Number(window.__ombrelApp.docs.sync.version('views'))"
        try:
            self.page.wait(f"{version} > 0")
        except AssertionError as e:
            # What the page holds of the shared documents and whether its
            # control connection is up tell a lost announcement from a lost write.
            docs = self.page.evaluate("JSON.stringify([...window.__ombrelApp.docs.sync.docs])")
            control = self.page.evaluate("window.__ombrelApp.conns.controlConn() !== null")
            raise AssertionError(f"{e}; documents {docs}; control connection {control}; "
                                 f"program output {self.app.stderr()[-3000:]}") from None
        before = self.page.evaluate(version)
        self.app.key(self.app.window, "ctrl+shift+t")
        self.page.wait(f"{panes} === 1 && {version} > {before}")
        before = self.page.evaluate(version)
        self.app.key(self.app.window, "alt+shift+d")
        self.page.wait(f"{panes} === 2 && {version} > {before}")
        self.app.key(self.app.window, "ctrl+shift+w")
        self.page.wait(f"{panes} === 1")
        self.assertIn("pane.close", self.page.heard("keymap:action"))
        # One close for one chord, though both the monitor and the page saw it.
        self.assertEqual(self.page.evaluate(panes), 1)
        self.assertEqual(self.page.evaluate("document.querySelectorAll('.ws-tabs .ov-view').length"), 2)


class Bell(Front):
    """A bell while the window is not in front: one desktop notification on
    the session bus, and the sound played from a blob address."""

    def before_app(self):
        mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"],
                                env=self.display.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(mock.wait)
        self.addCleanup(mock.terminate)
        self.assertTrue(wait_for(lambda: self._has_name("org.freedesktop.Notifications")))

    def test_a_bell_reaches_the_notification_server_with_a_sound(self):
        self.start_page()
        self.page.evaluate("window.__plays = []; const p = HTMLMediaElement.prototype.play;"
                           " HTMLMediaElement.prototype.play = function () { window.__plays.push(this.src);"
                           " return p.call(this); }; true")
        self.display.xdotool("mousemove", "1599", "999")
        self.addCleanup(self.display.other_window().destroy)
        self.page.wait("!document.hasFocus()")
        self.spawn("ring")
        calls = wait_for(lambda: self._notify_calls(), 60)
        self.assertTrue(calls, "no Notify reached the server")
        plays = self.page.wait("window.__plays.length > 0 && window.__plays")
        self.assertEqual(len(calls), 1, calls)
        summary, body = calls[0][3], calls[0][4]
        self.assertEqual(summary, "Ombrel Vask \u2014 waiting for you")
        self.assertTrue(body.endswith(" finished and is waiting."), body)
        self.assertEqual(len(plays), 1, plays)
        self.assertTrue(plays[0].startswith("blob:"), plays)

    def _has_name(self, name):
        out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                             env=self.display.env, capture_output=True, text=True).stdout
        return "boolean true" in out

    def _notify_calls(self):
        from gi.repository import GLib, Gio
        conn = Gio.DBusConnection.new_for_address_sync(
            self.display.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            (calls,) = conn.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                      "org.freedesktop.DBus.Mock", "GetMethodCalls", GLib.Variant("(s)", ("Notify",)),
                                      GLib.VariantType("(a(tav))"), Gio.DBusCallFlags.NONE, 10000, None).unpack()
        finally:
            conn.close_sync(None)
        return [args for _, args in calls]


class PageIcon(Front):
    """The page icon pulses while a session waits, and a quiet session leaves
    it alone however often the page's attention is updated."""

    # Every write of the icon, with whether a session was unread then.
    WATCH = ("window.__icons = []; new MutationObserver(() => window.__icons.push({"
             " t: performance.now(), href: document.getElementById('favicon').getAttribute('href'),"
             " unread: [...window.__ombrelApp.store.runners.get('local').sessions.values()].some((s) => s.unread) }))"
             ".observe(document.getElementById('favicon'), {attributes: true, attributeFilter: ['href']}); true")

    def test_the_icon_pulses_only_while_a_session_waits(self):
        self.start_page()
        self.page.wait("!!document.getElementById('favicon')")
        self.page.evaluate(self.WATCH)
        # Another window in front: the page does not take the bell as seen.
        self.display.xdotool("mousemove", "1599", "999")
        self.addCleanup(self.display.other_window().destroy)
        self.page.wait("!document.hasFocus()")
        # The calm session runs alone for the second the other one takes to
        # ring (see SHELL): the icon is not rewritten meanwhile.
        self.spawn("calm")
        ring = self.spawn("ring")
        icons = self.page.wait("window.__icons.filter((i) => i.unread).length >= 4 && window.__icons")
        before = [i for i in icons if not i["unread"]]
        self.assertLessEqual(len(before), 1, before)
        pulse = [i for i in icons if i["unread"]]
        # Dimmed and full in turn, at the pulse's pace.
        hrefs = [i["href"] for i in pulse]
        self.assertEqual(len(set(hrefs)), 2, hrefs)
        self.assertTrue(all(a != b for a, b in zip(hrefs, hrefs[1:])), hrefs)
        gaps = [b["t"] - a["t"] for a, b in zip(pulse, pulse[1:])]
        self.assertTrue(all(g >= 600 for g in gaps), gaps)
        # Seen: the pulse stops on the full icon, and stays stopped for
        # several of its periods.
        self.page.evaluate(f"window.__ombrelApp.conns.send('local', {{op: 'seen', session_id: {json.dumps(ring)}}})"
                           " !== null")
        self.page.wait("![...window.__ombrelApp.store.runners.get('local').sessions.values()].some((s) => s.unread)")
        self.page.evaluate("window.__after = window.__icons.length; new Promise((r) => setTimeout(r, 3000))"
                           ".then(() => { window.__quiet = window.__icons.slice(window.__after); }); true")
        quiet = self.page.wait("window.__quiet && {writes: window.__quiet}")["writes"]
        self.assertLessEqual(len(quiet), 1, quiet)
        full = self.page.evaluate("document.getElementById('favicon').getAttribute('href')")
        self.assertIn(full, hrefs)


class Developer(Front):
    """Developer mode by its hidden gesture; a hub switch lands on disk."""

    def test_the_hidden_gesture_and_a_hub_switch_on_disk(self):
        self.start_page()
        self.page.evaluate("window.ombrelOpenSettings('about'); true")
        for _ in range(10):
            self.click(".about-version", ctrl=True, shift=True)
        self.page.wait("!!document.querySelector('.ov-settingsshell__item[data-id=\"developer\"]')")
        self.click('.ov-settingsshell__item[data-id="developer"]')
        switch = '[role="switch"][data-key="hub.debug_log"]'
        self.click(switch)
        self.page.wait(f"!!document.querySelector('{switch}[aria-checked=\"true\"]')")
        path = self.app.state(os.path.join("store", "diag", "hub.debug_log"))

        def stored():
            try:
                with open(path) as f:
                    return f.read().strip()
            except OSError:
                return None
        self.assertTrue(wait_for(lambda: stored() == "1"), stored())


class Updates(Front):
    """An update offered by a feed on this machine, as the program checks it
    at its start: the pill, the offer dialog once, and "Install and restart"
    downloading the package. The program runs from an install root of its
    own; the package lacks the program, so the installer refuses it before
    anything is swapped and the dialog says the update failed."""

    def test_the_offer_from_a_loopback_feed(self):
        feed = tempfile.mkdtemp(prefix="ombrel-feed-")
        self.addCleanup(shutil.rmtree, feed, True)
        root = os.path.join(feed, "install")
        os.makedirs(os.path.join(root, "bin"))
        open(os.path.join(root, ".ombrel-install"), "w").close()
        built = os.path.dirname(os.path.abspath(desktop_support.PROGRAM))
        shutil.copy2(desktop_support.PROGRAM, os.path.join(root, "bin", "ombrel-ardu"))
        shutil.copytree(os.path.join(built, "resources"), os.path.join(root, "bin", "resources"))
        tree = os.path.join(feed, "tree")
        os.makedirs(tree)
        open(os.path.join(tree, ".ombrel-install"), "w").close()
        log = os.path.join(feed, "requests.log")
        server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "client_core", "update_server.py"),
                                   "--dir", feed, "--log", log], stdout=subprocess.PIPE)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        self.addCleanup(server.stdout.close)
        port = read_line(server.stdout)
        subprocess.run([os.path.join(ROOT, "tools", "make_update_feed.sh"), "99.0.0", "# Big\n- one", tree,
                        os.path.join(ROOT, "tests", "fixtures", "update", "minisign.key"),
                        f"http://127.0.0.1:{port}"], cwd=feed, check=True, capture_output=True)
        program = desktop_support.PROGRAM
        desktop_support.PROGRAM = os.path.join(root, "bin", "ombrel-ardu")
        try:
            self.start_page(env={"OMBREL_UPDATE_ENDPOINT": f"http://127.0.0.1:{port}/latest.json"})
        finally:
            desktop_support.PROGRAM = program
        self.page.wait("!!document.querySelector('.update-dialog .update-install')", 120)
        self.assertEqual(self.page.evaluate("document.getElementById('update-pill').textContent"), "\u21bb 99.0.0")
        self.assertEqual(self.page.evaluate("document.querySelector('.update-dialog .release-notes').innerHTML"),
                         "<h4>Big</h4><ul><li>one</li></ul>")
        self.click(".update-dialog .update-install")
        self.page.wait("document.querySelector('.update-dialog .ov-modal__title')?.textContent === 'Update failed'", 120)

        def requested():
            with open(log) as f:
                return f.read()
        self.assertIn("/ombrel-ardu-99.0.0-linux-x86_64.tar.gz", requested())
        # Nothing was swapped in: the program is still the one copied there.
        self.assertTrue(os.path.getsize(os.path.join(root, "bin", "ombrel-ardu")) > 1000)
        self.assertIsNone(self.app.proc.poll())


if __name__ == "__main__":
    desktop_support.PROGRAM = sys.argv.pop(1)
    desktop_support.require()
    unittest.main()
