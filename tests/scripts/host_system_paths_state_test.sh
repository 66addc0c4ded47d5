#!/usr/bin/env bash
# CI's check of the host's system paths, shown failing on planted writes: in a private mount
# namespace, chrooted into an empty root of this test that sees only the host's /usr and /dev (read
# only), each planted change (a file in every path the check lists, a log line, a changed line,
# a folder a test, the install test or the demonstration left) must change what
# scripts/host-system-paths-state.sh prints, and an untouched root must not. What the host's own
# /tmp holds plays no part: the paths the check lists are read in such a root too, empty and with
# folders of each kind it lists.
set -euo pipefail
state=$(cd "$(dirname "$0")/../.." && pwd)/scripts/host-system-paths-state.sh
if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
  echo "needs root and a mount namespace of its own" >&2
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs the bash commands $1 in a private mount namespace, chrooted into a fresh empty root; there
# `state` runs the check with the arguments it is given. The check is read before the chroot,
# which hides the checkout.
in_empty_root() {
  # shellcheck disable=SC2016 # expanded by the bash it starts
  unshare --mount --propagation private bash -c '
    set -e
    check=$(cat "$1")
    new=$0
    mkdir -p "$new/usr" "$new/dev" "$new/tmp"
    mount --bind -o ro /usr "$new/usr"
    mount --bind -o ro /dev "$new/dev"
    for top in bin sbin lib lib64 lib32 libx32; do
      if [ -L "/$top" ]; then
        ln -s "$(readlink "/$top")" "$new/$top"
      elif [ -d "/$top" ]; then
        mkdir "$new/$top" && mount --bind -o ro "/$top" "$new/$top"
      fi
    done
    exec chroot "$new" /usr/bin/env -i PATH=/usr/bin:/bin /usr/bin/bash -c "
      set -e
      state() { bash -c \"\$check\" state \"\$@\"; }
      check=\$0
      eval \"\$1\"
    " "$check" "$2"
  ' "$work/$RANDOM$RANDOM" "$state" "$1"
}

# Runs the check before and after one planted write ($1, "" for none) in a fresh empty root: it
# must see the write.
exec_case() {
  in_empty_root "before=\$(state)
$1
after=\$(state)
[ \"\$before\" != \"\$after\" ]"
}

# A write in every path the check lists, read from the check itself, so no path it reads goes
# unplanted; a pattern's wildcards stand for a name of its kind.
listed_cases() {
  local path concrete
  while read -r path; do
    concrete=${path//\[0-9\]\*/123}
    concrete=${concrete//\*/1000}
    printf 'a write in %s|mkdir -p %q && echo planted >%q\n' "$path" "$(dirname "$concrete")" "$concrete"
  done <<<"$listed"
}

failed=0
planted=0
# Where Tervix writes on a host: the check must read every one of them. The paths are listed as
# patterns, whatever /tmp holds: a folder that one of them matches, as a finished `make run`
# leaves its screenshots, is no path of the check's.
listed=$(in_empty_root 'state --paths')
crowded=$(in_empty_root 'mkdir -p /tmp/tervix-screenshots-X /tmp/tervix-demo-X /tmp/tervix-test-X /tmp/tervix-setup-1 \
  /tmp/tervix-install-X /run/user/0/tervix-launchd && state --paths')
if [ "$crowded" != "$listed" ]; then
  echo "FAILED: with folders of the kinds it reads in /tmp, the check lists other paths:" >&2
  diff <(echo "$listed") <(echo "$crowded") >&2 || true
  failed=1
fi
for path in /var/log/tervix-unified-log /Library /opt/tervix /run/tervix-launchd /run/dev.tervix.networkextension \
  /run/dev.tervix.sysextd /etc/opt/chrome/native-messaging-hosts /etc/opt/edge/native-messaging-hosts \
  /etc/chromium/native-messaging-hosts /tmp/dev.tervix.setup /tmp/tervix-cc /tmp/tervix-setup.log \
  /tmp/tervix-install-debug.log '/tmp/tervix-setup-[0-9]*' '/run/user/*/tervix-launchd' '/tmp/tervix-test-*' \
  '/tmp/tervix-install-*' '/tmp/tervix-demo-*' '/tmp/tervix-screenshots-*'; do
  if ! grep -qxF -- "$path" <<<"$listed"; then
    echo "FAILED: the check does not read $path" >&2
    failed=1
  fi
done
while IFS='|' read -r name plant; do
  planted=$((planted + 1))
  if ! exec_case "$plant"; then
    echo "FAILED: the check did not see $name" >&2
    failed=1
  fi
done < <(
  listed_cases
  cat <<'CASES'
a line in the log store|mkdir -p /var/log/tervix-unified-log/0 && echo line >/var/log/tervix-unified-log/0/entries.log
a changed line in the log store|mkdir -p /var/log/tervix-unified-log/0 && echo a >/var/log/tervix-unified-log/0/entries.log && before=$(state) && echo b >/var/log/tervix-unified-log/0/entries.log
a changed mode in the shared state|mkdir -p /tmp/dev.tervix.setup && before=$(state) && chmod 0700 /tmp/dev.tervix.setup
a test's temporary folder|mkdir /tmp/tervix-test-AbCdEf
an install test's sandbox root|mkdir /tmp/tervix-install-AbCdEf
a demonstration's sandbox|mkdir /tmp/tervix-demo-AbCdEf
a demonstration's screenshots|mkdir /tmp/tervix-screenshots-AbCdEf
CASES
)
if exec_case ""; then
  echo "FAILED: the check saw a change where nothing was planted" >&2
  failed=1
fi
[ "$failed" = 0 ] && echo "every one of $planted planted writes changes the host's state"
exit "$failed"
