#!/usr/bin/env bash
# The TLS terminator against real clients: curl and openssl s_client connect to the loopback
# harness, which ends their TLS in ServerTLS with a leaf signed by a test authority.
set -euo pipefail

# shellcheck source=tests/e2e/ProxyExtension/harness_common.bash
source "$(dirname "${BASH_SOURCE[0]}")/harness_common.bash"
fail() {
    echo "FAIL: $*" >&2
    for f in events-*.txt; do echo "== $f" >&2; cat "$f" >&2; done
    exit 1
}

# Authority, intermediate and leaves, made by the openssl tool.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -new -x509 -days 30 "${ec[@]}" -keyout ca.key -subj "/CN=Tervix Test Authority" -out ca.pem 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n' >ca.ext
printf 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:api.example.test\n' >leaf.ext
openssl req -new "${ec[@]}" -keyout intermediate.key -subj "/CN=Tervix Test Intermediate" -out intermediate.csr 2>/dev/null
openssl x509 -req -in intermediate.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile ca.ext \
    -out intermediate.pem 2>/dev/null
openssl req -new "${ec[@]}" -keyout leaf.key -subj "/CN=api.example.test" -out leaf.csr 2>/dev/null
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile leaf.ext \
    -out leaf.pem 2>/dev/null
openssl x509 -req -in leaf.csr -CA intermediate.pem -CAkey intermediate.key -CAcreateserial -days 30 \
    -extfile leaf.ext -out leaf-via-intermediate.pem 2>/dev/null

printf '{"model":"claude-test","max_tokens":16,"messages":[{"role":"user","content":"hello"}]}' >req.json
body='{"id":"msg_1","content":[{"type":"text","text":"hi there"}]}'
printf 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "${#body}" "$body" >resp.http

# start_harness NAME COUNT CERT [CHAIN]: runs the harness in the background, sets $port.
start_harness() {
    local name=$1 count=$2 cert=$3 chain=${4:-}
    local args=(--cert "$cert" --key leaf.key --response resp.http --out "$work" --port-file "port-$name"
        --count "$count" --max-seconds 60)
    [[ -n $chain ]] && args+=(--chain "$chain")
    "$bin/tls_harness" "${args[@]}" >"events-$name.txt" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [[ -s port-$name ]] && break; sleep 0.05; done
    port=$(cat "port-$name")
}
# wait_for_events FILE LINE-COUNT
wait_for_events() {
    for _ in $(seq 200); do [[ $(wc -l <"$1") -ge $2 ]] && return 0; sleep 0.05; done
    fail "$1 has fewer than $2 events"
}
count_event() { grep -c -x "$2 $3" "$1" || true; }

# curl -v shows the request head it sends ("> " lines); with the body that is every
# plaintext byte the terminator must deliver.
expected_request() {
    sed -n 's/^> //p' "$1" | tr -d '\r' | sed '/^$/d' | awk '{printf "%s\r\n", $0} END {printf "\r\n"}'
    cat req.json
}

start_harness main 8 leaf.pem
url="https://api.example.test:$port/v1/messages"

# 1-2: curl trusting the authority, with the default versions and capped at TLS 1.2.
n=0
for cap in "" "--tls-max 1.2"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    out=$(curl -sS -v $cap --cacert ca.pem --resolve "api.example.test:$port:127.0.0.1" "$url" -d @req.json \
        2>"curl-$n.err") || fail "curl $n exited $?"
    [[ $out == "$body" ]] || fail "curl $n printed '$out'"
    wait_for_events events-main.txt $((n * 3))
    [[ $(count_event events-main.txt $n handshake-complete) == 1 ]] || fail "connection $n: handshake events"
    [[ $(count_event events-main.txt $n client-rejected) == 0 ]] || fail "connection $n: rejected"
    [[ $(count_event events-main.txt $n plaintext-end) == 1 ]] || fail "connection $n: one ending"
    cmp -s <(expected_request "curl-$n.err") "request-$n.bin" || fail "connection $n: plaintext differs from curl's request"
done

