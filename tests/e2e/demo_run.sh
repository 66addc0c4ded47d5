#!/usr/bin/env bash
# scripts/demo.sh, the heart of `make run`, with its real first step and two planted ones: a step
# that fails makes the run say so on the step's first line and exit 1, and Ctrl-C during a step
# ends the run at once with status 130, leaving no process, network namespace or sandbox behind.
set -euo pipefail

source_dir=${TERVIX_SOURCE_DIR:?}
build=$(cd "${TERVIX_BIN_DIR:?}/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/out" ] && cat "$work/out" >&2
    exit 1
}

# A copy of the demonstration with the given steps, so planted steps run beside real ones.
demo_with() {
    rm -rf "$work/scripts"
    mkdir -p "$work/scripts/demo.d"
    cp "$source_dir/scripts/demo.sh" "$source_dir/scripts/demo-control-plane.py" "$work/scripts/"
    for step in "$@"; do
        if [ -f "$step" ]; then cp "$step" "$work/scripts/demo.d/"; else cp "$source_dir/scripts/demo.d/$step" "$work/scripts/demo.d/"; fi
    done
}
# Runs it in a session of its own with Ctrl-C's signal at its default, as a terminal would; prints
# the leader's pid, then waits for it and exits with its status.
start_demo() {
    python3 -c '
import signal, subprocess, sys
run = subprocess.Popen(["bash", sys.argv[1] + "/scripts/demo.sh", sys.argv[2]], stdout=open(sys.argv[1] + "/out", "w"),
                       stderr=subprocess.STDOUT, start_new_session=True,
                       preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
print(run.pid, flush=True)
sys.exit(run.wait())' "$work" "$build" >"$work/pid" &
}
wait_for_text() {
    local deadline=$((SECONDS + $2))
    until grep -q "$1" "$work/out" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || fail "never saw: $1"
        sleep 0.1
    done
}

# 1. A failing step.
cat >"$work/15-planted-failure.sh" <<'EOF'
title "A planted step"
fail "planted on purpose"
EOF
demo_with 10-proxy.sh "$work/15-planted-failure.sh"
start_demo
status=0
wait $! || status=$?
[ "$status" = 1 ] || fail "a failed step ended the run with status $status"
grep -qx 'TervixProxyExtension (interception proxy), relaying one request: ok' "$work/out" || fail "the real step did not pass"
grep -qx 'A planted step: FAILED: planted on purpose' "$work/out" || fail "the failure is not on the step's first line"
grep -qx 'demonstration: 1 ok, 0 skipped, 1 failed (15-planted-failure)' "$work/out" || fail "no summary line"

# 2. Ctrl-C while a step waits, with a child and (as root) a network namespace of its own.
marker="tervix-demo-test-$$"
cat >"$work/20-planted-wait.sh" <<EOF
title "A planted step that waits"
make_namespace "$marker" || true
spawn sleep 3600.$$
wait_until 3600 false
EOF
demo_with "$work/20-planted-wait.sh"
start_demo
waiter=$!
wait_for_text "A planted step that waits: " 60
sleep 0.5 # the step is under way
sandbox=$(grep -o '/tmp/tervix-demo-[A-Za-z0-9]*' "$work/out" | head -1)
kill -INT -- "-$(cat "$work/pid")"
status=0
deadline=$((SECONDS + 20))
while kill -0 "$waiter" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the run did not end within 20 s of Ctrl-C"
    sleep 0.1
done
wait "$waiter" || status=$?
[ "$status" = 130 ] || fail "Ctrl-C ended the run with status $status"
! pgrep -f "sleep 3600.$$" >/dev/null || fail "the step's child still runs"
! ip netns list 2>/dev/null | grep -q "$marker" || fail "the step's network namespace is left"
if [ -z "$sandbox" ] || [ -e "$sandbox" ]; then fail "the sandbox ${sandbox:-(unnamed)} is left"; fi
echo "a failed step fails the run; Ctrl-C leaves nothing behind"
