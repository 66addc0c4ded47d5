/*
 * Resolves the policy daemon's control-plane credentials. loadFirstProfile tries the enrolled
 * device's identity first. Otherwise it reads the profile file, checks that it is UTF-8, splits it
 * into sections and lets AgentCredentials pick the first complete preferred one. The config path
 * and the managed profile are delegated to AgentCredentials.
 */
#include "PolicyDaemon/Config.h"

#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/Trim.h"
#include "Platform/Text/Utf8.h"
#include "Shared/DeviceIdentity.h"

namespace tervix::policydaemon::TervixConfig {
namespace {

namespace json = platform::json;
using ProfileFile::Section;

// A non-empty TERVIX_API_KEY sends the caller on to the profile file. A resolved identity counts
// only with both an upload key and an agent slug, and is named "device".
std::optional<Profile> deviceProfile() {
    // The variable only switches the lookup off; its value is never a credential here.
    if (const auto key = platform::environment().get("TERVIX_API_KEY"); key && !key->empty()) return std::nullopt;
    const auto resolved = DeviceIdentity::resolve("claude");
    if (!resolved || resolved->uploadKey.empty() || resolved->agentSlug.empty()) return std::nullopt;
    return Profile{"device", resolved->apiUrl, resolved->uploadKey, resolved->agentSlug, std::nullopt};
}

// Line feeds only, "#" comments only; a repeated header starts its section afresh; every
// double quote at either end of a value goes.
ProfileFile::Sections parseSections(std::string_view text) {
    namespace tx = platform::text;
    ProfileFile::Sections sections;
    Section* current = nullptr;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = tx::trimmed(text.substr(0, end));
        // A last line without a line feed is still read: find gives npos, the line is the rest of
        // the text, and text becomes empty.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        // "[ claude ]" names section "claude"; a header line needs at least both brackets.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = &sections[std::string(tx::trimmed(line.substr(1, line.size() - 2)))];
            current->clear();
            continue;
        }
        const size_t equals = line.find('=');
        // Key lines before any header, or without "=", are dropped.
        if (current == nullptr || equals == std::string_view::npos) continue;
        const std::string_view value = tx::trimmed(tx::trimmed(line.substr(equals + 1)), "\"");
        (*current)[std::string(tx::trimmed(line.substr(0, equals)))] = std::string(value);
    }
    return sections;
}

std::optional<Profile> fileProfile(const std::vector<std::string>& preferred) {
    const auto text = platform::fs::readFile(configPath());
    // An unreadable or non-UTF-8 file gives no profile.
    if (!text || !platform::text::isValidUtf8(*text)) return std::nullopt;
    return AgentCredentials::firstCompleteSection(parseSections(*text), preferred);
}

}  // namespace

std::string configPath() {
    return AgentCredentials::profileFilePath();
}

void resetConfigPathForTesting() {
    AgentCredentials::resetProfileFilePathForTesting();
}

std::optional<Profile> managedProfile() {
    // Built on the first call and kept for the process.
    static const platform::Logger log("dev.tervix.setup", "policy-daemon");
    return AgentCredentials::managedProfile(log);
}

std::optional<Profile> loadFirstProfile(const std::vector<std::string>& preferred) {
    // A device profile wins over any profile-file section.
    if (auto device = deviceProfile()) return device;
    return fileProfile(preferred);
}

}  // namespace tervix::policydaemon::TervixConfig
