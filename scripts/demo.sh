#!/usr/bin/env bash
# `make run`: runs each deliverable in turn, ending with the setup application's window, all
# inside a temporary sandbox so the machine's real state is never touched.
set -euo pipefail
build=${1:-build}
bin="$build/bin"
sandbox=$(mktemp -d /tmp/tervix-demo-XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/root"
export HOME="$sandbox/home" TERVIX_SANDBOX_ROOT="$sandbox/root"
echo "Tervix demonstration in sandbox $sandbox"

shown=0
for step in scripts/demo.d/*.sh; do
  [ -f "$step" ] || continue
  echo
  # shellcheck source=/dev/null
  source "$step"
  shown=1
done
if [ "$shown" = 0 ]; then
  echo "No deliverable program is built yet; the libraries and their tests are in place (make test)."
fi
