"""The real program updating itself from a feed on loopback, driven through
its page: the check of the start and the one the page asks for, a dismissed
version, and the install from an install site of its own — refused
downloads and a tampered package leaving the site as it was, a signed one
swapped in and started in place of the program, and an external stop
during the download; a read-only site refused before any request.

Run as: update_scenarios.py <ombrel-ardu program>

The feed is tests/client_core/update_server.py serving a folder that
tools/make_update_feed.sh filled, signed with the test key the dev build
trusts. The package's program is a stand-in that records its arguments and
whether the data lock was free when it started.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import unittest

import desktop_support
import page_scenarios
from desktop_support import App, Page, free_port, read_line, wait_for
from page_scenarios import PagePanel

ROOT = os.path.abspath(os.path.join(desktop_support.HERE, "..", ".."))
KEY = os.path.join(ROOT, "tests", "fixtures", "update", "minisign.key")
EVENT = "ombrel://update"
NOTES = "## v1.4.0\n- a"
PACKAGE = "ombrel-ardu-1.4.0-linux-x86_64.tar.gz"

# The new copy's program: it records its arguments, one a line, and whether
# the old copy's data lock could be taken, then ends.
STAND_IN = """#!/bin/sh
out={out}
for a in "$@"; do printf '%s\\n' "$a"; done > "$out.tmp"
if flock -n "$OMBREL_ARDU_HOME/.ombrel/locks/app.lock" true; then echo "lock free"; else echo "lock held"; fi >> "$out.tmp"
mv "$out.tmp" "$out"
"""


def serve(test, folder):
    """The update server on `folder`; its port and the file of the paths it
    was asked for."""
    log = os.path.join(folder, "..", os.path.basename(folder) + ".log")
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "client_core", "update_server.py"),
                               "--dir", folder, "--log", log], stdout=subprocess.PIPE)
    test.addCleanup(server.stdout.close)
    test.addCleanup(server.wait)
    test.addCleanup(server.terminate)
    return read_line(server.stdout), log


def tree(top):
    """What a folder holds: each entry's path, kind and permissions, size and
    file (the same inode: the same file, untouched)."""
    found = []
    for folder, dirs, files in os.walk(top):
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            found.append((os.path.relpath(path, top), st.st_mode, st.st_size if name in files else 0, st.st_ino))
    return sorted(found)


class Updates(PagePanel):
    """The update check of the start and the one the page asks for, against
    a feed on loopback."""

    def extra_env(self, home):
        feed = os.path.join(home, "feed")
        os.makedirs(feed)
        with open(os.path.join(feed, "latest.json"), "w") as f:
            json.dump({"version": "1.4.0", "notes": NOTES, "pub_date": "2026-12-01T00:00:00Z",
                       "platforms": {"linux-x86_64": {"url": "http://127.0.0.1:1/none.tar.gz",
                                                      "signature": "untrusted comment: none"}}}, f)
        port, _ = serve(self, feed)
        return {"OMBREL_UPDATE_ENDPOINT": f"http://127.0.0.1:{port}/latest.json"}

    def test_checks_and_a_dismissed_version(self):
        available = {"kind": "available", "version": "1.4.0", "notes": NOTES, "declined": False}
        # The check of the start reached the feed.
        latest = self.app.state("update-latest.json")
        self.assertTrue(wait_for(lambda: os.path.exists(latest), 60))
        with open(latest) as f:
            self.assertEqual(json.load(f)["latest"], "1.4.0")
        # The program under test lies in the build folder, no install folder.
        state = self.page.invoke("update_state")["ok"]
        self.assertEqual((state["status"], state["channel"], state["install"], state["downloadUrl"]),
                         (available, "prod", {"kind": "notInstalled"}, None))
        # Asked again: the page hears it checking, then the offer.
        self.page.listen(EVENT)
        self.assertEqual(self.page.invoke("update_check_now"), {"ok": None})
        self.assertTrue(wait_for(lambda: [e["status"] for e in self.page.heard(EVENT)][-2:]
                                 == [{"kind": "checking"}, available]), self.page.heard(EVENT))
        # Dismissed, the offer is declined on the next check.
        self.assertEqual(self.page.invoke("update_dismiss", {"version": "1.4.0"}), {"ok": None})
        with open(self.app.state("update.json")) as f:
            self.assertEqual(f.read(), '{\n  "channel": "prod",\n  "declined": "1.4.0",\n  "age_snoozed_at": null\n}')
        self.page.invoke("update_check_now")
        self.assertTrue(wait_for(lambda: self.page.heard(EVENT)[-1]["status"] == dict(available, declined=True)),
                        self.page.heard(EVENT))


class Site(PagePanel):
    """The program started from an install site ($T/site: bin/ombrel-ardu
    beside .ombrel-install) with two arguments, and a signed package of 1.4.0
    on the feed."""

    # The new copy gets them again.
    ARGS = ("first", "two words")

    def setUp(self):
        program = desktop_support.PROGRAM
        try:
            super().setUp()
        finally:
            desktop_support.PROGRAM = program

    def extra_env(self, home):
        self.top = home
        self.site = os.path.join(home, "site")
        os.makedirs(os.path.join(self.site, "bin"))
        open(os.path.join(self.site, ".ombrel-install"), "w").close()
        built = desktop_support.PROGRAM
        self.program = os.path.join(self.site, "bin", "ombrel-ardu")
        try:
            os.link(built, self.program)
        except OSError:
            shutil.copy2(built, self.program)
        shutil.copytree(os.path.join(os.path.dirname(built), "resources"), os.path.join(self.site, "bin", "resources"))
        self.before = tree(self.site)
        self.relaunched = os.path.join(home, "relaunched")

        # The new copy: the stand-in and the marker.
        self.package = os.path.join(home, "package")
        os.makedirs(os.path.join(self.package, "bin"))
        open(os.path.join(self.package, ".ombrel-install"), "w").close()
        stand_in = os.path.join(self.package, "bin", "ombrel-ardu")
        with open(stand_in, "w") as f:
            f.write(STAND_IN.format(out=self.relaunched))
        os.chmod(stand_in, 0o755)
        self.feed = os.path.join(home, "feed")
        os.makedirs(self.feed)
        port, self.requests = serve(self, self.feed)
        self.base = f"http://127.0.0.1:{port}"
        subprocess.run([os.path.join(ROOT, "tools", "make_update_feed.sh"), "1.4.0", NOTES, self.package, KEY,
                        self.base], cwd=self.feed, check=True, capture_output=True)
        with open(os.path.join(self.feed, "latest.json")) as f:
            self.manifest = json.load(f)
        self.env = {"OMBREL_UPDATE_ENDPOINT": f"{self.base}/latest.json"}
        desktop_support.PROGRAM = self.program
        return self.env

    def offer(self, url):
        """The feed's manifest, naming the package at `url`."""
        manifest = json.loads(json.dumps(self.manifest))
        manifest["platforms"]["linux-x86_64"]["url"] = url
        with open(os.path.join(self.feed, "latest.json.tmp"), "w") as f:
            json.dump(manifest, f)
        os.replace(os.path.join(self.feed, "latest.json.tmp"), os.path.join(self.feed, "latest.json"))

    def start_install(self):
        """`update_install` of 1.4.0 as the page calls it; its answer lands in
        window.__installed (a successful one never answers)."""
        # The call starts after the evaluation has answered: an install that
        # succeeds ends the program, which could otherwise go before the
        # inspector had handed the answer back. Should it still go first,
        # the caller's wait for the program's end tells.
        try:
            self.page.evaluate("window.__installed = null; setTimeout(() => window.__OMBREL_SHELL__.invoke("
                               "'update_install', {version: '1.4.0'}).then((v) => { window.__installed ="
                               " {ok: v ?? null}; }, (e) => { window.__installed = {err: String(e)}; }), 0); true")
        except AssertionError:
            if self.app.proc.poll() is None:
                raise

    def statuses(self):
        return [e["status"] for e in self.page.heard(EVENT)]

    def assert_nothing_left(self):
        """The site as it was, the stand-in never run, no unpacked tree and no
        download file left."""
        self.assertEqual(tree(self.site), self.before)
        self.assertFalse(os.path.exists(self.relaunched))
        self.assertEqual([n for n in os.listdir(self.top) if n.startswith("site.")], [])
        self.assertEqual([n for n in os.listdir(self.app.state("")) if n.startswith("update-download")], [])

    def offered(self):
        """Once the check of the start has found 1.4.0."""
        self.assertTrue(wait_for(lambda: self.page.invoke("update_state")["ok"]["status"]["kind"] == "available", 60))


