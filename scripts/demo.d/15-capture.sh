# The capture road: curl sends a chat request to "api.openai.com", which a mapped loopback
# port sends through the extension to a local TLS server answering like an AI service. The
# extension ends curl's TLS with its device CA, checks the local server against its own
# trust, and uploads the redacted capture record to the stand-in control plane.
# shellcheck shell=bash disable=SC2154 # the helpers and $bin, $sandbox, $plane_url come from scripts/demo.sh
title "TervixProxyExtension (interception proxy), capturing one chat exchange"
road="$sandbox/capture-demo"
state="$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup"
mkdir -p "$road" "$state"
chmod 0755 "$state"
certificates() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=Demo Upstream CA" \
    -keyout "$road/ca.key" -out "$road/upstream-ca.pem" 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=api.openai.com" \
      -keyout "$road/upstream.key" -out "$road/upstream.csr" 2>/dev/null &&
    openssl x509 -req -in "$road/upstream.csr" -CA "$road/upstream-ca.pem" -CAkey "$road/ca.key" -CAcreateserial \
      -days 1 -extfile <(printf 'subjectAltName=DNS:api.openai.com\n') -out "$road/upstream.pem" 2>/dev/null
}
certificates || fail "openssl could not make the upstream's certificates"

# A local AI-style answer over TLS.
upstream_port=$(free_port)
spawn python3 - "$upstream_port" "$road" >/dev/null 2>&1 <<'PY'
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
wait_until 30 listening "$upstream_port" || fail "the local AI server did not listen"

printf '{"enabled":true,"intercept_hosts":["openai.com"]}' >"$state/capture-policy.json"
chmod 0644 "$state/capture-policy.json"
printf '{"api_url":"%s","api_key":"demo-key"}' "$plane_url" >"$state/enroll-config.json"
chmod 0600 "$state/enroll-config.json"

SSL_CERT_FILE="$road/upstream-ca.pem" TERVIX_NE_DRIVER=inprocess-portmap \
  TERVIX_NE_PORTMAP_REMOTE="127.0.0.1:$upstream_port" TERVIX_NE_PORTMAP_PORT_FILE="$road/port" \
  spawn "$bin/TervixProxyExtension" >/dev/null 2>&1
serving() { [ -s "$road/port" ] && [ -s "$state/ca.pem" ]; }
wait_until 30 serving || fail "the extension did not take its port"
answer=$(curl -sS --max-time 20 --cacert "$state/ca.pem" \
  --connect-to "api.openai.com:443:127.0.0.1:$(cat "$road/port")" -H 'content-type: application/json' \
  -d '{"model":"gpt-4o","messages":[{"role":"user","content":"Say hello to alice@example.com"}]}' \
  https://api.openai.com/v1/chat/completions 2>&1)
echo "curl (trusting only the device CA) -> $answer"
[[ $answer == *"Hello from the demo upstream"* ]] || fail "curl got no answer through the interception"
show_capture gpt-4o '{host, provider, method, path, model, prompt_tokens, completion_tokens, request_body, dlp_findings}'
