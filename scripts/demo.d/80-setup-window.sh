# The setup application's window: the staged bundle's "Tervix Setup" starts in the sandbox,
# signed in with a connect credential for the stand-in control plane, so its Setup tab shows the
# tool cards, Captures the captures the earlier steps uploaded, Guard the effective settings and
# their origins. As root it runs in a private network namespace with its own instance of the
# control plane, and the step approves the interceptor's activation there as a user would, so the
# proxy extension the approval starts touches no rule of the machine. Without a display it draws
# offscreen, and the step saves a screenshot of every tab outside the sandbox and prints their
# paths; with one, the window stays up until its Close button is pressed. The tabs are read and
# selected through the window's UI probe (TERVIX_UI_PROBE).
# shellcheck shell=bash disable=SC2154 # the helpers and $bundle, $plane_url, $scripts come from scripts/demo.sh
title "Tervix Setup (the window, signed in to the stand-in control plane)"
run="$sandbox/setup-window"
mkdir -p "$run"
# A signed-in user's machine, not a managed one: the managed preferences and the enrolment of
# the background step would show the managed card in place of the tool cards.
rm -f "$TERVIX_SANDBOX_ROOT/Library/Managed Preferences/dev.tervix.setup.proxymonitor.plist" \
  "$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup/device-identity.json" \
  "$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup/enroll-config.json"

on_display=0
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && on_display=1
in_namespace=()
url=$plane_url
approve=0
why_pending="with a display the namespace is left out, so the activation stays pending: approved, it would run the proxy extension as root on this machine's network"
if [ "$(id -u)" != 0 ]; then
  why_pending="the activation waits for root's activation service (sysextd load), which a demonstration without root does not run"
elif [ "$on_display" = 0 ] && make_namespace "tervix-window-$$"; then
  in_namespace=(ip netns exec "tervix-window-$$")
  spawn "${in_namespace[@]}" python3 "$scripts/demo-control-plane.py" "$sandbox/plane" --port-file "$run/plane.port" \
    >/dev/null 2>&1
  wait_until 30 nonempty "$run/plane.port" || fail "the control plane did not start in the namespace"
  url="http://127.0.0.1:$(cat "$run/plane.port")"
  approve=1
elif [ "$on_display" = 0 ]; then
  why_pending="no private network namespace can be made here, so the activation stays pending: approved, it would run the proxy extension as root on this machine's network"
fi
mkdir -p "$HOME/.tervix"
printf '[connect]\napi_key = demo-connect-key\napi_url = %s\nagent_slug = demo\n\n[claude-cowork]\napi_url = %s\napi_key = demo-key\nagent_slug = demo-cowork\n' \
  "$url" "$url" >"$HOME/.tervix/config"
chmod 0600 "$HOME/.tervix/config"

xdg="$sandbox/xdg"
mkdir -p "$xdg/run" "$xdg/data" "$xdg/config" "$xdg/cache"
chmod 0700 "$xdg/run"
probe_socket="$run/probe.sock"
window_env=(TERVIX_UI_PROBE="$probe_socket" XDG_RUNTIME_DIR="$xdg/run" XDG_DATA_HOME="$xdg/data"
  XDG_CONFIG_HOME="$xdg/config" XDG_CACHE_HOME="$xdg/cache")
