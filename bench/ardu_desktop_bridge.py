#!/usr/bin/python3
"""The page's road to the hub through the desktop's script bridge, beside
the same page on a WebSocket to a loopback Beast server, in the same web
engine (WebKitGTK).

Run as: ardu_desktop_bridge.py <ombrel-ardu> <page-harness> [rounds]

The bridge road: the program under Xvfb; the page's WebKit message handler
to the hub joined in process. The WebSocket road: the page harness (the same
command table and hub, its bridge carried over a WebSocket it serves on
127.0.0.1) opened in WebKitGTK's MiniBrowser. In both, the page opens a
runner connection and measures `list` round trips one at a time (p50, p99)
and answers to `list` sent all at once (frames per second). Both pages are
evaluated through WebKit's remote inspector. In the program's page, the
decoding of 16 MiB of output as the shell hands it over (48 KiB frames as
base64 text) is timed with the engine's own decoder, as the bridge decodes,
beside the loop over `atob` it falls back to.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
from desktop_support import App, Display, Page, free_port, read_line  # noqa: E402
from ardu_desktop_term import READY  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"

MEASURE = """
(async (rounds) => {
  const S = window.__OMBREL_SHELL__;
  const ch = new S.Channel();
  const text = new TextDecoder();
  let answers = 0, wake = null;
  ch.onmessage = (b) => {
    // Frames may come as arrays of numbers, as the page's own transport allows.
    if (!text.decode(b instanceof Uint8Array ? b : new Uint8Array(b)).includes('"sessions"')) return;
    answers++;
    if (wake) { const w = wake; wake = null; w(); }
  };
  // A runner connection takes requests as Control frames (3) with an id;
  // a bare hello-kind frame (16) there is never answered.
  const list = Array.from(new TextEncoder().encode('\\x03{"op":"list","id":1}'));
  const conn = await S.invoke('ombrel_open', {kind: 'ws', runner: 'local', role: 'full', onFrame: ch});
  const answered = (n) => new Promise((done) => {
    const check = () => { if (answers >= n) done(); else wake = check; };
    check();
  });
  const once = async () => { const n = answers + 1; await S.invoke('ombrel_send', {conn, data: list}); await answered(n); };
  for (let i = 0; i < 20; i++) await once();
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const t = performance.now();
    await once();
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  const burst = rounds * 5, start = answers, t0 = performance.now();
  await Promise.all(Array.from({length: burst}, () => S.invoke('ombrel_send', {conn, data: list})));
  await answered(start + burst);
  const secs = (performance.now() - t0) / 1000;
  await S.invoke('ombrel_close', {conn});
  return {p50_ms: times[times.length >> 1], p99_ms: times[Math.floor(times.length * 0.99)],
          frames_per_s: burst / secs};
})(%d).then((r) => { window.__bench = r; }, (e) => { window.__bench = {error: String(e)}; }); true
"""


DECODE = """
(() => {
  const n = 16 * 1024 * 1024, frame = 48 * 1024;
  const bytes = new Uint8Array(n);
  for (let i = 0; i < n; i++) bytes[i] = (i * 7 + (i >> 9)) & 255;
  const texts = [];
  for (let off = 0; off < n; off += frame) {
    const u = bytes.subarray(off, off + frame);
    let bin = '';
    for (let i = 0; i < u.length; i += 8192) bin += String.fromCharCode.apply(null, u.subarray(i, i + 8192));
    texts.push(btoa(bin));
  }
  const loop = (text) => {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  };
  const time = (decode) => {
    const t = performance.now();
    for (const text of texts) decode(text);
    return performance.now() - t;
  };
  const engine = [], fallback = [];
  for (let r = 0; r < 5; r++) {
    engine.push(time((text) => Uint8Array.fromBase64(text)));
    fallback.push(time(loop));
  }
  window.__decode = {engine_ms: Math.min(...engine), atob_loop_ms: Math.min(...fallback)};
})(); true
"""


def measure(page, rounds, ready="!!window.__OMBREL_SHELL__"):
    page.wait(ready, 120)
    page.evaluate(MEASURE % rounds)
    return page.wait("window.__bench", 600)


def bridge_road(program, display, rounds):
    port = free_port()
    app = App(program, display, env=Page.env(port))
    try:
        app.wait_ready()
        page = Page(port)
        result = measure(page, rounds, READY)
        page.evaluate(DECODE)
        result["decode_16_mib"] = page.wait("window.__decode", 600)
        return result
    finally:
        app.end()


def websocket_road(harness, display, rounds):
    folder = tempfile.mkdtemp(prefix="ombrel-bridge-bench-")
    served = subprocess.Popen([harness, "--dir", folder], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    browser = None
    try:
        ready = read_line(served.stdout, 120)
        url = ready.split(" ", 1)[1]
        port = free_port()
        browser = subprocess.Popen([MINIBROWSER, url], env=dict(display.env, **Page.env(port)),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return measure(Page(port), rounds)
    finally:
        if browser:
            browser.terminate()
            browser.wait()
        served.stdin.close()
        served.wait(30)
        served.stdout.close()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    program, harness = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    display = Display()
    try:
        bridge = bridge_road(program, display, rounds)
        socket = websocket_road(harness, display, rounds)
    finally:
        display.close()
    print(json.dumps({"bridge": bridge, "websocket": socket}, indent=2))
    if "error" not in bridge and "error" not in socket:
        print(f"frames/s ratio (bridge / WebSocket): {bridge['frames_per_s'] / socket['frames_per_s']:.2f}")
        print(f"list p50 ratio (bridge / WebSocket): {bridge['p50_ms'] / socket['p50_ms']:.2f}")


if __name__ == "__main__":
    main()
