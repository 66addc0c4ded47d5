#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. With CI=true it also treats
# warnings as errors, checks the formatting of the last commit's files and runs clang-tidy on
# them, runs the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, runs each
# fuzz target briefly, and fails when the run left the host's routing or firewall rules, or its
# system paths of Tervix, changed, or left a test's temporary folder behind.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

jobs=$(nproc)
ci=${CI:-}
fuzz_seconds=${TERVIX_FUZZ_SECONDS:-20}
# Most tests wait on children, sockets and servers rather than compute, so more of them run at
# once than there are cores; under the sanitizers each one costs more processor time.
test_jobs=$((jobs * 3))
san_test_jobs=$((jobs * 2))

# Each stage's start, in minutes and seconds since the run began.
stage() { printf '[%d:%02d] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

# ccache (when installed) keys objects relative to this checkout, so a fresh clone elsewhere on
# the same machine reuses them.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

if [ "$ci" = "true" ]; then
  # Tests change the host's network only inside namespaces of their own: the routing and
  # firewall rules must be the same after every run as before it, whatever the tests' outcome.
  # Nor do they write outside their sandboxes: the host's log store, /Library, /opt/tervix, the
  # run folders and the browsers' manifests stay as they were, and no test leaves a folder.
  host_network_before=$(mktemp)
  host_paths_before=$(mktemp)
  bash scripts/host-network-state.sh >"$host_network_before"
  bash scripts/host-system-paths-state.sh >"$host_paths_before"
  compare_host_network() {
    local status=$?
    # A build still running beside a stage that failed ends with the run.
    if [ -n "${idle_build_pid:-}" ]; then
      kill -- "-$idle_build_pid" 2>/dev/null || true
      wait "$idle_build_pid" 2>/dev/null || true
    fi
    if ! bash scripts/host-network-state.sh | diff -u "$host_network_before" - >&2; then
      echo "the tests changed the host's routing or firewall rules (diff above)" >&2
      status=1
    fi
    if ! bash scripts/host-system-paths-state.sh | diff -u "$host_paths_before" - >&2; then
      echo "the tests wrote to the host's system paths or left temporary folders (diff above)" >&2
      status=1
    fi
    # The idle build's log too, whichever stage ended the run.
    rm -f "$host_network_before" "$host_paths_before" "${idle_build_log:-}"
    exit "$status"
  }
  trap compare_host_network EXIT

  stage "format check"
  bash scripts/check-format.sh

  stage "build (gcc, warnings as errors)"
  # The benchmarks are no test's: they are built beside the first test stage, below.
  cmake -S . -B build -G Ninja -DTERVIX_WERROR=ON -DTERVIX_LINE_TABLES=ON -DTERVIX_TESTS=ON -DTERVIX_BENCH=ON \
    -DTERVIX_BENCH_APART=ON >/dev/null
  cmake --build build -j "$jobs"
  stage "clang-tidy"
  bash scripts/check-tidy.sh build

  # The next build runs beside each test stage at idle priority (SCHED_IDLE, nice 19): the tests
  # mostly wait on children and sockets, so the build takes only the processor time they leave,
  # and the tests run as they would alone.
  idle_build_log=$(mktemp)
  idle_build_pid=
  start_idle_build() {
    # A session of its own, so a failed stage can end the build with all its compilers.
    setsid chrt --idle 0 nice -n 19 "$@" >"$idle_build_log" 2>&1 &
    idle_build_pid=$!
  }
  finish_idle_build() {
    local status=0
    wait "$idle_build_pid" || status=$?
    idle_build_pid=
    if [ "$status" -ne 0 ]; then
      cat "$idle_build_log" >&2
      echo "the build beside the tests failed (output above)" >&2
      exit 1
    fi
    tail -n 1 "$idle_build_log"
  }

  # One clang build with AddressSanitizer, UndefinedBehaviorSanitizer and fuzzing coverage:
  # the fuzz targets run from it, and so does every test. The clang builds link with lld, which
  # links their large instrumented programs several times faster than the default linker.
  CC=clang CXX=clang++ cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DTERVIX_LINE_TABLES=ON -DTERVIX_FUZZ=ON -DTERVIX_BENCH=OFF >/dev/null
  start_idle_build sh -c 'cmake --build build -j "$1" --target tervix_benchmarks && cmake --build build-san -j "$1"' \
    sh "$jobs"

  stage "unit and whole-program tests (the benchmarks and the clang build with the sanitizers beside them, at idle priority)"
  ctest --test-dir build -j "$test_jobs" --output-on-failure --timeout 600

  stage "build (benchmarks; clang, sanitizers and fuzzing): the rest"
  finish_idle_build

  # Each target starts from a temporary copy of its seeds in tests/fuzz/corpus/<name>; inputs
  # may grow to 64 KiB, the most one receive delivers. The targets are single-threaded, so they
  # run side by side, one a core; each one's output is shown whole when it fails.
  stage "fuzzing"
  fuzz_logs=$(mktemp -d)
  fuzz_one() {
    local target=$1 name corpus seeds
    name=$(basename "$target")
    corpus=$(mktemp -d)
    seeds="tests/fuzz/corpus/${name#fuzz_}"
    [ -d "$seeds" ] && cp -R "$seeds/." "$corpus"
    "$target" -max_total_time="$fuzz_seconds" -max_len=65536 -print_final_stats=0 "$corpus" \
      >"$fuzz_logs/$name.log" 2>&1 || touch "$fuzz_logs/$name.failed"
    rm -rf "$corpus"
  }
  for target in build-san/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$target" &
  done
  wait
  fuzz_failed=0
  for log in "$fuzz_logs"/*.log; do
    name=$(basename "$log" .log)
    echo "fuzzed $name for ${fuzz_seconds}s"
    if [ -e "$fuzz_logs/$name.failed" ]; then
      tail -n 60 "$log"
      fuzz_failed=1
    else
      tail -n 3 "$log"
    fi
  done
  rm -rf "$fuzz_logs"
  [ "$fuzz_failed" -eq 0 ] || { echo "a fuzz target failed (output above)" >&2; exit 1; }

  # The sanitizer build reports no races; the threaded tests (the proxy extension's flows and
  # relays, the platform's queues, sockets, connections and drivers, the content filter's shared
  # state) run once more under ThreadSanitizer, from a build of just what they need, made beside
  # the tests under the sanitizers.
  CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DTERVIX_LINE_TABLES=ON -DTERVIX_TSAN=ON -DTERVIX_BENCH=OFF >/dev/null
  start_idle_build cmake --build build-tsan -j "$jobs" --target thread_tests

  # The reply-deadline proofs measure wall time, the hook's list of libraries is the shipped
  # build's (the instrumented builds batch every library), the largest native-messaging frame
  # is 512 MiB of JSON to parse, and the bridge's interleaving proof 60 MB (2 s optimised; 35 s
  # instrumented alone, 92 s four at once on two cores): minutes under the instrumentation, so
  # they run in the optimised build only.
  stage "unit and whole-program tests under the sanitizers (the ThreadSanitizer build beside them, at idle priority)"
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-san -j "$san_test_jobs" --output-on-failure --timeout 600 \
    -E '^bench|CannotDelayThe(Verdict|Reply)|LoadsNoLibraryButTheCLibraryAndOpenSSLAtStart|TheLargestAllowedFrameIsRead|PushesAndAnswersNeverInterleave'

  stage "build (clang, ThreadSanitizer): the rest"
  finish_idle_build

  # Each wait in the threaded tests has its deadline; the whole run has one too.
  stage "ThreadSanitizer"
  TSAN_OPTIONS=halt_on_error=1 timeout --kill-after=10 900 build-tsan/tests/thread_tests
else
  stage "build"
  cmake -S . -B build -G Ninja -DTERVIX_TESTS=ON -DTERVIX_BENCH=ON >/dev/null
  cmake --build build -j "$jobs"

  stage "unit and whole-program tests"
  ctest --test-dir build -j "$test_jobs" --output-on-failure --timeout 600
fi
