#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/AgentCredentials.h"

// The watcher's control-plane credentials, resolved once at start: the enrolled device's agent
// configuration or a profile-file section that names an agent, then the managed enrolment file,
// then any usable profile. Nothing here logs or throws.
namespace tervix::coworkwatcher::TervixConfig {

inline constexpr std::string_view kEnrollConfigFile = AgentCredentials::kEnrollConfigFile;

using Profile = AgentCredentials::Profile;

// "claude-cowork", "claude-code", "connect", "default".
[[nodiscard]] const std::vector<std::string>& preferredSections();

// ~/.tervix/config, worked out on first use and kept for the process.
[[nodiscard]] std::string configPath();
// Tests run each case in a home of its own.
void resetConfigPathForTesting();

// The watcher's credentials, or nothing.
[[nodiscard]] std::optional<Profile> resolveProfile();

// The device's agent configuration for "Cowork" then "Claude" (unless TERVIX_API_KEY is set),
// else the first section of `preferred` with a non-empty URL and key.
[[nodiscard]] std::optional<Profile> loadFirstProfile(const std::vector<std::string>& preferred);

// The credentials of a managed Mac, from a trusted enroll-config.json whose URL and key are
// non-empty strings.
[[nodiscard]] std::optional<Profile> managedProfile();

}  // namespace tervix::coworkwatcher::TervixConfig
