# The capture road with the real traffic redirection, inside a private network namespace: the
# extension installs its nftables redirect there, curl's request to api.openai.com (resolved to
# a local TLS server on 10.77.0.1) is taken by the redirect, intercepted with the device CA,
# and the redacted capture record reaches a stand-in control plane on the namespace's loopback.
# shellcheck disable=SC2154 # $bin, $sandbox, HOME and TERVIX_SANDBOX_ROOT are set by scripts/demo.sh
echo "TervixProxyExtension with the real traffic redirection, capturing one chat exchange:"
ns="tervix-demo-$$"
# Background programs are started with ip netns exec itself (no function, no subshell), so
# that $! is the program and kill reaches it.
in_ns() { ip netns exec "$ns" "$@"; }
if [ "$(id -u)" != 0 ] || ! command -v nft >/dev/null || ! ip netns add "$ns" 2>/dev/null; then
  echo "  skipped: a network namespace with nftables needs root, ip and nft"
  return 0
fi
if ! { in_ns ip link set lo up && in_ns ip addr add 10.77.0.1/32 dev lo && in_ns nft list tables; } >/dev/null 2>&1; then
  ip netns del "$ns" 2>/dev/null || true
  echo "  skipped: the network namespace cannot be set up here"
  return 0
fi
road="$sandbox/namespace-demo"
state="$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup"
prefs="$TERVIX_SANDBOX_ROOT/Library/Preferences/dev.tervix.networkextension"
mkdir -p "$road" "$state" "$prefs"
chmod 0755 "$state" "$prefs"
# A self-signed certificate for the upstream, which is its own trust anchor for the extension.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=api.openai.com" \
  -addext "subjectAltName=DNS:api.openai.com" -keyout "$road/upstream.key" -out "$road/upstream.pem" 2>/dev/null

# One program serves both peers inside the namespace: the AI-style answer over TLS on
# 10.77.0.1:443, and the control plane on loopback port 8080 that keeps the captures batch.
ip netns exec "$ns" python3 - "$road" >/dev/null 2>&1 <<'PY' &
import http.server, ssl, sys, threading
road = sys.argv[1]
answer = b'{"model":"m1","choices":[{"message":{"role":"assistant","content":"Hello through the redirect"}}],"usage":{"prompt_tokens":9,"completion_tokens":4}}'
class Peer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", 0)))
        reply = answer if self.server.server_port == 443 else b"{}"
        if self.path.endswith("/captures/"):
            open(road + "/captures.json", "wb").write(body)
        self.send_response(200); self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(reply))); self.end_headers(); self.wfile.write(reply)
    def log_message(self, *a): pass
upstream = http.server.ThreadingHTTPServer(("10.77.0.1", 443), Peer)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(road + "/upstream.pem", road + "/upstream.key")
upstream.socket = context.wrap_socket(upstream.socket, server_side=True)
threading.Thread(target=upstream.serve_forever, daemon=True).start()
http.server.ThreadingHTTPServer(("127.0.0.1", 8080), Peer).serve_forever()
PY
peers_pid=$!
# Python starts slowly on a busy machine: wait until the control plane (bound last) listens.
for _ in $(seq 300); do in_ns bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' 2>/dev/null && break; sleep 0.05; done

printf '{"enabled":true,"intercept_hosts":["openai.com"]}' > "$state/capture-policy.json"
chmod 0644 "$state/capture-policy.json"
printf '{"api_url":"http://127.0.0.1:8080","api_key":"demo-key"}' > "$state/enroll-config.json"
chmod 0600 "$state/enroll-config.json"
# The saved configuration the setup application would leave: start the transparent proxy.
printf '{"enabled":true,"providerBundleIdentifier":"dev.tervix.setup.proxymonitor","request":"start","serverAddress":"Tervix"}' \
  > "$prefs/transparent-proxy.json"
chmod 0644 "$prefs/transparent-proxy.json"
rm -f "$prefs/transparent-proxy-status.json"  # an earlier step's status must not count

ip netns exec "$ns" env SSL_CERT_FILE="$road/upstream.pem" "$bin/TervixProxyExtension" >/dev/null 2>&1 &
extension_pid=$!
for _ in $(seq 200); do
  grep -q '"status":3' "$prefs/transparent-proxy-status.json" 2>/dev/null && [ -s "$state/ca.pem" ] && break
  sleep 0.05
done
echo "  redirect installed: $(in_ns nft list table inet tervix_proxy 2>/dev/null | grep -o 'tcp dport 443 redirect to :[0-9]*' | head -1)"
answer=$(in_ns curl -s --max-time 10 --cacert "$state/ca.pem" --resolve api.openai.com:443:10.77.0.1 \
  -d '{"model":"m1","messages":[{"role":"user","content":"Say hello to a@b.co"}]}' \
  https://api.openai.com/v1/chat/completions || true)
echo "  curl (trusting only the device CA) -> ${answer:-no answer}"
for _ in $(seq 200); do [ -s "$road/captures.json" ] && break; sleep 0.05; done
echo "  capture record the local control plane received:"
jq -c '.captures[0] | del(.occurred_at)' "$road/captures.json" 2>/dev/null | sed 's/^/    /' || echo "    none arrived"
kill "$extension_pid" "$peers_pid" 2>/dev/null || true
wait "$extension_pid" "$peers_pid" 2>/dev/null || true
ip netns del "$ns" 2>/dev/null || true
