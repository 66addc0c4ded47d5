#pragma once

#include <optional>
#include <string>

#include "Platform/Json/Json.h"

namespace tervix::platform::json {

// Pretty output with sorted keys, or nothing when a string is not valid UTF-8: for files whose
// texts must come out exactly as given (a program path in a command) rather than repaired.
[[nodiscard]] std::optional<std::string> dumpPrettyStrict(const Value& value);

}  // namespace tervix::platform::json
