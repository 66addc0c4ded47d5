#!/usr/bin/env bash
# Installs the Debian packages that are missing for one of the two commands; does nothing when
# all are present.
#   install-deps.sh run    what building and running the system needs (make run, make install)
#   install-deps.sh test   that, and the test peers, checkers and benchmark baselines (make test)
set -euo pipefail

run_packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # libraries
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libicu-dev zlib1g-dev libbrotli-dev
  libplist-dev libnetfilter-queue-dev
  # tvx-hook's HTTP client (Beast, header-only)
  libboost-dev
  # the setup application's window: Qt Widgets, its platform plugins (only recommended by Qt, so
  # named here) and a font for offscreen rendering
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core
  # what the demonstration drives and reads: the TLS peers and client, its stand-in control
  # planes, and the private network namespaces with their nftables rules
  curl openssl jq python3 iproute2 nftables
)
test_packages=(
  # the second compiler (sanitizers, fuzzing) with its linker, and the format and lint checks
  clang libclang-rt-14-dev lld clang-format clang-tidy
  # test and benchmark frameworks, and the fixture servers' HTTP library
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # the HPACK benchmark's yardstick
  libnghttp2-dev
  # real peers and tools the tests drive
  python3-h2 nghttp2-client nghttp2-server ngtcp2-client dnsutils dnsmasq-base chromium
  iptables procps xdg-utils
  # the desktop-entry launcher that checks how the URL scheme's entry is read (gio)
  libglib2.0-bin
  # the baselines of the benchmarks on the real road (an HTTPS upstream and relays); the tests
  # start their own nginx in a private namespace, never the machine's service
  nginx libnginx-mod-stream
)

case "${1:-}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh run|test" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# A package that would start a service on install (nginx's web server on port 80) starts none:
# while a policy says no, invoke-rc.d and deb-systemd-invoke leave services stopped.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap '$SUDO rm -f "$policy"' EXIT
  printf '#!/bin/sh\n# Left by Tervix scripts/install-deps.sh while it installs packages.\nexit 101\n' |
    $SUDO tee "$policy" >/dev/null
  $SUDO chmod 0755 "$policy"
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Nor does it start at the next boot.
if [[ " ${missing[*]} " == *" nginx "* ]] && [ -d /run/systemd/system ]; then
  $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
fi
