#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are present.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  # libraries
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libicu-dev zlib1g-dev libbrotli-dev
  libplist-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libnetfilter-queue-dev
  # tvx-hook's HTTP client (Beast, header-only)
  libboost-dev
  # the setup application's window: Qt Widgets, its platform plugins (only recommended by Qt, so
  # named here) and a font for offscreen rendering
  qt6-base-dev qt6-qpa-plugins fonts-dejavu-core
  # the HPACK benchmark's yardstick (bench only)
  libnghttp2-dev
  # real peers and tools the tests drive
  curl openssl jq python3 python3-h2 nghttp2-client nghttp2-server ngtcp2-client dnsutils dnsmasq-base chromium
  iproute2 nftables iptables procps xdg-utils
  # the desktop-entry launcher that checks how the URL scheme's entry is read (gio)
  libglib2.0-bin
  # the baselines of the benchmarks on the real road (an HTTPS upstream and relays)
  nginx libnginx-mod-stream
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
