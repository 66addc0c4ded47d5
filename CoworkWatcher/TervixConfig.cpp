#include "CoworkWatcher/TervixConfig.h"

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
    return AgentCredentials::profileFilePath();
}

void resetConfigPathForTesting() {
    AgentCredentials::resetProfileFilePathForTesting();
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
    return AgentCredentials::firstCompleteSection(*sections, preferred);
}

std::optional<Profile> managedProfile() {
    static const platform::Logger log("dev.tervix.setup", "cowork-watcher");
    return AgentCredentials::managedProfile(log);
}

}  // namespace tervix::coworkwatcher::TervixConfig
