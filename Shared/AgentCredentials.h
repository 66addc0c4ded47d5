#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Log/Log.h"
#include "Shared/ProfileFile.h"

// The control-plane credentials the user agents resolve, each in its own order: the managed
// enrolment file, the enrolled device, the user's profile file.
namespace tervix::AgentCredentials {

inline constexpr std::string_view kEnrollConfigFile = "/private/tmp/dev.tervix.setup/enroll-config.json";

struct Profile {
    std::string name;  // "managed", "device" or the profile-file section
    std::string apiUrl;
    std::string apiKey;
    std::optional<std::string> agentSlug;
    std::optional<std::string> tenant;

    bool operator==(const Profile&) const = default;
};

// Profile "managed" from enroll-config.json when `api_url` and `api_key` are non-empty strings.
// Every local user can write below the shared state folder, so only a trusted file counts; an
// ignored one is logged with its reason on `log`.
[[nodiscard]] std::optional<Profile> managedProfile(const platform::Logger& log);

// The first section of `preferred` with a non-empty `api_url` and `api_key`.
[[nodiscard]] std::optional<Profile> firstCompleteSection(const ProfileFile::Sections& sections,
                                                          const std::vector<std::string>& preferred);

// ~/.tervix/config, worked out once per process.
[[nodiscard]] std::string profileFilePath();
void resetProfileFilePathForTesting();

}  // namespace tervix::AgentCredentials
