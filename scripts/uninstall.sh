#!/usr/bin/env bash
# Removes Tervix from this machine, as root: the agents and services it runs and their supervisors,
# the traffic rules of its extensions, the browsers' manifests of its bridge, the folders it made
# (shared state, log store, saved configurations, copied extensions, keychain, agent-user setting)
# and, last, the installed application in /opt/tervix. What users keep in their own homes
# (~/.tervix, the coding agents' hook entries) stays; the setup window's Uninstall buttons remove
# the hooks. Installed as /opt/tervix/uninstall; `make uninstall` runs it from a checkout.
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

# A user's supervisor ends, stopping what it still runs, once its socket is gone; it holds its
# folder's lock until then.
stop_supervisor() {
  local folder=$1
  [ -S "$folder/launchd.sock" ] || return 0
  rm -f "$folder/launchd.sock"
  if [ -e "$folder/launchd.lock" ] && ! flock -w 20 "$folder/launchd.lock" true; then
    say "the service supervisor of $folder did not end"
    failed=1
  fi
}

# 1. Root's services: the extensions (their exit cleanup removes their rules) and sysextd.
if [ -x "$tools/launchctl" ]; then
  for label in dev.tervix.setup.proxymonitor dev.tervix.setup.flowmonitor dev.tervix.sysextd \
    dev.tervix.policy-daemon dev.tervix.flow-uploader dev.tervix.cowork-watcher; do
    "$tools/launchctl" bootout "gui/0/$label" >/dev/null 2>&1 && say "stopped $label (root)"
  done
fi
stop_supervisor "$(at /run/tervix-launchd)"

# 2. Every user's agents, through that user's own supervisor, and their property lists. A
# sandbox has no users of its own beside root, whose home is HOME.
users() {
  if [ -n "$root" ]; then echo "root:x:0:0::${HOME:-/root}:"; else getent passwd; fi
}
while IFS=: read -r name _ uid gid _ user_home _; do
  folders=("$(at "/run/user/$uid/tervix-launchd")" "$user_home/.tervix-launchd")
  for folder in "${folders[@]}"; do
    [ -S "$folder/launchd.sock" ] || continue
    for label in dev.tervix.policy-daemon dev.tervix.flow-uploader dev.tervix.cowork-watcher; do
      setpriv --reuid="$uid" --regid="$gid" --init-groups env HOME="$user_home" \
        "$tools/launchctl" bootout "gui/$uid/$label" >/dev/null 2>&1 && say "stopped $label ($name)"
    done
    stop_supervisor "$folder"
    rm -rf "$folder"
  done
  rm -f "$user_home"/Library/LaunchAgents/dev.tervix.{policy-daemon,flow-uploader,cowork-watcher}.plist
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
  "$app/Contents/Helpers/TervixBrowserBridge" --unregister
fi

# 5. The folders the system made, then the application itself.
rm -rf "$(at /tmp/dev.tervix.setup)" "$(at /var/log/tervix-unified-log)" "$(at /var/run/dev.tervix.sysextd)" \
  "$(at /run/tervix-launchd)" "$(at /Library/SystemExtensions)" "$(at /Library/Keychains/System.keychain)" \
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
