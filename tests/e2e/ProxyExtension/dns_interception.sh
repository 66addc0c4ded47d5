#!/usr/bin/env bash
# DNS interception against real dig and dnsmasq: dig asks the loopback harness, which hands
# each datagram to the DNS-proxy provider as sent to dnsmasq on another loopback port.
set -euo pipefail

# shellcheck source=tests/e2e/ProxyExtension/harness_common.bash
source "$(dirname "${BASH_SOURCE[0]}")/harness_common.bash"
fail() {
    echo "FAIL: $*" >&2
    [[ -f $state/diag.log ]] && cat "$state/diag.log" >&2
    exit 1
}

# The shared state folder as the extension sees it below the sandbox root.
export TERVIX_SANDBOX_ROOT=$work/root
state=$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup
mkdir -p "$state"
chmod 0755 "$TERVIX_SANDBOX_ROOT" "$TERVIX_SANDBOX_ROOT/tmp" "$state"

# dnsmasq serves an A record and an HTTPS record (priority 1, target ".", alpn h2) over UDP and
# TCP. The free port can be taken before dnsmasq binds it, and a loaded machine starts it slowly:
# it is started afresh on a new port until it answers, and the test stops here, with what dnsmasq
# said, if it never does.
resolver_ready=0
for _ in 1 2 3; do
    resolver_port=$(free_port udp+tcp)
    dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --listen-address=127.0.0.1 --bind-interfaces \
        --port="$resolver_port" --host-record=api.example.test,127.0.0.77 \
        --dns-rr=api.example.test,65,00010000010003026832 --pid-file= --log-facility=/dev/null >/dev/null 2>dnsmasq.err &
    resolver_pid=$!
    pids+=("$resolver_pid")
    for _ in $(seq 50); do
        if dig @127.0.0.1 -p "$resolver_port" api.example.test A +short +time=1 +tries=1 2>/dev/null |
            grep -q 127.0.0.77; then
            resolver_ready=1
            break
        fi
        kill -0 "$resolver_pid" 2>/dev/null || break
        sleep 0.2
    done
    [[ $resolver_ready == 1 ]] && break
    kill "$resolver_pid" 2>/dev/null || true
done
[[ $resolver_ready == 1 ]] || fail "dnsmasq never answered on loopback: $(tail -n 3 dnsmasq.err)"

# run_with_policy SUPPRESS: restarts the harness with capture-policy.json selecting the host.
harness_pid=
run_with_policy() {
    [[ -n $harness_pid ]] && { kill "$harness_pid"; wait "$harness_pid" 2>/dev/null || true; }
    printf '{"enabled":true,"intercept_hosts":["api.example.test"],"suppress_ech":%s}' "$1" >"$state/capture-policy.json"
    chmod 0644 "$state/capture-policy.json"
    rm -f port
    "$bin/dns_harness" --destination "127.0.0.1:$resolver_port" --port-file port --max-seconds 60 &
    harness_pid=$!
    pids+=("$harness_pid")
    for _ in $(seq 100); do [[ -s port ]] && break; sleep 0.05; done
    port=$(cat port)
}
ask() { dig @127.0.0.1 -p "$port" +time=2 +tries=2 "$@"; }

run_with_policy true

# HTTPS for a capture host: NODATA with the query's ID, flags "qr ra" and no answer.
out=$(ask api.example.test HTTPS +norec +qr)
[[ $(grep -c "status: NOERROR" <<<"$out") == 2 ]] || fail "no NOERROR answer: $out"
ids=$(sed -n 's/.*, id: \([0-9]*\)$/\1/p' <<<"$out" | sort -u | wc -l)
[[ $ids == 1 ]] || fail "answer ID differs from the query's: $out"
grep -q "^;; flags: qr ra; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0" <<<"$out" || fail "not NODATA: $out"
grep -q "\[dns\] NODATA api.example.test type=65" "$state/diag.log" || fail "no NODATA line"

# A is forwarded to dnsmasq and its address comes back.
[[ $(ask api.example.test A +short) == 127.0.0.77 ]] || fail "A not answered by dnsmasq"
grep -q "\[dns\] forward api.example.test type=1 -> 127.0.0.1:$resolver_port" "$state/diag.log" ||
    fail "no forward line"

# Suppression off: the HTTPS query reaches dnsmasq and its record comes back.
run_with_policy false
out=$(ask api.example.test HTTPS +norec)
grep -q 'IN	HTTPS	1 . alpn="h2"' <<<"$out" || fail "HTTPS record not forwarded: $out"

grep -q "\[dnsproxy\] startProxy suppressECH=true" "$state/diag.log" || fail "no start line"
grep -q "\[dnsproxy\] DNS flow arrived" "$state/diag.log" || fail "no flow line"
kill "$harness_pid"
wait "$harness_pid" 2>/dev/null || true
grep -q "\[dnsproxy\] stopProxy reason=0" "$state/diag.log" || fail "no stop line"
