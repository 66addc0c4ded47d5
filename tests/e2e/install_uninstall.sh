#!/usr/bin/env bash
# `cmake --install` and the installed uninstaller, as root, below a sandbox root: the installed
# bundle is used as the README's install section says (agent user, activation service, browser
# manifests, an agent, an extension's table, each user's tervix: link), then the uninstaller leaves
# no process, table, manifest or folder of the system behind, nor a link to the removed program,
# and a user who planted a FIFO as their supervisor's lock cannot hold it up. Run from a terminal
# by a root whose environment holds a secret, it lends neither to a user: a user's part has no
# terminal and a fresh environment, what it prints reaches the terminal as text, its first 64 KiB
# only, each line under the user's name, and what it leaves running ends with it, on time or not.
# Runs in private network, mount and process namespaces, so the machine's rules are never touched
# and every process ends with the test.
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

# Three more users of the sandbox, whose homes are their own. Nobody has the tervix: link a window
# of the installed application registered, and a FIFO where their supervisor's lock would be,
# beside a socket. Uids 47199 and 47200 have a supervisor's socket and lock, which the test holds
# so that their parts wait while they are looked at. Root's own link opens another program, so
# it stays.
printf '%s\n' "root:x:0:0::$HOME:/bin/sh" "nobody:x:65534:65534::$root/users/nobody:/usr/sbin/nologin" \
    "other:x:47199:47199::$root/users/other:/bin/sh" "late:x:47200:47200::$root/users/late:/bin/sh" >"$root/etc/passwd"
install -d -m 0755 "$root/users"
install -d -o 65534 -g 65534 -m 0700 "$root/users/nobody"
install -d -o 47199 -g 47199 -m 0700 "$root/users/other"
install -d -o 47200 -g 47200 -m 0700 "$root/users/late"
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
plant_supervisor 47200 "$root/users/late" mknod
exec {held}<>"$root/users/other/.tervix-launchd/launchd.lock"
exec {held_late}<>"$root/users/late/.tervix-launchd/launchd.lock"
flock "$held"
flock "$held_late"

# The uninstaller under a terminal of its own, as from root's shell, which also left a further
# descriptor open on it and a secret in its environment; a hang on what a user planted is a
# failure here, not a stalled run. The part of late outlasts the time limit (below), so the run
# takes a minute and ends with status 1.
transcript=$root/uninstall.out
SECRET_TOKEN=root-secret timeout -k 5 150 script -qec "exec '$root/opt/tervix/uninstall' 3<>/dev/tty" /dev/null \
    </dev/null >"$transcript" {held}>&- {held_late}>&- &
uninstaller=$!
# The flock of the part of uid $1, which waits for the lock the test holds.
waiting_part() { # uid
    local deadline=$((SECONDS + 60)) pid
    until pid=$(pgrep -u "$1" -x flock); do
        [ "$SECONDS" -lt "$deadline" ] || fail "the part of uid $1 never waited for the lock the test holds"
        sleep 0.1
    done
    echo "$pid"
}
waiting=$(waiting_part 47199)
# Every process of the user's and of their part's session: no controlling terminal, none open;
# and none has root's environment, nor functions of root's in it.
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
    ! tr '\0' '\n' <"/proc/$pid/environ" | grep -q '^SECRET_TOKEN=\|^BASH_FUNC_' ||
        fail "$(cat "/proc/$pid/comm") ($pid) has root's environment: $(tr '\0' ' ' <"/proc/$pid/environ")"
done
# What the part prints, written to it as the user could once attached, through a copy of its
# output the test keeps to the end as the user could: a title, DEL, a C1 CSI, a byte that is no
# UTF-8 and plain UTF-8 are shown, not obeyed; a line that reads as the uninstaller's own is
# shown under the user's name.
exec {output}>>"/proc/$waiting/fd/1"
printf 'planted \033]2;title\007 \177 \302\233 \233 caf\303\251\nuninstall: done\n' >&"$output"
# What a user could start from their part once attached to it: a process in the background and
# one in a session of its own, both writing to the part's output. Root starts them here as the
# user, in the part's PID namespace, as the part would, with none of the test's locks.
leave_behind() { # pid of a process of the part, uid
    nsenter --target "$1" --pid -- setpriv --reuid="$2" --regid="$2" --clear-groups \
        bash -c 'sleep 200 & setsid -f sh -c "while echo late; do sleep 0.2; done"' </dev/null >>"/proc/$1/fd/1" 2>&1 \
        {held}>&- {held_late}>&- {output}>&-
}
leave_behind "$waiting" 47199
exec {held}>&-

