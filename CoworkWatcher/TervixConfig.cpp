#include "CoworkWatcher/TervixConfig.h"

#include <mutex>

#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Shared/DeviceIdentity.h"
#include "Shared/ProfileFile.h"

namespace tervix::coworkwatcher::TervixConfig {
namespace {

namespace json = platform::json;

std::mutex configPathMutex;
std::optional<std::string> cachedConfigPath;

std::optional<std::string> nonEmptyString(const json::Value& object, std::string_view key) {
    auto value = json::getString(object, key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<Profile> deviceProfile() {
    // The variable only switches the lookup off; its value is never a credential here.
    if (const auto key = platform::environment().get("TERVIX_API_KEY"); key && !key->empty()) return std::nullopt;
    for (const std::string_view process : {"Cowork", "Claude"}) {
        const auto resolved = DeviceIdentity::resolve(process);
        if (!resolved || resolved->uploadKey.empty() || resolved->agentSlug.empty()) continue;
        return Profile{"device", resolved->apiUrl, resolved->uploadKey, resolved->agentSlug, std::nullopt};
    }
    return std::nullopt;
}

}  // namespace

const std::vector<std::string>& preferredSections() {
    static const std::vector<std::string> sections{"claude-cowork", "claude-code", "connect", "default"};
    return sections;
}

std::string configPath() {
    std::lock_guard lock(configPathMutex);
    if (!cachedConfigPath)
        cachedConfigPath =
            platform::paths::join(platform::paths::join(platform::paths::homeDirectory(), ".tervix"), "config");
    return *cachedConfigPath;
}

void resetConfigPathForTesting() {
    std::lock_guard lock(configPathMutex);
    cachedConfigPath.reset();
}

std::optional<Profile> resolveProfile() {
    auto first = loadFirstProfile(preferredSections());
    if (first && first->agentSlug && !first->agentSlug->empty()) return first;
    if (auto managed = managedProfile()) return managed;
    return loadFirstProfile(preferredSections());
}

std::optional<Profile> loadFirstProfile(const std::vector<std::string>& preferred) {
    if (auto device = deviceProfile()) return device;
    const auto sections = ProfileFile::read(configPath());
    if (!sections) return std::nullopt;
    for (const auto& name : preferred) {
        const auto section = sections->find(name);
        if (section == sections->end()) continue;
        const auto apiUrl = ProfileFile::value(section->second, "api_url");
        const auto apiKey = ProfileFile::value(section->second, "api_key");
        if (!apiUrl || apiUrl->empty() || !apiKey || apiKey->empty()) continue;
        return Profile{name, *apiUrl, *apiKey, ProfileFile::value(section->second, "agent_slug"),
                       ProfileFile::value(section->second, "tenant")};
    }
    return std::nullopt;
}

std::optional<Profile> managedProfile() {
    // Every local user can write below the shared state folder: a configuration another user
    // planted there must not choose where transcripts are reported, so only a trusted file
    // counts (an ignored one is logged with its reason by the shared-file reader).
    static const platform::Logger log("dev.tervix.setup", "cowork-watcher");
    const auto file = platform::fs::readSharedFile(platform::paths::hostPath(kEnrollConfigFile), log);
    if (!file.text) return std::nullopt;
    const auto config = json::parseObject(*file.text);
    if (!config) return std::nullopt;
    const auto apiUrl = nonEmptyString(*config, "api_url");
    if (!apiUrl) return std::nullopt;
    const auto apiKey = nonEmptyString(*config, "api_key");
    if (!apiKey) return std::nullopt;
    return Profile{"managed", *apiUrl, *apiKey, std::nullopt, std::nullopt};
}

}  // namespace tervix::coworkwatcher::TervixConfig
