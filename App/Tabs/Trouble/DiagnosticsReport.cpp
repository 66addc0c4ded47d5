/*
 * Builds the diagnostics text from the install status, the latest health-check records and the
 * config file's text, with its secrets masked. `readProfileText` supplies that text, or nothing,
 * and `build` puts the parts together in a fixed order under fixed headings.
 */
#include "App/Tabs/Trouble/DiagnosticsReport.h"

#include <ctime>

#include "App/Common/Globals.h"
#include "App/Tabs/Trouble/Masking.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Text/Utf8.h"

namespace tervix::app::DiagnosticsReport {
namespace {

std::string utcDate(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm parts{};
    // gmtime_r gives UTC fields, so the "+0000" in the format is literal and right.
    gmtime_r(&seconds, &parts);
    char text[40];
    // The format fills 25 characters for a four-digit year, well inside the 40-character buffer.
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return {text, length};
}

}  // namespace

std::string doctorBlock(const std::optional<std::vector<NativeHealthCheck::Record>>& records) {
    constexpr const char* kNoOutput = "(no doctor output yet)";
    if (!records) return kNoOutput;
    // Records that fail to convert or print fall back to the same placeholder as having no
    // records.
    try {
        platform::json::Value document = platform::json::Value::object();
        document["results"] = *records;
        return platform::json::dumpPretty(document);
    } catch (const std::exception&) {
        return kNoOutput;
    }
}

std::string build(std::chrono::system_clock::time_point now, const InstallStatus& status,
                  const std::optional<std::vector<NativeHealthCheck::Record>>& records,
                  const std::optional<std::string>& profileText) {
    std::string report = "=== TERVIX DIAGNOSTICS ===\nDate: " + utcDate(now);
    report += "\nCLI: " + status.binaryVersion.value_or("not installed");
    report += std::string("\nBinary installed: ") + (status.binaryInstalled ? "true" : "false");
    report += "\n\n--- Doctor results ---\n" + doctorBlock(records);
    // A missing config still passes through the masking, as the literal "(no config)".
    report += "\n\n--- Config (secrets masked) ---\n" + masking::maskProfileText(profileText.value_or("(no config)"));
    return report;
}

std::optional<std::string> readProfileText() {
    auto text = platform::fs::readFile(configPath());
    // A file that is not valid UTF-8 is treated the same as one that is missing.
    if (!text || !platform::text::isValidUtf8(*text)) return std::nullopt;
    return text;
}

}  // namespace tervix::app::DiagnosticsReport
