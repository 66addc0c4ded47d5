# The setup application's headless role: the staged bundle's "Tervix Setup --background" brings
# a managed machine up against the stand-in control plane named in the sandbox's managed
# preferences. No transparent-proxy configuration is saved, so no redirect is installed, and the
# run ends after its bring-up: it waits up to 45 s for a tunnel that never comes in the sandbox.
# The step prints its "tervix: " lines, the files it wrote and the policy poller it started.
# shellcheck shell=bash disable=SC2154 # the helpers and $bundle, $plane_url come from scripts/demo.sh
title "Tervix Setup --background (headless bring-up of a managed machine; it waits up to 45 s for a tunnel that never comes in the sandbox)"
run="$sandbox/setup-background"
mkdir -p "$run"
managed="$TERVIX_SANDBOX_ROOT/Library/Managed Preferences"
mkdir -p "$managed"
cat >"$managed/dev.tervix.setup.proxymonitor.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>api_url</key><string>$plane_url</string>
<key>api_key</key><string>demo-managed-key</string>
<key>capture_enabled</key><integer>1</integer>
<key>intercept_hosts</key><array><string>demo-ai.example</string></array>
</dict></plist>
PLIST
chmod 0644 "$managed/dev.tervix.setup.proxymonitor.plist"
# A fresh machine: no enrolment, capture policy or catalog from the earlier steps.
state="$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup"
rm -f "$state/device-identity.json" "$state/capture-policy.json" "$state/catalog.json" "$state/enroll-config.json"
# Nor the proxy configuration the namespace step saved: with one, the run would stay on as the
# tunnel keeper.
rm -f "$TERVIX_SANDBOX_ROOT/Library/Preferences/dev.tervix.networkextension/"{transparent-proxy,transparent-proxy-status,content-filter}.json

asked_from=$(($(wc -l <"$sandbox/plane/requests.jsonl") + 1))
# Bounded all the same (the bring-up waits at most 45 s and the inventory 20 s more), in the
# terminal's process group so that Ctrl-C reaches it.
setup_status=0
timeout --foreground 180 "$bundle/Contents/MacOS/Tervix Setup" --background 2>"$run/stderr" >/dev/null ||
  setup_status=$?
echo "exit status $setup_status; its \"tervix: \" lines:"
grep '^tervix: ' "$run/stderr" | indent
[ "$setup_status" = 0 ] || fail "Tervix Setup --background exited with status $setup_status"
for name in enroll-config.json capture-policy.json catalog.json device-identity.json; do
  echo "$(sandboxed "$state/$name"):"
  [ -f "$state/$name" ] || fail "$name was not written"
  sed 's/"api_key":"[^"]*"/"api_key":"***"/; s/"device_token":"[^"]*"/"device_token":"***"/' "$state/$name" | indent
  echo
done
echo "what the control plane was asked, each once, in order:"
tail -n "+$asked_from" "$sandbox/plane/requests.jsonl" | jq -r '"\(.method) \(.path)"' | awk '!seen[$0]++' | indent
launchctl_tool="$bundle/Contents/Helpers/platform/launchctl"
echo "launchctl print gui/$(id -u)/dev.tervix.policy-daemon:"
"$launchctl_tool" print "gui/$(id -u)/dev.tervix.policy-daemon" >"$run/poller" 2>&1
indent <"$run/poller"
grep -q 'state = running' "$run/poller" || fail "the bring-up left the policy poller not running"
