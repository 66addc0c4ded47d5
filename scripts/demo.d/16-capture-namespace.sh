# The capture road with the real traffic redirection, inside a private network namespace: the
# extension installs its nftables redirect there, curl's request to api.openai.com (resolved to
# a local TLS server on 10.77.0.1) is taken by the redirect, intercepted with the device CA,
# and the redacted capture record reaches the stand-in control plane, which runs a second
# instance on the namespace's loopback, keeping its captures with the first.
# shellcheck shell=bash disable=SC2154 # the helpers and $bin, $sandbox, $scripts come from scripts/demo.sh
title "TervixProxyExtension with the real traffic redirection, capturing one chat exchange"
ns="tervix-demo-$$"
make_namespace "$ns" || skip "a private network namespace with nftables needs root, ip and nft"
ip netns exec "$ns" ip addr add 10.77.0.1/32 dev lo || fail "the namespace's address could not be set"
road="$sandbox/namespace-demo"
state="$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup"
prefs="$TERVIX_SANDBOX_ROOT/Library/Preferences/dev.tervix.networkextension"
mkdir -p "$road" "$state" "$prefs"
chmod 0755 "$state" "$prefs"
# A self-signed certificate for the upstream, which is its own trust anchor for the extension.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=api.openai.com" \
  -addext "subjectAltName=DNS:api.openai.com" -keyout "$road/upstream.key" -out "$road/upstream.pem" 2>/dev/null ||
  fail "openssl could not make the upstream's certificate"

# Programs are started with ip netns exec itself, which becomes the program: kill reaches it.
spawn ip netns exec "$ns" python3 - "$road" >/dev/null 2>&1 <<'PY'
import http.server, ssl, sys
road = sys.argv[1]
answer = b'{"model":"m1","choices":[{"message":{"role":"assistant","content":"Hello through the redirect"}}],"usage":{"prompt_tokens":9,"completion_tokens":4}}'
class Upstream(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(200); self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(answer))); self.end_headers(); self.wfile.write(answer)
    def log_message(self, *a): pass
server = http.server.ThreadingHTTPServer(("10.77.0.1", 443), Upstream)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(road + "/upstream.pem", road + "/upstream.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
spawn ip netns exec "$ns" python3 "$scripts/demo-control-plane.py" "$sandbox/plane" --port-file "$road/plane.port" \
  >/dev/null 2>&1
wait_until 30 nonempty "$road/plane.port" || fail "the control plane did not start in the namespace"
wait_until 30 ip netns exec "$ns" bash -c 'exec 3<>/dev/tcp/10.77.0.1/443' 2>/dev/null ||
  fail "the local AI server did not listen in the namespace"

printf '{"enabled":true,"intercept_hosts":["openai.com"]}' >"$state/capture-policy.json"
chmod 0644 "$state/capture-policy.json"
printf '{"api_url":"http://127.0.0.1:%s","api_key":"demo-key"}' "$(cat "$road/plane.port")" >"$state/enroll-config.json"
chmod 0600 "$state/enroll-config.json"
# The saved configuration the setup application would leave: start the transparent proxy.
printf '{"enabled":true,"providerBundleIdentifier":"dev.tervix.setup.proxymonitor","request":"start","serverAddress":"Tervix"}' \
  >"$prefs/transparent-proxy.json"
chmod 0644 "$prefs/transparent-proxy.json"
rm -f "$prefs/transparent-proxy-status.json" # an earlier step's status must not count

spawn ip netns exec "$ns" env SSL_CERT_FILE="$road/upstream.pem" "$bin/TervixProxyExtension" >/dev/null 2>&1
connected() { grep -qs '"status":3' "$prefs/transparent-proxy-status.json" && [ -s "$state/ca.pem" ]; }
wait_until 30 connected ||
  fail "the extension did not report its tunnel connected"
redirect=$(ip netns exec "$ns" nft list table inet tervix_proxy 2>/dev/null | grep -o 'tcp dport 443 redirect to :[0-9]*' | head -1)
echo "redirect installed in the namespace: ${redirect:-none}"
[ -n "$redirect" ] || fail "the extension installed no redirect"
answer=$(ip netns exec "$ns" curl -sS --max-time 20 --cacert "$state/ca.pem" --resolve api.openai.com:443:10.77.0.1 \
  -d '{"model":"m1","messages":[{"role":"user","content":"Say hello to a@b.co"}]}' \
  https://api.openai.com/v1/chat/completions 2>&1)
echo "curl (trusting only the device CA) -> $answer"
[[ $answer == *"Hello through the redirect"* ]] || fail "curl got no answer through the redirect"
show_capture m1 'del(.occurred_at)'