if [ "$on_display" = 1 ]; then
  # The compositor's socket stays where the session has it, whatever runtime folder the window gets.
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [[ $WAYLAND_DISPLAY != /* ]]; then
    window_env+=(WAYLAND_DISPLAY="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY")
  fi
  echo "the window opens on this display; press its Close button to end the demonstration"
else
  window_env+=(QT_QPA_PLATFORM=offscreen)
fi
shots=""
if [ "$on_display" = 0 ]; then
  shots=$(mktemp -d /tmp/tervix-screenshots-XXXXXX)
  echo "$shots" >"$sandbox/screenshots" # removed by an interrupted run
fi
asked_from=$(($(wc -l <"$sandbox/plane/requests.jsonl") + 1))
spawn "${in_namespace[@]}" env "${window_env[@]}" "$bundle/Contents/MacOS/Tervix Setup" >"$run/stdout" 2>"$run/stderr"
window_pid=$!

# Waits for each tab's content, approves the pending activation, and saves each tab in the
# window's order. Every wait has a deadline with room for a busy two-core machine.
probe_status=0
approve_command=(env "HOME=$HOME" "TERVIX_SANDBOX_ROOT=$TERVIX_SANDBOX_ROOT"
  "$bundle/Contents/Helpers/platform/systemextensionsctl" approve dev.tervix.setup.proxymonitor)
probe=(python3 - "$probe_socket" "$shots" "$approve" "$why_pending" "${approve_command[@]}")
"${probe[@]}" 2>"$run/probe.err" <<'PY' || probe_status=$?
import json, os, socket, subprocess, sys, time
path, shots, approve, why_pending, approve_command = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4], sys.argv[5:]

def wait(what, seconds, check):
    deadline = time.time() + seconds
    while True:
        found = check()
        if found:
            return found
        if time.time() > deadline:
            sys.exit("FAILED: " + what)
        time.sleep(0.2)

def connect():
    try:
        conn = socket.socket(socket.AF_UNIX)
        conn.connect(path)
        return conn
    except OSError:
        return None

conn = wait("the window's probe never answered", 90, connect)
lines = conn.makefile("r", encoding="utf-8")
def ask(line):
    conn.sendall((line + "\n").encode())
    return json.loads(lines.readline())
def texts():
    return [entry["text"] for entry in ask("texts").get("texts", [])]
# The texts of the shown panel that hold one of `wanted`, as a check for wait().
def shown(*wanted):
    return lambda: [t for t in texts() if any(w in t for w in wanted)]

ask("select Setup")
cards = wait("the Setup tab never showed the tool cards", 90,
             lambda: [t for t in texts() if t in ("Install", "Reinstall", "Finish setup")] and texts())
print("Setup tab: " + "; ".join(t for t in cards if t in ("Claude Code", "Claude Cowork", "Cursor", "GitHub Copilot")
                                 or t.startswith("Signed in")))

ask("select Network")
if approve:
    wait("the Network tab never showed the interceptor's activation pending", 60, shown("Installing"))
    subprocess.run(approve_command, check=True, timeout=30)
    wait("the approved interceptor never showed as installed", 90, shown("Ext installed"))
    print("Network: the interceptor's activation was approved (systemextensionsctl approve "
          "dev.tervix.setup.proxymonitor) and its extension runs in the window's network namespace")
else:
    print("Network: " + why_pending)

# The health check runs in the background at launch; the Trouble tab shows it once done.
ask("select Trouble")
wait("the diagnostics never finished", 60, lambda: "Running diagnostics\u2026" not in texts())

# What each tab shows once it has loaded: one line of it is printed beside the screenshot.
content = {
    "Setup": shown("Signed in"),
    "Network": shown("Ext installed") if approve else shown("Installing", "Error"),
    "Guard": shown("via "),
    "Catalog": shown("Demo AI"),
    "Captures": shown("Showing the latest", "No captures yet"),
    "Activity": shown("LIVE TAIL"),
    "Hooks": shown("Claude Code"),
    "Trouble": shown("HEALTH CHECK"),
}
failures = []
for number, tab in enumerate(ask("tabs")["tabs"], start=1):
    ask("select " + tab)
    check = content.get(tab, lambda: True)
    deadline = time.time() + 60
    found = check()
    while not found and time.time() < deadline:
        time.sleep(0.2)
        found = check()
    if not found:
        failures.append(tab + " never showed its content")
    summary = found[0].splitlines()[0] if isinstance(found, list) and found else ""
    if tab == "Activity" and found:
        summary = "%d agents running" % found[0].count("running  pid")
    if shots:
        file = os.path.join(shots, "%02d-%s.png" % (number, tab.lower()))
        reply = ask("grab " + file)
        saved = file if reply.get("ok") else "not saved: " + reply.get("error", "")
        print("%-9s %s  (%s)" % (tab + ":", saved, summary))
    else:
        print("%-9s %s" % (tab + ":", summary))
ask("select Setup")
if failures:
    sys.exit("FAILED: " + "; ".join(failures))
PY
if [ "$on_display" = 1 ] && [ "$probe_status" = 0 ]; then
  wait "$window_pid"
fi
echo "what the control plane was asked, with how often:"
tail -n "+$asked_from" "$sandbox/plane/requests.jsonl" | jq -r '"\(.method) \(.path)"' | sort | uniq -c | indent
if [ "$probe_status" != 0 ]; then
  cat "$run/probe.err"
  echo "the window's last lines of standard error:"
  tail -n 20 "$run/stderr" | indent
  why=$(sed -n 's/^FAILED: //p' "$run/probe.err" | tail -1)
  fail "${why:-the probe of the window ended with status $probe_status}"
fi
