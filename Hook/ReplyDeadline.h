#pragma once

#include <chrono>
#include <string_view>

#include "Hook/ObserveClient.h"
#include "Hook/TervixHookConfig.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Time/Clock.h"

// Claude Code ends a PreToolUse or PreCompact hook at its 5-second time-out and then goes on as
// if there were no hook: a guard decision that comes later is lost. Every control-plane call
// before such a reply therefore ends 4 seconds after the hook run began.
namespace tervix::ReplyDeadline {

inline constexpr std::chrono::seconds kBudget{4};

// True for the events whose reply carries a decision: "PreToolUse" and "PreCompact".
[[nodiscard]] bool appliesTo(std::string_view eventName);

// `client` with every call bounded by the deadline of its run.
[[nodiscard]] ObserveClient bound(const ObserveClient& client);

// `sources` whose enrolled-device lookup ends by `deadline` too: its time-out and wait are cut
// to the time left on `clock`, and with none left it is not made (no configuration).
[[nodiscard]] TervixHookConfig::Sources bound(TervixHookConfig::Sources sources, platform::TimePoint deadline,
                                              platform::Clock& clock = platform::systemClock(),
                                              platform::HttpTransport& transport = platform::defaultHttpTransport());

}  // namespace tervix::ReplyDeadline
