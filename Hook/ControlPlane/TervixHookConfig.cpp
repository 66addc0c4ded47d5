/*
 * Resolves the hook's API URL, key, agent slug and policy-check fail default. When the device is
 * enrolled and the environment has no API key, load takes everything from the device resolver.
 * Otherwise it merges the INI-style profiles in ~/.tervix/config with environment overrides, in
 * numbered steps. Sources bundles the environment, profile reader, enrolment check and device
 * resolver so tests can replace each one, and sources() wires in the real ones.
 */
#include "Hook/ControlPlane/TervixHookConfig.h"

#include <array>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/Trim.h"
#include "Platform/Text/Utf8.h"

namespace tervix {
namespace {

// Searched in this order when no profile is requested, and an earlier profile wins for each key.
constexpr std::array<std::string_view, 4> kDefaultProfiles = {"claude-code", "claude-cowork", "connect", "default"};

std::string_view trimQuotes(std::string_view text) {
    // Every leading and trailing quote is stripped, balanced or not, so "x"" becomes x and a lone
    // quote becomes empty.
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    return text;
}

bool isFailDefault(std::string_view value) {
    return value == "allow" || value == "ask" || value == "deny";
}

// All three device values are taken or none: a missing upload key or slug leaves an empty config,
// and the URL is only taken alongside them.
TervixHookConfig fromDevice(std::string_view process, const TervixHookConfig::Sources& sources) {
    TervixHookConfig config;
    const auto resolved = sources.resolveDevice(process);
    if (!resolved || resolved->uploadKey.empty() || resolved->agentSlug.empty()) return config;
    config.apiUrl = resolved->apiUrl;
    config.apiKey = resolved->uploadKey;
    config.agentSlug = resolved->agentSlug;
    return config;
}

}  // namespace

TervixHookConfig::ProfileTable TervixHookConfig::parseConfigText(std::string_view text) {
    ProfileTable table;
    // Invalid UTF-8 anywhere discards the whole file, giving no profiles.
    if (!platform::text::isValidUtf8(text)) return table;
    std::optional<std::string> section;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line needs no newline, because a missing one consumes the rest of the text.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A file saved with CRLF line ends reads like one with LF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = platform::text::trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        // A header is any trimmed line of the form [name]; "[ dev ]" names section dev.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = std::string(platform::text::trimmed(line.substr(1, line.size() - 2)));
            table[*section].clear();  // a repeated header starts the section afresh
            continue;
        }
        const size_t equals = line.find('=');
        // Keys before the first header and lines without = are ignored; a value may itself contain
        // =, since only the first one splits the line.
        if (!section || equals == std::string_view::npos) continue;
        const std::string key(platform::text::trimmed(line.substr(0, equals)));
        // A repeated key overwrites the earlier one, so the last in a section wins; key = "abc" is
        // stored as abc.
        table[*section][key] = std::string(trimQuotes(platform::text::trimmed(line.substr(equals + 1))));
    }
    return table;
}

TervixHookConfig::ProfileTable TervixHookConfig::parseConfigFile() {
    const auto text = platform::fs::readFile(platform::paths::join(platform::paths::homeDirectory(), ".tervix/config"));
    // A missing or unreadable file acts as an empty table.
    return text ? parseConfigText(*text) : ProfileTable{};
}

TervixHookConfig::Sources TervixHookConfig::sources() {
    Sources sources;
    sources.environment = &platform::environment();
    sources.profile = [] { return parseConfigFile(); };
    sources.isEnrolled = [] { return DeviceIdentity::isEnrolled(); };
    sources.resolveDevice = [](std::string_view process) { return DeviceIdentity::resolve(process); };
    return sources;
}

TervixHookConfig TervixHookConfig::load(const std::optional<std::string>& requestedProfile, std::string_view process) {
    return load(requestedProfile, process, sources());
}

TervixHookConfig TervixHookConfig::load(const std::optional<std::string>& requestedProfile, std::string_view process,
                                        const Sources& sources) {
    const platform::Environment& env = *sources.environment;
    const auto envKey = env.get("TERVIX_API_KEY");

    // 1. An enrolled device without an API key in the environment asks the control plane only.
    if ((!envKey || envKey->empty()) && sources.isEnrolled()) return fromDevice(process, sources);

    // 2-3. The first non-empty value of each key along the profile list, stopping once URL and
    // key are both found.
    const ProfileTable table = sources.profile();
    std::vector<std::string> profiles;
    if (requestedProfile && !requestedProfile->empty()) {
        // A requested profile replaces the default list entirely, with no fallback to the
        // defaults.
        profiles.push_back(*requestedProfile);
    } else {
        profiles.assign(kDefaultProfiles.begin(), kDefaultProfiles.end());
    }
    std::string url, key, slug, failDefault;
    for (const auto& name : profiles) {
        const auto section = table.find(name);
        if (section == table.end()) continue;
        const auto fill = [&entries = section->second](std::string& value, const char* entry) {
            const auto it = entries.find(entry);
            // Only the first non-empty value is kept, so a later profile fills only the keys that
            // are still empty.
            if (value.empty() && it != entries.end() && !it->second.empty()) value = it->second;
        };
        fill(url, "api_url");
        fill(key, "api_key");
        fill(slug, "agent_slug");
        fill(failDefault, "policy_check_fail_default");
        // Once URL and key are both found, slug and fail default may stay empty even if a later
        // profile sets them.
        if (!url.empty() && !key.empty()) break;
    }

    // 4-5. Non-empty environment values win.
    if (auto envUrl = env.get("TERVIX_API_URL"); envUrl && !envUrl->empty()) url = *envUrl;
    // An environment key beats the profile's key; an empty one is ignored.
    if (envKey && !envKey->empty()) key = *envKey;

    // 6. A present CLAUDE_CODE_AGENT_SLUG hides TERVIX_AGENT_SLUG even when empty.
    auto envSlug = env.get("CLAUDE_CODE_AGENT_SLUG");
    if (!envSlug) envSlug = env.get("TERVIX_AGENT_SLUG");
    // A whitespace-only value leaves the profile slug in place.
    if (const std::string trimmed(platform::text::trimmed(envSlug.value_or(""))); !trimmed.empty()) slug = trimmed;

    // 7. The project suffix, once.
    const std::string projectKey(platform::text::trimmed(env.get("TERVIX_PROJECT_KEY").value_or("")));
    // The check looks for proj-<key> anywhere in the slug, so a slug that already carries it is
    // left alone; slug agent with key abc becomes agent-proj-abc.
    if (!projectKey.empty() && !slug.empty() && slug.find("proj-" + projectKey) == std::string::npos) {
        slug += "-proj-" + projectKey;
    }

    // 8. Fail default: a valid environment value, else a valid profile value, else "allow".
    TervixHookConfig config;
    const std::string envFailDefault = platform::text::asciiLowercased(
        platform::text::trimmed(env.get("TERVIX_POLICY_CHECK_FAIL_DEFAULT").value_or("")));
    // The value is trimmed and lowercased, so " DENY " counts as deny; an invalid environment
    // value falls back to the profile value, not straight to allow.
    if (isFailDefault(envFailDefault)) {
        config.policyCheckFailDefault = envFailDefault;
    } else if (isFailDefault(platform::text::asciiLowercased(failDefault))) {
        config.policyCheckFailDefault = platform::text::asciiLowercased(failDefault);
    }

    // 9.
    config.apiUrl = std::string(platform::text::trimmed(url));
    config.apiKey = std::string(platform::text::trimmed(key));
    config.agentSlug = std::move(slug);
    return config;
}

}  // namespace tervix
