#!/usr/bin/env bash
# `cmake --install` and the installed uninstaller, as root, below a sandbox root: the installed
# bundle is used as the README's install section says (agent user, activation service, browser
# manifests, an agent, an extension's table, each user's tervix: link), then the uninstaller leaves
# no process, table, manifest or folder of the system behind, nor a link to the removed program,
# and a user who planted a FIFO as their supervisor's lock cannot hold it up. Run from a terminal,
# it lends that terminal to no user: a user's part has none, and what it prints reaches the
# terminal with its control characters shown. Runs in private network, mount and process
# namespaces, so the machine's rules are never touched and every process ends with the test.
set -euo pipefail

if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null || ! command -v nft >/dev/null; then
    echo "skipped: needs root, unshare and nft"
    exit 77
fi
if [ -z "${TERVIX_INSTALL_TEST_INSIDE:-}" ]; then
    exec unshare --mount --net --pid --fork --mount-proc env TERVIX_INSTALL_TEST_INSIDE=1 bash "$0" "$@"
fi

build=$(cd "${TERVIX_BIN_DIR:?}/.." && pwd)
root=$(mktemp -d -t tervix-install-XXXXXX)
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

# Two more users of the sandbox, whose homes are their own. Nobody has the tervix: link a window
# of the installed application registered, and a FIFO where their supervisor's lock would be,
# beside a socket. Uid 47199 has a supervisor's socket and lock, which the test holds so that
# their part waits while it is looked at. Root's own link opens another program, so it stays.
printf 'root:x:0:0::%s:/bin/sh\nnobody:x:65534:65534::%s:/usr/sbin/nologin\nother:x:47199:47199::%s:/bin/sh\n' \
    "$HOME" "$root/users/nobody" "$root/users/other" >"$root/etc/passwd"
install -d -m 0755 "$root/users"
install -d -o 65534 -g 65534 -m 0700 "$root/users/nobody"
install -d -o 47199 -g 47199 -m 0700 "$root/users/other"
# The desktop entry as the window writes it, and the default as xdg-mime makes it.
link_to() { # program
    mkdir -p ~/.local/share/applications ~/.config
    printf '[Desktop Entry]\nType=Application\nName=Tervix Setup\nExec="%s" %%u\nNoDisplay=true\nMimeType=x-scheme-handler/tervix;\n' \
        "$1" >~/.local/share/applications/dev.tervix.setup.desktop
    printf '[Default Applications]\ntext/html=browser.desktop\n' >~/.config/mimeapps.list
    xdg-mime default dev.tervix.setup.desktop x-scheme-handler/tervix
}
link() { xdg-mime query default x-scheme-handler/tervix; }
export -f link_to link
as_root() { env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CURRENT_DESKTOP "$@"; }
as_nobody() { as_root setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$root/users/nobody" "$@"; }
as_root bash -c 'link_to /usr/local/bin/other-setup'
# shellcheck disable=SC2016 # expanded by the bash it starts
as_nobody bash -c 'link_to "$1"' _ "$app/Contents/MacOS/Tervix Setup"
[ "$(as_nobody bash -c link)" = dev.tervix.setup.desktop ] || fail "nobody's tervix: link was not made"
plant_supervisor() { # uid home os.mkfifo|os.mknod (a regular file)
    as_root setpriv --reuid="$1" --regid="$1" --clear-groups env HOME="$2" python3 -c 'import os, socket, sys
folder = os.path.expanduser("~/.tervix-launchd")
os.mkdir(folder, 0o700)
socket.socket(socket.AF_UNIX).bind(folder + "/launchd.sock")
getattr(os, sys.argv[1])(folder + "/launchd.lock", 0o600)' "$3"
}
plant_supervisor 65534 "$root/users/nobody" mkfifo
plant_supervisor 47199 "$root/users/other" mknod
exec {held}<>"$root/users/other/.tervix-launchd/launchd.lock"
flock "$held"

# The uninstaller under a terminal of its own, as from root's shell, which also left a further
# descriptor open on it; a hang on what a user planted is a failure here, not a stalled run.
transcript=$root/uninstall.out
TMPDIR=$root/tmp timeout -k 5 90 script -qec "exec '$root/opt/tervix/uninstall' 3<>/dev/tty" /dev/null \
    </dev/null >"$transcript" {held}>&- &
uninstaller=$!
deadline=$((SECONDS + 60))
until waiting=$(pgrep -u 47199 -x flock); do
    [ "$SECONDS" -lt "$deadline" ] || fail "the part of uid 47199 never waited for the lock the test holds"
    sleep 0.1
done
# Every process of the user's and of their part's session: no controlling terminal, none open.
session=$(ps -o sid= -p "$waiting")
for pid in $( (pgrep -u 47199; pgrep -s "$((session))") | sort -u); do
    stat=$(cat "/proc/$pid/stat")
    read -r _ _ _ _ tty _ <<<"${stat##*) }"
    [ "$tty" = 0 ] || fail "$(cat "/proc/$pid/comm") ($pid) in the user's part has a controlling terminal"
    for fd in "/proc/$pid/fd"/*; do
        case $(readlink "$fd") in
            /dev/pts/* | /dev/tty* | /dev/console | /dev/ptmx)
                fail "$(cat "/proc/$pid/comm") ($pid) in the user's part has a terminal open: $fd" ;;
        esac
    done
done
# What the part prints, here a title, DEL, a C1 CSI and plain UTF-8 written to it as the user
# could once attached, is shown, not obeyed.
printf 'planted \033]2;title\007 \177 \302\233 caf\303\251\n' >>"/proc/$waiting/fd/1"
exec {held}>&-
status=0
wait "$uninstaller" || status=$?
case $status in
    0) ;;
    124 | 137) fail "the uninstaller did not end within 90 s" ;;
    *) fail "the uninstaller failed: $(cat -v "$transcript")" ;;
esac
grep -qF 'planted ^[]2;title^G ^? \u009b café' "$transcript" ||
    fail "a user's output was not shown as text: $(cat -v "$transcript")"
! LC_ALL=C grep -q $'[\x01-\x08\x0b\x0c\x0e-\x1f\x7f]\|\xc2[\x80-\x9f]' "$transcript" ||
    fail "a control character reached root's terminal: $(cat -v "$transcript")"

leftover=$(pgrep -af "$root" || true)
[ -z "$leftover" ] || fail "still running: $leftover"
! nft list table inet tervix_proxy >/dev/null 2>&1 || fail "the extension's table is left"
for folder in etc/opt/chrome etc/opt/edge etc/chromium/native-messaging-hosts; do
    [ ! -e "$root/$folder" ] || fail "the browsers' manifests or their folders are left: /$folder"
done
[ ! -e "$HOME/Library/LaunchAgents/dev.tervix.policy-daemon.plist" ] || fail "the agent's property list is left"
for folder in opt/tervix Library tmp/dev.tervix.setup var/log/tervix-unified-log run/tervix-launchd \
    var/run/dev.tervix.sysextd var/run/dev.tervix.networkextension users/nobody/.tervix-launchd \
    users/other/.tervix-launchd \
    users/nobody/.local/share/applications/dev.tervix.setup.desktop; do
    [ ! -e "$root/$folder" ] || fail "left: /$folder"
done
[ -z "$(as_nobody bash -c link)" ] || fail "nobody's tervix: link still names the removed program"
grep -qx 'text/html=browser.desktop' "$root/users/nobody/.config/mimeapps.list" || fail "nobody's other defaults went"
[ "$(as_root bash -c link)" = dev.tervix.setup.desktop ] ||
    fail "root's tervix: link to another program went"
echo "installed, used and uninstalled"
