#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Platform/Network/NetworkError.h"

// Runs the firewall tool (through the tool table) on the proxy's own table.
namespace tervix::platform::nftTable {

inline constexpr std::chrono::milliseconds kToolTimeout{5000};

// Applies a whole rules text in one transaction; the text is handed over in memory, never
// through a file another user could touch.
[[nodiscard]] std::optional<NetworkError> apply(const std::string& rulesText);
// Removes the table; true when it is gone afterwards (also when there was none).
bool remove();
// Whether the table exists.
[[nodiscard]] bool exists();

// Whether this process may change the firewall (network administration rights).
[[nodiscard]] bool mayChangeFirewall();

}  // namespace tervix::platform::nftTable
