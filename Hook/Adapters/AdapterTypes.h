#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Json/Json.h"

namespace tervix {

// A tool's payload translated for the router.
struct NormalizedEvent {
    std::string eventName;  // the record's hook_event_name
    platform::json::Value record;
};

// A tool adapter's answer in hook mode: the reply bytes (nothing: write nothing) and the
// exit status, which the adapters keep at 0 so the coding agent is never stopped by the hook.
struct AdapterReply {
    std::optional<std::string> bytes;
    std::int32_t status = 0;

    friend bool operator==(const AdapterReply&, const AdapterReply&) = default;
};

}  // namespace tervix
