#!/usr/bin/env bash
# CI's run (scripts/test.sh with CI=true) leaves no temporary file of its own, whichever stage
# fails: run from a copy of the checkout's scripts in which the stages are stand-ins, failing once
# in the tests of the gcc build and once in the build beside them, it must fail and leave its
# TMPDIR empty.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree: test.sh as it is, and stand-ins for the scripts it runs and for cmake and ctest, which
# fail at the stage named by $FAIL_AT.
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$source_dir/scripts/test.sh" "$work/tree/scripts/"
for script in install-deps.sh check-format.sh check-tidy.sh host-network-state.sh host-system-paths-state.sh; do
    echo 'echo "the same state"' >"$work/tree/scripts/$script"
done
cat >"$work/bin/cmake" <<'EOF'
#!/bin/sh
case "$*" in *"--build build-san"*) [ "$FAIL_AT" != idle-build ] ;; esac
EOF
cat >"$work/bin/ctest" <<'EOF'
#!/bin/sh
[ "$FAIL_AT" != tests ]
EOF
chmod +x "$work/bin/cmake" "$work/bin/ctest"

failed=0
for stage in tests idle-build; do
    rm -rf "$work/tmp"
    mkdir "$work/tmp"
    status=0
    (cd "$work/tree" && CI=true FAIL_AT=$stage TMPDIR="$work/tmp" PATH="$work/bin:$PATH" bash scripts/test.sh) \
        >"$work/out" 2>&1 || status=$?
    if [ "$status" = 0 ]; then
        echo "FAILED: the run with its $stage failing passed" >&2
        cat "$work/out" >&2
        failed=1
    fi
    left=$(ls -A "$work/tmp")
    if [ -n "$left" ]; then
        echo "FAILED: the run with its $stage failing left in its TMPDIR: $left" >&2
        failed=1
    fi
done
[ "$failed" = 0 ] && echo "a run that fails in its tests or in the build beside them leaves no temporary file"
exit "$failed"
