#!/usr/bin/env bash
# DNS through the real diversion: needs root, a network namespace and the Linux traffic
# driver that diverts outbound UDP port 53 to the extension. Until that driver is part of
# the extension, this check has nothing to drive and says so.
set -euo pipefail
if ! grep -rqs "tproxy\|IP_RECVORIGDSTADDR" "${TERVIX_SOURCE_DIR:?}/Platform/NetworkExtension"; then
    echo "SKIP: the Linux UDP diversion driver is not built yet; DNS is covered through the loopback harness"
    exit 0
fi
echo "SKIP: the diversion driver exists but this check has not been written for it yet"