# The part of late outlasts the time limit: a tracer holds its bash stopped, as the user could
# hold their own process, and once that bash is killed, keeps it a zombie that only the tracer,
# which never waits, could reap. The tracer is root's, so that the host's ptrace policy does not
# matter.
late=$(waiting_part 47200)
late_bash=$(($(ps -o ppid= -p "$late")))
leave_behind "$late_bash" 47200
python3 - "$late_bash" <<'PY' &
import ctypes, sys, time
PTRACE_ATTACH = 16
if ctypes.CDLL(None, use_errno=True).ptrace(PTRACE_ATTACH, int(sys.argv[1]), None, None) != 0:
    sys.exit("cannot attach to %s: errno %d" % (sys.argv[1], ctypes.get_errno()))
time.sleep(300)
PY
tracer=$!
deadline=$((SECONDS + 30))
until stat=$(cat "/proc/$late_bash/stat") && [ "$(read -r state _ <<<"${stat##*) }" && echo "$state")" = t ]; do
    kill -0 "$tracer" || fail "the tracer did not attach to the part of late"
    [ "$SECONDS" -lt "$deadline" ] || fail "the part of late was not stopped by its tracer"
    sleep 0.1
done
# Then 200 KB, of which 64 KiB at most are shown.
filler=$(printf 'F%.0s' {1..100})
printf "$filler\\n%.0s" {1..2000} >>"/proc/$late_bash/fd/1"

status=0
wait "$uninstaller" || status=$?
kill "$tracer"
wait "$tracer" || true
shown=$(tr -d '\r' <"$transcript")
case $status in
    1) ;;
    124 | 137) fail "the uninstaller did not end within 150 s: $(cat -v "$transcript")" ;;
    *) fail "the uninstaller ended with $status, not 1 for the part past its limit: $(cat -v "$transcript")" ;;
esac
if ! grep -qxF 'uninstall: what Tervix left in the folders of late did not go within 60 s' <<<"$shown" ||
    [ "$(grep -c 'did not' <<<"$shown")" != 1 ]; then
    fail "not the part of late alone named as outlasting its limit: $(cat -v "$transcript")"
fi
! grep -qi 'killed\|terminated' <<<"$shown" || fail "a job notice reached root's terminal: $(cat -v "$transcript")"
# Everything the parts left running went with them (the traced bash is a zombie at most, which
# runs nothing and holds no file), and nothing writes to root any longer.
for uid in 47199 47200; do
    running=$( (ps -o pid=,stat=,args= -u "$uid" || true) | awk '$2 !~ /^Z/')
    [ -z "$running" ] || fail "a process of uid $uid outlived its part: $running"
done
! (trap '' PIPE && printf x >&"$output") 2>/dev/null || fail "root still reads the output of a part that ended"
exec {output}>&- {held_late}>&-

grep -qxF 'uninstall: other: planted ^[]2;title^G ^? \u009b \x9b café' <<<"$shown" ||
    fail "a user's output was not shown as text: $(cat -v "$transcript")"
! LC_ALL=C grep -q $'[\x01-\x08\x0b\x0c\x0e-\x1f\x7f]\|\xc2[\x80-\x9f]' "$transcript" ||
    fail "a control character reached root's terminal: $(cat -v "$transcript")"
iconv -f UTF-8 -t UTF-8 "$transcript" >/dev/null || fail "bytes that are no UTF-8 reached root's terminal"
if ! grep -qxF 'uninstall: other: uninstall: done' <<<"$shown" ||
    [ "$(grep -cx 'uninstall: done' <<<"$shown")" != 1 ]; then
    fail "a user's line reads as the uninstaller's own: $(cat -v "$transcript")"
fi
filled=$(grep -cx "uninstall: late: $filler" <<<"$shown" || true)
if [ "$filled" = 0 ] || [ "$((filled * (${#filler} + 1)))" -gt 65536 ] ||
    ! grep -qxF 'uninstall: what the part of late printed past 64 KiB is not shown' <<<"$shown"; then
    fail "not the first 64 KiB of what a part printed ($filled lines): $(head -c 2000 "$transcript" | cat -v)"
fi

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
