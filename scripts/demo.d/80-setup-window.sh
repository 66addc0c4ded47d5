# The setup application's window: "Tervix Setup" starts in the sandbox from a copy of the staged
# bundle installed below the sandbox root, signed in with a connect credential for the stand-in
# control plane and with the tools set up as the auto-installer leaves them (hooks and a key for
# each), so its Setup tab shows every tool card connected, Captures the captures the earlier
# steps uploaded, Guard the effective settings and their origins. As root it runs in a private
# network namespace with its own instance of the control plane, and the step approves the
# interceptor's activation there as a user would, so the proxy extension the approval starts
# touches no rule of the machine. Without a display it draws offscreen, and the step saves a
# screenshot of every tab outside the sandbox and prints their paths; with one, the window stays
# up until its Close button is pressed. The tabs are read and selected through the window's UI
# probe (TERVIX_UI_PROBE).
# shellcheck shell=bash disable=SC2154 # the helpers and $bundle, $plane_url, $scripts come from scripts/demo.sh
title "Tervix Setup (the window, signed in to the stand-in control plane)"
run="$sandbox/setup-window"
mkdir -p "$run"
# Root runs the interceptor's extension only from a bundle that nobody but root can change, down
# from "/" (here the sandbox root): a checkout below /tmp, or in a user's home, is not one. The
# copy is root's (or the user's, without root) and writable by its owner alone, as an install is.
app="$TERVIX_SANDBOX_ROOT/opt/tervix/Tervix Setup.app"
rm -rf "$app"
mkdir -p "$(dirname "$app")"
if ! cp -R "$bundle" "$app" || ! chmod -R go-w "$app"; then
  fail "the bundle could not be copied below the sandbox root"
fi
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
# The profile of a machine whose tools are set up: a section with its agent and hook key for each
# tool, and the hooks that run the copy's tvx-hook (Claude Code's and Cowork's in Claude Code's
# settings, Cursor's and Copilot's written by tvx-hook itself, as the auto-installer has it).
mkdir -p "$HOME/.tervix" "$HOME/.claude"
{
  printf '[connect]\napi_key = demo-connect-key\napi_url = %s\nagent_slug = demo\n' "$url"
  for tool in claude-code:claude claude-cowork:cowork cursor:cursor copilot:copilot; do
    printf '\n[%s]\napi_url = %s\napi_key = demo-%s-key\nagent_slug = demo-%s\n' "${tool%%:*}" "$url" "${tool#*:}" "${tool#*:}"
  done
} >"$HOME/.tervix/config"
chmod 0600 "$HOME/.tervix/config"
hook="$app/Contents/Helpers/tvx-hook"
# Claude Code's events with the matcher and time-out of each group, as the installer writes them.
jq -n --arg hook "'$hook'" '[["SessionStart", "startup", 10], ["SessionStart", "resume", 10],
    ["PreToolUse", "Bash|Edit|Write|Task|mcp__.*", 5], ["PostToolUse", ".*", 10], ["SubagentStop", ".*", 10],
    ["Stop", null, 30], ["SessionEnd", null, 30], ["UserPromptSubmit", null, 5], ["Notification", null, 5],
    ["PreCompact", null, 5]] as $rows
  | {hooks: (reduce ("claude-code", "claude-cowork") as $profile ({}; reduce $rows[] as [$event, $matcher, $timeout] (.;
      .[$event] += [{hooks: [{type: "command", command: "\($hook) --profile \($profile)", timeout: $timeout}]}
        + if $matcher then {matcher: $matcher} else {} end])))}' >"$HOME/.claude/settings.json" ||
  fail "Claude Code's settings could not be written"
for flag in --install-cursor --install-copilot; do
  "$hook" "$flag" >/dev/null 2>"$run/hook.err" || fail "tvx-hook $flag: $(tail -1 "$run/hook.err")"
done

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
  shots=$(mktemp -d -t tervix-screenshots-XXXXXX)
  echo "$shots" >"$sandbox/screenshots" # removed by an interrupted run
fi
asked_from=$(($(wc -l <"$sandbox/plane/requests.jsonl") + 1))
spawn "${in_namespace[@]}" env "${window_env[@]}" "$app/Contents/MacOS/Tervix Setup" >"$run/stdout" 2>"$run/stderr"
window_pid=$!

# Waits for each tab's content, approves the pending activation, and saves each tab in the
# window's order. Every wait has a deadline with room for a busy two-core machine.
probe_status=0
approve_command=(env "HOME=$HOME" "TERVIX_SANDBOX_ROOT=$TERVIX_SANDBOX_ROOT"
  "$app/Contents/Helpers/platform/systemextensionsctl" approve dev.tervix.setup.proxymonitor)
probe=(python3 - "$probe_socket" "$shots" "$approve" "$why_pending" "${approve_command[@]}")
"${probe[@]}" 2>"$run/probe.err" <<'PY' || probe_status=$?
import json, os, socket, subprocess, sys, time
path, shots, approve, why_pending, approve_command = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4], sys.argv[5:]
conn = None
tab = None
# A reply, a request's write or the connection not done within this many seconds means the window
# has stopped (a stopped or hung process), which no wait for content may outlast.
ANSWER_SECONDS = 30
# The window keeps outside values between directional isolation marks; printed on a terminal they
# would be stray characters, so the probe's lines go without them.
ISOLATION_MARKS = dict.fromkeys(range(0x2066, 0x206A))
def plain(text):
    return text.translate(ISOLATION_MARKS)

