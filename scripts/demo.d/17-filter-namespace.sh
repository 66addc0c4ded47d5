# The content filter on the real packet queue, inside a private network namespace: the filter
# installs its rules there, curl's request to api.openai.com (resolved to a local TLS server on
# 10.77.0.1) is held for its ClientHello, allowed, and logged as one "ai-flow" line in the
# sandbox's log store.
# shellcheck shell=bash disable=SC2154 # the helpers and $bin, $sandbox come from scripts/demo.sh
title "TervixFilterExtension on the kernel's packet queue, logging one AI flow"
ns="tervix-filter-demo-$$"
make_namespace "$ns" || skip "a private network namespace with nftables needs root, ip and nft"
ip netns exec "$ns" ip addr add 10.77.0.1/32 dev lo || fail "the namespace's address could not be set"
road="$sandbox/filter-demo"
prefs="$TERVIX_SANDBOX_ROOT/Library/Preferences/dev.tervix.networkextension"
mkdir -p "$road" "$prefs"
chmod 0755 "$prefs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=api.openai.com" \
  -addext "subjectAltName=DNS:api.openai.com" -keyout "$road/server.key" -out "$road/server.pem" 2>/dev/null ||
  fail "openssl could not make the server's certificate"
spawn ip netns exec "$ns" python3 - "$road" >/dev/null 2>&1 <<'PY'
import http.server, ssl, sys
road = sys.argv[1]
class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("content-length", "2"); self.end_headers(); self.wfile.write(b"ok")
    def log_message(self, *a): pass
server = http.server.ThreadingHTTPServer(("10.77.0.1", 443), Page)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(road + "/server.pem", road + "/server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
wait_until 30 ip netns exec "$ns" bash -c 'exec 3<>/dev/tcp/10.77.0.1/443' 2>/dev/null ||
  fail "the local TLS server did not listen in the namespace"

# The saved configuration the setup application would leave: the filter on, filtering sockets.
printf '{"enabled":true,"filterSockets":true,"providerBundleIdentifier":"dev.tervix.setup.flowmonitor"}' \
  >"$prefs/content-filter.json"
chmod 0644 "$prefs/content-filter.json"
spawn ip netns exec "$ns" "$bin/TervixFilterExtension" >/dev/null 2>&1
wait_until 30 logged "Tervix filter started" >/dev/null || fail "the filter did not start"
answer=$(ip netns exec "$ns" curl -sS -k --max-time 20 --resolve api.openai.com:443:10.77.0.1 https://api.openai.com/ 2>&1)
echo "curl -> $answer"
[ "$answer" = ok ] || fail "curl's request did not pass the filter"
wait_until 30 logged "ai-flow process=curl" >/dev/null || fail "the filter logged no ai-flow line"
echo "its line in the sandbox's log store (var/log/tervix-unified-log):"
logged "ai-flow process=curl" | cut -f6- | indent
rm -f "$prefs/content-filter.json"
