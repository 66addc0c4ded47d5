#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tervix::ProcessLookup {

// A short process name for a flow's 32-byte audit token, or nothing when the token is
// malformed or the process cannot be found.
[[nodiscard]] std::optional<std::string> name(std::span<const std::uint8_t> auditToken);

// The readable name of an executable path: its last component, or, for an executable stored
// under its version number, the owning folder and the version ("agent/2.1.3").
[[nodiscard]] std::string humanReadableName(std::string_view path);

}  // namespace tervix::ProcessLookup
