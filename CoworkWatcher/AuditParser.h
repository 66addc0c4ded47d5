#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CoworkWatcher/CoworkEvent.h"
#include "Platform/Json/Json.h"
#include "Platform/Time/Clock.h"

// Turns one transcript record (a JSON object) into the events it stands for. Never fails: a
// record of another shape becomes an "unknown" event or no event.
namespace tervix::coworkwatcher::AuditParser {

// `clock` stamps records that carry no time stamp of their own; the system clock when null.
[[nodiscard]] std::vector<CoworkEvent> parse(const platform::json::Value& record, platform::Clock* clock = nullptr);

// The message's own session id, else its id.
[[nodiscard]] std::optional<std::string> innerSessionID(const platform::json::Value& record);
// Text of a tool result, cut to `maxLen` user-perceived characters.
[[nodiscard]] std::string summarizeContent(const platform::json::Value* value, std::size_t maxLen);
// A token count from whatever the transcript holds; 0 when it holds no usable number.
[[nodiscard]] std::int64_t intFrom(const platform::json::Value* value);

}  // namespace tervix::coworkwatcher::AuditParser