class Install(Site):
    def test_refusals_then_the_install_and_the_new_copy(self):
        self.offered()
        page_scenarios.Sessions.spawn(self, "one")
        shells = wait_for(lambda: page_scenarios.Sessions.shells(self), 60)
        self.assertTrue(shells)
        self.page.listen(EVENT)
        package = os.path.join(self.feed, PACKAGE)

        # A package that is not there.
        self.offer(f"{self.base}/missing.tar.gz")
        refused = "`Download request failed with status: 404 Not Found`"
        self.assertEqual(self.page.invoke("update_install", {"version": "1.4.0"}), {"err": refused})
        failed = {"kind": "failed", "error": refused}
        self.assertTrue(wait_for(lambda: self.statuses()[-1:] == [failed]), self.statuses())
        self.assert_nothing_left()

        # One byte changed after signing: downloaded in full, then refused.
        self.offer(f"{self.base}/{PACKAGE}")
        with open(package, "rb") as f:
            good = f.read()
        with open(package, "wb") as f:
            f.write(good[:100] + bytes([good[100] ^ 1]) + good[101:])
        heard = len(self.page.heard(EVENT))
        answer = self.page.invoke("update_install", {"version": "1.4.0"})
        self.assertEqual(answer, {"err": "the package's signature does not match its contents"})
        failed = {"kind": "failed", "error": answer["err"]}
        self.assertTrue(wait_for(lambda: self.statuses()[-1:] == [failed]), self.statuses())
        got = self.statuses()[heard:]
        downloads = [s for s in got if s["kind"] == "downloading"]
        self.assertEqual(downloads[0], {"kind": "downloading", "version": "1.4.0", "downloaded": 0, "total": None}, got)
        self.assertEqual(downloads[-1], {"kind": "downloading", "version": "1.4.0", "downloaded": len(good),
                                         "total": len(good)}, got)
        self.assertEqual(got[len(downloads):], [{"kind": "installing", "version": "1.4.0"}, failed])
        self.assert_nothing_left()

        # The signed package: swapped in, the app quits as at an ordinary
        # quit, and the new copy starts with the same arguments.
        with open(package, "wb") as f:
            f.write(good)
        self.start_install()
        self.assertEqual(self.app.wait_exit(120), 0, self.app.stderr()[-4000:])
        self.assertTrue(os.path.exists(self.relaunched), self.app.stderr()[-4000:])
        with open(self.relaunched) as f:
            self.assertEqual(f.read().splitlines(), [*self.ARGS, "lock free"])
        listed = subprocess.run(["diff", "-r", self.package, self.site], capture_output=True, text=True)
        self.assertEqual(listed.returncode, 0, listed.stdout)
        self.assertTrue(wait_for(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in shells)))
        with open(self.app.state("open-sessions.json")) as f:
            self.assertEqual([os.path.basename(r["cwd"]) for r in json.load(f)["sessions"]], ["one"])
        self.assertEqual([n for n in os.listdir(self.app.state("")) if n.startswith("update-download")], [])

    def test_an_external_stop_during_the_download(self):
        self.offered()
        # The server sends half the package, then nothing more.
        self.offer(f"{self.base}/slow/{PACKAGE}")
        self.page.listen(EVENT)
        self.start_install()
        self.assertTrue(wait_for(lambda: any(s["kind"] == "downloading" and s["downloaded"] > 0
                                             for s in self.statuses()), 60), self.statuses())
        self.assertTrue([n for n in os.listdir(self.app.state("")) if n.startswith("update-download")])
        self.app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait_exit(), 0, self.app.stderr()[-4000:])
        self.assertIn("ombrel: external stop (SIGTERM) \u2014 exiting gracefully\n", self.app.stderr())
        self.assertNotIn("did not end in time", self.app.stderr())
        self.assert_nothing_left()

        # The next start: the same site, nothing to clean, the offer again.
        port = free_port()
        again = App(self.program, self.display, self.top, dict(Page.env(port), **self.env))
        self.addCleanup(again.end)
        again.wait_ready()
        page = Page(port)
        page.wait("!!window.__ombrelApp?.store", 120)
        self.assertTrue(wait_for(lambda: page.invoke("update_state")["ok"]["status"]["kind"] == "available", 60))
        self.assertEqual(tree(self.site), self.before)
        self.assertIsNone(again.proc.poll())


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "a private mount namespace needs root")
class ReadOnlySite(Site):
    """The same site bind-mounted read-only in a mount namespace of the
    program's own."""

    def extra_env(self, home):
        env = super().extra_env(home)
        start = os.path.join(home, "start-read-only")
        with open(start, "w") as f:
            f.write("#!/bin/sh\nsite=$1; shift\n"
                    "exec unshare -m --propagation private sh -c 'mount --bind \"$0\" \"$0\" &&"
                    " mount -o remount,bind,ro \"$0\" && exec \"$0/bin/ombrel-ardu\" \"$@\"' \"$site\" \"$@\"\n")
        os.chmod(start, 0o755)
        desktop_support.PROGRAM = start
        self.ARGS = (self.site, *self.ARGS)
        return env

    def test_the_install_is_refused_before_any_request(self):
        self.offered()
        state = self.page.invoke("update_state")["ok"]
        self.assertEqual(state["install"], {"kind": "readOnly"})
        with open(self.requests) as f:
            asked = f.read()
        self.page.listen(EVENT)
        self.assertEqual(self.page.invoke("update_install", {"version": "1.4.0"}),
                         {"err": "this copy is on a read-only volume, so it cannot replace itself \u2014"
                                 " move it to Applications and open it from there"})
        self.assertEqual(self.page.invoke("update_state")["ok"], state)
        self.assertEqual(self.page.heard(EVENT), [])
        with open(self.requests) as f:
            self.assertEqual(f.read(), asked)
        self.assertEqual(tree(self.site), self.before)


if __name__ == "__main__":
    desktop_support.PROGRAM = os.path.abspath(sys.argv.pop(1))
    desktop_support.require(tools=("Xvfb", "dbus-daemon", "xdotool", "minisign", "flock"),
                            modules=("gi", "Xlib", "websockets"))
    unittest.main()
