#!/usr/bin/python3
"""The hub's mDNS advertisement seen by python3-zeroconf, inside a network
namespace of its own (never the machine's network):

    unshare -n -m --propagation private mdns_e2e.py HUB_PROGRAM T

It joins a veth pair, v0 (10.9.9.1/24) for the hub and v1 (10.9.9.2/24) for
zeroconf and for an avahi-daemon of its own (a system bus and the daemon on
a tmpfs /run of this mount namespace), starts HUB_PROGRAM (hub-e2e-serve)
with the name "Lab's laptop" and its responder on v0, turns exposure with
advertising on through /control, resolves the service with zeroconf and
lists it with avahi-browse, turns advertising off and waits for the service
to go from both. (A name held on the network is refused in
discovery_test, between two responders.)
Prints "PASS" and exits 0, else "FAIL: why" and 1.
"""

import asyncio
import os
import re
import subprocess
import sys
import threading

import websockets
from zeroconf import ServiceBrowser, ServiceListener, Zeroconf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hub_e2e import LIMIT, check, hello, outlet_port, sh, verdict  # noqa: E402

TYPE = "_ombrel._tcp.local."
NAME = "Lab's laptop"


class Watch(ServiceListener):
    def __init__(self):
        self.added = threading.Event()
        self.removed = threading.Event()

    def add_service(self, zc, type_, name):
        if name == f"{NAME}.{TYPE}":
            self.added.set()

    def remove_service(self, zc, type_, name):
        if name == f"{NAME}.{TYPE}":
            self.removed.set()

    def update_service(self, zc, type_, name):
        pass


async def exposure(ws, version, advertise):
    await ws.send(hello({"op": "set_hub_exposure", "base_version": version, "allow_remote_runners": True,
                         "advertise": advertise}))
    while True:
        msg = await asyncio.wait_for(ws.recv(), LIMIT)
        if b'"ev":"hub_exposure"' in msg:
            return


def start_avahi_daemon(t):
    sh("mount", "-t", "tmpfs", "tmpfs", "/run")
    os.makedirs("/run/dbus")
    os.makedirs("/run/avahi-daemon")
    conf = os.path.join(t, "avahi-daemon.conf")
    with open(conf, "w") as f:
        f.write("[server]\nallow-interfaces=v1\nuse-ipv6=no\n[wide-area]\nenable-wide-area=no\n"
                "[publish]\npublish-hinfo=no\npublish-workstation=no\n")
    bus = subprocess.run(["dbus-daemon", "--system", "--fork", "--print-pid"], capture_output=True, text=True,
                         check=True)
    sh("avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits", "-D", "-f", conf)
    return int(bus.stdout.split()[0])


def browsed():
    """The resolved rows of `avahi-browse -rpt _ombrel._tcp`, split at ";",
    with the service name's \\DDD escapes decoded."""
    out = subprocess.run(["avahi-browse", "-rpt", "_ombrel._tcp"], capture_output=True, text=True,
                         timeout=30).stdout
    rows = [line.split(";") for line in out.splitlines() if line.startswith("=;")]
    for row in rows:
        row[3] = re.sub(r"\\(\d{3})", lambda m: chr(int(m.group(1))), row[3])
    return rows


async def until_browsed(cond, what):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + LIMIT
    while True:
        rows = await loop.run_in_executor(None, browsed)
        if cond(rows):
            return rows
        check(loop.time() < deadline, f"{what}: {rows!r}")
        await asyncio.sleep(0.2)


async def run(program, t):
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1")
    sh("ip", "addr", "add", "10.9.9.1/24", "dev", "v0")
    sh("ip", "addr", "add", "10.9.9.2/24", "dev", "v1")
    sh("ip", "link", "set", "v0", "multicast", "on", "up")
    sh("ip", "link", "set", "v1", "multicast", "on", "up")
    # Both ends are this host's addresses: the daemon on v1 takes what the
    # hub sends over the wire from v0.
    sh("sysctl", "-qw", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.v1.rp_filter=0",
       "net.ipv4.conf.v1.accept_local=1")
    bus = start_avahi_daemon(t)
    log = open(os.path.join(t, "hub.log"), "w")
    # Asked for on port 0: the port the outlet is given is the one advertised.
    hub = subprocess.Popen([program, "--dir", t, "--key", "--outlet", "127.0.0.1:0", "--name", NAME,
                            "--mdns-interface", "v0"], stdout=subprocess.PIPE, stderr=log)
    try:
        ready = hub.stdout.readline().decode().split()
        check(len(ready) == 2 and ready[0] == "ready", f"ready line {ready!r}")
        url = ready[1]
        edge = int(url.rsplit(":", 1)[1])
        ws = await websockets.connect(url + "/control", ping_interval=None)
        for _ in range(6):
            await asyncio.wait_for(ws.recv(), LIMIT)

        zc = Zeroconf(interfaces=["10.9.9.2"])
        watch = Watch()
        ServiceBrowser(zc, TYPE, watch)
        await exposure(ws, 0, True)
        loop = asyncio.get_running_loop()
        check(await loop.run_in_executor(None, watch.added.wait, LIMIT), "the service was not seen")
        info = await loop.run_in_executor(None, zc.get_service_info, TYPE, f"{NAME}.{TYPE}", 5000)
        check(info is not None, "the service did not resolve")
        check(info.server == "Lab-s-laptop.local.", f"server {info.server!r}")
        check(info.port == edge, f"port {info.port} != {edge}")
        txt, i = [], 0
        while i < len(info.text):
            n = info.text[i]
            txt.append(info.text[i + 1:i + 1 + n].decode())
            i += 1 + n
        enroll = outlet_port(edge)
        check(enroll != 0, "the outlet listens on port 0")
        check(txt == [f"id={NAME}", f"edge={edge}", "v=1", f"enroll={enroll}"], f"TXT {txt!r}")
        check(info.host_ttl == 120 and info.other_ttl == 4500, f"TTLs {info.host_ttl} {info.other_ttl}")

        rows = await until_browsed(lambda rows: any(r[3] == NAME for r in rows), "avahi-browse lists no hub")
        row = next(r for r in rows if r[3] == NAME)
        check(row[1:3] == ["v1", "IPv4"] and row[4:9] == ["_ombrel._tcp", "local", "Lab-s-laptop.local", "10.9.9.1",
                                                          str(edge)], f"avahi-browse row {row!r}")
        listed = sorted(re.findall(r'"([^"]*)"', row[9]))
        check(listed == sorted(txt), f"avahi-browse TXT {listed!r}")

        await exposure(ws, 1, False)
        check(await loop.run_in_executor(None, watch.removed.wait, LIMIT), "the service was not withdrawn")
        await until_browsed(lambda rows: all(r[3] != NAME for r in rows), "avahi-browse still lists the hub")

        zc.close()
        await ws.close()
    finally:
        hub.terminate()
        hub.wait()
        log.close()
        subprocess.run(["avahi-daemon", "-k"], capture_output=True)
        os.kill(bus, 15)
    with open(os.path.join(t, "hub.log")) as f:
        lines = f.read().splitlines()
    advertising = [line for line in lines if "advertising on the LAN (mDNS)" in line]
    check(len(advertising) == 1, f"{len(advertising)} advertising lines in the log, wanted 1")


def main():
    return verdict(run(sys.argv[1], sys.argv[2]))


if __name__ == "__main__":
    sys.exit(main())
