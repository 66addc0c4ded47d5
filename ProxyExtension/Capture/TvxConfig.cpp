#include "ProxyExtension/Capture/TvxConfig.h"

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"

namespace tervix::TvxConfig {

std::optional<Config> load() {
    static const platform::Logger log("dev.tervix.setup.proxymonitor", "upload");
    // The state folder lies under a folder every user can write to: only a trusted file counts.
    const auto file = platform::fs::readSharedFile(platform::paths::hostPath(kPath), log);
    if (!file.text) return std::nullopt;
    const auto object = platform::json::parseObject(*file.text);
    if (!object) return std::nullopt;
    const auto apiURL = platform::json::getString(*object, "api_url");
    auto apiKey = platform::json::getString(*object, "api_key");
    if (!apiURL || !apiKey || apiKey->empty()) return std::nullopt;
    auto api = platform::Url::parse(*apiURL);
    if (!api) return std::nullopt;
    return Config{std::move(*api), std::move(*apiKey)};
}

}  // namespace tervix::TvxConfig
