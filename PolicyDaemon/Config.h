#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/AgentCredentials.h"

// The poller's control-plane credentials, re-read from their sources on every call: the managed
// enrolment file, the enrolled device's agent configuration, then the user's profile file.
namespace tervix::policydaemon::TervixConfig {

inline constexpr std::string_view kEnrollConfigFile = AgentCredentials::kEnrollConfigFile;

using Profile = AgentCredentials::Profile;

// ~/.tervix/config, worked out on first use and kept for the process.
[[nodiscard]] std::string configPath();
// Tests run each case in a home of its own.
void resetConfigPathForTesting();

// The credentials of a managed Mac, from enroll-config.json.
[[nodiscard]] std::optional<Profile> managedProfile();

// The enrolled device's agent configuration (unless TERVIX_API_KEY is set), else the first
// section of `preferred` in the profile file that holds both a URL and a key.
[[nodiscard]] std::optional<Profile> loadFirstProfile(const std::vector<std::string>& preferred);

}  // namespace tervix::policydaemon::TervixConfig
