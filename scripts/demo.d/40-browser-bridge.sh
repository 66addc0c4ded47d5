# The browser bridge: TervixBrowserBridge talks native messaging (a 4-byte length in the
# machine's byte order, then JSON) over its standard streams, as a browser starts it. The step
# sends a ping, a getPolicy and a capture, prints the answers and the spool file the capture
# left for the flow uploader.
# shellcheck disable=SC2154 # $bin and TERVIX_SANDBOX_ROOT are set by scripts/demo.sh
echo "TervixBrowserBridge (native-messaging host), three messages:"
python3 - "$bin/TervixBrowserBridge" <<'PY'
import json, struct, subprocess, sys
def frame(message):
    body = json.dumps(message).encode()
    return struct.pack("=I", len(body)) + body
messages = [{"type": "ping"}, {"type": "getPolicy"},
            {"type": "capture", "id": "c1",
             "rec": {"provider": "openai", "host": "chatgpt.com", "path": "/backend-api/conversation",
                     "request_body": {"prompt": "hello, write to me at jane@example.com"}, "response_body": {"text": "hi"}}}]
out = subprocess.run([sys.argv[1]], input=b"".join(frame(m) for m in messages),
                     stdout=subprocess.PIPE, check=True).stdout
while out:
    (length,) = struct.unpack("=I", out[:4])
    print("  <-", out[4:4 + length].decode())
    out = out[4 + length:]
PY
for spooled in "$TERVIX_SANDBOX_ROOT"/tmp/dev.tervix.setup/capture-spool/*.json; do
  echo "  spool file ${spooled#"$TERVIX_SANDBOX_ROOT"}:"
  echo "    $(cat "$spooled")"
done
