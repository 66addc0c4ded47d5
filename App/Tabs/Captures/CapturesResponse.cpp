/*
 * Decodes the captures endpoint's JSON body into CapturesResponse, capture by capture and finding
 * by finding, and fails the whole answer as soon as any part does not have the expected shape.
 */
#include "App/Tabs/Captures/CapturesResponse.h"

#include "App/Tabs/Kit/JsonFields.h"

namespace tervix::app {
namespace {

using jsonfields::read;
using platform::json::Value;

bool decodeFinding(const Value& json, DlpFinding& out) {
    return json.is_object() && read(json, "type", out.type) && read(json, "count", out.count);
}

bool decodeCapture(const Value& json, CaptureDTO& out) {
    if (!json.is_object()) return false;
    // `dlp_findings`, when present, must be an array; each finding is appended before it is
    // decoded in place.
    if (const Value* findings = jsonfields::present(json, "dlp_findings")) {
        if (!findings->is_array()) return false;
        out.dlp_findings.emplace();
        for (const auto& item : *findings) {
            if (!decodeFinding(item, out.dlp_findings->emplace_back())) return false;
        }
    }
    // The fields are read in turn, and the first that fails stops the chain and fails the capture.
    return read(json, "occurred_at", out.occurred_at) && read(json, "hostname", out.hostname) &&
           read(json, "process_name", out.process_name) && read(json, "provider", out.provider) &&
           read(json, "model", out.model) && read(json, "host", out.host) && read(json, "path", out.path) &&
           read(json, "method", out.method) && read(json, "capture_tier", out.capture_tier) &&
           read(json, "prompt_tokens", out.prompt_tokens) && read(json, "completion_tokens", out.completion_tokens);
}

}  // namespace

std::optional<CapturesResponse> CapturesResponse::decode(std::string_view body) {
    const auto json = platform::json::parseObject(body);
    if (!json) return std::nullopt;
    const Value* captures = jsonfields::present(*json, "captures");
    // The body must be an object whose `captures` is an array; `count` is read last and may be
    // absent.
    if (!captures || !captures->is_array()) return std::nullopt;
    CapturesResponse out;
    for (const auto& item : *captures) {
        if (!decodeCapture(item, out.captures.emplace_back())) return std::nullopt;
    }
    if (!read(*json, "count", out.count)) return std::nullopt;
    return out;
}

}  // namespace tervix::app
