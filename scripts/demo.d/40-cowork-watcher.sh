# The Cowork watcher: TervixCoworkWatcher finds a Cowork session through the desktop
# application's session index in the sandbox home, reads its transcript and reports it to a
# local stand-in control plane that keeps what it receives; the step prints the run, the steps
# and the model call that arrived, then stops both.
# shellcheck disable=SC2154 # $bin, $sandbox and HOME are set by scripts/demo.sh
echo "TervixCoworkWatcher (Cowork watcher), one short session:"
cowork="$sandbox/cowork-demo"
mkdir -p "$cowork" "$HOME/.tervix"
received="$cowork/received.jsonl"
cowork_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$cowork_port" "$received" >/dev/null 2>&1 <<'PY' &
import datetime, http.server, json, sys
port, received = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", 0))) or b"{}")
        answer = {}
        if self.path == "/api/v1/observe/runs/daily/":
            today = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
            answer = {"run_id": "run-demo-1", "workflow_id": "wf-demo", "date": today, "created": True}
        with open(received, "a") as f:
            f.write(json.dumps({"path": self.path, "body": body, "answer": answer}) + "\n")
        data = json.dumps(answer).encode()
        self.send_response(200); self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data))); self.end_headers(); self.wfile.write(data)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
cowork_plane_pid=$!
for _ in $(seq 300); do (exec 3<>"/dev/tcp/127.0.0.1/$cowork_port") 2>/dev/null && break; sleep 0.05; done

printf '[claude-cowork]\napi_url = http://127.0.0.1:%s\napi_key = demo-key\nagent_slug = demo-cowork\n' \
  "$cowork_port" > "$HOME/.tervix/config"
chmod 0600 "$HOME/.tervix/config"
rm -f "$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup/enroll-config.json"
index="$HOME/Library/Application Support/Claude/claude-code-sessions/demo-org"
mkdir -p "$index" "$HOME/.claude/projects/-Users-demo-work"
echo '{"cliSessionId":"demo-session-1"}' > "$index/local_demo.json"
cat > "$HOME/.claude/projects/-Users-demo-work/demo-session-1.jsonl" <<'JSONL'
{"type":"system","subtype":"init","session_id":"demo-session-1","model":"claude-sonnet-4","cwd":"/Users/demo/work"}
{"type":"user","uuid":"u-1","session_id":"demo-session-1","message":{"role":"user","content":"List the files here"}}
{"type":"assistant","uuid":"a-1","session_id":"demo-session-1","message":{"id":"msg-1","model":"claude-sonnet-4","content":[{"type":"text","text":"There are three files."}],"usage":{"input_tokens":42,"output_tokens":7}}}
{"type":"result","subtype":"success","uuid":"r-1","session_id":"demo-session-1","duration_ms":900,"num_turns":1}
JSONL
# --from-start: the transcript is already there, and would otherwise be followed from its end.
TERVIX_API_KEY=demo "$bin/TervixCoworkWatcher" --poll 0.2 --from-start >/dev/null 2>&1 &
cowork_pid=$!
for _ in $(seq 200); do
  steps=$(grep -c '/steps/' "$received" 2>/dev/null || true)
  [ "${steps:-0}" -ge 3 ] && break
  sleep 0.05
done
kill "$cowork_pid" "$cowork_plane_pid" 2>/dev/null || true
wait "$cowork_pid" "$cowork_plane_pid" 2>/dev/null || true

if [ -f "$received" ]; then
  echo "  run:"
  jq -c 'select(.path == "/api/v1/observe/runs/daily/") | {request: .body, answer}' "$received" | sed 's/^/    /'
  echo "  steps:"
  jq -c 'select(.path | endswith("/steps/")) | .body.steps[] | {step_name, position}' "$received" | sed 's/^/    /'
  echo "  model call:"
  jq -c 'select(.path | endswith("/llm-calls/")) | .body.calls[] | {model, tokens_in, tokens_out, prompt_preview}' \
    "$received" | sed 's/^/    /'
else
  echo "  (nothing received)"
fi
