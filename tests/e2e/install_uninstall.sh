#!/usr/bin/env bash
# `cmake --install` and the installed uninstaller, as root, below a sandbox root: the installed
# bundle is used as the README's install section says (agent user, activation service, browser
# manifests, an agent, an extension's table), then the uninstaller leaves no process, table,
# manifest or folder of the system behind. Runs in private network, mount and process namespaces,
# so the machine's rules are never touched and every process ends with the test.
set -euo pipefail

if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v nft >/dev/null; then
    echo "skipped: needs root, unshare and nft"
    exit 77
fi
if [ -z "${TERVIX_INSTALL_TEST_INSIDE:-}" ]; then
    exec unshare --mount --net --pid --fork --mount-proc env TERVIX_INSTALL_TEST_INSIDE=1 bash "$0" "$@"
fi

build=$(cd "${TERVIX_BIN_DIR:?}/.." && pwd)
root=$(mktemp -d /tmp/tervix-install-XXXXXX)
trap 'rm -rf "$root"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Every run below sees the sandbox as its machine, with root's home inside it.
export TERVIX_SANDBOX_ROOT=$root HOME=$root/home
mkdir -p "$HOME"
chmod 0755 "$root"

DESTDIR=$root cmake --install "$build" >/dev/null
app="$root/opt/tervix/Tervix Setup.app"
for program in MacOS/"Tervix Setup" Helpers/tvx-hook Helpers/TervixPolicyDaemon Helpers/TervixBrowserBridge \
    Library/SystemExtensions/dev.tervix.setup.proxymonitor.systemextension/Contents/MacOS/TervixProxyExtension \
    Helpers/platform/sysextd; do
    [ -x "$app/Contents/$program" ] || fail "not installed: Contents/$program"
done
[ -x "$root/opt/tervix/uninstall" ] || fail "no uninstaller"
"$root/opt/tervix/bin/ioreg" -rd1 -c IOPlatformExpertDevice | grep -q IOPlatformUUID || fail "bin/ioreg does not run"

# The install section's root steps, then what a running system leaves: an agent under root's
# supervisor, a capture in the shared folder, lines in the log store, an extension's table.
install -d -m 0755 "$root/Library/Preferences/dev.tervix.setup"
echo root >"$root/Library/Preferences/dev.tervix.setup/agent-user"
"$root/opt/tervix/bin/sysextd" load || fail "sysextd load"
"$app/Contents/Helpers/TervixBrowserBridge" --register
manifest="$root/etc/opt/chrome/native-messaging-hosts/ai.tervix.bridge.json"
[ -f "$manifest" ] || fail "no manifest after --register"
mkdir -p "$HOME/Library/LaunchAgents"
sed "s|\${BUNDLE_PATH}|$app|" "$app/Contents/Resources/policy-daemon.plist.template" \
    >"$HOME/Library/LaunchAgents/dev.tervix.policy-daemon.plist"
"$root/opt/tervix/bin/launchctl" bootstrap gui/0 "$HOME/Library/LaunchAgents/dev.tervix.policy-daemon.plist"
"$root/opt/tervix/bin/launchctl" print gui/0/dev.tervix.policy-daemon | grep -q 'state = running' ||
    fail "the agent does not run"
"$root/opt/tervix/bin/launchctl" print gui/0/dev.tervix.sysextd | grep -q 'state = running' ||
    fail "sysextd does not run"
python3 - "$app/Contents/Helpers/TervixBrowserBridge" <<'PY'
import json, struct, subprocess, sys
body = json.dumps({"type": "capture", "id": "c1", "rec": {"host": "chatgpt.com", "request_body": {}}}).encode()
subprocess.run([sys.argv[1]], input=struct.pack("=I", len(body)) + body, stdout=subprocess.DEVNULL, check=True)
PY
ls "$root"/tmp/dev.tervix.setup/capture-spool/*.json >/dev/null || fail "no spooled capture"
nft add table inet tervix_proxy
ls "$root"/var/log/tervix-unified-log/0/entries.log >/dev/null || fail "no log store"

"$root/opt/tervix/uninstall" || fail "the uninstaller failed"

leftover=$(pgrep -af "$root" || true)
[ -z "$leftover" ] || fail "still running: $leftover"
! nft list table inet tervix_proxy >/dev/null 2>&1 || fail "the extension's table is left"
for folder in etc/opt/chrome etc/opt/edge etc/chromium/native-messaging-hosts; do
    [ ! -e "$root/$folder" ] || fail "the browsers' manifests or their folders are left: /$folder"
done
[ ! -e "$HOME/Library/LaunchAgents/dev.tervix.policy-daemon.plist" ] || fail "the agent's property list is left"
for folder in opt/tervix Library tmp/dev.tervix.setup var/log/tervix-unified-log run/tervix-launchd \
    var/run/dev.tervix.sysextd; do
    [ ! -e "$root/$folder" ] || fail "left: /$folder"
done
echo "installed, used and uninstalled"
