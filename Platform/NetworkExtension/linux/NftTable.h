#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Network/NetworkError.h"
#include "Platform/NetworkExtension/linux/NftRuleset.h"

// Runs the firewall tool (through the tool table) on one table of the inet family that an
// extension owns: the proxy's by default.
namespace tervix::platform::nftTable {

inline constexpr std::chrono::milliseconds kToolTimeout{5000};
inline constexpr std::string_view kProxyTable = nftRuleset::kTable;

// Applies a whole rules text in one transaction; the text is handed over in memory, never
// through a file another user could touch.
[[nodiscard]] std::optional<NetworkError> apply(const std::string& rulesText);
// Removes the table; true when it is gone afterwards (also when there was none).
bool remove(std::string_view table = kProxyTable);
// Whether the table exists.
[[nodiscard]] bool exists(std::string_view table = kProxyTable);

// Whether this process may change the firewall (network administration rights).
[[nodiscard]] bool mayChangeFirewall();

}  // namespace tervix::platform::nftTable
