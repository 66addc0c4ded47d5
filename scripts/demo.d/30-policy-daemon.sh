# The policy poller: TervixPolicyDaemon long-polls the stand-in control plane named in the
# sandbox's profile file, stores the policy it answers with, fetches the effective guard
# settings and derives the capture policy; the step shows what it wrote, then stops it.
# shellcheck shell=bash disable=SC2154 # the helpers and $bin, $plane_url come from scripts/demo.sh
title "TervixPolicyDaemon (policy poller), one poll cycle"
mkdir -p "$HOME/.tervix"
printf '[connect]\napi_url = %s\napi_key = demo-key\nagent_slug = demo-team\n' "$plane_url" >"$HOME/.tervix/config"
chmod 0600 "$HOME/.tervix/config"
# The earlier steps' managed enrolment file would take precedence over the profile file.
state="$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup"
rm -f "$state/enroll-config.json"
# The key in the environment keeps the poller off the enrolled-device lookup.
TERVIX_API_KEY=demo spawn "$bin/TervixPolicyDaemon" >/dev/null 2>&1
activity="$HOME/.tervix/logs/policy-daemon.activity.jsonl"
# The first cycle is done when the next poll (a few seconds later) has been answered with 304.
wait_until 60 grep -qs '"status":304' "$activity" || fail "the poller did not complete a poll cycle"
for file in "$HOME/.tervix/policy.json" "$HOME/.tervix/guard-effective.json" "$state/capture-policy.json"; do
  echo "$(sandboxed "$file"):"
  [ -f "$file" ] || fail "$(sandboxed "$file") was not written"
  indent <"$file"
  echo
done
echo "activity lines:"
jq -c '{method, url, status, ms, bytes}' "$activity" | indent
grep -q '"api.openai.com","api.anthropic.com"' "$state/capture-policy.json" ||
  fail "the capture policy was not derived from the policy"
