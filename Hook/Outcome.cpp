#include "Hook/Outcome.h"

#include "Platform/Json/Json.h"

namespace tervix::EventRouter {

std::optional<std::string> Outcome::renderJSON() const {
    platform::json::Value reply;
    switch (kind) {
        case Kind::proceed:
            return std::string(kContinueReply);
        case Kind::ask:
            reply = {{"hookSpecificOutput",
                      {{"additionalContext", text}, {"hookEventName", eventName}, {"permissionDecision", "ask"}}}};
            break;
        case Kind::deny:
            reply = {
                {"hookSpecificOutput",
                 {{"hookEventName", eventName}, {"permissionDecision", "deny"}, {"permissionDecisionReason", text}}}};
            break;
    }
    return platform::json::dumpCompactPlain(reply);
}

}  // namespace tervix::EventRouter
