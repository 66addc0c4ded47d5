#pragma once

#include <optional>
#include <string>

#include "Platform/Json/Json.h"
#include "Platform/Time/Clock.h"

namespace tervix::flowuploader {

// One browser capture as the uploader posts it: the bridge's spool file read back, its bodies
// redacted. Identity and routing fields pass on unredacted.
struct BrowserCaptureRecord {
    std::string occurred_at;
    std::string user_email;
    std::string process_name = "Browser";
    std::string provider;
    std::string host;
    std::string path;
    std::string method = "POST";
    std::string model;
    std::string capture_tier;
    platform::json::Value request_body;
    platform::json::Value response_body;
    platform::json::Value dlp_findings;

    // The record of one spool file's content, or nothing when it is not a JSON object with a
    // `capture` object. `now` stands in for a missing capture time.
    [[nodiscard]] static std::optional<BrowserCaptureRecord> fromSpoolFile(std::string_view content,
                                                                           platform::TimePoint now);

    [[nodiscard]] platform::json::Value json() const;
};

}  // namespace tervix::flowuploader
