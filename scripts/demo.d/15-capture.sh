# The capture road: curl sends a chat request to "api.openai.com", which a mapped loopback
# port sends through the extension to a local TLS server answering like an AI service. The
# extension ends curl's TLS with its device CA, checks the local server against its own
# trust, and uploads the redacted capture record to a local stand-in control plane, which
# prints what it received.
# shellcheck disable=SC2154 # $bin, $sandbox, HOME and TERVIX_SANDBOX_ROOT are set by scripts/demo.sh
echo "TervixProxyExtension (interception proxy), capturing one chat exchange:"
road="$sandbox/capture-demo"
state="$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup"
mkdir -p "$road/www/v1/chat" "$state"
chmod 0755 "$state"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=Demo Upstream CA" \
  -keyout "$road/ca.key" -out "$road/upstream-ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=api.openai.com" \
  -keyout "$road/upstream.key" -out "$road/upstream.csr" 2>/dev/null
printf 'subjectAltName=DNS:api.openai.com\n' > "$road/ext.cnf"
openssl x509 -req -in "$road/upstream.csr" -CA "$road/upstream-ca.pem" -CAkey "$road/ca.key" -CAcreateserial \
  -days 1 -extfile "$road/ext.cnf" -out "$road/upstream.pem" 2>/dev/null

upstream_port=$(free_port)
plane_port=$(free_port)
# A local AI-style answer over TLS, and a stand-in control plane that keeps the captures batch.
python3 - "$upstream_port" "$road" >/dev/null 2>&1 <<'PY' &
import http.server, ssl, sys
port, road = int(sys.argv[1]), sys.argv[2]
answer = b'{"model":"gpt-4o","choices":[{"message":{"role":"assistant","content":"Hello from the demo upstream"}}],"usage":{"prompt_tokens":12,"completion_tokens":5}}'
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(200); self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(answer))); self.end_headers(); self.wfile.write(answer)
    def log_message(self, *a): pass
server = http.server.HTTPServer(("127.0.0.1", port), H)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(road + "/upstream.pem", road + "/upstream.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
upstream_pid=$!
python3 - "$plane_port" "$road/captures.json" >/dev/null 2>&1 <<'PY' &
import http.server, sys
port, out = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", 0)))
        if self.path.endswith("/captures/"):
            open(out, "wb").write(body)
        self.send_response(200); self.send_header("content-length", "2"); self.end_headers(); self.wfile.write(b"{}")
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
PY
plane_pid=$!
# Python starts slowly on a busy machine: wait until both servers listen.
for port in "$upstream_port" "$plane_port"; do
  for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
done

printf '{"enabled":true,"intercept_hosts":["openai.com"]}' > "$state/capture-policy.json"
chmod 0644 "$state/capture-policy.json"
printf '{"api_url":"http://127.0.0.1:%s","api_key":"demo-key"}' "$plane_port" > "$state/enroll-config.json"
chmod 0600 "$state/enroll-config.json"

SSL_CERT_FILE="$road/upstream-ca.pem" TERVIX_NE_DRIVER=inprocess-portmap \
  TERVIX_NE_PORTMAP_REMOTE="127.0.0.1:$upstream_port" TERVIX_NE_PORTMAP_PORT_FILE="$road/port" \
  "$bin/TervixProxyExtension" >/dev/null 2>&1 &
capture_pid=$!
for _ in $(seq 200); do [ -s "$road/port" ] && [ -s "$state/ca.pem" ] && break; sleep 0.05; done
answer=$(curl -s --max-time 10 --cacert "$state/ca.pem" \
  --connect-to "api.openai.com:443:127.0.0.1:$(cat "$road/port" 2>/dev/null || echo 1)" \
  -H 'content-type: application/json' \
  -d '{"model":"gpt-4o","messages":[{"role":"user","content":"Say hello to alice@example.com"}]}' \
  https://api.openai.com/v1/chat/completions || true)
echo "  curl -> ${answer:-no answer}"
for _ in $(seq 200); do [ -s "$road/captures.json" ] && break; sleep 0.05; done
if [ -s "$road/captures.json" ]; then
  echo "  capture record received by the local control plane:"
  jq -c '.captures[0] | {host, provider, method, path, model, prompt_tokens, completion_tokens, request_body, response_body, dlp_findings}' \
    "$road/captures.json" | sed 's/^/    /'
else
  echo "  no capture record arrived"
fi
kill "$capture_pid" "$upstream_pid" "$plane_pid" 2>/dev/null || true
wait "$capture_pid" "$upstream_pid" "$plane_pid" 2>/dev/null || true