# What the shown tab holds, so a failed wait says what was there in place of what it waited for.
def print_tab():
    if conn is None:
        return  # not connected, or stopped answering
    try:
        shown_now = texts()
    except (OSError, ValueError):
        return  # the window is gone; its standard error says why
    print("the %s tab shows:" % tab)
    for text in shown_now:
        print("  " + plain(text.replace("\n", " / ")))

def fail(what):
    print_tab()
    sys.exit("FAILED: " + plain(what))

def stopped_answering():
    global conn
    conn = None  # nothing more is asked of it, not even what its tab shows
    fail("the window stopped answering")

def wait(what, seconds, check):
    deadline = time.time() + seconds
    while True:
        found = check()
        if found:
            return found
        if time.time() > deadline:
            fail(what)
        time.sleep(0.2)

def connect():
    try:
        conn = socket.socket(socket.AF_UNIX)
        conn.settimeout(ANSWER_SECONDS)
        conn.connect(path)
        return conn
    except socket.timeout:
        stopped_answering()
    except OSError:
        return None

conn = wait("the window's probe never answered", 90, connect)
lines = conn.makefile("r", encoding="utf-8")
def ask(line):
    try:
        conn.sendall((line + "\n").encode())
        return json.loads(lines.readline())
    except socket.timeout:
        stopped_answering()
def select(title):
    global tab
    tab = title
    ask("select " + title)
def texts():
    return [entry["text"] for entry in ask("texts").get("texts", [])]
# The texts of the shown panel that hold one of `wanted`, as a check for wait().
def shown(*wanted):
    return lambda: [t for t in texts() if any(w in t for w in wanted)]

# The setup is finished once every tool's card says it is connected and the health check found
# nothing wrong: no card asks to install or to finish its setup.
TOOLS = ("Claude Code", "Claude Cowork", "Cursor", "GitHub Copilot")
def finished():
    now = texts()
    cards = [t for t in now if t in TOOLS]
    healthy = [t for t in now if t == "Healthy" or t.startswith("All systems go")]
    unfinished = {"Install", "Finish setup", "Needs API key", "Not set up"} & set(now)
    return cards and now.count("\u2713 Connected") == len(cards) and healthy and not unfinished and now
select("Setup")
setup = wait("the Setup tab never read as finished (every tool connected, the health check healthy)", 90, finished)
print(plain("Setup tab: %s; %s \u2713 Connected; %s" % (
    next(t for t in setup if t.startswith("Signed in")), ", ".join(t for t in setup if t in TOOLS),
    next(t for t in setup if t == "Healthy" or t.startswith("All systems go")))))

select("Network")
if approve:
    pending = wait("the Network tab never showed the interceptor's activation pending", 60, shown("Installing", "Error: "))
    refused = [text for text in pending if "Error: " in text]
    if refused:
        fail("the interceptor's activation was refused: " + refused[0].split("Error: ", 1)[1])
    subprocess.run(approve_command, check=True, timeout=30)
    wait("the approved interceptor never showed as installed", 90, shown("Ext installed"))
    print("Network: the interceptor's activation was approved (systemextensionsctl approve "
          "dev.tervix.setup.proxymonitor) and its extension runs in the window's network namespace")
else:
    print("Network: " + why_pending)

# The health check runs in the background at launch; the Trouble tab shows it once done.
select("Trouble")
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
    select(tab)
    check = content.get(tab, lambda: True)
    deadline = time.time() + 60
    found = check()
    while not found and time.time() < deadline:
        time.sleep(0.2)
        found = check()
    if not found:
        failures.append(tab + " never showed its content")
        print_tab()
    summary = found[0].splitlines()[0] if isinstance(found, list) and found else ""
    if tab == "Activity" and found:
        summary = "%d agents running" % found[0].count("running  pid")
    if shots:
        file = os.path.join(shots, "%02d-%s.png" % (number, tab.lower()))
        reply = ask("grab " + file)
        saved = file if reply.get("ok") else "not saved: " + reply.get("error", "")
        print(plain("%-9s %s  (%s)" % (tab + ":", saved, summary)))
    else:
        print(plain("%-9s %s" % (tab + ":", summary)))
select("Setup")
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
  # Why a request was refused is told to the log store, which goes with the sandbox.
  echo "the errors in the sandbox's log store:"
  logged $'\tError\t' | cut -f4- | tail -n 20 | indent
  why=$(sed -n 's/^FAILED: //p' "$run/probe.err" | tail -1)
  refused=$(logged "System extension request failed: " | tail -1 | sed 's/.*System extension request failed: //')
  if [[ $why == *activation* ]] && [ -n "$refused" ]; then
    why="the interceptor's activation was refused: ${refused//"$sandbox"/\$sandbox}"
  fi
  # A folder the probe saved no screenshot in, having failed before the first, is not left behind.
  [ -z "$shots" ] || rmdir "$shots" 2>/dev/null
  fail "${why:-the probe of the window ended with status $probe_status}"
fi
