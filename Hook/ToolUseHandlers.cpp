#include "Hook/EventRouter.h"

namespace tervix::EventRouter {

// Handled in a later change.
Outcome handlePreToolUse(const Record& /*data*/, const ObserveClient& /*client*/) {
    return Outcome::proceed();
}

}  // namespace tervix::EventRouter
