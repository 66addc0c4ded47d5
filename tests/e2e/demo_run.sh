#!/usr/bin/env bash
# scripts/demo.sh, the heart of `make run`, with real steps run on their own and planted ones: a
# step that fails makes the run say so on the step's first line and exit 1; Ctrl-C during a step
# (the headless bring-up's too, and one interrupted while it makes its network namespace) ends the
# run at once with status 130, leaving no process, network namespace or sandbox behind; a wait
# meets a peer that starts late and fails at its deadline; the window runs from a build in a
# folder others can change and shows a finished setup, printed without its isolation marks; a
# window that stops answering fails its step at the probe's deadline.
set -euo pipefail

# As root, the runs' named network namespaces (the test's and the demonstration's own) are made in
# a mount namespace of the test's own, on a /run/netns of its own: the host never sees them, and
# they end with the test's last process, however the test ends (a cut by its time limit too).
if [ "$(id -u)" = 0 ] && [ -z "${TERVIX_DEMO_TEST_INSIDE:-}" ] && unshare --mount true 2>/dev/null; then
    # The same process, so $$ stays the test's pid. ip makes /run/netns on first use; so does this.
    # shellcheck disable=SC2016 # expanded by the bash it starts
    exec unshare --mount --propagation private env TERVIX_DEMO_TEST_INSIDE=1 bash -c \
        'mkdir -p /run/netns && mount -t tmpfs -o mode=0755 tervix-demo-test /run/netns && exec bash "$0" "$@"' "$0" "$@"
fi

