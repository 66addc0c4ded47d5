#include "Hook/EventRouter.h"

namespace tervix::EventRouter {

// Handled in a later change.
Outcome handlePostToolUse(const Record& /*data*/, const ObserveClient& /*client*/) {
    return Outcome::proceed();
}

// Handled in a later change.
Outcome handlePostToolUseFailure(const Record& /*data*/, const ObserveClient& /*client*/) {
    return Outcome::proceed();
}

// Handled in a later change.
Outcome handleSubagentStart(const Record& /*data*/, const ObserveClient& /*client*/) {
    return Outcome::proceed();
}

// Handled in a later change.
Outcome handleSubagentStop(const Record& /*data*/, const ObserveClient& /*client*/) {
    return Outcome::proceed();
}

// Handled in a later change.
Outcome handleTeammateIdle(const Record& /*data*/, const ObserveClient& /*client*/) {
    return Outcome::proceed();
}

}  // namespace tervix::EventRouter
