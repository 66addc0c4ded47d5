/*
 * Looks up the agent's time-out for an event and derives the moment by which the run's
 * control-plane calls must end. It then bounds both the event client and the enrolled-device
 * lookup by that moment.
 */
#include "Hook/Entry/ReplyDeadline.h"

#include <algorithm>

#include "Shared/DeviceIdentity.h"

namespace tervix::ReplyDeadline {

namespace {

struct EventTimeout {
    std::string_view event;
    std::chrono::seconds timeout;
};

constexpr std::chrono::seconds kShortest{5};

constexpr EventTimeout kTimeouts[] = {
    {"SessionStart", std::chrono::seconds{10}},
    {"PreToolUse", kShortest},
    {"PostToolUse", std::chrono::seconds{10}},
    {"PostToolUseFailure", std::chrono::seconds{10}},
    {"SubagentStart", std::chrono::seconds{10}},
    {"SubagentStop", std::chrono::seconds{10}},
    {"Stop", std::chrono::seconds{30}},
    {"SessionEnd", std::chrono::seconds{30}},
    {"UserPromptSubmit", kShortest},
    {"Notification", kShortest},
    {"PreCompact", kShortest},
};

}  // namespace

// This is a linear search of the table; an event not listed, including an empty name, gets
// kShortest.
std::chrono::seconds agentTimeout(std::string_view eventName) {
    for (const EventTimeout& row : kTimeouts) {
        if (row.event == eventName) return row.timeout;
    }
    return kShortest;
}

platform::TimePoint callsDeadline(platform::TimePoint started, std::string_view eventName) {
    // For a PreToolUse run started at t, this gives t + 5 s - 1 s - 300 ms = t + 3.7 s.
    return started + agentTimeout(eventName) - kReplyMargin - kWriteReserve;
}

ObserveClient bound(const ObserveClient& client, std::string_view eventName) {
    return client.withDeadline(callsDeadline(client.started(), eventName));
}

TervixHookConfig::Sources bound(TervixHookConfig::Sources sources, platform::TimePoint deadline, platform::Clock& clock,
                                platform::HttpTransport& transport) {
    // The lambda captures clock and transport by reference, so both must outlive the returned
    // Sources and every call of resolveDevice.
    sources.resolveDevice = [deadline, &clock,
                             &transport](std::string_view process) -> std::optional<DeviceIdentity::Resolved> {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock.now());
        if (left <= milliseconds::zero()) return std::nullopt;
        // The wait is the smaller of DeviceIdentity's bound and the time left, and the per-request
        // time-out is capped by that wait in turn, so neither can run past the deadline.
        const milliseconds wait = std::min<milliseconds>(DeviceIdentity::kWaitBound, left);
        return DeviceIdentity::resolve(process, std::min<milliseconds>(DeviceIdentity::kRequestTimeout, wait), wait,
                                       transport);
    };
    return sources;
}

}  // namespace tervix::ReplyDeadline
