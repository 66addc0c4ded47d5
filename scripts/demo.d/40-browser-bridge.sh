# The browser bridge: TervixBrowserBridge talks native messaging (a 4-byte length in the
# machine's byte order, then JSON) over its standard streams, as a browser starts it. The step
# sends a ping, a getPolicy and a capture, prints the answers and the spool file the capture
# left for the flow uploader.
# shellcheck shell=bash disable=SC2154 # the helpers and $bin come from scripts/demo.sh
title "TervixBrowserBridge (native-messaging host), three messages"
python3 - "$bin/TervixBrowserBridge" >"$sandbox/bridge-answers" <<'PY' || fail "the bridge did not answer"
import json, struct, subprocess, sys
def frame(message):
    body = json.dumps(message).encode()
    return struct.pack("=I", len(body)) + body
messages = [{"type": "ping"}, {"type": "getPolicy"},
            {"type": "capture", "id": "c1",
             "rec": {"provider": "openai", "host": "chatgpt.com", "path": "/backend-api/conversation",
                     "request_body": {"prompt": "hello, write to me at jane@example.com"}, "response_body": {"text": "hi"}}}]
out = subprocess.run([sys.argv[1]], input=b"".join(frame(m) for m in messages),
                     stdout=subprocess.PIPE, check=True, timeout=30).stdout
while out:
    (length,) = struct.unpack("=I", out[:4])
    print(out[4:4 + length].decode())
    out = out[4 + length:]
PY
sed 's/^/<- /' "$sandbox/bridge-answers"
for kind in hello pong policy ack; do
  grep -q "\"type\":\"$kind\"" "$sandbox/bridge-answers" || fail "no $kind message came back"
done
spooled=("$TERVIX_SANDBOX_ROOT"/tmp/dev.tervix.setup/capture-spool/*.json)
[ -f "${spooled[0]}" ] || fail "the capture left no spool file"
echo "spool file $(sandboxed "${spooled[0]}") (mode $(stat -c %a "${spooled[0]}"), for the flow uploader):"
indent <"${spooled[0]}"
echo
