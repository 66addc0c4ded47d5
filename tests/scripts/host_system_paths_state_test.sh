#!/usr/bin/env bash
# CI's check of the host's system paths, shown failing on planted writes: in a private mount
# namespace whose /var/log, /run, /opt, /etc/opt and /tmp are empty folders of this test, each
# planted change (a log line, a lock file, a browser's manifest, a folder a test left) must change
# what scripts/host-system-paths-state.sh prints, and an untouched host must not.
set -euo pipefail
state=$(cd "$(dirname "$0")/../.." && pwd)/scripts/host-system-paths-state.sh
if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "needs root and a mount namespace of its own" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The planted writes run below: $1 is the one to plant ("" for none). The check is read before
# the mounts, which hide it when the checkout lies below /tmp or /opt.
exec_case() {
  unshare --mount --propagation private bash -c '
    set -e
    check=$(cat "$1")
    state() { bash -c "$check"; }
    for m in var/log run opt etc/opt tmp; do mkdir -p "$0/$m" && mount --bind "$0/$m" "/$m"; done
    before=$(state)
    eval "$2"
    after=$(state)
    [ "$before" != "$after" ]
  ' "$work/$RANDOM" "$state" "$1"
}

failed=0
while IFS='|' read -r name plant; do
  if ! exec_case "$plant"; then
    echo "FAILED: the check did not see $name" >&2
    failed=1
  fi
done <<'CASES'
a line in the log store|mkdir -p /var/log/tervix-unified-log/0 && echo line >/var/log/tervix-unified-log/0/entries.log
a changed line in the log store|mkdir -p /var/log/tervix-unified-log/0 && echo a >/var/log/tervix-unified-log/0/entries.log && before=$(state) && echo b >/var/log/tervix-unified-log/0/entries.log
an extension's lock file|mkdir -p /run/dev.tervix.networkextension && touch /run/dev.tervix.networkextension/x.lock
the supervisor's folder|mkdir /run/tervix-launchd
a browser's manifest|mkdir -p /etc/opt/chrome/native-messaging-hosts && echo {} >/etc/opt/chrome/native-messaging-hosts/dev.tervix.json
the application's folder|mkdir -p /opt/tervix/bin
a test's temporary folder|mkdir /tmp/tervix-test-AbCdEf
CASES
if exec_case ""; then
  echo "FAILED: the check saw a change where nothing was planted" >&2
  failed=1
fi
[ "$failed" = 0 ] && echo "every planted write changes the host's state"
exit "$failed"
