#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "Hook/TervixHookConfig.h"
#include "Platform/Time/Clock.h"

// The one deadline that every control-plane call made before a decision's reply shares.
// Claude Code kills a PreToolUse or PreCompact hook that runs past its time-out (5 s as
// installed) and then goes on without the verdict, so a late "deny" is no deny at all: a call
// still pending at the deadline is abandoned as a failure and the reply is written.
namespace tervix::ReplyDeadline {

// Time from the hook's start to the moment every pending call is given up.
inline constexpr std::chrono::milliseconds kBudget{4000};

// When this process started (taken while the program is being loaded, before main runs).
[[nodiscard]] platform::TimePoint hookStart();

// True for the events whose reply carries a decision: "PreToolUse" and "PreCompact".
[[nodiscard]] bool appliesTo(std::string_view eventName);

// `start` + kBudget for those events; nothing for every other one, which keeps its calls'
// own time-outs.
[[nodiscard]] std::optional<platform::TimePoint> forEvent(std::string_view eventName,
                                                          platform::TimePoint start = hookStart());

// `sources` whose enrolled-device lookup is held to `deadline` as well: its request time-out
// and wait are cut to the time left, and with none left it is not made (no configuration).
[[nodiscard]] TervixHookConfig::Sources bounded(TervixHookConfig::Sources sources,
                                                const std::optional<platform::TimePoint>& deadline,
                                                platform::Clock& clock = platform::systemClock());

}  // namespace tervix::ReplyDeadline
