#pragma once

#include "Platform/Json/Json.h"

namespace tervix::EventRouter {

// One coding-agent event as the handlers read it: the agent's JSON object, in Claude Code's
// vocabulary (the adapters translate Cursor's and Copilot's payloads into it).
using Record = platform::json::Value;

}  // namespace tervix::EventRouter
