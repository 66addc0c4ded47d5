# Sourced by the harness scripts: a scratch folder to work in, background peers that are
# stopped on exit, and free loopback ports. (Not a test itself: only *.sh files are run.)
bin=${TERVIX_BIN_DIR:?}
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# free_port tcp|udp+tcp: a loopback port free for TCP, and for UDP too with udp+tcp (a DNS
# server binds both). That one lies outside the range the kernel takes connections' own ports
# from: a busy machine holds thousands of those waiting out TIME_WAIT, each refusing a listener on
# its port, and a pick for UDP knows nothing of them.
free_port() {
    python3 - "$1" <<'PY'
import random, socket, sys

def bound(port, kinds):
    """The port, once a socket of each kind has bound it; None when one could not."""
    sockets = [socket.socket(socket.AF_INET, kind) for kind in kinds]
    try:
        sockets[0].bind(("127.0.0.1", port))
        port = sockets[0].getsockname()[1]
        for sock in sockets[1:]:
            sock.bind(("127.0.0.1", port))
        return port
    except OSError:
        return None

if sys.argv[1] == "tcp":
    sys.exit(print(bound(0, [socket.SOCK_STREAM])))
low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
outside = [*range(10000, low), *range(high + 1, 65536)]
# The kernel's own picks, for a range that leaves nothing outside it.
for port in random.sample(outside, min(len(outside), 200)) + [0] * 20:
    if (found := bound(port, [socket.SOCK_STREAM, socket.SOCK_DGRAM])) is not None:
        sys.exit(print(found))
sys.exit("no loopback port free for UDP and TCP")
PY
}
