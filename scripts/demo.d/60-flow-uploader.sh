# The flow uploader: TervixFlowUploader runs against the stand-in control plane. It drains the
# capture the bridge step spooled, redacted, and posts the "ai-flow" lines the filter step left
# in the log store as a flows batch; both bodies are printed, then the uploader is stopped.
# shellcheck shell=bash disable=SC2154 # the helpers and $bin, $plane_url come from scripts/demo.sh
title "TervixFlowUploader against the stand-in control plane"
mkdir -p "$HOME/.tervix"
printf '[default]\napi_url = %s\napi_key = k-demo\n' "$plane_url" >"$HOME/.tervix/config"
chmod 0600 "$HOME/.tervix/config"
# Read the log store from a few minutes back, so lines the earlier steps wrote are posted too.
printf '{"last_timestamp":"%s"}\n' "$(date -u -d '-5 minutes' '+%Y-%m-%d %H:%M:%S+0000')" \
  >"$HOME/.tervix/network-monitor-cursor.json"
flows_expected=0
grep -rqs "ai-flow process=" "$TERVIX_SANDBOX_ROOT/var/log/tervix-unified-log" && flows_expected=1
TERVIX_FLOW_UPLOADER_TIME_SCALE=20 spawn "$bin/TervixFlowUploader" >/dev/null 2>&1
captures=/api/tervix/v1/endpoint/captures/
flows=/api/tervix/v1/endpoint/flows/
delivered() { [ -n "$(requests_to "$captures")" ] && { [ "$flows_expected" = 0 ] || [ -n "$(requests_to "$flows")" ]; }; }
wait_until 60 delivered || fail "the uploader did not post the spooled capture and the flow lines"
echo "POST $captures:"
requests_to "$captures" | jq -c '.body.captures[] | {host, path, provider, request_body, dlp_findings}' | indent
[[ $(requests_to "$captures") == *"[REDACTED_EMAIL]"* ]] || fail "the e-mail address in the capture was not redacted"
if [ "$flows_expected" = 1 ]; then
  echo "POST $flows:"
  requests_to "$flows" | jq -c '.body.events[]' | indent
else
  echo "(no ai-flow lines in the log store: the filter step did not run, so no flows batch)"
fi
