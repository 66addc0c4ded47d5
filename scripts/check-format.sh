#!/usr/bin/env bash
# Fails when a C++ file changed by the last commit is not formatted as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "clang-format missing; format check skipped"; exit 0; }
base=$(git rev-parse -q --verify HEAD~1 || git hash-object -t tree /dev/null)
mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" HEAD -- '*.cpp' '*.h' 2>/dev/null)
bad=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    bad=1
  fi
done
exit $bad
