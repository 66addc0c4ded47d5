#pragma once

#include <optional>
#include <string>

#include "Platform/Log/Log.h"
#include "Platform/Url/Url.h"

// Imports the control-plane credentials and the first capture settings that device management
// pushes as managed preferences into the shared state files the other programs read:
// enroll-config.json on every import, and a seed capture-policy.json only while none exists.
namespace tervix::app::ManagedConfigBridge {

inline constexpr const char* kDomain = "dev.tervix.setup.proxymonitor";
inline constexpr const char* kEnrollConfigPath = "/private/tmp/dev.tervix.setup/enroll-config.json";
inline constexpr const char* kCapturePolicyPath = "/private/tmp/dev.tervix.setup/capture-policy.json";

// The control plane that enroll-config.json names: its URL and a non-empty key.
struct EnrollConfig {
    platform::Url apiUrl;
    std::string apiKey;
};

// enroll-config.json when it is trusted and holds a valid URL and a non-empty key; an ignored
// file is logged with its reason on `log`.
[[nodiscard]] std::optional<EnrollConfig> readEnrollConfig(const platform::Logger& log);

// Whether the managed preferences hold a non-empty API key.
[[nodiscard]] bool isManaged();

// Writes the state files from the managed preferences; without a URL text and a non-empty key
// it writes nothing and leaves earlier files alone. Never fails visibly.
void sync();

}  // namespace tervix::app::ManagedConfigBridge
