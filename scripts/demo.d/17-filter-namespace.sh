# The content filter on the real packet queue, inside a private network namespace: the filter
# installs its rules there, curl's request to api.openai.com (resolved to a local TLS server on
# 10.77.0.1) is held for its ClientHello, allowed, and logged as one "ai-flow" line in the
# sandbox's log store.
# shellcheck disable=SC2154 # $bin, $sandbox, HOME and TERVIX_SANDBOX_ROOT are set by scripts/demo.sh
echo "TervixFilterExtension on the kernel's packet queue, logging one AI flow:"
ns="tervix-filter-demo-$$"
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
road="$sandbox/filter-demo"
prefs="$TERVIX_SANDBOX_ROOT/Library/Preferences/dev.tervix.networkextension"
logs="$TERVIX_SANDBOX_ROOT/var/log/tervix-unified-log"
mkdir -p "$road" "$prefs"
chmod 0755 "$prefs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=api.openai.com" \
  -addext "subjectAltName=DNS:api.openai.com" -keyout "$road/server.key" -out "$road/server.pem" 2>/dev/null
ip netns exec "$ns" python3 - "$road" >/dev/null 2>&1 <<'PY' &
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
server_pid=$!
for _ in $(seq 300); do in_ns bash -c 'exec 3<>/dev/tcp/10.77.0.1/443' 2>/dev/null && break; sleep 0.05; done

# The saved configuration the setup application would leave: the filter on, filtering sockets.
printf '{"enabled":true,"filterSockets":true,"providerBundleIdentifier":"dev.tervix.setup.flowmonitor"}' \
  > "$prefs/content-filter.json"
chmod 0644 "$prefs/content-filter.json"
ip netns exec "$ns" "$bin/TervixFilterExtension" >/dev/null 2>&1 &
filter_pid=$!
for _ in $(seq 200); do grep -qs "Tervix filter started" "$logs"/*/entries.log && break; sleep 0.05; done
answer=$(in_ns curl -sk --max-time 10 --resolve api.openai.com:443:10.77.0.1 https://api.openai.com/ || true)
echo "  curl -> ${answer:-no answer}"
for _ in $(seq 100); do grep -qs "ai-flow process=curl" "$logs"/*/entries.log && break; sleep 0.05; done
echo "  its line in the log store:"
grep -hs "ai-flow process=curl" "$logs"/*/entries.log | cut -f6- | sed 's/^/    /' || echo "    none written"
kill "$filter_pid" "$server_pid" 2>/dev/null || true
wait "$filter_pid" "$server_pid" 2>/dev/null || true
ip netns del "$ns" 2>/dev/null || true
