#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Hook/Outcome.h"
#include "Platform/Json/Json.h"

namespace tervix::EventRouter {

// Turns one coding-agent event into a decision and its reports.
Outcome handle(const platform::json::Value& data, const std::optional<std::string>& requestedProfile,
               std::string_view process);

}  // namespace tervix::EventRouter
