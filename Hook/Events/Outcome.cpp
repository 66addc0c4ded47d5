#include "Hook/Events/Outcome.h"

#include "Platform/Json/Json.h"

namespace tervix::EventRouter {

namespace {
// Claude Code validates hookSpecificOutput against the tool events only: PreCompact takes a
// top-level block decision, and anything short of a block lets compaction go on.
constexpr std::string_view kPreCompact = "PreCompact";
}  // namespace

std::optional<std::string> Outcome::renderJSON() const {
    platform::json::Value reply;
    switch (kind) {
        case Kind::proceed:
            return std::string(kContinueReply);
        case Kind::ask:
            if (eventName == kPreCompact) {
                // Nothing to confirm before a compaction: the warning is shown to the user.
                reply = {{"continue", true}, {"systemMessage", text}};
                break;
            }
            reply = {{"hookSpecificOutput",
                      {{"additionalContext", text}, {"hookEventName", eventName}, {"permissionDecision", "ask"}}}};
            break;
        case Kind::deny:
            if (eventName == kPreCompact) {
                reply = {{"decision", "block"}, {"reason", text}};
                break;
            }
            reply = {
                {"hookSpecificOutput",
                 {{"hookEventName", eventName}, {"permissionDecision", "deny"}, {"permissionDecisionReason", text}}}};
            break;
    }
    return platform::json::dumpCompactPlain(reply);
}

}  // namespace tervix::EventRouter
