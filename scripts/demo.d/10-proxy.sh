# The proxy extension relaying one HTTPS request unchanged. Instead of redirecting the
# machine's traffic (which needs root and nftables), a loopback port is mapped to one flow
# destination, so curl reaches a local TLS server through the extension and still verifies
# that server's own certificate.
# shellcheck shell=bash disable=SC2154 # the helpers and $bin, $sandbox come from scripts/demo.sh
title "TervixProxyExtension (interception proxy), relaying one request"
road="$sandbox/proxy-demo"
mkdir -p "$road/www"
echo "hello through the proxy" >"$road/www/index.html"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=demo.test" \
  -addext "subjectAltName=DNS:demo.test" -keyout "$road/key.pem" -out "$road/cert.pem" 2>/dev/null ||
  fail "openssl could not make the server's certificate"
tls_port=$(free_port)
spawn env -C "$road/www" openssl s_server -quiet -accept "127.0.0.1:$tls_port" -cert "$road/cert.pem" \
  -key "$road/key.pem" -WWW >/dev/null 2>&1
wait_until 30 listening "$tls_port" || fail "openssl s_server did not listen on port $tls_port"
TERVIX_NE_DRIVER=inprocess-portmap TERVIX_NE_PORTMAP_REMOTE="127.0.0.1:$tls_port" \
  TERVIX_NE_PORTMAP_PORT_FILE="$road/port" spawn "$bin/TervixProxyExtension" >/dev/null 2>&1
wait_until 30 nonempty "$road/port" || fail "the extension did not take its port"
answer=$(curl -sS --max-time 20 --cacert "$road/cert.pem" --connect-to "demo.test:443:127.0.0.1:$(cat "$road/port")" \
  https://demo.test/index.html 2>&1)
echo "curl https://demo.test/ through the proxy -> $answer"
[ "$answer" = "hello through the proxy" ] || fail "curl through the proxy did not get the page"
