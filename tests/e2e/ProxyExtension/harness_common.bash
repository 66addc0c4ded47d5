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

# free_port tcp|udp
free_port() {
    python3 -c "import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1] == 'udp' else socket.SOCK_STREAM)
s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])" "$1"
}
