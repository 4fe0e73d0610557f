#!/usr/bin/python3
"""Timed scenarios of the real program under Xvfb with a private session bus,
each beside its reference where there is one:

- a notification's click (dbusmock's `ActionInvoked` "default") to the
  page's "ombrel:notification-click" event;
- a close request (`WM_DELETE_WINDOW`) to the close dialog's window mapped;
- Ctrl+Shift+W (xdotool) to the page's "keymap:action";
- SIGTERM to the process's exit with 50 shell sessions, beside
  `tmux kill-server` ending a tmux server of 50 windows running the same
  shell script.

Run as: ardu_desktop_scenarios.py <ombrel-ardu> [rounds]

The page is driven through WebKit's remote inspector, as the desktop
scenarios drive it; the click is emitted on dbusmock's object over GDBus in
this process, so no helper program's start is timed.
"""

import json
import os
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
from desktop_support import (App, Display, NotificationServer, Page, descendants, free_port,  # noqa: E402
                             wait_for, waiting_shells)

# A login shell as the runner starts it: it waits quietly.
SHELL = "#!/bin/sh\nexec sleep 600\n"
SHELLS = 50


def alive(pid):
    """A process not yet ended (a zombie has ended; only its parent's wait is due)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def summary(name, values, unit="ms"):
    values = sorted(values)
    p50 = statistics.median(values)
    worst = values[-1]
    print(f"{name}: n={len(values)} p50={p50:.1f} {unit} max={worst:.1f} {unit} "
          f"all={[round(v, 1) for v in values]}", flush=True)
    return p50


def notification_clicks(display, server, page, rounds):
    from gi.repository import GLib, Gio
    conn = Gio.DBusConnection.new_for_address_sync(
        display.env["DBUS_SESSION_BUS_ADDRESS"],
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    page.evaluate("window.__clicks = []; window.__OMBREL_SHELL__.listen('ombrel:notification-click',"
                  " () => window.__clicks.push(Date.now())); true")
    delays = []
    for n in range(rounds):
        # Another window has the keyboard, so the page's notification shows.
        other = display.other_window()
        got = page.invoke("notify_session", {"title": "Claude is waiting", "body": "b", "rid": "local",
                                             "sid": f"s-{n}"})
        if got != {"ok": True}:
            raise AssertionError(f"notify_session: {got}")
        sent = server.calls("Notify")
        replaces = sent[-1][1][1]
        ident = replaces if replaces else sum(1 for _, a in sent if a[1] == 0)
        start = time.time() * 1000.0
        conn.call_sync("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock",
                       "EmitSignal", GLib.Variant("(sssav)", ("org.freedesktop.Notifications", "ActionInvoked", "us",
                                                              [GLib.Variant("u", ident),
                                                               GLib.Variant("s", "default")])),
                       None, Gio.DBusCallFlags.NONE, 10000, None)
        heard = page.wait(f"window.__clicks.length === {n + 1} && window.__clicks[{n}]")
        delays.append(heard - start)
        other.destroy()
    conn.close_sync(None)
    return summary("notification click -> page event", delays)


def accelerators(display, app, page, rounds):
    """Ctrl+Shift+W typed by xdotool on the focused main window to the
    page's "keymap:action" (xdotool's own start is inside the figure)."""
    page.evaluate("window.__acts = []; window.__OMBREL_SHELL__.listen('keymap:action',"
                  " () => window.__acts.push(Date.now())); true")
    delays = []
    for n in range(rounds):
        app.focus(app.window)
        start = time.time() * 1000.0
        display.xdotool("key", "ctrl+shift+w")
        heard = page.wait(f"window.__acts.length === {n + 1} && window.__acts[{n}]")
        delays.append(heard - start)
        time.sleep(0.45)  # past the page's drop of a repeated native action
    return summary("ctrl+shift+w -> page keymap:action", delays)


def close_dialogs(display, app, rounds):
    from Xlib import X, display as xdisplay, protocol
    d = xdisplay.Display(display.env["DISPLAY"])
    root = d.screen().root
    # No window manager: the program's top-level windows map on the root.
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    win = d.create_resource_object("window", int(app.window))
    delays = []
    for _ in range(rounds):
        while d.pending_events():
            d.next_event()
        msg = protocol.event.ClientMessage(window=win, client_type=d.intern_atom("WM_PROTOCOLS"),
                                           data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        start = time.monotonic()
        win.send_event(msg)
        d.flush()
        dialog = None
        while dialog is None:
            e = d.next_event()
            if e.type == X.MapNotify:
                seen = time.monotonic()
                try:
                    name = e.window.get_full_property(d.intern_atom("_NET_WM_NAME"), d.intern_atom("UTF8_STRING"))
                    name = name.value.decode() if name else e.window.get_wm_name()
                except Exception:
                    name = None
                if name == "Close Ombrel Vask?":
                    dialog = e.window
                    delays.append((seen - start) * 1000.0)
        # Escape: the window stays, the dialog goes.
        app.key(str(dialog.id), "Escape")
        if not wait_for(lambda: not app.visible("^Close Ombrel Vask\\?$")):
            raise AssertionError("the close dialog stayed")
    d.close()
    return summary("close request -> close dialog mapped", delays)


def external_stop(app, page):
    for n in range(SHELLS):
        folder = os.path.join(app.home, f"s{n}")
        os.makedirs(folder, exist_ok=True)
        page.evaluate(f"window.__ombrelApp.conns.send('local', {{op: 'spawn', session_type: 'shell', "
                      f"cwd: {json.dumps(folder)}}}) !== null")
    shells = wait_for(lambda: len(waiting_shells(app.descendants())) == SHELLS and waiting_shells(app.descendants()),
                      300)
    if not shells:
        raise AssertionError(f"{len(waiting_shells(app.descendants()))} of {SHELLS} shells started")
    time.sleep(2)  # let the page and the tray settle
    start = time.monotonic()
    app.proc.send_signal(signal.SIGTERM)
    status = app.proc.wait(60)
    exited = (time.monotonic() - start) * 1000.0
    wait_for(lambda: not any(alive(p) for p in shells), 30)
    gone = (time.monotonic() - start) * 1000.0
    print(f"SIGTERM -> exit with {SHELLS} shells: {exited:.0f} ms (status {status}); shells gone by {gone:.0f} ms",
          flush=True)
    return exited


def tmux_kill_server(shell, rounds):
    socket_name = f"ombrel-bench-{os.getpid()}"
    base = ["tmux", "-L", socket_name, "-f", "/dev/null"]
    env = dict(os.environ, SHELL=shell)
    env.pop("TMUX", None)
    figures = []
    for _ in range(rounds):
        subprocess.run(base + ["new-session", "-d", "-x", "200", "-y", "50", shell], env=env, check=True)
        for _ in range(SHELLS - 1):
            subprocess.run(base + ["new-window", "-d", shell], env=env, check=True)
        server = int(subprocess.run(base + ["display-message", "-p", "#{pid}"], env=env, capture_output=True,
                                    text=True, check=True).stdout)
        shells = wait_for(lambda: len(waiting_shells(descendants(server))) == SHELLS
                          and waiting_shells(descendants(server)), 60)
        if not shells:
            raise AssertionError("tmux's shells did not start")
        time.sleep(1)
        start = time.monotonic()
        subprocess.run(base + ["kill-server"], env=env)
        returned = (time.monotonic() - start) * 1000.0
        wait_for(lambda: not any(alive(p) for p in shells), 30)
        gone = (time.monotonic() - start) * 1000.0
        wait_for(lambda: not alive(server), 30)
        exited = (time.monotonic() - start) * 1000.0
        figures.append(exited)
        print(f"tmux kill-server with {SHELLS} windows: command returned {returned:.0f} ms; shells gone by "
              f"{gone:.0f} ms; server exited {exited:.0f} ms", flush=True)
    return statistics.median(figures)


def main():
    program = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    home = tempfile.mkdtemp(prefix="ombrel-bench-")
    shell = os.path.join(home, "shell.sh")
    with open(shell, "w") as f:
        f.write(SHELL)
    os.chmod(shell, stat.S_IRWXU)
    with open("/proc/loadavg") as f:
        print(f"load: {f.read().strip()}", flush=True)

    display = Display()
    server = app = None
    try:
        server = NotificationServer(display, "body body-markup actions")
        port = free_port()
        os.makedirs(os.path.join(home, "app"))
        begun = time.monotonic()
        launched = time.time()
        app = App(program, display, os.path.join(home, "app"), dict(Page.env(port), SHELL=shell))
        app.wait_ready()
        page = Page(port)
        page.wait("(() => { const r = window.__ombrelApp?.store.runners.get('local');"
                  " return !!r && r.commands.some((t) => t.id === 'shell'); })()")
        print(f"start -> page ready: {(time.monotonic() - begun) * 1000.0:.0f} ms", flush=True)
        loaded = page.evaluate("(() => { const n = performance.getEntriesByType('navigation')[0];"
                               " return performance.timeOrigin + n.domContentLoadedEventEnd; })()")
        print(f"exec -> DOMContentLoaded of the app's page: {loaded - launched * 1000.0:.0f} ms", flush=True)
        notification_clicks(display, server, page, rounds)
        close_dialogs(display, app, rounds)
        accelerators(display, app, page, rounds)
        ours = external_stop(app, page)
        theirs = tmux_kill_server(shell, 3)
        print(f"SIGTERM exit / tmux kill-server: {ours / theirs:.2f}x", flush=True)
    finally:
        if app is not None:
            app.end()
        if server is not None:
            server.close()
        display.close()
        shutil.rmtree(home, ignore_errors=True)
        with open("/proc/loadavg") as f:
            print(f"load: {f.read().strip()}", flush=True)


if __name__ == "__main__":
    main()
