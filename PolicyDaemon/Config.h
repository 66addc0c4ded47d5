#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The poller's control-plane credentials, re-read from their sources on every call: the managed
// enrolment file, the enrolled device's agent configuration, then the user's profile file.
namespace tervix::policydaemon::TervixConfig {

inline constexpr std::string_view kEnrollConfigFile = "/private/tmp/dev.tervix.setup/enroll-config.json";

struct Profile {
    std::string name;  // "managed", "device" or the profile-file section
    std::string apiUrl;
    std::string apiKey;
    std::optional<std::string> agentSlug;
    std::optional<std::string> tenant;

    bool operator==(const Profile&) const = default;
};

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
