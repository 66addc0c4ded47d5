/*
 * Forwards to AgentCredentials, supplying this program's logger and profile file path.
 */
#include "FlowUploader/TervixConfig.h"

#include "Platform/Log/Log.h"
#include "Shared/ProfileFile.h"

namespace tervix::flowuploader::TervixConfig {
std::string configPath() {
    return AgentCredentials::profileFilePath();
}

void resetConfigPathForTesting() {
    AgentCredentials::resetProfileFilePathForTesting();
}

std::optional<Profile> managedProfile() {
    // Built on the first call and reused after.
    static const platform::Logger log("dev.tervix.setup", "flow-uploader");
    return AgentCredentials::managedProfile(log);
}

std::optional<Profile> loadFirstProfile(const std::vector<std::string>& preferred) {
    const auto sections = ProfileFile::read(configPath());
    // An unreadable or absent profile file yields no profile rather than an error.
    if (!sections) return std::nullopt;
    return AgentCredentials::firstCompleteSection(*sections, preferred);
}

}  // namespace tervix::flowuploader::TervixConfig
