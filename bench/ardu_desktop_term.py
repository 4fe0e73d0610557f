#!/usr/bin/python3
"""Terminal output into the program's own page: MiB of output printed by `cat`
in a shell session, through the runner, the hub, the shell's script bridge,
the page's connection and the terminal view, against the same bytes written
straight to the same terminal's write() in the same page (target: at least
0.9x), for tools/gen_workload.py's plain text, SGR log and TUI repaints.

Run as: ardu_desktop_term.py <ombrel-ardu> [MiB] [rounds]

The program runs under Xvfb; its page is driven through WebKit's remote
inspector, as the desktop scenarios drive it. The workload's bytes reach the
page for the straight write as base64 pieces through the inspector (not
timed).
"""

import base64
import contextlib
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
from desktop_support import App, Display, Page, free_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WORKLOADS = ("plain", "log", "tui")

# The page once it has moved to the app's own origin and can start a shell.
READY = ("(() => { const r = window.__ombrelApp?.store.runners.get('local');"
         " return !!r && r.commands.some((t) => t.id === 'shell'); })()")

# The terminal view of the session started in `cwd`, shown in the direct
# view, once it is attached and its shell has printed its prompt.
SHOW = """
(() => {
  const app = window.__ombrelApp;
  const s = [...app.store.runners.get('local').sessions.values()].find((x) => x.cwd === %s);
  if (!s) return false;
  const views = app.views();
  let v = views.termViewsFor('local', s.session_id)[0];
  if (!v) { views.openInDirect('local', s.session_id); return false; }
  if (v.holdId !== null) return false;
  const b = v.term.buffer.active;
  if (!(b.getLine(b.baseY + b.cursorY)?.translateToString(true) ?? '').trim()) return false;
  window.__view = v;
  return true;
})()
"""

# Both ways of one workload, alternately (the measuring function the page
# benchmark in Chromium uses as well); sets window.__result.
with open(os.path.join(HERE, "web", "term-rounds.js")) as f:
    ROUNDS_JS = f.read()
MEASURE = """
(() => {
  const pieces = window.__chunks.map((t) => Uint8Array.fromBase64(t));
  const bytes = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of pieces) { bytes.set(p, at); at += p.length; }
  return (%s)(window.__view.term, bytes, %s, %d, %d);
})().then((r) => { window.__result = r; }, (e) => { window.__result = { error: String(e) }; }); true
"""


@contextlib.contextmanager
def shell_session(program, folder):
    """The program under Xvfb, its page read through WebKit's remote inspector,
    with a shell session started in `folder` (under the program's home) and
    shown in the direct view: gives the display, the program, the page and the
    session's folder."""
    print(f"load average {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores; {program}")
    display = Display()
    port = free_port()
    app = App(program, display, env=Page.env(port))
    try:
        app.wait_ready()
        page = Page(port)
        page.wait(READY, 120)
        work = os.path.join(app.home, folder)
        os.makedirs(work, exist_ok=True)
        page.evaluate(f"window.__ombrelApp.conns.send('local', {{op: 'spawn', session_type: 'shell', "
                      f"cwd: {json.dumps(work)}}}) !== null")
        page.wait(SHOW % json.dumps(work), 120)
        yield display, app, page, work
    finally:
        app.end()
        display.close()


def main():
    program = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    with shell_session(program, "term-bench") as (display, app, page, work):
        marks = 0
        for name in WORKLOADS:
            path = os.path.join(work, f"{name}.out")
            subprocess.run([sys.executable, os.path.join(HERE, "..", "tools", "gen_workload.py"), name, str(mib), path],
                           check=True)
            with open(path, "rb") as f:
                data = f.read()
            page.evaluate("window.__chunks = []; true")
            piece = 256 << 10
            for off in range(0, len(data), piece):
                text = base64.b64encode(data[off:off + piece]).decode()
                page.evaluate(f"window.__chunks.push('{text}'); true")
            page.evaluate("window.__result = null; " + MEASURE % (ROUNDS_JS, json.dumps(path), rounds, marks))
            result = page.wait("window.__result", 1200)
            marks += rounds
            if "error" in result:
                print(f"{name}: {result['error']}")
                continue

            def mibs(ms):
                return result["bytes"] / 2 ** 20 / (ms / 1000)

            road, straight = min(result["road"]), min(result["straight"])
            print(f"{name}: {mib} MiB through runner, hub, script bridge, connection and terminal view: best "
                  f"{mibs(road):.1f} MiB/s ({', '.join(f'{x:.0f}' for x in result['road'])} ms)")
            print(f"{name}: term.write straight in the same page: best {mibs(straight):.1f} MiB/s "
                  f"({', '.join(f'{x:.0f}' for x in result['straight'])} ms)")
            print(f"{name}: ratio {straight / road:.2f}x (target >= 0.9x)")


if __name__ == "__main__":
    main()
