#!/usr/bin/env bash
# Fails when clang-tidy (.clang-tidy) reports anything in a C++ file of the deliverables, Shared
# or Platform that the last commit changed; a changed header is checked through the source file
# of the same name. Reads the compile commands of the build folder given (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v clang-tidy >/dev/null || { echo "clang-tidy missing; tidy check skipped"; exit 0; }
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: build first" >&2; exit 1; }

# A unity build compiles batches of files, and its compile commands name only the batches: each
# file takes its batch's command, in a database of its own beside the build.
commands=$(mktemp -d)
trap 'rm -rf "$commands"' EXIT
python3 - "$build/compile_commands.json" "$commands/compile_commands.json" <<'PY'
import json, re, sys
entries = []
for entry in json.load(open(sys.argv[1])):
    batch = entry["file"]
    if "/Unity/unity_" not in batch:
        entries.append(entry)
        continue
    for source in re.findall(r'^#include "(.+)"$', open(batch).read(), re.M):
        entries.append(dict(entry, file=source, command=entry["command"].replace(batch, source)))
json.dump(entries, open(sys.argv[2], "w"))
PY

# The folders whose headers .clang-tidy reports on are the folders whose sources it checks.
# The filter reads "/(A|B)/" for absolute header paths; here it is anchored at the top folder.
folders=$(sed -n "s#^HeaderFilterRegex: *'/\(.*\)'\$#^\1#p" .clang-tidy)
base=$(git rev-parse -q --verify HEAD~1 || git hash-object -t tree /dev/null)
mapfile -t changed < <(git diff --name-only --diff-filter=ACMR "$base" HEAD -- '*.cpp' '*.h')
sources=()
for f in "${changed[@]}"; do
  source="${f%.h}"
  [ "$source" = "$f" ] || f="$source.cpp"
  grep -qE "$folders" <<<"$f" || continue
  [ -f "$f" ] && grep -qF "\"file\": \"$PWD/$f\"" "$commands/compile_commands.json" && sources+=("$f")
done
[ ${#sources[@]} -eq 0 ] && exit 0
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)

echo "clang-tidy on ${#sources[@]} changed file(s)"
report="$commands/report"
status=0
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$commands" --quiet --warnings-as-errors='*' >"$report" 2>&1 || status=1
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$report" || true
exit $status
