#pragma once

#include <string>

#include "Platform/Json/Json.h"

namespace tervix::coworkwatcher {

// One unit the watcher de-duplicates and reports; every event made from one transcript record
// shares its session id, time stamp and copy of the record.
struct CoworkEvent {
    std::string kind;
    std::string sessionID;
    std::string timestamp;
    platform::json::Value payload = platform::json::Value::object();
    platform::json::Value raw = platform::json::Value::object();
};

}  // namespace tervix::coworkwatcher
