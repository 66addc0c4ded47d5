# The flow uploader: TervixFlowUploader runs against a stand-in control plane on loopback (a
# small python3 server that keeps every body it is sent). It drains the capture the bridge
# step spooled, redacted, and posts any "ai-flow" lines an earlier step left in the log store
# as a flows batch; both bodies are printed, then the uploader and the server are stopped.
# shellcheck disable=SC2154 # $bin, $sandbox, HOME and TERVIX_SANDBOX_ROOT are set by scripts/demo.sh
echo "TervixFlowUploader against a stand-in control plane:"
plane="$sandbox/control-plane"
mkdir -p "$plane"
python3 - "$plane" <<'PY' &
import http.server, os, sys
folder = sys.argv[1]
class Plane(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        name = self.path.strip("/").split("/")[-1]
        count = len([f for f in os.listdir(folder) if f.startswith(name + "-")])
        with open(os.path.join(folder, f"{name}-{count}.json"), "wb") as out:
            out.write(body)
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Plane)
with open(os.path.join(folder, "port"), "w") as out:
    out.write(str(server.server_port))
server.serve_forever()
PY
plane_pid=$!
for _ in $(seq 50); do [ -s "$plane/port" ] && break; sleep 0.1; done
mkdir -p "$HOME/.tervix"
printf '[default]\napi_url = http://127.0.0.1:%s\napi_key = k-demo\n' "$(cat "$plane/port")" >"$HOME/.tervix/config"
# Read the log store from a minute back, so lines the earlier steps wrote are posted too.
printf '{"last_timestamp":"%s"}\n' "$(date -u -d '-1 minute' '+%Y-%m-%d %H:%M:%S+0000')" \
  >"$HOME/.tervix/network-monitor-cursor.json"
TERVIX_FLOW_UPLOADER_TIME_SCALE=20 "$bin/TervixFlowUploader" >/dev/null 2>&1 &
uploader_pid=$!
for _ in $(seq 100); do
  [ -f "$plane/captures-0.json" ] && { [ -f "$plane/flows-0.json" ] || ! grep -rqs "ai-flow process=" "$TERVIX_SANDBOX_ROOT/var/log/tervix-unified-log"; } && break
  sleep 0.2
done
kill "$uploader_pid" "$plane_pid" 2>/dev/null || true
wait "$uploader_pid" "$plane_pid" 2>/dev/null || true
for kind in captures flows; do
  if [ -f "$plane/$kind-0.json" ]; then
    echo "  POST /api/tervix/v1/endpoint/$kind/:"
    echo "    $(cat "$plane/$kind-0.json")"
  fi
done
