#!/usr/bin/env bash
# Prints what lies in the host's system paths of Tervix (the log store, the shared state, the
# supervisors' and extensions' run folders, /Library, /opt/tervix, the browsers' manifest
# folders) in a stable form: each entry's type, mode, owner, size and, for files, a digest of
# its content; and the names of the tests' temporary folders (/tmp/tervix-test-<pid>-*) and of
# the demonstration's sandboxes and screenshot folders. CI compares the output before and after a
# test run, which must change none of them: tests write only below their own sandbox root and
# remove it at their end. With --paths it prints the paths it reads, one a line, as patterns.
set -uo pipefail

paths=(
  /var/log/tervix-unified-log
  /Library
  /opt/tervix
  /run/tervix-launchd
  /run/dev.tervix.networkextension
  /run/dev.tervix.sysextd
  /etc/opt/chrome/native-messaging-hosts
  /etc/opt/edge/native-messaging-hosts
  /etc/chromium/native-messaging-hosts
  /tmp/dev.tervix.setup
  /tmp/tervix-cc
  /tmp/tervix-setup.log
  /tmp/tervix-install-debug.log
)
patterns=(/tmp/tervix-setup-[0-9]* /run/user/*/tervix-launchd)
# Folders whose names alone are listed: what a run leaves shows as a new name.
named=("${TMPDIR:-/tmp}/tervix-test-*" /tmp/tervix-demo-* /tmp/tervix-screenshots-*)
if [ "${1:-}" = --paths ]; then
  printf '%s\n' "${paths[@]}" "${patterns[@]}" "${named[@]}"
  exit 0
fi
shopt -s nullglob
# shellcheck disable=SC2206 # the patterns are globbed here on purpose
paths+=(${patterns[@]})

for path in "${paths[@]}"; do
  echo "== $path"
  [ -e "$path" ] || [ -L "$path" ] || { echo "(absent)"; continue; }
  # Sockets and FIFOs are listed but not read; a file's digest shows a changed content.
  find "$path" -printf '%y %m %u:%g %s %p\n' | LC_ALL=C sort -k5 | while read -r type mode owner size name; do
    digest=
    [ "$type" = f ] && digest=$(sha256sum <"$name" | cut -c1-16)
    echo "$type $mode $owner $size $name $digest"
  done
done

# Each test removes its folders, and the demonstration its own.
echo "== the tests' and the demonstration's temporary folders"
# shellcheck disable=SC2068 # the patterns are globbed here on purpose
for folder in ${named[@]}; do echo "$folder"; done
