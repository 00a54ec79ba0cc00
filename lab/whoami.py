#!/usr/bin/env python3
"""Answers every GET with the source address it sees, one line of text, over IPv4 and IPv6."""
import argparse
import socket
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class DualStackServer(ThreadingHTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        source = self.client_address[0]
        if source.startswith("::ffff:"):  # an IPv4 client on the dual-stack socket
            source = source[len("::ffff:"):]
        body = (source + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=80)
a = p.parse_args()
server = DualStackServer(("::", a.port), Handler)
server.daemon_threads = True
server.serve_forever()
