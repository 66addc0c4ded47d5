#!/usr/bin/env bash
# `make run`: runs each deliverable in turn (scripts/demo.d/*.sh, in name order), ending with the
# setup application's window, all inside a temporary sandbox so the machine's real state is never
# touched. Each step's first line says "ok", "skipped: <why>" or "FAILED: <why>", and what it
# saw follows, indented; the run ends with a one-line summary and exits 1 when a step failed.
# Ctrl-C ends it within seconds, leaving no process, network namespace or file behind.
set -uo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:-build}
# $bin, $bundle and $plane_url are for the steps.
# shellcheck disable=SC2034
bin="$build/bin"
# shellcheck disable=SC2034
bundle="$build/Tervix Setup.app"
# Below $TMPDIR when it is set (/tmp otherwise), so a test keeps its runs in a folder of its own.
sandbox=$(mktemp -d -t tervix-demo-XXXXXX)
steps="$sandbox/steps"
mkdir -p "$sandbox/home" "$sandbox/root" "$sandbox/plane" "$steps"
# The sandbox root stands for "/": root's services trust what lies below it only when it is
# writable by its owner alone, whatever the umask.
chmod 0755 "$sandbox/root"
# Every step reads what the control plane was asked so far, the first one too.
: >"$sandbox/plane/requests.jsonl"
export HOME="$sandbox/home" TERVIX_SANDBOX_ROOT="$sandbox/root"
# The terminal, for the steps' first lines; their other output is kept until they end.
exec 3>&1

# --- helpers for the steps ------------------------------------------------------------------------

