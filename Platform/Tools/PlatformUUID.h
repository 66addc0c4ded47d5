#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervix::platform {

// The machine's platform UUID: its machine id, which every user may read, written as an
// upper-case 8-4-4-4-12 UUID, so processes of root and of users report the same device key.
// Nothing when no machine id can be read.
[[nodiscard]] std::optional<std::string> platformUUID();

// A machine id (32 hex digits, a trailing line feed allowed) as such a UUID.
[[nodiscard]] std::optional<std::string> uuidFromMachineId(std::string_view text);

}  // namespace tervix::platform
