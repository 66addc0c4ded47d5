#include "FlowUploader/BrowserCaptureRecord.h"

#include "FlowUploader/DLP.h"
#include "Platform/Time/Iso8601.h"

namespace tervix::flowuploader {

std::optional<BrowserCaptureRecord> BrowserCaptureRecord::fromSpoolFile(std::string_view content,
                                                                        platform::TimePoint now) {
    const auto file = platform::json::parseObject(content);
    if (!file) return std::nullopt;
    const platform::json::Value* capture = platform::json::getObject(*file, "capture");
    if (capture == nullptr) return std::nullopt;

    const DLP::Redaction request = DLP::redact(platform::json::member(*capture, "request_body"));
    const DLP::Redaction response = DLP::redact(platform::json::member(*capture, "response_body"));

    BrowserCaptureRecord record;
    record.occurred_at =
        platform::json::getString(*capture, "occurred_at").value_or(platform::iso8601::withSeconds(now));
    record.user_email = platform::json::getString(*capture, "user_email")
                            .value_or(platform::json::getString(*file, "user").value_or(""));
    record.provider = platform::json::getString(*capture, "provider").value_or("");
    record.host = platform::json::getString(*capture, "host").value_or("");
    record.path = platform::json::getString(*capture, "path").value_or("");
    record.method = platform::json::getString(*capture, "method").value_or("POST");
    record.model = platform::json::getString(*capture, "model").value_or("");
    record.request_body = request.value;
    record.response_body = response.value;
    record.dlp_findings = DLP::merge(request.findings, response.findings);
    record.capture_tier = record.dlp_findings.empty() ? "full" : "redacted";
    return record;
}

platform::json::Value BrowserCaptureRecord::json() const {
    return {{"occurred_at", occurred_at},
            {"user_email", user_email},
            {"process_name", process_name},
            {"provider", provider},
            {"host", host},
            {"path", path},
            {"method", method},
            {"model", model},
            {"capture_tier", capture_tier},
            {"request_body", request_body},
            {"response_body", response_body},
            {"dlp_findings", dlp_findings}};
}

}  // namespace tervix::flowuploader
