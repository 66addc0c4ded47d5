#!/usr/bin/env bash
# DNS interception on a busy machine: in a network namespace of its own, every port the kernel
# hands connections holds one waiting out TIME_WAIT, as thousands do while the tests run, and the
# resolver the interception forwards to must still find a port to serve on.
set -euo pipefail
if [ "$(id -u)" != 0 ] || ! unshare --net true 2>/dev/null; then
    echo "needs root and a network namespace of its own" >&2
    exit 77
fi

exec unshare --net bash -c '
set -euo pipefail
ip link set lo up
echo "40000 40015" >/proc/sys/net/ipv4/ip_local_port_range
python3 - <<PY
import socket, subprocess
server = socket.socket()
server.bind(("127.0.0.1", 30999))
server.listen(64)
clients = []
while True:
    client = socket.socket()
    try:
        client.connect(server.getsockname())
    except OSError:
        break
    clients.append((client, server.accept()[0]))
# The side that closes first waits out TIME_WAIT on its port.
for client, accepted in clients:
    client.close()
    accepted.recv(1)
    accepted.close()
waiting = subprocess.run(["ss", "-Htan", "state", "time-wait"], capture_output=True, text=True).stdout
assert len(clients) == 16 and waiting.count("\n") == 16, waiting
PY
exec bash "$0"
' "$(dirname "${BASH_SOURCE[0]}")/dns_interception.sh"
