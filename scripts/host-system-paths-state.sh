#!/usr/bin/env bash
# Prints what lies in the host's system paths of Tervix (the log store, the shared state, the
# supervisors' and extensions' run folders, /Library, /opt/tervix, the browsers' manifest
# folders) in a stable form: each entry's type, mode, owner, size and, for files, a digest of
# its content; and the names of the tests' temporary folders (/tmp/tervix-test-<pid>-*), of the
# install test's sandbox roots and of the demonstration's sandboxes and screenshot folders. CI
# compares the output before and after a test run, which must change none of them: tests write
# only below their own sandbox root and remove it at their end. With --paths it prints the paths
# it reads, one a line, as patterns, whatever /tmp holds.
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
# The patterns stay strings, quoted, whatever /tmp holds: only `add_matching` globs them.
patterns=('/tmp/tervix-setup-[0-9]*' '/run/user/*/tervix-launchd')
# Folders whose names alone are listed: what a run leaves shows as a new name.
named=("${TMPDIR:-/tmp}/tervix-test-*" '/tmp/tervix-install-*' '/tmp/tervix-demo-*'
  '/tmp/tervix-screenshots-*')
if [ "${1:-}" = --paths ]; then
  printf '%s\n' "${paths[@]}" "${patterns[@]}" "${named[@]}"
  exit 0
fi
# Adds to the array named $1 the names the pattern $2 matches, none when it matches nothing.
# Only the pattern's wildcards count: it is not split at blanks.
add_matching() {
  local -n into=$1
  local IFS=''
  shopt -s nullglob
  # shellcheck disable=SC2206 # globbed here on purpose, with no word splitting (IFS is empty)
  into+=($2)
  shopt -u nullglob
}
for pattern in "${patterns[@]}"; do add_matching paths "$pattern"; done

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
folders=()
for pattern in "${named[@]}"; do add_matching folders "$pattern"; done
[ ${#folders[@]} = 0 ] || printf '%s\n' "${folders[@]}"
