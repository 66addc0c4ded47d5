/*
 * Works out the configuration paths and deployment settings once and hands out references to that
 * stored copy. Every accessor goes through globals(), which builds the values under a mutex on the
 * first call, so whichever accessor runs first does the work; initializeGlobals only makes that
 * happen early. resetGlobalsForTesting destroys the stored values, so references handed out before
 * it must not be used afterwards. resolveTvxPath keeps nothing and checks the file system on each
 * call.
 */
#include "App/Common/Globals.h"

#include <mutex>

#include "Platform/Bundle/Bundle.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"

namespace tervix::app {
namespace {

constexpr std::string_view kDefaultApiUrl = "https://api.tervix.dev";
constexpr std::string_view kDefaultHostedApiHost = "api.tervix.dev";
constexpr std::string_view kDefaultHostedWebDomain = "tervix.dev";
constexpr std::string_view kDefaultWebSignIn = "https://app.tervix.dev";

// One instance lives in storedGlobals() once it has been built.
struct Globals {
    std::string configDir;
    std::string configPath;
    AppSettings settings;
};

std::mutex globalsMutex;
// A function-local static, so the optional exists whenever a caller first reaches it; both of its
// callers hold globalsMutex.
std::optional<Globals>& storedGlobals() {
    static std::optional<Globals> globals;
    return globals;
}

// Starts from the compiled defaults and returns them unchanged when the resources folder, the file
// or a JSON object is missing. Otherwise each key for which getString yields a value replaces only
// its own member: a file holding only api_url changes apiUrl and keeps the other three.
AppSettings readSettings() {
    AppSettings settings{std::string(kDefaultApiUrl), std::string(kDefaultHostedApiHost),
                         std::string(kDefaultHostedWebDomain), std::string(kDefaultWebSignIn)};
    const auto resources = platform::bundle::resourcesDirectory();
    if (!resources) return settings;
    const auto text = platform::fs::readFile(platform::paths::join(*resources, kSettingsFileName));
    if (!text) return settings;
    const auto json = platform::json::parseObject(*text);
    if (!json) return settings;
    const auto take = [&](std::string_view key, std::string& into) {
        if (auto value = platform::json::getString(*json, key)) into = std::move(*value);
    };
    take("api_url", settings.apiUrl);
    take("hosted_api_host", settings.hostedApiHost);
    take("hosted_web_domain", settings.hostedWebDomain);
    take("default_web_sign_in", settings.defaultWebSignIn);
    return settings;
}

// Concurrent first calls build the values once because of the lock. Later calls return the same
// object until resetGlobalsForTesting.
const Globals& globals() {
    std::lock_guard lock(globalsMutex);
    auto& stored = storedGlobals();
    if (!stored) {
        std::string configDir = platform::paths::homeDirectory() + "/.tervix";
        std::string configPath = configDir + "/config";
        stored = Globals{std::move(configDir), std::move(configPath), readSettings()};
    }
    return *stored;
}

}  // namespace

const std::string& kConfigDir() {
    return globals().configDir;
}

const std::string& configPath() {
    return globals().configPath;
}

const std::string& kApiUrl() {
    return globals().settings.apiUrl;
}

const AppSettings& appSettings() {
    return globals().settings;
}

void initializeGlobals() {
    (void)globals();
}

void resetGlobalsForTesting() {
    std::lock_guard lock(globalsMutex);
    storedGlobals().reset();
}

// Checks two candidates in priority order: the bundle's copy (skipped when the resources folder is
// unknown), then kInstallDir/tvx mapped through hostPath. The first that isExecutableFile accepts
// wins; if neither does, the result is nullopt.
std::optional<std::string> resolveTvxPath() {
    std::optional<std::string> candidates[2];
    if (auto resources = platform::bundle::resourcesDirectory())
        candidates[0] = platform::paths::join(*resources, "tvx");
    candidates[1] = platform::paths::hostPath(platform::paths::join(kInstallDir, "tvx"));
    for (const auto& candidate : candidates) {
        if (candidate && platform::fs::isExecutableFile(*candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace tervix::app
