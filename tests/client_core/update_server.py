#!/usr/bin/env python3
"""A loopback HTTP(S) server for the update tests.

Serves the files of --dir on 127.0.0.1 (a free port, printed on the first
line of standard output) and appends each request's path to --log. With
--cert and --key it speaks TLS. A few paths answer on purpose badly:
  /redirect/N/<path>   N redirects in a row, then <path>
  /goto?<url>          one redirect to <url>
  /stall               never answers
  /huge                announces 600 MiB and sends nothing
  /endless             an HTTP/1.0 body without length that never ends
  /nolength/<path>     the file, without Content-Length
  /slow/<path>         the file's length and its first half, then nothing more
"""
import argparse
import http.server
import os
import ssl
import sys
import time
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("--dir", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
args = parser.parse_args()


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=args.dir, **kw)

    def log_message(self, *a):
        pass

    def redirect(self, where):
        self.send_response(302)
        self.send_header("Location", where)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        with open(args.log, "a") as log:
            log.write(self.path + "\n")
        p = self.path
        if p.startswith("/redirect/"):
            _, _, n, rest = p.split("/", 3)
            n = int(n)
            return self.redirect("/" + rest if n <= 1 else "/redirect/%d/%s" % (n - 1, rest))
        if p.startswith("/goto?"):
            return self.redirect(urllib.parse.unquote(p[len("/goto?"):]))
        if p == "/stall":
            time.sleep(3600)
            return
        if p == "/huge":
            self.send_response(200)
            self.send_header("Content-Length", str(600 << 20))
            self.end_headers()
            self.wfile.flush()
            time.sleep(3600)
            return
        if p == "/endless":
            self.protocol_version = "HTTP/1.0"
            self.send_response(200)
            self.end_headers()
            chunk = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                return
        if p.startswith("/slow/"):
            data = open(os.path.join(args.dir, p[len("/slow/"):]), "rb").read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            time.sleep(3600)
            return
        if p.startswith("/nolength/"):
            data = open(os.path.join(args.dir, p[len("/nolength/"):]), "rb").read()
            self.send_response(200)
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
            return
        return super().do_GET()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if args.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
