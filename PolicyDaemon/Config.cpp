#include "PolicyDaemon/Config.h"

#include <map>
#include <mutex>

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
using Section = std::map<std::string, std::string, std::less<>>;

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
    const auto resolved = DeviceIdentity::resolve("claude");
    if (!resolved || resolved->uploadKey.empty() || resolved->agentSlug.empty()) return std::nullopt;
    return Profile{"device", resolved->apiUrl, resolved->uploadKey, resolved->agentSlug, std::nullopt};
}

// Line feeds only, "#" comments only; a repeated header starts its section afresh; every
// double quote at either end of a value goes.
std::map<std::string, Section, std::less<>> parseSections(std::string_view text) {
    namespace tx = platform::text;
    std::map<std::string, Section, std::less<>> sections;
    Section* current = nullptr;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = tx::trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = &sections[std::string(tx::trimmed(line.substr(1, line.size() - 2)))];
            current->clear();
            continue;
        }
        const size_t equals = line.find('=');
        if (current == nullptr || equals == std::string_view::npos) continue;
        const std::string_view value = tx::trimmed(tx::trimmed(line.substr(equals + 1)), "\"");
        (*current)[std::string(tx::trimmed(line.substr(0, equals)))] = std::string(value);
    }
    return sections;
}

std::optional<std::string> lookup(const Section& section, std::string_view key) {
    const auto found = section.find(key);
    if (found == section.end()) return std::nullopt;
    return found->second;
}

std::optional<Profile> fileProfile(const std::vector<std::string>& preferred) {
    const auto text = platform::fs::readFile(configPath());
    if (!text || !platform::text::isValidUtf8(*text)) return std::nullopt;
    const auto sections = parseSections(*text);
    for (const auto& name : preferred) {
        const auto section = sections.find(name);
        if (section == sections.end()) continue;
        const auto apiUrl = lookup(section->second, "api_url");
        const auto apiKey = lookup(section->second, "api_key");
        if (!apiUrl || apiUrl->empty() || !apiKey || apiKey->empty()) continue;
        return Profile{name, *apiUrl, *apiKey, lookup(section->second, "agent_slug"),
                       lookup(section->second, "tenant")};
    }
    return std::nullopt;
}

}  // namespace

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

std::optional<Profile> managedProfile() {
    // The shared state folder is writable by every user: only a trusted file counts.
    static const platform::Logger log("dev.tervix.setup", "policy-daemon");
    const auto file = platform::fs::readSharedFile(platform::paths::hostPath(kEnrollConfigFile), log);
    if (!file.text) return std::nullopt;
    const auto config = json::parseObject(*file.text);
    if (!config) return std::nullopt;
    const auto apiUrl = nonEmptyString(*config, "api_url");
    const auto apiKey = nonEmptyString(*config, "api_key");
    if (!apiUrl || !apiKey) return std::nullopt;
    return Profile{"managed", *apiUrl, *apiKey, std::nullopt, std::nullopt};
}

std::optional<Profile> loadFirstProfile(const std::vector<std::string>& preferred) {
    if (auto device = deviceProfile()) return device;
    return fileProfile(preferred);
}

}  // namespace tervix::policydaemon::TervixConfig
