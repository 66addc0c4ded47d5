#include "Shared/HardwareID.h"

#include <mutex>
#include <optional>

#include "Platform/Text/Utf8.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"

namespace tervix::HardwareID {
namespace {

std::mutex cachedMutex;
std::optional<std::string> cached;

std::string readFromTool(std::chrono::milliseconds bound) {
    const auto run = platform::tools::runTool(platform::tools::programFor(platform::tools::kIoreg),
                                              {"-rd1", "-c", "IOPlatformExpertDevice"}, bound);
    if (!run.started || run.timedOut || !platform::text::isValidUtf8(run.output)) return "";
    return parseToolOutput(run.output);
}

}  // namespace

std::string parseToolOutput(std::string_view output) {
    static constexpr std::string_view kMarker = "= \"";
    while (!output.empty()) {
        const size_t end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
        const size_t marker = line.find(kMarker);
        if (marker == std::string_view::npos) continue;
        const size_t start = marker + kMarker.size();
        const size_t close = line.find('"', start);
        if (close == std::string_view::npos) continue;
        return std::string(line.substr(start, close - start));
    }
    return "";
}

std::string uuid(std::chrono::milliseconds bound) {
    std::lock_guard lock(cachedMutex);
    if (!cached) cached = readFromTool(bound);
    return *cached;
}

void resetForTesting() {
    std::lock_guard lock(cachedMutex);
    cached.reset();
}

}  // namespace tervix::HardwareID
