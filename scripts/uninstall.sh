#!/usr/bin/env bash
# Removes Tervix from this machine, as root: the agents and services it runs and their supervisors,
# the traffic rules of its extensions, the browsers' manifests of its bridge, each user's tervix:
# link to it, the folders it made (shared state, log store, saved configurations, copied
# extensions, keychain, agent-user setting) and, last, the installed application in /opt/tervix.
# What users keep in their own homes (~/.tervix, the coding agents' hook entries) stays; the setup
# window's Uninstall buttons remove the hooks. Installed as /opt/tervix/uninstall; `make uninstall`
# runs it from a checkout.
# TERVIX_SANDBOX_ROOT moves every system path below a folder, as it does for the programs.
set -uo pipefail

if [ "$(id -u)" != 0 ]; then
  echo "uninstall: run as root (sudo), since the services, rules and folders belong to root" >&2
  exit 1
fi
root=${TERVIX_SANDBOX_ROOT:-}
at() { printf '%s%s' "$root" "$1"; }
home=$(at /opt/tervix)
app="$home/Tervix Setup.app"
tools="$app/Contents/Helpers/platform"
extensions="$app/Contents/Library/SystemExtensions"
failed=0
say() { echo "uninstall: $*"; }
# The users' part below runs from /, since a user may not enter the caller's folder.
cd /

# Whether a path is a regular file of that uid and no link; nothing is opened to tell.
own_file() {
  case "$(stat -c '%F:%u' -- "$1" 2>/dev/null)" in
    "regular file:$2" | "regular empty file:$2") return 0 ;;
  esac
  return 1
}

# A supervisor ends, stopping what it still runs, once its socket is gone; it holds its folder's
# lock until then. It opens its lock without following a link, so anything else in that place
# (a link, a FIFO, another's file) is not its lock and is never waited on.
stop_supervisor() {
  local folder=$1 uid=$2
  [ -S "$folder/launchd.sock" ] || return 0
  rm -f -- "$folder/launchd.sock"
  own_file "$folder/launchd.lock" "$uid" || return 0
  if ! flock -w 20 "$folder/launchd.lock" true; then
    say "the service supervisor of $folder did not end"
    return 1
  fi
}

# What Tervix made in one user's folders: the agents and their supervisor, their property lists,
# and the tervix: link where it still opens the application being removed. Runs as that user.
# shellcheck disable=SC2317 # each user's bash below runs it
clean_home() {
  local uid=$1 runtime=$2 status=0 folder label
  for folder in "$runtime" "$HOME/.tervix-launchd"; do
    [ -S "$folder/launchd.sock" ] || continue
    for label in dev.tervix.policy-daemon dev.tervix.flow-uploader dev.tervix.cowork-watcher; do
      "$tools/launchctl" bootout "gui/$uid/$label" >/dev/null 2>&1 && say "stopped $label"
    done
    stop_supervisor "$folder" "$uid" || status=1
    rm -rf -- "$folder"
  done
  rm -f -- "$HOME"/Library/LaunchAgents/dev.tervix.{policy-daemon,flow-uploader,cowork-watcher}.plist
  local entry="$HOME/.local/share/applications/dev.tervix.setup.desktop" list="$HOME/.config/mimeapps.list"
  local default='^x-scheme-handler/tervix=dev\.tervix\.setup\.desktop;\?$'
  if own_file "$entry" "$uid" && grep -qxF "Exec=\"$app/Contents/MacOS/Tervix Setup\" %u" -- "$entry"; then
    rm -f -- "$entry"
    if own_file "$list" "$uid" && grep -q "$default" -- "$list"; then sed -i "\|$default|d" -- "$list"; fi
  fi
  return "$status"
}

# 1. Root's services: the extensions (their exit cleanup removes their rules) and sysextd.
if [ -x "$tools/launchctl" ]; then
  for label in dev.tervix.setup.proxymonitor dev.tervix.setup.flowmonitor dev.tervix.sysextd \
    dev.tervix.policy-daemon dev.tervix.flow-uploader dev.tervix.cowork-watcher; do
    "$tools/launchctl" bootout "gui/0/$label" >/dev/null 2>&1 && say "stopped $label (root)"
  done
fi
stop_supervisor "$(at /run/tervix-launchd)" 0 || failed=1

