#pragma once

#include <string>
#include <vector>

#include "Platform/FileSystem/AtomicWrite.h"

// The profile file ~/.tervix/config: named sections of "key = value" lines that the setup
// application writes and five programs read.
namespace tervix::app {

// One section as readAllProfiles reports it; absent keys are empty.
struct ProfileInfo {
    std::string name;
    std::string apiKey;
    std::string apiUrl;
    std::string agentSlug;

    bool operator==(const ProfileInfo&) const = default;
};

// Sets api_key and api_url (and agent_slug, user_email when not empty) in the first section
// named `profile`, appending the section when there is none, and rewrites the file whole with
// mode 0600; a symbolic link at `path` stays and its final target is rewritten. Merges of this
// process run one at a time. Does not create the folder. A value
// holding a line break or NUL, or a file that exists but cannot be read as UTF-8, leaves the
// file as it is. Not ok when the file was not rewritten; `error` then says why, without the
// path, which the caller names.
[[nodiscard]] platform::fs::WriteResult mergeConfig(const std::string& path, const std::string& profile,
                                                    const std::string& apiKey, const std::string& apiUrl,
                                                    const std::string& agentSlug, const std::string& userEmail);

// Every named section of the profile file (configPath()), in file order; empty when the file is missing
// or unreadable.
[[nodiscard]] std::vector<ProfileInfo> readAllProfiles();

}  // namespace tervix::app
