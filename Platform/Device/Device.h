#pragma once

#include <optional>
#include <string>

namespace tervix::platform::device {

// The machine's platform UUID, upper-case 8-4-4-4-12, from /etc/machine-id (readable by every
// user, so root and user processes report the same value); nothing when it is missing or
// not 32 hex digits.
[[nodiscard]] std::optional<std::string> platformUUID();

// The host name as the machine calls itself; nothing when it has none.
[[nodiscard]] std::optional<std::string> localizedHostName();

// The operating system's version text for display, e.g. "Debian GNU/Linux 12 (bookworm)
// (kernel 6.1.0-18-amd64)".
[[nodiscard]] std::string operatingSystemVersionString();

}  // namespace tervix::platform::device
