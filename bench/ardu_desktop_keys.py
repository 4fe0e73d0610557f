#!/usr/bin/python3
"""Key echo in the program's own page (WebKitGTK): from a key's keydown in
the page (when its first handler runs: WebKitGTK stamps the event with the
display server's time, in whole milliseconds on another clock) to its echo in
the terminal's buffer, for
letters typed one at a time with xdotool into `cat` in a shell session
(target: p99 <= 20 ms).

Run as: ardu_desktop_keys.py <ombrel-ardu> [keys]

The program runs under Xvfb; its page is read through WebKit's remote
inspector, as the desktop scenarios read it.
"""

import random
import sys
import time

from ardu_desktop_term import shell_session

# In the page: each letter's keydown and the parse that puts its echo on the
# cursor's line.
LISTEN = """
(() => {
  const term = window.__view.term;
  const k = { at: null, want: '', line: '', times: [] };
  window.__keys = k;
  window.addEventListener('keydown', (ev) => {
    if (ev.key.length !== 1) return;
    k.at = performance.now();
    k.want = k.line + ev.key;
  }, true);
  term.onWriteParsed(() => {
    if (k.at === null) return;
    const b = term.buffer.active;
    if (b.getLine(b.baseY + b.cursorY)?.translateToString(true) !== k.want) return;
    k.times.push(performance.now() - k.at);
    k.line = k.want;
    k.at = null;
  });
  term.focus();
  return true;
})()
"""

# A line feed every LINE keys (not measured) keeps the line short.
LINE = 40


def pct(xs, p):
    s = sorted(xs)
    return s[min(len(s) - 1, int(len(s) * p))]


def main():
    program = sys.argv[1]
    keys = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    with shell_session(program, "key-bench") as (display, app, page, work):
        # `cat` echoes nothing itself while a line is typed: the echo is the terminal's.
        page.evaluate("window.__view.term.input('exec cat\\r'); true")
        page.wait("(() => { const b = window.__view.term.buffer.active;"
                  " return b.getLine(b.baseY + b.cursorY - 1)?.translateToString(true).endsWith('exec cat'); })()")
        page.evaluate(LISTEN)
        app.focus(app.window)
        letters = "abcdefghijklmnopqrstuvwxyz"
        for i in range(keys):
            if i > 0 and i % LINE == 0:
                display.xdotool("key", "Return")
                page.wait("(() => { const b = window.__view.term.buffer.active;"
                          " return b.getLine(b.baseY + b.cursorY)?.translateToString(true) === ''; })()")
                page.evaluate("window.__keys.line = ''; true")
            display.xdotool("key", letters[i % len(letters)])
            page.wait("window.__keys.at === null", 30)
            time.sleep(0.015 + random.random() * 0.03)
        times = page.evaluate("window.__keys.times")
        print(f"{len(times)} keys typed into cat, keydown to echo in the buffer: p50 {pct(times, 0.5):.1f} / "
              f"p90 {pct(times, 0.9):.1f} / p99 {pct(times, 0.99):.1f} / max {max(times):.1f} ms (target p99 <= 20 ms)")


if __name__ == "__main__":
    main()
