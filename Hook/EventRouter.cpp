/*
 * Answers every event with proceed and ignores the record, profile and process, so it neither
 * reports nor blocks.
 */
#include "Hook/EventRouter.h"

namespace tervix::EventRouter {

Outcome handle(const platform::json::Value& data, const std::optional<std::string>& requestedProfile,
               std::string_view process) {
    (void)data;
    (void)requestedProfile;
    (void)process;
    return Outcome::proceed();
}

}  // namespace tervix::EventRouter
