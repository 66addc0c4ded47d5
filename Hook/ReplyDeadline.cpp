#include "Hook/ReplyDeadline.h"

#include <algorithm>

#include "Platform/Time/TimeLeft.h"
#include "Shared/DeviceIdentity.h"

namespace tervix::ReplyDeadline {
namespace {

using std::chrono::milliseconds;

// Initialised with the program's static data, so it marks the start of the process rather
// than the first call.
const platform::TimePoint kProcessStart = std::chrono::system_clock::now();

}  // namespace

platform::TimePoint hookStart() {
    return kProcessStart;
}

bool appliesTo(std::string_view eventName) {
    return eventName == "PreToolUse" || eventName == "PreCompact";
}

std::optional<platform::TimePoint> forEvent(std::string_view eventName, platform::TimePoint start) {
    if (!appliesTo(eventName)) return std::nullopt;
    return start + kBudget;
}

TervixHookConfig::Sources bounded(TervixHookConfig::Sources sources, const std::optional<platform::TimePoint>& deadline,
                                  platform::Clock& clock) {
    if (!deadline) return sources;
    sources.resolveDevice = [deadline, &clock](std::string_view process) -> std::optional<DeviceIdentity::Resolved> {
        const milliseconds wait = platform::timeLeft(DeviceIdentity::kWaitBound, deadline, clock);
        if (wait <= milliseconds{0}) return std::nullopt;
        return DeviceIdentity::resolve(process, std::min(DeviceIdentity::kRequestTimeout, wait), wait);
    };
    return sources;
}

}  // namespace tervix::ReplyDeadline
