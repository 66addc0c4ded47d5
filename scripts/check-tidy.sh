#!/usr/bin/env bash
# Fails when clang-tidy (.clang-tidy) reports anything in a C++ file of the deliverables, Shared
# or Platform that the last commit changed; a changed header is checked through the source file
# of the same name. Reads the compile commands of the build folder given (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v clang-tidy >/dev/null || { echo "clang-tidy missing; tidy check skipped"; exit 0; }
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: build first" >&2; exit 1; }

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
  [ -f "$f" ] && grep -qF "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && sources+=("$f")
done
[ ${#sources[@]} -eq 0 ] && exit 0
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)

echo "clang-tidy on ${#sources[@]} changed file(s)"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet --warnings-as-errors='*' >"$report" 2>&1 || status=1
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$report" || true
exit $status
