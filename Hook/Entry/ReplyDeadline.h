#pragma once

#include <chrono>
#include <string_view>

#include "Hook/ControlPlane/ObserveClient.h"
#include "Hook/ControlPlane/TervixHookConfig.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Time/Clock.h"

// A coding agent ends a hook at the time-out its hook entry gives the event and goes on as if
// there were no hook: a decision, a state save or a report that comes later is lost. The reply
// is therefore due one second before that time-out, counted from the hook run's start as the
// agent's own timer counts, and every control-plane call of the run ends a little earlier still,
// so the state is saved and the reply written in time.
namespace tervix::ReplyDeadline {

// How long before the agent's time-out the reply is due.
inline constexpr std::chrono::seconds kReplyMargin{1};
// What the calls leave of that for saving the state and writing the reply.
inline constexpr std::chrono::milliseconds kWriteReserve{300};

// The time-out Claude Code's hook entries give an event (in the router's vocabulary): 5 s for
// PreToolUse, UserPromptSubmit, Notification and PreCompact, 10 s for SessionStart, PostToolUse
// and SubagentStop, 30 s for Stop and SessionEnd. Cursor's and Copilot's events take the bound
// of the event they are routed as; PostToolUseFailure and SubagentStart, wired under the
// PostToolUse and SubagentStop switches, take theirs; any other event the shortest.
[[nodiscard]] std::chrono::seconds agentTimeout(std::string_view eventName);

// When the control-plane calls of a run that began at `started` must have ended.
[[nodiscard]] platform::TimePoint callsDeadline(platform::TimePoint started, std::string_view eventName);

// `client` with every call bounded by the calls deadline of its run for `eventName`.
[[nodiscard]] ObserveClient bound(const ObserveClient& client, std::string_view eventName);

// `sources` whose enrolled-device lookup ends by `deadline` too: its time-out and wait are cut
// to the time left on `clock`, and with none left it is not made (no configuration).
[[nodiscard]] TervixHookConfig::Sources bound(TervixHookConfig::Sources sources, platform::TimePoint deadline,
                                              platform::Clock& clock = platform::systemClock(),
                                              platform::HttpTransport& transport = platform::defaultHttpTransport());

}  // namespace tervix::ReplyDeadline
