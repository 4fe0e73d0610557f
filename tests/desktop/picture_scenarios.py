"""The real program under Xvfb, driven through its page and X: a terminal
picture Ctrl+clicked reaches the desktop's picture viewer (the handler of
image/png in a temporary XDG home), and the runner editor's "+ Add command…"
takes the program from the GTK file dialog.

Run as: picture_scenarios.py <ombrel-ardu program>
"""

import json
import os
import stat
import struct
import sys
import tempfile
import unittest
import zlib

import desktop_support
from desktop_support import Page, Panel, free_port, wait_for

ROOT = os.path.dirname(os.path.dirname(desktop_support.HERE))

# A login shell as the runner starts it ($SHELL -il): it says it waits, and
# once the file "go" is in its folder it prints the picture beside it.
SHELL = """#!/bin/sh
echo waiting
while [ ! -e go ]; do sleep 0.1; done
python3 {tool} picture.png --cols 8 --rows 2
echo
exec sleep 600
"""

# The picture viewer: the path it was given, into a file.
VIEWER = """#!/bin/sh
printf '%s' "$1" > {out}.part && mv {out}.part {out}
"""


def png(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class PictureApp(Panel):
    """The program with its page reachable, its shell sessions running the
    script above, and a desktop whose image/png handler is the viewer."""

    def setUp(self):
        home = tempfile.mkdtemp(prefix="ombrel-scenario-")
        shell = os.path.join(home, "shell.sh")
        with open(shell, "w") as f:
            f.write(SHELL.format(tool=os.path.join(ROOT, "tools", "kitty_picture.py")))
        os.chmod(shell, stat.S_IRWXU)
        self.viewed = os.path.join(home, "viewed")
        viewer = os.path.join(home, "viewer.sh")
        with open(viewer, "w") as f:
            f.write(VIEWER.format(out=self.viewed))
        os.chmod(viewer, stat.S_IRWXU)
        xdg = {name: os.path.join(home, "xdg", name) for name in ("config", "data", "cache")}
        os.makedirs(os.path.join(xdg["data"], "applications"))
        os.makedirs(xdg["config"])
        with open(os.path.join(xdg["data"], "applications", "ombrel-test-viewer.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Test viewer\nExec={viewer} %f\nMimeType=image/png;\n")
        with open(os.path.join(xdg["config"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nimage/png=ombrel-test-viewer.desktop\n")
        port = free_port()
        # No desktop named: the opener asks the XDG files above.
        env = dict(Page.env(port), SHELL=shell, XDG_CONFIG_HOME=xdg["config"], XDG_DATA_HOME=xdg["data"],
                   XDG_CACHE_HOME=xdg["cache"], XDG_CURRENT_DESKTOP="", DESKTOP_SESSION="")
        self.start(env=env, home=home)
        self.page = Page(port)
        self.page.wait("(() => { const r = window.__ombrelApp?.store.runners.get('local');"
                       " return !!r && r.commands.some((t) => t.id === 'shell'); })()")

    def page_offset(self):
        """Where the page's (0, 0) is in the main window: the pointer moved
        there by X, as the page saw it."""
        self.page.evaluate("window.__pointer = null; window.addEventListener('mousemove', (e) => {"
                           " window.__pointer = [e.clientX, e.clientY]; }, true); true")
        self.display.xdotool("mousemove", "--window", self.app.window, "200", "200")
        seen = self.page.wait("window.__pointer")
        return 200 - seen[0], 200 - seen[1]

    def test_ctrl_click_on_a_picture_opens_it_in_the_picture_viewer(self):
        folder = os.path.join(self.app.home, "picture")
        os.makedirs(folder)
        with open(os.path.join(folder, "picture.png"), "wb") as f:
            f.write(png(80, 40, (200, 40, 40)))
        self.page.evaluate(f"window.__ombrelApp.conns.send('local', {{op: 'spawn', session_type: 'shell', "
                           f"cwd: {json.dumps(folder)}}}) !== null")
        sid = self.page.wait("[...window.__ombrelApp.store.runners.get('local').sessions.values()]"
                             ".find((s) => s.session_type === 'shell')?.session_id")
        self.page.evaluate(f"document.querySelector('.ov-row--session[data-sid={json.dumps(sid)}] .ov-sess-name')"
                           ".click(); true")
        self.page.wait("document.querySelector('#stage .xterm-rows')?.textContent.includes('waiting')")
        # The view is attached: the picture now.
        open(os.path.join(folder, "go"), "w").close()
        # A point inside the picture: its first placeholder cell's right neighbour.
        cell = self.page.wait("(() => { const v = window.__ombrelApp.views().direct?.term;"
                              " if (!v || ![...v.kitty.pictures.values()].some((p) => p.bitmap)) return null;"
                              " const b = v.term.buffer.active;"
                              " const r = v.term.element.querySelector('.xterm-screen').getBoundingClientRect();"
                              " for (let y = 0; y < v.term.rows; y += 1) for (let x = 0; x < v.term.cols; x += 1) {"
                              "  const c = b.getLine(b.viewportY + y)?.getCell(x);"
                              "  if (c?.getChars().startsWith('\\u{10EEEE}'))"
                              "   return [r.left + (x + 1.5) * r.width / v.term.cols,"
                              " r.top + (y + 0.5) * r.height / v.term.rows]; }"
                              " return null; })()")
        dx, dy = self.page_offset()
        self.display.xdotool("mousemove", "--window", self.app.window, str(round(cell[0] + dx)),
                             str(round(cell[1] + dy)))
        self.display.xdotool("keydown", "ctrl", "click", "1", "keyup", "ctrl")
        self.assertTrue(wait_for(lambda: os.path.exists(self.viewed), 60), self.app.stderr()[-4000:])
        with open(self.viewed) as f:
            given = f.read()
        with open(given, "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n", given)
        self.assertEqual(struct.unpack(">II", data[16:24]), (80, 40))

    def test_add_command_takes_the_program_from_the_file_dialog(self):
        program = os.path.join(self.app.home, "my-tool")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(program, stat.S_IRWXU)
        self.page.evaluate("window.ombrelOpenSettings('runner:local:types'); true")
        self.page.wait("!!document.querySelector('.set-add')")
        self.page.evaluate("document.querySelector('.set-add').click(); true")
        self.page.wait("!!document.querySelector('.set-cid')")
        self.page.evaluate("const id = document.querySelector('.set-cid'); id.value = 'mine';"
                           " id.dispatchEvent(new Event('input', {bubbles: true}));"
                           " document.querySelector('.set-cadd').click(); true")
        dialog = wait_for(lambda: self.app.visible("^Pick the program for this session type$"), 60)
        self.assertTrue(dialog, self.app.windows())

        def gone():
            return not self.app.visible("^Pick the program for this session type$")

        # A Return that comes while the dialog still reads the typed path's
        # folder is dropped, and on a loaded machine the typed path itself can
        # miss the location field (seen under Xvfb): type it afresh over
        # whatever the field holds, then Return until the dialog goes.
        def answered():
            if gone():
                return True
            self.app.focus(dialog[0])
            self.display.xdotool("key", "ctrl+l")
            self.display.xdotool("key", "ctrl+a")
            self.display.xdotool("type", "--delay", "20", program)
            for _ in range(5):
                self.display.xdotool("key", "Return")
                if wait_for(gone, 3):
                    return True
            return False
        self.assertTrue(any(answered() for _ in range(4)), self.app.windows())

        def added():
            try:
                with open(self.app.state("runner-settings.json")) as f:
                    settings = json.load(f)
            except (OSError, ValueError):
                return None
            return [t for t in settings.get("session_types", []) if t.get("id") == "mine"]
        self.assertTrue(wait_for(added), self.app.state("runner-settings.json"))
        self.assertEqual(added()[0].get("program"), program)


if __name__ == "__main__":
    desktop_support.PROGRAM = sys.argv.pop(1)
    desktop_support.require(tools=("Xvfb", "dbus-daemon", "xdotool", "xdg-open"))
    unittest.main()
