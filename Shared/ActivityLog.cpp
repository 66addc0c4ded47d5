#include "Shared/ActivityLog.h"

#include <atomic>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/CurrentProcess.h"
#include "Platform/Time/Iso8601.h"
#include "Platform/Url/Url.h"

namespace tervix::ActivityLog {
namespace {
std::atomic<int> currentComponent{-1};
}

std::string_view componentName(Component component) {
    switch (component) {
        case Component::Hook:
            return "hook";
        case Component::PolicyDaemon:
            return "policy-daemon";
        case Component::FlowUploader:
            return "flow-uploader";
        case Component::CoworkWatcher:
            return "cowork-watcher";
    }
    return "";
}

void setComponent(Component component) {
    currentComponent = static_cast<int>(component);
}

std::string formatLine(std::string_view daemon, int pid, platform::TimePoint time, std::string_view method,
                       std::string_view url, std::int64_t status, std::int64_t ms, std::int64_t bytes,
                       std::string_view summary, std::optional<std::string_view> error) {
    platform::json::Value entry = {
        {"bytes", bytes},
        {"daemon", daemon},
        {"method", method},
        {"ms", ms},
        {"pid", pid},
        {"status", status},
        {"ts", platform::iso8601::withMilliseconds(time)},
        {"url", platform::url::loggable(url)},
    };
    if (!summary.empty()) entry["summary"] = summary;
    if (error && !error->empty()) entry["error"] = *error;
    std::string line = platform::json::dumpCompact(entry);
    line += '\n';
    return line;
}

std::string path(Component component) {
    return platform::paths::join(platform::paths::homeDirectory(),
                                 ".tervix/logs/" + std::string(componentName(component)) + ".activity.jsonl");
}

void record(std::string_view method, std::string_view url, std::int64_t status, std::int64_t ms, std::int64_t bytes,
            std::string_view summary, std::optional<std::string_view> error) {
    const int component = currentComponent.load();
    if (component < 0) return;
    const auto which = static_cast<Component>(component);
    const std::string file = path(which);
    const std::string line =
        formatLine(componentName(which), static_cast<int>(platform::currentProcessID()),
                   std::chrono::system_clock::now(), method, url, status, ms, bytes, summary, error);
    // A failed folder creation shows up as a failed append; both are dropped silently.
    (void)platform::fs::makeDirectories(std::string(platform::paths::parentOf(file)));
    (void)platform::fs::appendWhole(file, line);
}

}  // namespace tervix::ActivityLog
