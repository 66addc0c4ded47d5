# The setup application's window: the staged bundle's "Tervix Setup" starts in the sandbox,
# signed in with a connect credential for a local stand-in control plane (a small python3
# server that lists two agents), so its Setup tab shows the tool cards. Without a display it
# draws offscreen, and the step saves a screenshot of every tab outside the sandbox (which
# scripts/demo.sh removes) and prints their paths; with one, the window stays up until its
# Close button is pressed. The tabs are read and selected through the window's UI probe
# (TERVIX_UI_PROBE). The step then stops the agents the launch started and the supervisor.
# shellcheck disable=SC2154 # $build, $sandbox, HOME and TERVIX_SANDBOX_ROOT are set by scripts/demo.sh
echo "Tervix Setup (the window, signed in to a local stand-in control plane):"
bundle="$build/Tervix Setup.app"
window_demo="$sandbox/window-demo"
mkdir -p "$window_demo"
python3 scripts/demo-control-plane.py "$window_demo" '{
  "/api/v1/connect/agents/": [200, [
    {"slug": "demo-claude", "name": "Demo Claude Code", "agent_type": "claude-code"},
    {"slug": "demo-cursor", "name": "Demo Cursor", "agent_type": "cursor"}]]
}' >/dev/null 2>&1 &
window_plane_pid=$!
for _ in $(seq 100); do [ -s "$window_demo/port" ] && break; sleep 0.1; done
window_url="http://127.0.0.1:$(cat "$window_demo/port")"

# A signed-in user's machine, not a managed one: the managed preferences and the enrolment of
# the background step would show the managed card in place of the tool cards.
rm -f "$TERVIX_SANDBOX_ROOT/Library/Managed Preferences/dev.tervix.setup.proxymonitor.plist"
rm -f "$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup/device-identity.json" \
  "$TERVIX_SANDBOX_ROOT/tmp/dev.tervix.setup/enroll-config.json"
mkdir -p "$HOME/.tervix"
printf '\n[connect]\napi_key = demo-connect-key\napi_url = %s\nagent_slug = demo\n' "$window_url" >> "$HOME/.tervix/config"
chmod 0600 "$HOME/.tervix/config"

xdg="$sandbox/xdg"
mkdir -p "$xdg/run" "$xdg/data" "$xdg/config" "$xdg/cache"
chmod 0700 "$xdg/run"
probe_socket="$window_demo/probe.sock"
window_env=(TERVIX_UI_PROBE="$probe_socket" XDG_RUNTIME_DIR="$xdg/run" XDG_DATA_HOME="$xdg/data"
  XDG_CONFIG_HOME="$xdg/config" XDG_CACHE_HOME="$xdg/cache")
on_display=0
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  on_display=1
  echo "  the window opens on this display; press its Close button to end the demonstration"
else
  window_env+=(QT_QPA_PLATFORM=offscreen)
fi
shots=$(mktemp -d /tmp/tervix-screenshots-XXXXXX)
env "${window_env[@]}" "$bundle/Contents/MacOS/Tervix Setup" > "$window_demo/stdout" 2> "$window_demo/stderr" &
window_pid=$!

# Waits for the tool cards, then shows and saves each tab in the window's order.
window_status=0
python3 - "$probe_socket" "$shots" <<'PY' || window_status=$?
import json, os, socket, sys, time
path, shots = sys.argv[1], sys.argv[2]
deadline = time.time() + 60
while True:
    try:
        conn = socket.socket(socket.AF_UNIX)
        conn.connect(path)
        break
    except OSError:
        if time.time() > deadline:
            sys.exit("  the window's probe never answered")
        time.sleep(0.2)
lines = conn.makefile("r", encoding="utf-8")
def ask(line):
    conn.sendall((line + "\n").encode())
    return json.loads(lines.readline())
def texts():
    return [entry["text"] for entry in ask("texts").get("texts", [])]
ask("select Setup")
while not any(text in ("Install", "Reinstall", "Finish setup") for text in texts()):
    if time.time() > deadline:
        sys.exit("  the Setup tab never showed the tool cards")
    time.sleep(0.2)
shown = texts()
print("  Setup tab: " + "; ".join(t for t in shown if t in ("Claude Code", "Claude Cowork", "Cursor", "GitHub Copilot")
                                 or t.startswith("Signed in")))
# The health check runs in the background at launch; the pill and the Trouble tab show it once done.
ask("select Trouble")
settle = time.time() + 20
while any(text == "Running diagnostics…" for text in texts()) and time.time() < settle:
    time.sleep(0.2)
for number, tab in enumerate(ask("tabs")["tabs"], start=1):
    ask("select " + tab)
    time.sleep(1.5)  # what a tab loads when it is shown
    file = os.path.join(shots, "%02d-%s.png" % (number, tab.lower()))
    reply = ask("grab " + file)
    print("  %-9s %s" % (tab + ":", file if reply.get("ok") else "not saved: " + reply.get("error", "")))
ask("select Setup")
PY
if [ "$on_display" = 1 ] && [ "$window_status" = 0 ]; then
  wait "$window_pid" || true
else
  kill "$window_pid" 2>/dev/null || true
  wait "$window_pid" 2>/dev/null || true
fi
[ "$window_status" = 0 ] || sed 's/^/    /' "$window_demo/stderr" | tail -n 20
echo "  requests the control plane received:"
sort "$window_demo/requests.txt" 2>/dev/null | uniq -c | sed 's/^ */    /' || true

# Stop what the launch started: the agents, then the supervisor (it ends when its socket goes).
launchctl_tool="$bundle/Contents/Helpers/platform/launchctl"
for label in dev.tervix.policy-daemon dev.tervix.flow-uploader dev.tervix.cowork-watcher; do
  "$launchctl_tool" bootout "gui/$(id -u)/$label" >/dev/null 2>&1 || true
done
rm -f "$TERVIX_SANDBOX_ROOT/run/tervix-launchd/launchd.sock" \
  "$TERVIX_SANDBOX_ROOT/run/user/$(id -u)/tervix-launchd/launchd.sock" "$HOME/.tervix-launchd/launchd.sock"
kill "$window_plane_pid" 2>/dev/null || true
wait "$window_plane_pid" 2>/dev/null || true