# 3: curl without the authority refuses the leaf: exit 60, one rejection, the flow left open
# to the relay (which reads on from where the terminator stopped).
status=0
curl -sS --resolve "api.example.test:$port:127.0.0.1" "$url" -d @req.json >/dev/null 2>&1 || status=$?
[[ $status == 60 ]] || fail "curl without the authority exited $status"
wait_for_events events-main.txt 8
[[ $(count_event events-main.txt 3 client-rejected) == 1 ]] || fail "connection 3: not rejected once"
[[ $(count_event events-main.txt 3 handshake-complete) == 0 ]] || fail "connection 3: completed"
grep -q -x "3 relay-read [0-9]*" events-main.txt || fail "connection 3: the relay could not read the flow"

# 4: openssl s_client verifies the leaf, sees no ALPN and exactly one certificate.
s_client() { openssl s_client -connect "127.0.0.1:$1" -servername api.example.test -CAfile ca.pem "${@:2}" </dev/null 2>&1; }
out=$(s_client "$port" -verify_return_error -showcerts) || fail "s_client could not connect"
grep -q "Verify return code: 0 (ok)" <<<"$out" || fail "s_client did not verify"
grep -q "No ALPN negotiated" <<<"$out" || fail "ALPN was negotiated"
[[ $(grep -c "BEGIN CERTIFICATE" <<<"$out") == 1 ]] || fail "self-signed authority: not one certificate"

# 5-6: a session saved from a server that resumes is offered again and not reused.
sport=$(free_port tcp)
openssl s_server -accept "127.0.0.1:$sport" -cert leaf.pem -key leaf.key -www -quiet >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do s_client "$sport" -sess_out probe.pem >/dev/null && break; sleep 0.05; done
for version in -tls1_2 -tls1_3; do
    rm -f sess.pem
    # A whole request and answer, so the ticket sent after a TLS 1.3 handshake is read too.
    printf 'GET / HTTP/1.0\r\n\r\n' | openssl s_client -connect "127.0.0.1:$sport" -servername api.example.test \
        -CAfile ca.pem "$version" -sess_out sess.pem -ign_eof >/dev/null 2>&1
    [[ -s sess.pem ]] || fail "no session saved for $version"
    out=$(s_client "$port" "$version" -sess_in sess.pem)
    grep -q "^New, " <<<"$out" || fail "session offered with $version was reused"
    grep -q "BEGIN CERTIFICATE" <<<"$(s_client "$port" "$version" -sess_in sess.pem -showcerts)" ||
        fail "certificate not shown on the second connection ($version)"
done

# An enrolled identity: leaf and intermediate are both sent.
start_harness chain 1 leaf-via-intermediate.pem intermediate.pem
out=$(s_client "$port" -verify_return_error -showcerts) || fail "s_client could not connect"
grep -q "Verify return code: 0 (ok)" <<<"$out" || fail "s_client did not verify the chain"
[[ $(grep -c "BEGIN CERTIFICATE" <<<"$out") == 2 ]] || fail "enrolled identity: not leaf and intermediate"


# A leaf from the device certificate authority, trusted through the authority's own ca.pem.
mkdir -m 0700 sandbox
TERVIX_SANDBOX_ROOT=$work/sandbox "$bin/tls_harness" --from-ca api.example.test --response resp.http --out "$work" \
    --port-file port-ca --count 1 --max-seconds 60 >events-ca.txt 2>&1 &
pids+=($!)
for _ in $(seq 200); do [[ -s port-ca ]] && break; sleep 0.05; done
port=$(cat port-ca)
out=$(curl -sS --cacert "$work/sandbox/tmp/dev.tervix.setup/ca.pem" --resolve "api.example.test:$port:127.0.0.1" \
    "https://api.example.test:$port/v1/messages" -d @req.json) || fail "curl with the authority's ca.pem failed"
[[ $out == "$body" ]] || fail "curl printed '$out' through the authority's leaf"
wait_for_events events-ca.txt 1
grep -q -x "1 handshake-complete" events-ca.txt || fail "authority leaf: no handshake"
