#include "App/Provisioning/ManagedConfigBridge.h"

#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Host/Host.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Preferences/UserDefaults.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Platform/Url/Url.h"

namespace tervix::app::ManagedConfigBridge {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
namespace plist = platform::plist;
namespace paths = platform::paths;

const platform::Logger& managedLog() {
    static const platform::Logger log("dev.tervix.setup", "managed-config");
    return log;
}

// Each key on its own: the domain's preferences, then the user's managed list, then the
// machine-wide one.
std::optional<plist::Value> managedValue(std::string_view key) {
    if (auto value = platform::UserDefaults(kDomain).object(key)) return value;
    const std::string user = platform::host::userShortName();
    for (const std::string& path : {user.empty() ? std::string() : platform::managedPreferencesPath(kDomain, user),
                                    platform::managedPreferencesPath(kDomain)}) {
        if (path.empty()) continue;
        const auto list = platform::readManagedPreferences(path);
        if (const plist::Value* value = list ? list->member(key) : nullptr) return *value;
    }
    return std::nullopt;
}

std::optional<std::string> managedString(std::string_view key) {
    const auto value = managedValue(key);
    if (!value || value->string() == nullptr) return std::nullopt;
    return *value->string();
}

// An array that holds anything but texts counts as absent: an empty list.
json::Value managedStrings(std::string_view key) {
    json::Value out = json::Value::array();
    const auto value = managedValue(key);
    if (!value || value->array() == nullptr) return out;
    for (const plist::Value& item : *value->array()) {
        if (item.string() == nullptr) return json::Value::array();
        out.push_back(*item.string());
    }
    return out;
}

enum class Replace { always, never };

// Whole-file writes into the checked shared folder: readers, among them the root proxy
// extension, never see half a file, and the temporary file is created private before it gets
// `perms`. Failures are silent, as the import's callers cannot act on them.
void writeJSON(const json::Value& object, const char* to, mode_t perms, Replace replace) {
    const std::string path = paths::hostPath(to);
    const std::string bytes = json::dumpCompact(object);
    if (replace == Replace::always) {
        (void)fs::writeSharedFile(path, bytes, perms, managedLog());
    } else {
        (void)fs::createSharedFile(path, bytes, perms, managedLog());
    }
}

}  // namespace

bool isManaged() {
    const auto key = managedString("api_key");
    return key && !key->empty();
}

void sync() {
    const platform::Logger& log = managedLog();
    const auto apiUrl = managedString("api_url");
    const auto apiKey = apiUrl ? managedString("api_key") : std::nullopt;
    if (!apiUrl || !apiKey || apiKey->empty()) {
        log.notice("no managed config — leaving any local config in place");
        return;
    }
    writeJSON(json::Value{{"api_url", *apiUrl}, {"api_key", *apiKey}}, kEnrollConfigPath, 0600, Replace::always);

    if (!fs::exists(paths::hostPath(kCapturePolicyPath))) {
        const auto enabled = managedValue("capture_enabled");
        const auto number = enabled ? enabled->number() : std::nullopt;
        json::Value seed = json::Value::object();
        seed["enabled"] = number && *number != 0;
        seed["intercept_hosts"] = managedStrings("intercept_hosts");
        seed["intercept_processes"] = managedStrings("intercept_processes");
        // Never over a capture policy the poller put in place since the check.
        writeJSON(seed, kCapturePolicyPath, 0644, Replace::never);
    }
    log.notice("synced managed config (api_url=%{public}s)", platform::url::loggable(*apiUrl));
}

std::optional<EnrollConfig> readEnrollConfig(const platform::Logger& log) {
    const auto file = fs::readSharedFile(paths::hostPath(kEnrollConfigPath), log);
    const auto object = file.text ? json::parseObject(*file.text) : std::nullopt;
    if (!object) return std::nullopt;
    const auto url = json::getString(*object, "api_url");
    auto key = json::getString(*object, "api_key");
    if (!url || !key || key->empty()) return std::nullopt;
    auto base = platform::Url::parse(*url);
    if (!base) return std::nullopt;
    return EnrollConfig{std::move(*base), std::move(*key)};
}

}  // namespace tervix::app::ManagedConfigBridge
