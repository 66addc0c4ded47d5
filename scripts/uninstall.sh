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
  local name=$1 uid=$2 runtime=$3 status=0 folder label
  for folder in "$runtime" "$HOME/.tervix-launchd"; do
    [ -S "$folder/launchd.sock" ] || continue
    for label in dev.tervix.policy-daemon dev.tervix.flow-uploader dev.tervix.cowork-watcher; do
      "$tools/launchctl" bootout "gui/$uid/$label" >/dev/null 2>&1 && say "stopped $label ($name)"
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
export -f say own_file stop_supervisor clean_home
export app tools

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
# The text a user's part printed, as root shows it: C0 controls and DEL as ^X, the C1 controls
# (U+0080-U+009F) as \u00XX; line feeds, tabs and the rest of UTF-8 as they are.
carets='@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_'
visible='s/\x7f/^?/g;'
for code in {0..8} {11..31}; do
  caret=${carets:code:1}
  printf -v visible '%ss/\\x%02x/^%s/g;' "$visible" "$code" "${caret//\\/\\\\}" # sed's \\ is a \
done
for code in {128..159}; do printf -v visible '%ss/\\xc2\\x%02x/\\\\u%04x/g;' "$visible" "$code" "$code"; done
# One user's part, as that user, within 60 s. It runs in a session of its own with no terminal
# among its files, since the user may attach to their own processes and push keystrokes into a
# terminal they hold: its input is /dev/null, every descriptor past the standard three is
# closed, and what it prints goes to a file of root's, unlinked once open, that root shows when
# the part has ended, its control characters made visible (the user's file names reach that
# text), its first 64 KiB only. timeout starts inside the new session, so the process group it
# ends at the limit is the part's own; setsid becomes it in place (the subshell leads no group),
# so the status is timeout's.
as_user() { # name uid gid home
  local output write read status=0
  output=$(mktemp) || return 1
  # shellcheck disable=SC2094 # one file: written by the part, then read by root
  exec {write}>>"$output" {read}<"$output"
  rm -f -- "$output"
  (
    exec </dev/null >&"$write" 2>&1
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      [ "$fd" -le 2 ] || exec {fd}>&-
    done
    exec setsid timeout -k 2 60 setpriv --reuid="$2" --regid="$3" --clear-groups env HOME="$4" \
      bash -c 'clean_home "$@"' clean_home "$1" "$2" "$(at "/run/user/$2/tervix-launchd")"
  ) || status=$?
  exec {write}>&-
  head -c 65536 <&"$read" | LC_ALL=C sed "$visible"
  if [ "$(head -c 1 <&"$read" | wc -c)" != 0 ]; then
    echo
    say "what the part of $1 printed past 64 KiB is not shown"
  fi
  exec {read}<&-
  return "$status"
}
while IFS=: read -r name _ uid gid _ user_home _; do
  as_user "$name" "$uid" "$gid" "$user_home"
  case $? in
    0) ;;
    124 | 137) say "what Tervix left in the folders of $name did not go within 60 s"; failed=1 ;;
    *) failed=1 ;;
  esac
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
