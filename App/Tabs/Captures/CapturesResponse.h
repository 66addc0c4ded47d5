#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervix::app {

// One redaction finding of a capture; only its count is used.
struct DlpFinding {
    std::optional<std::string> type;
    std::optional<std::int64_t> count;
};

// One capture of the captures list. A missing key or a null leaves a field absent;
// `response_body` may be any JSON value and is not kept.
struct CaptureDTO {
    std::optional<std::string> occurred_at;
    std::optional<std::string> hostname;
    std::optional<std::string> process_name;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> host;
    std::optional<std::string> path;
    std::optional<std::string> method;
    std::optional<std::string> capture_tier;
    std::optional<std::vector<DlpFinding>> dlp_findings;
    std::optional<std::int64_t> prompt_tokens;
    std::optional<std::int64_t> completion_tokens;
};

// The answer of the captures endpoint. `captures` is required; a value of the wrong type
// anywhere fails the whole answer.
struct CapturesResponse {
    std::vector<CaptureDTO> captures;
    std::optional<std::int64_t> count;

    [[nodiscard]] static std::optional<CapturesResponse> decode(std::string_view body);
};

}  // namespace tervix::app