# The step's first line, shown while it runs; its verdict follows on the same line.
title() { printf '%s: ' "$*" >&3; }
# The first failure is the step's verdict; the step ends there.
fail() {
  [ -s "$verdict" ] || echo "FAILED: $*" >"$verdict"
  exit 1
}
skip() {
  echo "skipped: $*" >"$verdict"
  exit 0
}
# Polls `command` every 50 ms until it succeeds or `seconds` pass; the status says which. Every
# wait of the demonstration is bounded so, with a margin for a busy two-core machine.
wait_until() {
  local seconds=$1 deadline
  shift
  deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
nonempty() { [ -s "$1" ]; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
indent() { sed 's/^/  /'; }
# A path as the run shows it: below "$sandbox", named in the run's first line.
sandboxed() { printf '%s\n' "${1/#"$sandbox"/\$sandbox}"; }
# Starts a program in the background as one of the step's children: it is stopped when the step
# ends, however it ends. Its pid is in $!.
spawn() {
  # Standard input named, so a here-document reaches the program rather than /dev/null.
  "$@" <&0 &
  step_pids+=($!)
}
# A private network namespace for the step (root, ip and nft), removed with the step; nothing
# when the machine does not allow one.
make_namespace() {
  local ns=$1
  [ "$(id -u)" = 0 ] && command -v nft >/dev/null && command -v ip >/dev/null || return 1
  # Noted before it is made, so a Ctrl-C while `ip netns add` runs still has it removed; a name
  # that could not be made (one already taken, not ours) is forgotten again.
  echo "$ns" >>"$sandbox/namespaces"
  step_namespaces+=("$ns")
  if ! ip netns add "$ns" 2>/dev/null; then
    sed -i "\\|^$ns\$|d" "$sandbox/namespaces"
    unset 'step_namespaces[-1]'
    return 1
  fi
  ip netns exec "$ns" ip link set lo up && ip netns exec "$ns" nft list tables >/dev/null 2>&1
}
# Waits for the control plane to keep a capture of `model` and shows it through the jq filter
# `shown`; the prompt's e-mail address must have reached it redacted.
show_capture() {
  local model=$1 shown=$2 record=""
  # shellcheck disable=SC2317 # run by wait_until
  captured() {
    record=$(jq -c --arg model "$model" 'select(.model == $model)' "$sandbox/plane/captures.jsonl" 2>/dev/null | tail -1)
    [ -n "$record" ]
  }
  wait_until 30 captured || fail "no capture record reached the control plane"
  echo "capture record the control plane received:"
  jq -c "$shown" <<<"$record" | indent
  [[ $record == *"[REDACTED_EMAIL]"* ]] || fail "the e-mail address in the prompt was not redacted"
}
# The lines of the sandbox's log store that hold `text`; its folders are looked up afresh on each
# call, so a wait sees a store that a program makes after the wait began.
logged() { grep -hs -- "$1" "$TERVIX_SANDBOX_ROOT"/var/log/tervix-unified-log/*/entries.log; }
# The stand-in control plane's requests to a path so far.
requests_to() { jq -c --arg path "$1" 'select(.path == $path)' "$sandbox/plane/requests.jsonl" 2>/dev/null; }
# The service supervisors the sandbox's programs ran under, stopped with what they still run:
# each ends once its socket is gone, and holds its folder's lock until then.
stop_supervisors() {
  local folder
  for folder in "$TERVIX_SANDBOX_ROOT/run/tervix-launchd" "$TERVIX_SANDBOX_ROOT/run/user/$(id -u)/tervix-launchd" \
    "$HOME/.tervix-launchd"; do
    [ -S "$folder/launchd.sock" ] || continue
    rm -f "$folder/launchd.sock"
    flock -w 15 "$folder/launchd.lock" true 2>/dev/null || echo "the service supervisor of $folder did not end"
  done
}
stop_processes() {
  local pid
  [ $# -gt 0 ] || return 0
  # A stopped child takes the signal only once it is continued.
  for pid in "$@"; do kill "$pid" 2>/dev/null && kill -CONT "$pid" 2>/dev/null; done
  for pid in "$@"; do
    wait_until 5 eval "! kill -0 $pid 2>/dev/null" || kill -KILL "$pid" 2>/dev/null
  done
  wait "$@" 2>/dev/null
}
remove_namespaces() {
  local ns
  for ns in "$@"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
}
# What a step leaves when it ends: its children, its namespaces and the supervisors it started.
end_step() {
  stop_processes "${step_pids[@]}"
  stop_supervisors
  remove_namespaces "${step_namespaces[@]}"
}

# --- the run --------------------------------------------------------------------------------------

# Ctrl-C reaches every process of the terminal's group; what left it (the supervisors and their
# programs, namespaces) and the sandbox are removed here, then the run ends.
cleanup() {
  local children namespaces=()
  mapfile -t children < <(jobs -p)
  stop_processes "${children[@]}"
  stop_supervisors
  [ -s "$sandbox/namespaces" ] && mapfile -t namespaces <"$sandbox/namespaces"
  remove_namespaces "${namespaces[@]}"
  rm -rf "$sandbox"
}
interrupted() {
  trap - INT TERM
  echo >&3
  echo "interrupted; stopping what the demonstration started" >&3
  [ -s "$sandbox/screenshots" ] && rm -rf "$(cat "$sandbox/screenshots")"
  cleanup
  exit 130
}
trap interrupted INT TERM
trap cleanup EXIT

echo "Tervix demonstration in the sandbox \$sandbox = $sandbox (HOME, and every system path below \$sandbox/root)"
python3 "$scripts/demo-control-plane.py" "$sandbox/plane" &
if ! wait_until 30 nonempty "$sandbox/plane/port"; then
  echo "FAILED: the stand-in control plane did not start"
  exit 1
fi
# shellcheck disable=SC2034
plane_url="http://127.0.0.1:$(cat "$sandbox/plane/port")"

passed=0
skipped=0
failed=()
for step in "$scripts"/demo.d/*.sh; do
  name=$(basename "$step" .sh)
  verdict="$steps/$name.verdict"
  echo
  # A subshell per step, so a failing step ends there and its EXIT trap stops what it started.
  (
    step_pids=()
    step_namespaces=()
    trap end_step EXIT
    trap 'exit 130' INT TERM
    # shellcheck source=/dev/null
    source "$step"
  ) >"$steps/$name.out" 2>&1 </dev/null
  status=$?
  if [ "$status" = 130 ]; then interrupted; fi
  if [ ! -s "$verdict" ]; then
    if [ "$status" = 0 ]; then echo ok >"$verdict"; else echo "FAILED: the step ended with status $status" >"$verdict"; fi
  fi
  cat "$verdict"
  indent <"$steps/$name.out"
  case $(cat "$verdict") in
    ok) passed=$((passed + 1)) ;;
    skipped:*) skipped=$((skipped + 1)) ;;
    *) failed+=("$name") ;;
  esac
done

echo
summary="$passed ok, $skipped skipped, ${#failed[@]} failed"
if [ ${#failed[@]} -gt 0 ]; then
  echo "demonstration: $summary (${failed[*]})"
  exit 1
fi
echo "demonstration: $summary"
