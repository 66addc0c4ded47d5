#!/usr/bin/env python3
"""The demonstration's stand-in control plane: answers each request path from a fixed table.

usage: demo-control-plane.py FOLDER ANSWERS
ANSWERS is a JSON object mapping a request path to [status, body]; other paths get 404. The
server listens on a free loopback port, writes it to FOLDER/port and appends "METHOD PATH" for
every request to FOLDER/requests.txt.
"""
import http.server
import json
import os
import sys

folder = sys.argv[1]
answers = json.loads(sys.argv[2])


class Plane(http.server.BaseHTTPRequestHandler):
    def answer(self):
        length = int(self.headers.get("Content-Length", 0))
        if length:
            self.rfile.read(length)
        path = self.path.split("?")[0]
        with open(os.path.join(folder, "requests.txt"), "a") as out:
            out.write(f"{self.command} {path}\n")
        status, body = answers.get(path, (404, {}))
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Plane)
with open(os.path.join(folder, "port"), "w") as out:
    out.write(str(server.server_port))
server.serve_forever()
