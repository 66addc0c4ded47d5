#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Hook/ControlPlane/ObserveClient.h"
#include "Hook/Events/EventRecord.h"
#include "Hook/Events/Outcome.h"

// Turns one coding-agent event into a decision and its reports. Every handler reads the event
// record and reports through the run's client; none of them fails or throws.
namespace tervix::EventRouter {

// Loads the run's configuration, builds its client and routes the event.
Outcome handle(const Record& data, const std::optional<std::string>& requestedProfile, std::string_view process);

// Picks the handler by the record's `hook_event_name` and calls it with `client`.
Outcome route(const Record& data, const ObserveClient& client);

}  // namespace tervix::EventRouter