# 2. Every user's agents, through that user's own supervisor, and what else Tervix made in the
# user's folders. A user can put a link, a FIFO or a socket that never answers where a file of
# ours was, so root opens nothing there: the work runs as that user, with only that user's
# rights, under a time limit. A sandbox's users are those of its /etc/passwd, else root alone,
# whose home is HOME.
users() {
  if [ -z "$root" ]; then
    getent passwd
  elif [ -f "$(at /etc/passwd)" ]; then
    cat "$(at /etc/passwd)"
  else
    echo "root:x:0:0::${HOME:-/root}:"
  fi
}
# One user's part, as that user, within 60 s, handed nothing of root's that it could keep or
# read, since the user may attach to their own processes (ptrace) and act as the part:
# - its environment is made anew (root's login or automation may hold credentials there), and
#   the functions it runs come as script text;
# - it runs in a session of its own with no terminal among its files (the user could push
#   keystrokes into a terminal they held): its input is /dev/null and every descriptor past the
#   standard three is closed;
# - it runs in a PID namespace of its own, which nobody can leave, setsid or a double fork
#   notwithstanding: when its first process, the part's bash, ends, the kernel ends every
#   process left in it, and at the time limit root ends them all;
# - what it prints goes into a pipe that root reads while the part runs and closes once it has
#   ended, never waiting for its end of file (a process of the user's may hold the other end).
# A host that makes no PID namespace still runs the parts, and says that what they leave may
# outlive them: they hold nothing of root's that a process of the user's could not, and the
# agents they stop would otherwise run on without their program.
limit=60
part_environment=(PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
[[ ${LANG:-} =~ ^[A-Za-z0-9_.@-]+$ ]] && part_environment[1]=LANG=$LANG
[ -z "$root" ] || part_environment+=("TERVIX_SANDBOX_ROOT=$root")
# root puts "uninstall: <user>: " before each line the part prints.
part_script="$(declare -p app tools; declare -f own_file stop_supervisor clean_home)
say() { printf '%s\n' \"\$*\"; }
clean_home \"\$@\""
contain=(unshare --pid --fork)
if ! "${contain[@]}" true 2>/dev/null; then
  say "no PID namespace can be made here: a process a user's part leaves running may outlive it"
  contain=()
fi
# Runs the command after LIMIT NAME and shows what it prints as text, each line prefixed with
# the user's name: C0 controls and DEL as ^X, the C1 controls (U+0080-U+009F) as \u00XX, bytes
# that are no UTF-8 as \xNN; tabs and the rest of UTF-8 as they are (the user's file names reach
# this text). Only the first 64 KiB are shown; the rest is read and dropped, so a part that
# prints much still ends. At LIMIT seconds, or when it is stopped (SIGINT, SIGTERM, SIGHUP), it
# ends the part. Its status is the command's, 128+N for signal N.
IFS= read -r -d '' run_part <<'PY'
import codecs, contextlib, fcntl, os, select, signal, struct, subprocess, sys, termios, time

signal.signal(signal.SIGINT, signal.SIG_DFL)
limit, name, command = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
cap = 64 * 1024
shown = {code: "^" + chr(code ^ 0x40) for code in [*range(0x20), 0x7F] if code != 0x09}
shown.update({code: "\\u%04x" % code for code in range(0x80, 0xA0)})
shown.update({code: "\\x%02x" % (code - 0xDC00) for code in range(0xDC80, 0xDD00)})  # surrogateescape
name = name.translate(shown)
decoder = codecs.getincrementaldecoder("utf-8")("surrogateescape")
taken, line, cut = 0, "", False


# A line on root's terminal; one that root no longer reads (a closed pipe) is dropped.
def say(text):
    data = ("uninstall: " + text + "\n").encode()
    with contextlib.suppress(OSError):
        while data:
            data = data[os.write(1, data) :]


def take(data, final=False):
    global taken, line, cut
    room = cap - taken
    cut = cut or len(data) > room
    taken += min(len(data), room)
    lines = (line + decoder.decode(data[:room], final)).split("\n")
    line = lines.pop()
    if final and line:
        lines.append(line)
    for text in lines:
        say(name + ": " + text.translate(shown))


def namespace(link):
    try:
        found = os.stat(link)
        return found.st_dev, found.st_ino
    except OSError:
        return None


# The processes that still run in a PID namespace, each as a pidfd taken before it was seen
# there, so that a pid used again by another process is never signalled. One that exits
# (PF_EXITING), as its first process does while the kernel ends the others, runs no more.
def running_in(container):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            process = os.pidfd_open(int(pid))
        except OSError:
            continue
        try:
            with open("/proc/%s/stat" % pid) as stat:
                fields = stat.read().rpartition(")")[2].split()
            if fields[0] != "Z" and not int(fields[6]) & 0x4 and namespace("/proc/%s/ns/pid" % pid) == container:
                found.append(process)
                continue
        except (OSError, IndexError, ValueError):
            pass
        os.close(process)
    return found


# Ends the part: every process in its PID namespace, then unshare. A process of the user's
# that traces one of them and never reaps it keeps a zombie, which runs nothing and holds no
# file, so root waits neither for it nor for long on unshare, which waits for it.
def end(part):
    container = namespace("/proc/%d/ns/pid_for_children" % part.pid)
    if container in (None, namespace("/proc/self/ns/pid")):
        container = None
        with contextlib.suppress(ProcessLookupError):
            os.killpg(part.pid, signal.SIGKILL)  # no namespace: the group the part began in
    deadline = time.monotonic() + 10
    while container is not None and time.monotonic() < deadline:
        processes = running_in(container)
        if not processes:
            break
        for process in processes:
            with contextlib.suppress(ProcessLookupError):
                signal.pidfd_send_signal(process, signal.SIGKILL)
            os.close(process)
        time.sleep(0.02)
    part.kill()
    try:
        part.wait(10)
    except subprocess.TimeoutExpired:
        pass


reader, writer = os.pipe()
os.set_blocking(reader, False)  # a process of the user's may read it too, through /proc
try:
    part = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=writer, stderr=writer, start_new_session=True)
except OSError as error:
    say("the part of %s did not start: %s" % (name, error))
    sys.exit(1)
os.close(writer)


def stopped(signum, frame):
    end(part)
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(signum, stopped)
ended = os.pidfd_open(part.pid)
events = select.poll()
events.register(reader, select.POLLIN)
events.register(ended, select.POLLIN)
deadline = time.monotonic() + limit
status = late = None
try:
    while status is None:
        ready = dict(events.poll(max(0.0, deadline - time.monotonic()) * 1000))
        if ended in ready:
            status = part.wait()
        elif time.monotonic() >= deadline:
            end(part)
            status = late = 137
        elif reader in ready:
            try:
                data = os.read(reader, 65536)
            except BlockingIOError:
                continue
            if data:
                take(data)
            else:
                events.unregister(reader)  # no writer left; the part may still run
except BaseException:
    end(part)
    raise
# Then what the pipe holds, and no more: a writer may still be adding to it.
(left,) = struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))
while left > 0:
    try:
        data = os.read(reader, min(left, 65536))
    except BlockingIOError:
        break
    if not data:
        break
    take(data)
    left -= len(data)
