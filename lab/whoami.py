#!/usr/bin/env python3
"""Answers every GET with the source address it sees, one line of text."""
import argparse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        body = (self.client_address[0] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


p = argparse.ArgumentParser()
p.add_argument("--port", type=int, default=80)
a = p.parse_args()
server = ThreadingHTTPServer(("0.0.0.0", a.port), Handler)
server.daemon_threads = True
server.serve_forever()