# Offscreen, as on a machine without a display: with one, the window would wait for its Close button.
unset DISPLAY WAYLAND_DISPLAY
source_dir=${TERVIX_SOURCE_DIR:?}
build=$(cd "${TERVIX_BIN_DIR:?}/.." && pwd)
work=$(mktemp -d)
# The runs make their sandboxes and screenshot folders here, so none is left in /tmp, however the
# test ends.
export TMPDIR=$work
# The network namespaces the test's planted steps make.
marker="tervix-demo-test-$$"
add_marker="tervix-demo-add-$$"
peers=()
held_probe=""
stopped_window=""
finish() {
    set +e # all of it, whatever has ended already
    kill "${peers[@]}" 2>/dev/null
    # What the test held or stopped, had its run left it.
    # shellcheck disable=SC2086 # one pid a line
    [ -z "$held_probe" ] || kill -CONT $held_probe 2>/dev/null
    if [ -n "$stopped_window" ] && grep -qsa "TERVIX_SANDBOX_ROOT=$work/" "/proc/$stopped_window/environ"; then
        kill -KILL "$stopped_window"
    fi
    wait
    local ns
    for ns in "$marker" "$add_marker"; do
        if ip netns list 2>/dev/null | grep -q "^$ns\b"; then ip netns del "$ns"; fi
    done
    rm -rf "$work"
}
trap finish EXIT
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
# the leader's pid, then waits for it and exits with its status. The build is the test's own, or
# the one given.
start_demo() {
    python3 -c '
import signal, subprocess, sys
run = subprocess.Popen(["bash", sys.argv[1] + "/scripts/demo.sh", sys.argv[2]], stdout=open(sys.argv[1] + "/out", "w"),
                       stderr=subprocess.STDOUT, start_new_session=True,
                       preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
print(run.pid, flush=True)
sys.exit(run.wait())' "$work" "${1:-$build}" >"$work/pid" &
}
# Runs it to its end; its status is in $status.
run_demo() {
    start_demo "$@"
    status=0
    wait $! || status=$?
}
# The sandbox the run named on its first line.
sandbox_of_run() {
    grep -o "$work/tervix-demo-[A-Za-z0-9]*" "$work/out" | head -1
}
# Neither the sandbox nor a process run in it is left.
nothing_left() {
    local sandbox=$1 left
    if [ -z "$sandbox" ] || [ -e "$sandbox" ]; then fail "the sandbox ${sandbox:-(unnamed)} is left"; fi
    left=$(grep -lsa "TERVIX_SANDBOX_ROOT=$sandbox/root" /proc/[0-9]*/environ || true)
    [ -z "$left" ] || fail "still running in the sandbox: $(for f in $left; do tr '\0' ' ' <"${f%/environ}/cmdline"; echo; done)"
}
# Ctrl-C to the run's whole group, as a terminal sends it; the run must end within 20 s with
# status 130 and leave no process of its sandbox, nor the sandbox.
interrupt_demo() {
    local waiter=$1 sandbox deadline status=0
    sandbox=$(sandbox_of_run)
    kill -INT -- "-$(cat "$work/pid")"
    deadline=$((SECONDS + 20))
    while kill -0 "$waiter" 2>/dev/null; do
        [ "$SECONDS" -lt "$deadline" ] || fail "the run did not end within 20 s of Ctrl-C"
        sleep 0.1
    done
    wait "$waiter" || status=$?
    [ "$status" = 130 ] || fail "Ctrl-C ended the run with status $status"
    nothing_left "$sandbox"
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
run_demo
[ "$status" = 1 ] || fail "a failed step ended the run with status $status"
grep -qx 'TervixProxyExtension (interception proxy), relaying one request: ok' "$work/out" || fail "the real step did not pass"
grep -qx 'A planted step: FAILED: planted on purpose' "$work/out" || fail "the failure is not on the step's first line"
grep -qx 'demonstration: 1 ok, 0 skipped, 1 failed (15-planted-failure)' "$work/out" || fail "no summary line"

# 2. Ctrl-C while a step waits, with a child and (as root) a network namespace of its own.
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
interrupt_demo "$waiter"
! pgrep -f "sleep 3600.$$" >/dev/null || fail "the step's child still runs"
! ip netns list 2>/dev/null | grep -q "$marker" || fail "the step's network namespace is left"
echo "a failed step fails the run; Ctrl-C leaves nothing behind"

# 3. A wait that meets a peer starting only once the step waits for it (a listener, and the log
#    store made by a program that starts late), and a wait that reaches its deadline.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/15-planted-late-peer.sh" <<EOF
title "A planted step waiting for late peers"
wait_until 60 listening $port || fail "the late listener was never seen"
wait_until 60 logged "a late line" >/dev/null || fail "the late log store was never seen"
EOF
cat >"$work/16-planted-deadline.sh" <<'EOF'
title "A planted step whose wait ends"
wait_until 1 false || fail "the wait reached its deadline"
echo "not reached"
EOF
demo_with "$work/15-planted-late-peer.sh" "$work/16-planted-deadline.sh"
start_demo
waiter=$!
wait_for_text "A planted step waiting for late peers: " 60
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
while True: s.accept()[0].close()' "$port" &
peers+=($!)
store="$(sandbox_of_run)/root/var/log/tervix-unified-log/0"
mkdir -p "$store"
printf '2026-01-01T00:00:00Z\t1\tInfo\tdemo\ttest\ta late line\n' >"$store/entries.log"
status=0
wait "$waiter" || status=$?
[ "$status" = 1 ] || fail "the run with a wait past its deadline ended with status $status"
grep -qx 'A planted step waiting for late peers: ok' "$work/out" || fail "a late peer was not waited for"
grep -qx 'A planted step whose wait ends: FAILED: the wait reached its deadline' "$work/out" ||
    fail "a wait past its deadline did not fail its step"
! grep -q "not reached" "$work/out" || fail "the step went on past its failure"

# 4. Steps on their own, in a sandbox no earlier step has filled: the content filter's (root).
demo_with 17-filter-namespace.sh
run_demo
if [ "$(id -u)" = 0 ] && command -v nft >/dev/null; then
    [ "$status" = 0 ] || fail "the content filter's step failed on its own"
else
    grep -q ': skipped: ' "$work/out" || fail "the content filter's step neither ran nor was skipped"
fi

# 5. Ctrl-C while the headless bring-up waits for its tunnel (it has enrolled by then).
demo_with 70-setup-background.sh
start_demo
waiter=$!
wait_for_text "Tervix Setup --background (" 60
deadline=$((SECONDS + 60))
until grep -qs '"/api/tervix/v1/endpoint/enroll/"' "$(sandbox_of_run)/plane/requests.jsonl"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the headless bring-up never enrolled"
    sleep 0.1
done
interrupt_demo "$waiter"

# 6. The window from a build in a folder that others can change, as a checkout below /tmp is:
#    the interceptor's extension runs all the same (root), and the setup reads as finished. Then
#    with a folder of the sandbox root others can change, its first line says why not.
open_build="$work/open/build"
mkdir -p "$open_build"
chmod 1777 "$work/open"
cp -R "$build/Tervix Setup.app" "$open_build/"
demo_with 80-setup-window.sh
run_demo "$open_build"
[ "$status" = 0 ] || fail "the window's step failed from a build others can change"
grep -q '^  Setup tab: Signed in to .*; Claude Code, Claude Cowork, Cursor, GitHub Copilot ✓ Connected; ' "$work/out" ||
    fail "the Setup tab did not read as finished"
# The marks that keep the window's outside values apart (U+2066 to U+2069) stay in the window.
! LC_ALL=C grep -qP '\xe2\x81[\xa6-\xa9]' "$work/out" || fail "the printed tab texts carry the window's isolation marks"
if [ "$(id -u)" = 0 ]; then
    grep -q '^  Network:  .*(Ext installed)$' "$work/out" || fail "the interceptor's activation was not approved"
    cat >"$work/79-planted-open-folder.sh" <<'EOF'
title "A planted step that opens a folder of the sandbox root to all"
mkdir -p "$TERVIX_SANDBOX_ROOT/opt"
chmod 0777 "$TERVIX_SANDBOX_ROOT/opt"
EOF
    demo_with "$work/79-planted-open-folder.sh" 80-setup-window.sh
    run_demo "$open_build"
    [ "$status" = 1 ] || fail "the window's step did not fail with the activation refused"
    grep -qF "Tervix Setup (the window, signed in to the stand-in control plane): FAILED: the interceptor's activation was refused: The system extension \"dev.tervix.setup.proxymonitor\" is not in a protected place: \$sandbox/root/opt can be changed by other users." "$work/out" ||
        fail "the refusal is not on the step's first line"
    grep -q '^  the Network tab shows:$' "$work/out" || fail "the failed wait did not show what the tab holds"
    ! grep -q 'tervix-screenshots-' "$work/out" || fail "a failed window step named a screenshot folder"
fi
echo "waits meet late peers and end at their deadline; steps run on their own; Ctrl-C ends the headless step; the window runs from any folder, finished"

# 7. Ctrl-C while `ip netns add` runs, once it has made the namespace (root): an `ip` early in the
#    step's PATH holds there, as one interrupted at that moment would be.
if [ "$(id -u)" = 0 ] && command -v nft >/dev/null && command -v ip >/dev/null; then
    mkdir -p "$work/held-ip"
    cat >"$work/held-ip/ip" <<END
#!/bin/bash
if [ "\$1 \$2" = "netns add" ]; then
    $(command -v ip) "\$@" || exit
    touch "$work/namespace-made"
    exec sleep 3600
fi
exec $(command -v ip) "\$@"
END
    chmod +x "$work/held-ip/ip"
    cat >"$work/20-planted-namespace.sh" <<END
title "A planted step making its network namespace"
PATH="$work/held-ip:\$PATH"
make_namespace "$add_marker"
END
    demo_with "$work/20-planted-namespace.sh"
    start_demo
    waiter=$!
    deadline=$((SECONDS + 60))
    until [ -e "$work/namespace-made" ]; do
        [ "$SECONDS" -lt "$deadline" ] || fail "the planted step never made its namespace"
        sleep 0.1
    done
    interrupt_demo "$waiter"
    ! ip netns list | grep -q "^$add_marker\b" || fail "the namespace made when Ctrl-C came is left"
    echo "Ctrl-C while a namespace is made leaves none"
fi

# 8. A window that stops answering: the step fails at the probe's deadline, saying so, and leaves
#    neither its processes nor an empty screenshot folder.
rm -rf "$work"/tervix-screenshots-*
demo_with 80-setup-window.sh
start_demo
waiter=$!
wait_for_text "Tervix Setup (the window" 60
sandbox=$(sandbox_of_run)
probe_socket="$sandbox/setup-window/probe.sock"
window_program="$sandbox/root/opt/tervix/Tervix Setup.app/Contents/MacOS/Tervix Setup"
# The window's process, not a child it forked that has yet to run another program.
window_process() {
    local environ pid parent
    while read -r environ; do
        pid=${environ%/environ}
        pid=${pid#/proc/}
        parent=$(awk '$1 == "PPid:" { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
        if [ "$(readlink "/proc/$pid/exe")" = "$window_program" ] && [ "$(readlink "/proc/$parent/exe")" != "$window_program" ]; then
            echo "$pid"
            return
        fi
    done < <(grep -lsa "TERVIX_UI_PROBE=$probe_socket" /proc/[0-9]*/environ)
    return 1
}
answers() {
    python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(10); s.connect(sys.argv[1]); s.sendall(b"ping\n")
sys.exit(0 if s.makefile().readline().strip() else 1)' "$probe_socket" 2>/dev/null
}
# The step's probe is held from its start, before it can have asked much, until the window, once
# it answers, is stopped; then it goes on against the stopped window.
deadline=$((SECONDS + 90))
until held_probe=$(pgrep -f -- " - $probe_socket "); do
    [ "$SECONDS" -lt "$deadline" ] || fail "the step's probe never started"
    sleep 0.05
done
# shellcheck disable=SC2086 # one pid a line
kill -STOP $held_probe
until stopped_window=$(window_process); do
    [ "$SECONDS" -lt "$deadline" ] || fail "the window's process was not found"
    sleep 0.1
done
until answers; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the window's probe never answered"
    sleep 0.1
done
kill -STOP "$stopped_window"
# shellcheck disable=SC2086
kill -CONT $held_probe
# The probe's 30 s for an answer, then the step's end.
deadline=$((SECONDS + 120))
while kill -0 "$waiter" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the window step still waits on a stopped window after 120 s"
    sleep 0.1
done
status=0
wait "$waiter" || status=$?
[ "$status" = 1 ] || fail "a stopped window ended the run with status $status"
grep -qx 'Tervix Setup (the window, signed in to the stand-in control plane): FAILED: the window stopped answering' "$work/out" ||
    fail "the stopped window is not the step's failure"
nothing_left "$sandbox"
for shots in "$work"/tervix-screenshots-*; do
    [ ! -e "$shots" ] || grep -qF "$shots/" "$work/out" || fail "an empty screenshot folder is left: $shots"
done
echo "a window that stops answering fails its step and leaves nothing"
