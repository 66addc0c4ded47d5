#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Time/Clock.h"

// One JSON line per attempt of a logged control-plane call, in
// ~/.tervix/logs/<component>.activity.jsonl, for the setup application's Activity tab.
namespace tervix::ActivityLog {

enum class Component { Hook, PolicyDaemon, FlowUploader, CoworkWatcher };

// "hook", "policy-daemon", "flow-uploader", "cowork-watcher".
std::string_view componentName(Component component);

// Each deliverable sets its component once at start; with none set nothing is written.
void setComponent(Component component);

// The entry's JSON text and its line feed: sorted keys, compact, "/" escaped. The URL's
// userinfo (user:password@) becomes "***", so no credential reaches the file.
std::string formatLine(std::string_view daemon, int pid, platform::TimePoint time, std::string_view method,
                       std::string_view url, std::int64_t status, std::int64_t ms, std::int64_t bytes,
                       std::string_view summary, std::optional<std::string_view> error);

// The file of a component for the current user.
std::string path(Component component);

// Appends one entry with a single write. Never fails the caller.
void record(std::string_view method, std::string_view url, std::int64_t status, std::int64_t ms, std::int64_t bytes,
            std::string_view summary, std::optional<std::string_view> error = std::nullopt);

}  // namespace tervix::ActivityLog