os.close(reader)
take(b"", final=True)
if cut:
    say("what the part of %s printed past 64 KiB is not shown" % name)
if late:
    say("what Tervix left in the folders of %s did not go within %d s" % (name, limit))
sys.exit(128 - status if status < 0 else status)
PY
as_user() { # name uid gid home
  python3 -I -c "$run_part" "$limit" "$1" env -i "${part_environment[@]}" HOME="$4" USER="$1" LOGNAME="$1" \
    "${contain[@]}" setpriv --reuid="$2" --regid="$3" --clear-groups \
    bash -c "$part_script" clean_home "$2" "$(at "/run/user/$2/tervix-launchd")" </dev/null
}
while IFS=: read -r name _ uid gid _ user_home _; do
  as_user "$name" "$uid" "$gid" "$user_home" || failed=1
done < <(users)

# 3. The extensions' rules, should a program have died without its cleanup.
for program in "$extensions/dev.tervix.setup.proxymonitor.systemextension/Contents/MacOS/TervixProxyExtension" \
  "$extensions/dev.tervix.setup.flowmonitor.systemextension/Contents/MacOS/TervixFilterExtension"; do
  if [ -x "$program" ] && ! "$program" --cleanup >/dev/null 2>&1; then
    say "$(basename "$program") --cleanup failed: its nftables table may be left (nft list tables)"
    failed=1
  fi
done

# 4. The browsers' native-messaging manifests.
if [ -x "$app/Contents/Helpers/TervixBrowserBridge" ]; then
  "$app/Contents/Helpers/TervixBrowserBridge" --unregister || failed=1
fi

# 5. The folders the system made, then the application itself.
rm -rf "$(at /tmp/dev.tervix.setup)" "$(at /var/log/tervix-unified-log)" "$(at /var/run/dev.tervix.sysextd)" \
  "$(at /var/run/dev.tervix.networkextension)" "$(at /run/tervix-launchd)" "$(at /Library/SystemExtensions)" \
  "$(at /Library/Keychains/System.keychain)" \
  "$(at /Library/Preferences/dev.tervix.setup)" "$(at /Library/Preferences/dev.tervix.networkextension)" \
  "$(at /tmp/tervix-cc)" "$(at /tmp/tervix-setup.log)" "$(at /tmp/tervix-install-debug.log)" \
  "$(at /tmp)"/tervix-setup-[0-9]* \
  "$app" "${home:?}/bin" "${home:?}/uninstall"
# Folders left empty that only Tervix makes on this host; /etc/opt and a browser's own folder stay.
for folder in /Library/Preferences /Library/Keychains /Library /opt/tervix \
  /etc/opt/chrome/native-messaging-hosts /etc/opt/chrome /etc/opt/edge/native-messaging-hosts /etc/opt/edge \
  /etc/chromium/native-messaging-hosts; do
  rmdir "$(at "$folder")" 2>/dev/null || true
done
say "done"
exit "$failed"
