#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/AgentCredentials.h"

// The uploader's control-plane credentials, resolved afresh at every pass: the managed
// enrolment file first, then the user's profile file. Nothing here logs or throws.
namespace tervix::flowuploader::TervixConfig {

inline constexpr std::string_view kEnrollConfigFile = AgentCredentials::kEnrollConfigFile;

using Profile = AgentCredentials::Profile;

// ~/.tervix/config, worked out on first use and kept for the process.
[[nodiscard]] std::string configPath();
// Tests run each case in a home of its own.
void resetConfigPathForTesting();

// The credentials of a managed Mac, from enroll-config.json when both are non-empty strings.
[[nodiscard]] std::optional<Profile> managedProfile();

// The first section of `preferred` in the profile file with a non-empty URL and key.
[[nodiscard]] std::optional<Profile> loadFirstProfile(const std::vector<std::string>& preferred);

}  // namespace tervix::flowuploader::TervixConfig
