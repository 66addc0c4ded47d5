# tvx-hook answering two Claude Code events, as Claude Code runs it: the event as JSON on
# standard input, the answer on standard output. No control plane is configured in the
# sandbox, so the hook reports nothing and lets the agent go on.
# shellcheck shell=bash disable=SC2154 # the helpers and $bin come from scripts/demo.sh
title "tvx-hook (coding-agent hook), unconfigured"
hook_event() {
  local reply status
  reply=$(printf '%s' "$2" | "$bin/tvx-hook" --profile claude-code) && status=0 || status=$?
  echo "$1 -> $reply (exit status $status)"
  if [ "$status" != 0 ] || [ "$reply" != '{"continue":true}' ]; then fail "$1 was not answered {\"continue\":true}"; fi
}
hook_event SessionStart \
  '{"hook_event_name":"SessionStart","session_id":"demo-session","cwd":"/tmp/demo","source":"startup","model":"demo-model"}'
hook_event UserPromptSubmit \
  '{"hook_event_name":"UserPromptSubmit","session_id":"demo-session","prompt":"List the files here"}'
hook_event "empty input" ''
