# The Cowork watcher: TervixCoworkWatcher finds a Cowork session through the desktop
# application's session index in the sandbox home, reads its transcript and reports it to the
# stand-in control plane; the step prints the run, the steps and the model call that arrived.
# shellcheck shell=bash disable=SC2154 # the helpers and $bin, $plane_url come from scripts/demo.sh
title "TervixCoworkWatcher (Cowork watcher), one short session"
mkdir -p "$HOME/.tervix"
printf '[claude-cowork]\napi_url = %s\napi_key = demo-key\nagent_slug = demo-cowork\n' "$plane_url" \
  >"$HOME/.tervix/config"
chmod 0600 "$HOME/.tervix/config"
rm -f "$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup/enroll-config.json"
index="$HOME/Library/Application Support/Claude/claude-code-sessions/demo-org"
mkdir -p "$index" "$HOME/.claude/projects/-Users-demo-work"
echo '{"cliSessionId":"demo-session-1"}' >"$index/local_demo.json"
cat >"$HOME/.claude/projects/-Users-demo-work/demo-session-1.jsonl" <<'JSONL'
{"type":"system","subtype":"init","session_id":"demo-session-1","model":"claude-sonnet-4","cwd":"/Users/demo/work"}
{"type":"user","uuid":"u-1","session_id":"demo-session-1","message":{"role":"user","content":"List the files here"}}
{"type":"assistant","uuid":"a-1","session_id":"demo-session-1","message":{"id":"msg-1","model":"claude-sonnet-4","content":[{"type":"text","text":"There are three files."}],"usage":{"input_tokens":42,"output_tokens":7}}}
{"type":"result","subtype":"success","uuid":"r-1","session_id":"demo-session-1","duration_ms":900,"num_turns":1}
JSONL
# --from-start: the transcript is already there, and would otherwise be followed from its end.
TERVIX_API_KEY=demo spawn "$bin/TervixCoworkWatcher" --poll 0.2 --from-start >/dev/null 2>&1
steps_path=/api/v1/observe/runs/run-demo-1/steps/
reported() { [ "$(requests_to "$steps_path" | wc -l)" -ge 3 ] && [ -n "$(requests_to /api/v1/observe/runs/run-demo-1/llm-calls/)" ]; }
wait_until 60 reported ||
  fail "the watcher did not report the session's three steps and its model call"
echo "run:"
requests_to /api/v1/observe/runs/daily/ | jq -c '.body' | indent
echo "steps:"
requests_to "$steps_path" | jq -c '.body.steps[] | {step_name, position}' | indent
echo "model call:"
requests_to /api/v1/observe/runs/run-demo-1/llm-calls/ | jq -c '.body.calls[] | {model, tokens_in, tokens_out, prompt_preview}' |
  indent
