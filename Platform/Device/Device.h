#pragma once

#include <optional>
#include <string>

namespace tervix::platform::device {

// The host name as the machine calls itself; nothing when it has none.
[[nodiscard]] std::optional<std::string> localizedHostName();

// The operating system's version text for display, e.g. "Debian GNU/Linux 12 (bookworm)
// (kernel 6.1.0-18-amd64)".
[[nodiscard]] std::string operatingSystemVersionString();

}  // namespace tervix::platform::device
