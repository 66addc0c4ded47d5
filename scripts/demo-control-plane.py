#!/usr/bin/env python3
"""The demonstration's stand-in control plane: answers every request the programs make, and keeps
what they send so the steps can show it and the setup window can list it.

usage: demo-control-plane.py FOLDER [--port-file PATH]

It listens on a free loopback port and writes it to FOLDER/port (or PATH). Every request is
appended to FOLDER/requests.jsonl as {"method", "path", "query", "body"}. The agent a hook key
belongs to is answered by name and slug; another key gets 401. Captures posted to the
captures endpoint are appended to FOLDER/captures.jsonl and listed back, newest first, to a GET
of the same endpoint; several instances (one in a network namespace) may share one FOLDER.
Paths it does not know get 404.
"""
import datetime
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

ETAG = "v1"
POLICY = {
    "etag": ETAG,
    "agent_slug": "demo-team",
    "policy_version": 3,
    "block_domains": ["blocked.example"],
    "guard_config": {"capture": {"enabled": True, "hosts": ["api.openai.com", "api.anthropic.com"]}},
}
EFFECTIVE = {
    "agent_slug": "demo-team",
    "etag": ETAG,
    "policy_version": 3,
    "effective": {"mode": "observe", "capture": True, "block_secrets": True},
    "origins": {"mode": "agent", "capture": "tenant", "block_secrets": "default"},
    "hooks": {"claude_code": {"enabled": True}},
}
CATALOG = {
    "entries": [
        {"service_name": "OpenAI", "domain": "api.openai.com"},
        {"service_name": "Anthropic", "domain": "api.anthropic.com"},
        {"service_name": "Demo AI", "domain": "demo-ai.example"},
    ]
}
APP_CATALOG = {
    "apps": [
        {"app_name": "Shell", "vendor": "GNU", "runtime": "cli", "bundle_ids": [], "process_names": ["bash"],
         "detect_binaries": []}
    ]
}
AGENTS = [
    {"slug": "demo-claude", "name": "Demo Claude Code", "agent_type": "claude-code"},
    {"slug": "demo-cowork", "name": "Demo Cowork", "agent_type": "claude-cowork"},
    {"slug": "demo-cursor", "name": "Demo Cursor", "agent_type": "cursor"},
    {"slug": "demo-copilot", "name": "Demo Copilot", "agent_type": "copilot"},
]
# The hook key of each agent, as the setup window's profile holds it: "demo-<slug's tail>-key".
AGENT_KEYS = {"demo-%s-key" % agent["slug"].removeprefix("demo-"): agent for agent in AGENTS}

folder = sys.argv[1]
port_file = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--port-file" else os.path.join(folder, "port")
store_lock = threading.Lock()


def append(name, record):
    with store_lock, open(os.path.join(folder, name), "a") as out:
        out.write(json.dumps(record) + "\n")


def stored_captures(limit):
    try:
        with open(os.path.join(folder, "captures.jsonl")) as lines:
            captures = [json.loads(line) for line in lines if line.strip()]
    except OSError:
        captures = []
    return list(reversed(captures))[:limit]


class Plane(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def answer(self):
        length = int(self.headers.get("Content-Length", 0))
        raw = self.rfile.read(length) if length else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        append("requests.jsonl", {"method": self.command, "path": path, "query": url.query, "body": body})
        post = self.command == "POST"

        if path == "/api/tervix/v1/endpoint/captures/" and post:
            hostname = (body or {}).get("device", {}).get("hostname", "")
            for capture in (body or {}).get("captures", []):
                append("captures.jsonl", dict(capture, hostname=hostname))
            return self.reply(201, {})
        if path == "/api/tervix/v1/endpoint/captures/":
            captures = stored_captures(int(query.get("limit", ["50"])[0]))
            return self.reply(200, {"captures": captures, "count": len(captures)})
        if path in ("/api/tervix/v1/endpoint/flows/", "/api/tervix/v1/endpoint/device-apps/") and post:
            return self.reply(201, {})
        if path == "/api/tervix/v1/endpoint/health/" and post:
            return self.reply(200, {})
        if path == "/api/tervix/v1/endpoint/enroll/" and post:
            return self.reply(200, {"device_token": "demo-device-token", "tenant_slug": "demo", "device_id": "dev-1"})
        if path == "/api/tervix/v1/endpoint/catalog/":
            return self.reply(200, CATALOG)
        if path == "/api/tervix/v1/endpoint/app-catalog/":
            return self.reply(200, APP_CATALOG)
        if path == "/api/tervix/v1/endpoint/agent-config/":
            return self.reply(200, {"upload_api_key": "demo-upload-key", "agent_slug": "demo-team",
                                    "agent_type": "claude-code"})
        if path == "/api/tervix/v1/connect/guard-config/":
            # A poll that already holds the tag is held a while, as the long poll is, then told
            # nothing changed.
            if self.headers.get("If-None-Match") == '"%s"' % ETAG:
                time.sleep(4)
                return self.reply(304)
            return self.reply(200, POLICY)
        if path == "/api/tervix/v1/guard/effective/":
            return self.reply(200, EFFECTIVE)
        if path == "/api/v1/connect/agents/":
            return self.reply(200, AGENTS)
        if path == "/api/v1/connect/agents/me/":
            agent = AGENT_KEYS.get(self.headers.get("X-Tvx-Key", ""))
            return self.reply(200, agent) if agent else self.reply(401, {"detail": "unknown key"})
        if path == "/api/v1/observe/runs/daily/" and post:
            today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
            return self.reply(200, {"run_id": "run-demo-1", "workflow_id": "wf-demo", "date": today, "created": True})
        if path.startswith("/api/v1/observe/") and post:
            return self.reply(200, {})
        return self.reply(404, {})

    do_GET = do_POST = answer

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-answer (a stopped poller) is no news


server = Server(("127.0.0.1", 0), Plane)
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_port))
os.rename(port_file + ".tmp", port_file)  # a reader never sees half a number
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
