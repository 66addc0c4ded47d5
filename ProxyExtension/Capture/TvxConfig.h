#pragma once

#include <optional>
#include <string>

#include "Platform/Url/Url.h"

namespace tervix::TvxConfig {

// Where the managed upload configuration lives, as the system names it.
inline constexpr const char* kPath = "/private/tmp/dev.tervix.setup/enroll-config.json";

struct Config {
    platform::Url api;   // control-plane base URL
    std::string apiKey;  // sent only as X-Tvx-Key
};

// The configuration, read afresh on every call; nothing when the file is missing, unreadable,
// untrusted (a symlink, not a regular file, or in a folder another user could have planted),
// not a JSON object, or without an absolute http(s) `api_url` with a host and a non-empty
// `api_key`.
[[nodiscard]] std::optional<Config> load();

}  // namespace tervix::TvxConfig
