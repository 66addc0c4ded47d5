# The setup application's headless role: the staged bundle's "Tervix Setup --background" brings
# a managed machine up against a local stand-in control plane (a small python3 server) named
# in the sandbox's managed preferences. No transparent-proxy configuration is saved, so no
# redirect is installed and the run ends after its bring-up (about 45 s: it waits for a tunnel
# that never comes). The step prints its "tervix: " lines, the files it wrote and the policy
# poller it started, then stops the service supervisor and everything it started.
# shellcheck disable=SC2154 # $build, $sandbox, HOME and TERVIX_SANDBOX_ROOT are set by scripts/demo.sh
echo "Tervix Setup --background (headless bring-up of a managed machine):"
bundle="$build/Tervix Setup.app"
setup_demo="$sandbox/setup-demo"
mkdir -p "$setup_demo"
python3 scripts/demo-control-plane.py "$setup_demo" '{
  "/api/tervix/v1/endpoint/catalog/": [200, {"entries": [{"service_name": "Demo AI", "domain": "demo-ai.example"}]}],
  "/api/tervix/v1/endpoint/enroll/": [200, {"device_token": "demo-device-token", "tenant_slug": "demo", "device_id": "dev-1"}],
  "/api/tervix/v1/endpoint/app-catalog/": [200, {"apps": [{"app_name": "Shell", "vendor": "GNU", "runtime": "cli",
    "bundle_ids": [], "process_names": ["bash"], "detect_binaries": []}]}],
  "/api/tervix/v1/endpoint/device-apps/": [201, {}]
}' >/dev/null 2>&1 &
setup_plane_pid=$!
for _ in $(seq 100); do [ -s "$setup_demo/port" ] && break; sleep 0.1; done
setup_url="http://127.0.0.1:$(cat "$setup_demo/port")"

managed="$TERVIX_SANDBOX_ROOT/Library/Managed Preferences"
mkdir -p "$managed"
cat > "$managed/dev.tervix.setup.proxymonitor.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>api_url</key><string>$setup_url</string>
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

setup_status=0
# Bounded all the same: the bring-up waits at most 45 s and the inventory 20 s more.
timeout 180 "$bundle/Contents/MacOS/Tervix Setup" --background 2> "$setup_demo/stderr" >/dev/null || setup_status=$?
echo "  exit status $setup_status; its \"tervix: \" lines:"
grep '^tervix: ' "$setup_demo/stderr" | sed 's/^/    /'
for name in enroll-config.json capture-policy.json catalog.json device-identity.json; do
  echo "  ${state#"$sandbox/"}/$name:"
  if [ -f "$state/$name" ]; then sed 's/"api_key":"[^"]*"/"api_key":"***"/; s/"device_token":"[^"]*"/"device_token":"***"/; s/^/    /' "$state/$name"; echo
  else echo "    (not written)"; fi
done
echo "  requests the control plane received:"
sed 's/^/    /' "$setup_demo/requests.txt" 2>/dev/null || true
launchctl_tool="$bundle/Contents/Helpers/platform/launchctl"
echo "  launchctl print gui/$(id -u)/dev.tervix.policy-daemon:"
"$launchctl_tool" print "gui/$(id -u)/dev.tervix.policy-daemon" | sed 's/^/    /' || true

# Stop what the run started: the agents, then the supervisor (it ends when its socket goes).
for label in dev.tervix.policy-daemon dev.tervix.flow-uploader dev.tervix.cowork-watcher; do
  "$launchctl_tool" bootout "gui/$(id -u)/$label" >/dev/null 2>&1 || true
done
rm -f "$TERVIX_SANDBOX_ROOT/run/tervix-launchd/launchd.sock" \
  "$TERVIX_SANDBOX_ROOT/run/user/$(id -u)/tervix-launchd/launchd.sock" "$HOME/.tervix-launchd/launchd.sock"
kill "$setup_plane_pid" 2>/dev/null || true
wait "$setup_plane_pid" 2>/dev/null || true
