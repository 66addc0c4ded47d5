#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Env/Environment.h"
#include "Shared/DeviceIdentity.h"

namespace tervix {

// The control-plane settings of one hook run: from the enrolled device's agent
// configuration, or else from the profile file with the environment laid over it, never a mix.
struct TervixHookConfig {
    std::string apiUrl;
    std::string apiKey;
    std::string agentSlug;
    std::string policyCheckFailDefault = "allow";  // "allow", "ask" or "deny"

    // Section name -> key -> value, as read from the profile file.
    using ProfileTable = std::map<std::string, std::map<std::string, std::string>>;

    // Where `load` takes its inputs from; `sources()` gives the real ones.
    struct Sources {
        const platform::Environment* environment = nullptr;
        std::function<ProfileTable()> profile;
        std::function<bool()> isEnrolled;
        std::function<std::optional<DeviceIdentity::Resolved>(std::string_view process)> resolveDevice;
    };

    [[nodiscard]] bool isConfigured() const { return !apiUrl.empty() && !apiKey.empty(); }

    // Resolves the run's configuration. `requestedProfile` is the --profile argument; `process`
    // the name an enrolled device asks its agent configuration for. Never fails, never logs.
    [[nodiscard]] static TervixHookConfig load(const std::optional<std::string>& requestedProfile,
                                               std::string_view process);
    [[nodiscard]] static TervixHookConfig load(const std::optional<std::string>& requestedProfile,
                                               std::string_view process, const Sources& sources);
    [[nodiscard]] static Sources sources();

    // ~/.tervix/config of the current user; a missing or unreadable file gives an empty table.
    [[nodiscard]] static ProfileTable parseConfigFile();
    [[nodiscard]] static ProfileTable parseConfigText(std::string_view text);

    bool operator==(const TervixHookConfig&) const = default;
};

}  // namespace tervix
