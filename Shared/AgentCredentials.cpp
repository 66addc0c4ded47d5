#include "Shared/AgentCredentials.h"

#include <mutex>

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"

namespace tervix::AgentCredentials {
namespace {

namespace json = platform::json;
namespace paths = platform::paths;

std::mutex profileFilePathMutex;
std::optional<std::string> cachedProfileFilePath;

std::optional<std::string> nonEmptyString(const json::Value& object, std::string_view key) {
    auto value = json::getString(object, key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Profile> managedProfile(const platform::Logger& log) {
    const auto file = platform::fs::readSharedFile(paths::hostPath(kEnrollConfigFile), log);
    if (!file.text) return std::nullopt;
    const auto config = json::parseObject(*file.text);
    if (!config) return std::nullopt;
    auto apiUrl = nonEmptyString(*config, "api_url");
    auto apiKey = nonEmptyString(*config, "api_key");
    if (!apiUrl || !apiKey) return std::nullopt;
    return Profile{"managed", std::move(*apiUrl), std::move(*apiKey), std::nullopt, std::nullopt};
}

std::optional<Profile> firstCompleteSection(const ProfileFile::Sections& sections,
                                            const std::vector<std::string>& preferred) {
    for (const auto& name : preferred) {
        const auto section = sections.find(name);
        if (section == sections.end()) continue;
        const auto apiUrl = ProfileFile::value(section->second, "api_url");
        const auto apiKey = ProfileFile::value(section->second, "api_key");
        if (!apiUrl || apiUrl->empty() || !apiKey || apiKey->empty()) continue;
        return Profile{name, *apiUrl, *apiKey, ProfileFile::value(section->second, "agent_slug"),
                       ProfileFile::value(section->second, "tenant")};
    }
    return std::nullopt;
}

std::string profileFilePath() {
    std::lock_guard lock(profileFilePathMutex);
    if (!cachedProfileFilePath)
        cachedProfileFilePath = paths::join(paths::join(paths::homeDirectory(), ".tervix"), "config");
    return *cachedProfileFilePath;
}

void resetProfileFilePathForTesting() {
    std::lock_guard lock(profileFilePathMutex);
    cachedProfileFilePath.reset();
}

}  // namespace tervix::AgentCredentials
