#include "Hook/ReplyDeadline.h"

#include <algorithm>

#include "Shared/DeviceIdentity.h"

namespace tervix::ReplyDeadline {

bool appliesTo(std::string_view eventName) {
    return eventName == "PreToolUse" || eventName == "PreCompact";
}

ObserveClient bound(const ObserveClient& client) {
    return client.withDeadline(client.started() + kBudget);
}

TervixHookConfig::Sources bound(TervixHookConfig::Sources sources, platform::TimePoint deadline, platform::Clock& clock,
                                platform::HttpTransport& transport) {
    sources.resolveDevice = [deadline, &clock,
                             &transport](std::string_view process) -> std::optional<DeviceIdentity::Resolved> {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock.now());
        if (left <= milliseconds::zero()) return std::nullopt;
        const milliseconds wait = std::min<milliseconds>(DeviceIdentity::kWaitBound, left);
        return DeviceIdentity::resolve(process, std::min<milliseconds>(DeviceIdentity::kRequestTimeout, wait), wait,
                                       transport);
    };
    return sources;
}

}  // namespace tervix::ReplyDeadline
