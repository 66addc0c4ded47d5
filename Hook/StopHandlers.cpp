#include "Hook/EventRouter.h"

namespace tervix::EventRouter {

// Handled in a later change.
Outcome handleStop(const Record& /*data*/, const ObserveClient& /*client*/) {
    return Outcome::proceed();
}

// Handled in a later change.
Outcome handleSessionEnd(const Record& /*data*/, const ObserveClient& /*client*/) {
    return Outcome::proceed();
}

// Handled in a later change.
Outcome handlePreCompact(const Record& /*data*/, const ObserveClient& /*client*/) {
    return Outcome::proceed();
}

}  // namespace tervix::EventRouter
