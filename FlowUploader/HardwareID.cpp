#include "FlowUploader/HardwareID.h"

#include "Platform/Text/Trim.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"
#include "Shared/Whitespace.h"

namespace tervix::flowuploader::HardwareID {
namespace {

// The last non-empty piece of `line` split at "=".
std::string_view lastPiece(std::string_view line) {
    while (!line.empty() && line.back() == '=')
        line.remove_suffix(1);
    const size_t equals = line.rfind('=');
    return equals == std::string_view::npos ? line : line.substr(equals + 1);
}

}  // namespace

std::optional<std::string> parseToolOutput(std::string_view output) {
    if (!platform::text::isValidUtf8(output)) return std::nullopt;
    while (!output.empty()) {
        const size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
        const std::string_view value = platform::text::trimmed(Whitespace::trimmed(lastPiece(line)), "\"");
        if (!value.empty()) return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> ioPlatformUUID() {
    namespace tools = platform::tools;
    const auto run =
        tools::runTool(tools::programFor(tools::kIoreg), {"-rd1", "-c", "IOPlatformExpertDevice"}, kToolTimeout);
    // The exit status is not examined; a run cut off at the time-out has nothing to trust.
    if (!run.started || run.timedOut) return std::nullopt;
    return parseToolOutput(run.output);
}

}  // namespace tervix::flowuploader::HardwareID
