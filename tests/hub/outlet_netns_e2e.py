#!/usr/bin/python3
"""The hub outlet seen from a peer that is not on loopback, inside a network
namespace of its own (never the machine's network):

    unshare -n outlet_netns_e2e.py HUB_PROGRAM T

It adds a dummy interface d0 (a veth end where there is no dummy driver)
with 10.9.9.1/24, starts HUB_PROGRAM
(hub-e2e-serve) with its key, the shared secret "local-secret", r1 in its
registry and an outlet on port 0, opens the outlet to remote runners through
/control (it then listens on every address) and talks to it from 10.9.9.1:
the id "local" is reserved there, plain connect and verify legs are sent to
Noise, and a Noise connect joins the pool. Prints "PASS" and exits 0, else
"FAIL: why" and 1.
"""

import asyncio
import os
import subprocess
import sys

import websockets

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import hub_e2e  # noqa: E402
from hub_e2e import LIMIT, R1_SECRET, Failed, check, outlet_port, sh, verdict  # noqa: E402

REMOTE = "10.9.9.1"
PAIRING_WORDS = "update ombrel-runner to pair with this hub"


async def run(program, t):
    sh("ip", "link", "set", "lo", "up")
    # A dummy interface; where the kernel has no dummy driver, one end of a
    # veth pair stands in (the address is what counts, not the device).
    if subprocess.run(["ip", "link", "add", "d0", "type", "dummy"], stderr=subprocess.DEVNULL).returncode != 0:
        sh("ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1")
        sh("ip", "link", "set", "d1", "up")
    sh("ip", "addr", "add", f"{REMOTE}/24", "dev", "d0")
    sh("ip", "link", "set", "d0", "up")
    os.makedirs(os.path.join(t, "state", ".ombrel"), exist_ok=True)
    with open(os.path.join(t, "state", ".ombrel", "hub-registry.toml"), "w") as f:
        f.write(f'[[clients]]\nid = "r1"\nsecret = "{R1_SECRET}"\n')
    log = open(os.path.join(t, "hub.log"), "w")
    hub = subprocess.Popen([program, "--dir", t, "--key", "--outlet", "127.0.0.1:0", "--secret", "local-secret"],
                           stdout=subprocess.PIPE, stderr=log)
    try:
        ready = hub.stdout.readline().decode().split()
        check(len(ready) == 2 and ready[0] == "ready", f"ready line {ready!r}")
        url = ready[1]
        a, hub_pub = await hub_e2e.open_outlet(url, t, 0)
        q = outlet_port(int(url.rsplit(":", 1)[1]))

        local = "Authorization: Bearer local-secret\r\n"
        noise = "Sec-WebSocket-Protocol: ombrel.v1, ombrel.v1.noise\r\n"
        r1 = f"Authorization: Bearer {R1_SECRET}\r\n"
        refusals = [
            (REMOTE, "id=local&mode=connect", local, "403 Forbidden", "reserved id"),
            (REMOTE, "id=local&mode=verify", local, "403 Forbidden", "reserved id"),
            (REMOTE, "id=local&mode=connect", noise, "403 Forbidden", "reserved id"),
            (REMOTE, "id=local&mode=request", noise, "403 Forbidden", "reserved id"),
            ("127.0.0.1", "id=local&mode=request", noise, "403 Forbidden", "reserved id"),
            (REMOTE, "id=r1&mode=connect", r1, "426 Upgrade Required", PAIRING_WORDS),
            (REMOTE, "id=r1&mode=verify", r1, "426 Upgrade Required", PAIRING_WORDS),
            (REMOTE, "id=r1&mode=connect", "", "426 Upgrade Required", PAIRING_WORDS),
            (REMOTE, "id=r1&mode=verify", "Authorization: Bearer wrong\r\n", "426 Upgrade Required", PAIRING_WORDS),
        ]
        for host, query, extra, status, text in refusals:
            answer = hub_e2e.raw_upgrade(q, query, extra, host=host)
            check(answer.startswith(f"HTTP/1.1 {status}\r\n"), f"{host} {query}: {answer!r}")
            check(answer.endswith("\r\n\r\n" + text), f"{host} {query} body: {answer!r}")

        # The same plain legs from loopback are what they always were.
        v = await websockets.connect(f"ws://127.0.0.1:{q}/?id=r1&mode=verify", ping_interval=None,
                                     subprotocols=["ombrel.v1"], extra_headers={"Authorization": f"Bearer {R1_SECRET}"})
        check(v.subprotocol == "ombrel.v1", f"loopback verify subprotocol {v.subprotocol!r}")
        try:
            await asyncio.wait_for(v.recv(), LIMIT)
            raise Failed("a message on a verify leg")
        except websockets.ConnectionClosed as e:
            check(e.rcvd is not None and e.rcvd.code == 1005, f"loopback verify close: {e.rcvd!r}")

        # A Noise connect from 10.9.9.1 joins the pool.
        ws, hs = await hub_e2e.noise_connect(q, "r1", R1_SECRET, hub_pub, inst="A", host=REMOTE)
        await hub_e2e.finish_connect(ws, hs)
        added = await hub_e2e.control_event(a, "runner_added", "runner_added of r1", id="r1")
        check(added["runner"]["addr"] == "dial-in", f"runner_added: {added}")
        await ws.close()
        await hub_e2e.control_event(a, "runner_removed", "runner_removed of r1")
        await a.close()
    finally:
        hub.terminate()
        hub.wait()
        log.close()
    with open(os.path.join(t, "hub.log"), encoding="utf-8") as f:
        text = f.read()
    check("dial-in leg is ENCRYPTED (Noise NKpsk0)" in text, "no encrypted leg in the log")


def main():
    return verdict(run(sys.argv[1], sys.argv[2]))


if __name__ == "__main__":
    sys.exit(main())
