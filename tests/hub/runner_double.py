#!/usr/bin/env python3
"""A runner double for the hub's link tests, over python3-websockets.

    runner_double.py MODE HOST PORT

Prints "ready <port>" once it listens. Modes:
  echo    answers the subprotocol ombrel.v1; on each connection first sends
          the frame \\x02{"n":<connection count>,"auth":<Authorization or null>,
          "proto":<subprotocol or null>}, then echoes every binary message
  nosub   the same, answering no subprotocol
  other   the same, answering the subprotocol other.v9
  silent  accepts TCP connections and never answers
"""
import asyncio
import json
import socket
import sys

import websockets

mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
count = 0


async def handler(ws, path=None):
    global count
    count += 1
    hello = {"n": count, "auth": ws.request_headers.get("Authorization"), "proto": ws.subprotocol}
    await ws.send(b"\x02" + json.dumps(hello, separators=(",", ":")).encode())
    async for message in ws:
        if isinstance(message, bytes):
            await ws.send(message)


async def main():
    if mode == "silent":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
        listener.listen(16)
        print("ready", listener.getsockname()[1], flush=True)
        held = []
        loop = asyncio.get_running_loop()
        listener.setblocking(False)
        while True:
            conn, _ = await loop.sock_accept(listener)
            held.append(conn)
    kwargs = {}
    if mode == "echo":
        kwargs["subprotocols"] = ["ombrel.v1"]
    elif mode == "other":
        kwargs["subprotocols"] = ["other.v9"]
        kwargs["select_subprotocol"] = lambda offered, ours: "other.v9"
    async with websockets.serve(handler, host, port, ping_interval=None, max_size=None, **kwargs) as server:
        print("ready", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


asyncio.run(main())
