#pragma once

#include <string_view>

// The setup application's two plain-text logs. Neither ever holds an API key: callers write
// a key at most as "***" (the install log: "***" and its last four characters).
namespace tervix::app {

inline constexpr std::string_view kSetupLogPath = "/tmp/tervix-setup.log";
inline constexpr std::string_view kInstallLogPath = "/tmp/tervix-install-debug.log";

// "<ISO 8601 UTC time> <text>" to the setup log. Never fails visibly.
void debugLog(std::string_view text);
// "[<ISO 8601 UTC time>] <text>" to the install log. Never fails visibly.
void _installLog(std::string_view text);

}  // namespace tervix::app
