# The proxy extension relaying one HTTPS request unchanged. Instead of redirecting the
# machine's traffic (which needs root and nftables), a loopback port is mapped to one flow
# destination, so curl reaches a local TLS server through the extension and still verifies
# that server's own certificate.
# shellcheck disable=SC2154 # $bin, $sandbox, HOME and TERVIX_SANDBOX_ROOT are set by scripts/demo.sh
echo "TervixProxyExtension (interception proxy), relaying one request:"
proxy_dir="$sandbox/proxy-demo"
mkdir -p "$proxy_dir/www"
echo "hello through the proxy" > "$proxy_dir/www/index.html"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=demo.test" \
  -addext "subjectAltName=DNS:demo.test" -keyout "$proxy_dir/key.pem" -out "$proxy_dir/cert.pem" 2>/dev/null
tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$proxy_dir/www" && exec openssl s_server -quiet -accept "127.0.0.1:$tls_port" -cert "$proxy_dir/cert.pem" \
  -key "$proxy_dir/key.pem" -WWW) >/dev/null 2>&1 &
server_pid=$!
TERVIX_NE_DRIVER=inprocess-portmap TERVIX_NE_PORTMAP_REMOTE="127.0.0.1:$tls_port" \
  TERVIX_NE_PORTMAP_PORT_FILE="$proxy_dir/port" "$bin/TervixProxyExtension" >/dev/null 2>&1 &
proxy_pid=$!
for _ in $(seq 100); do [ -s "$proxy_dir/port" ] && break; sleep 0.05; done
answer=$(curl -s --max-time 5 --cacert "$proxy_dir/cert.pem" \
  --connect-to "demo.test:443:127.0.0.1:$(cat "$proxy_dir/port" 2>/dev/null || echo 1)" https://demo.test/index.html || true)
echo "  curl https://demo.test/ through the proxy -> ${answer:-no answer}"
kill "$proxy_pid" "$server_pid" 2>/dev/null || true
wait "$proxy_pid" "$server_pid" 2>/dev/null || true
