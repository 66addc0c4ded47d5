#pragma once

#include <chrono>

#include "Hook/ObserveClient.h"

// Claude Code ends a PreToolUse or PreCompact hook at its 5-second time-out and then goes on as
// if there were no hook: a guard decision that comes later is lost. Every control-plane call
// before such a reply therefore ends 4 seconds after the hook run began.
namespace tervix::ReplyDeadline {

inline constexpr std::chrono::seconds kBudget{4};

// `client` with every call bounded by the deadline of its run.
[[nodiscard]] ObserveClient bound(const ObserveClient& client);

}  // namespace tervix::ReplyDeadline
