# The policy poller: TervixPolicyDaemon long-polls a local stand-in control plane named in the
# sandbox's profile file, stores the policy it answers with, fetches the effective guard
# settings and derives the capture policy; the step shows what it wrote, then stops it.
# shellcheck disable=SC2154 # $bin, $sandbox, HOME and TERVIX_SANDBOX_ROOT are set by scripts/demo.sh
echo "TervixPolicyDaemon (policy poller), one poll cycle:"
poller="$sandbox/policy-demo"
mkdir -p "$poller" "$HOME/.tervix"
poller_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The policy at once; a poll that already has its tag is held a moment and answered 304.
python3 - "$poller_port" >/dev/null 2>&1 <<'PY' &
import http.server, sys, time
port = int(sys.argv[1])
policy = b'{"etag":"v1","block_domains":["blocked.example"],"guard_config":{"capture":{"enabled":true,"hosts":["api.openai.com","api.anthropic.com"]}}}'
effective = b'{"effective":{"mode":"observe"},"hooks":{"claude_code":{"enabled":true}}}'
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/api/tervix/v1/connect/guard-config/"):
            if self.headers.get("If-None-Match") == '"v1"':
                time.sleep(1); self.send_response(304); self.end_headers(); return
            body = policy
        elif self.path.startswith("/api/tervix/v1/guard/effective/"):
            body = effective
        else:
            self.send_response(404); self.send_header("content-length", "0"); self.end_headers(); return
        self.send_response(200); self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
poller_plane_pid=$!
for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$poller_port") 2>/dev/null && break; sleep 0.05; done

printf '[connect]\napi_url = http://127.0.0.1:%s\napi_key = demo-key\nagent_slug = demo-team\n' "$poller_port" \
  > "$HOME/.tervix/config"
chmod 0600 "$HOME/.tervix/config"
# The earlier steps' managed enrolment file would take precedence over the profile file.
state="$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup"
rm -f "$state/enroll-config.json"
# The key in the environment keeps the poller off the enrolled-device lookup.
TERVIX_API_KEY=demo "$bin/TervixPolicyDaemon" >/dev/null 2>&1 &
poller_pid=$!
activity="$HOME/.tervix/logs/policy-daemon.activity.jsonl"
# The first cycle is done when the next poll (a few seconds later) has been answered with 304.
for _ in $(seq 400); do grep -q '"status":304' "$activity" 2>/dev/null && break; sleep 0.05; done
kill "$poller_pid" "$poller_plane_pid" 2>/dev/null || true
wait "$poller_pid" "$poller_plane_pid" 2>/dev/null || true

for file in "$HOME/.tervix/policy.json" "$HOME/.tervix/guard-effective.json" "$state/capture-policy.json"; do
  echo "  ${file#"$sandbox/"}:"
  if [ -f "$file" ]; then sed 's/^/    /' "$file"; echo; else echo "    (not written)"; fi
done
echo "  activity lines:"
if [ -f "$activity" ]; then jq -c '{method, url, status, ms, bytes}' "$activity" | sed 's/^/    /'; fi
