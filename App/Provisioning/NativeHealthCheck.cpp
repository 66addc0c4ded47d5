/*
 * Runs a fixed list of install checks for one profile and returns each as a JSON record with name,
 * ok, detail, hint and fixed. The profile checks read the profile's section of the config file.
 * The authentication check sends one HTTP request to the control plane's agents/me endpoint with
 * that profile's key. The other checks look at the bundled hook, the hook settings, the state
 * folder and the launch-agent property lists. `failureCount` then counts the records whose ok is
 * false.
 */
#include "App/Provisioning/NativeHealthCheck.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "App/Common/Globals.h"
#include "App/Provisioning/NativeInstallStatus.h"
#include "App/Provisioning/PolicyDaemonInstaller.h"
#include "App/SignIn/ProfileLines.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/Characters.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Url/Url.h"

namespace tervix::app::NativeHealthCheck {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
namespace paths = platform::paths;

constexpr std::string_view kStateDir = "/tmp/tervix-cc";
constexpr std::chrono::milliseconds kRequestTimeout{10000};
// The answer names one agent; only its name, slug and first characters are shown.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;
// Atomic so `setAuthWaitForTesting` can change it while checks run on another thread. It sets the
// auth request's overall deadline, 12 s by default.
std::atomic<std::chrono::milliseconds::rep> authWaitMs{12000};

// A missing key and an empty value both give an empty string, so callers treat them alike.
std::string value(const std::map<std::string, std::string>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

std::string trimmedOfSlashes(std::string_view text) {
    const size_t first = text.find_first_not_of('/');
    if (first == std::string_view::npos) return {};
    // `find_last_not_of` cannot return npos here, because a non-slash character was found at
    // `first`.
    return std::string(text.substr(first, text.find_last_not_of('/') - first + 1));
}

std::string stringMember(const json::Value& object, const char* key) {
    const auto it = object.find(key);
    // A missing or non-string member gives an empty string.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Record result(std::string_view name, bool ok, std::string_view detail, std::string_view hint, bool fixed) {
    Record record = json::Value::object();
    record["name"] = std::string(name);
    record["ok"] = ok;
    record["detail"] = std::string(detail);
    record["hint"] = std::string(hint);
    record["fixed"] = fixed;
    return record;
}

// An unreadable file or one that is not valid UTF-8 yields an empty map, so every profile check
// then reports the section as missing. A repeated key keeps its last value.
std::map<std::string, std::string> readProfile(std::string_view profile) {
    std::map<std::string, std::string> map;
    const auto text = fs::readFile(configPath());
    if (!text || !platform::text::isValidUtf8(*text)) return map;
    forEachQuotedKeyLine(*text, [&](const QuotedKeyLine& line) {
        if (line.section == profile) map[std::string(line.key)] = std::string(line.value);
    });
    return map;
}

Record checkBundledHook() {
    const std::string path = NativeInstallStatus::bundledHookPath();
    if (fs::isExecutableFile(path)) return result("bundled_tvx_hook", true, path, "");
    return result("bundled_tvx_hook", false, "Not bundled in /Contents/Helpers/tvx-hook",
                  "Reinstall the App from a fresh DMG.");
}

Record checkConfigFile() {
    const std::string& path = configPath();
    if (fs::exists(path)) return result("config_file_exists", true, path, "");
    return result("config_file_exists", false, "Missing ~/.tervix/config", "Sign in via the Setup tab to create it.");
}

Record checkProfileSection(std::string_view profile) {
    const std::string name = "profile:" + std::string(profile);
    const auto map = readProfile(profile);
    // Both keys must be present and non-empty; either one empty fails the check.
    if (!value(map, "api_url").empty() && !value(map, "api_key").empty())
        return result(name, true, "[" + std::string(profile) + "] api_url + api_key present", "");
    return result(name, false, "Section [" + std::string(profile) + "] missing or incomplete",
                  "Click Install to mint a fresh hook key.");
}

Record checkAuth(std::string_view profile) {
    const std::string name = "auth:" + std::string(profile);
    const auto map = readProfile(profile);
    const std::string apiUrl = value(map, "api_url");
    const std::string apiKey = value(map, "api_key");
    if (apiUrl.empty() || apiKey.empty())
        return result(name, false, "No api_url/api_key in [" + std::string(profile) + "]", "Sign in or click Install.");
    const std::string agentSlug = value(map, "agent_slug");

    // Built before validation, so the check is made on the full address that will be requested.
    const std::string address = trimmedOfSlashes(apiUrl) + "/api/v1/connect/agents/me/";
    // Only http(s) with a host: a file: or other scheme never turns a local file into an answer.
    if (!platform::url::isValid(address)) return result(name, false, "Bad api_url: " + apiUrl, "");

    platform::HttpRequest request;
    request.url = address;
    request.headers.emplace_back("X-Tvx-Key", apiKey);
    request.timeout = kRequestTimeout;
    request.deadline = std::chrono::milliseconds(authWaitMs.load());
    request.maxBodyBytes = kMaxAnswerBytes;
    const platform::HttpResponse response = platform::defaultHttpTransport().send(request);
    // A request that did not complete is given status 0, which is reported below as unreachable.
    const int status = response.completed() ? response.status : 0;
    // A body that is not valid UTF-8 is treated as empty, so it is neither parsed nor shown.
    const std::string body(platform::text::utf8OrEmpty(response.completed() ? response.body : std::string()));

    if (status >= 200 && status <= 299) {
        std::string detail;
        // The server's name and slug are used only when both are non-empty. Otherwise the local
        // profile is shown, e.g. profile "work" with agent_slug "a1" gives "→ work (a1)".
        if (const auto object = json::parseObject(body)) {
            const std::string agentName = stringMember(*object, "name");
            const std::string slug = stringMember(*object, "slug");
            if (!agentName.empty() && !slug.empty()) detail = "→ " + agentName + " (" + slug + ")";
        }
        if (detail.empty()) {
            detail = "→ " + std::string(profile);
            if (!agentSlug.empty()) detail += " (" + agentSlug + ")";
        }
        return result(name, true, detail, "");
    }
    if (status == 401 || status == 403)
        return result(name, false, "API key rejected (HTTP " + std::to_string(status) + ")",
                      "Sign in again to mint a fresh key.");
    if (status == 0) return result(name, false, "Could not reach " + apiUrl, "Check your network.");
    // Any other status, including redirects and 5xx, shows at most the first 120 characters of the
    // body.
    return result(name, false,
                  "HTTP " + std::to_string(status) + ": " + std::string(platform::text::prefixCharacters(body, 120)),
                  "");
}

Record checkSettingsHooks(std::string_view profile) {
    const std::string name = "claude_settings_hooks:" + std::string(profile);
    // Cursor and Copilot run the hook from their own hooks files, not from Claude Code's settings.
    if (NativeInstallStatus::configuredProfilesFromSettings().contains(std::string(profile)) ||
        NativeInstallStatus::profilesFromToolHookFiles().contains(std::string(profile)))
        return result(name, true, "Hooks point at bundled tvx-hook", "");
    return result(name, false, "No --profile " + std::string(profile) + " hook in ~/.claude/settings.json",
                  "Click Install to wire hooks.");
}

Record checkStateDirWritable() {
    const std::string path = paths::hostPath(kStateDir);
    // Made as tvx-hook makes it, and passed only when tvx-hook would use it: a folder another
    // user planted or left open to others is one the hook refuses, running without state.
    (void)fs::makeDirectories(path, 0700);
    // The result of `makeDirectories` is ignored; the check passes only on the folder's actual
    // privacy and writability.
    if (fs::isPrivateDirectory(path) && fs::isWritable(path)) return result("state_dir_writable", true, kStateDir, "");
    return result("state_dir_writable", false, std::string(kStateDir) + " not writable",
                  "Check disk space or permissions.");
}

Record checkLaunchAgents() {
    std::string missing;
    for (const auto* spec : {&PolicyDaemonInstaller::policyDaemonSpec(), &PolicyDaemonInstaller::flowUploaderSpec(),
                             &PolicyDaemonInstaller::coworkWatcherSpec()}) {
        // Labels whose property list is missing are joined with commas, e.g. "Missing: A, B".
        if (fs::exists(PolicyDaemonInstaller::agentPlistURL(spec->label))) continue;
        if (!missing.empty()) missing += ", ";
        missing += spec->label;
    }
    if (missing.empty())
        return result("launchagents", true, "policy-daemon + flow-uploader + cowork-watcher installed", "");
    return result("launchagents", false, "Missing: " + missing, "Restart the App to bootstrap them.");
}

std::vector<Record> runChecks(std::string_view profile) {
    // Runs in this fixed order on the calling thread, which blocks during `checkAuth`'s network
    // request.
    return {checkBundledHook(),          checkConfigFile(),       checkProfileSection(profile), checkAuth(profile),
            checkSettingsHooks(profile), checkStateDirWritable(), checkLaunchAgents()};
}

void setAuthWaitForTesting(std::chrono::milliseconds wait) {
    authWaitMs.store(wait.count());
}

int failureCount(const std::vector<Record>& records) {
    return static_cast<int>(std::count_if(records.begin(), records.end(), [](const Record& record) {
        // Counts only records whose ok reads as false.
        return platform::json::getBool(record, "ok") == false;
    }));
}

}  // namespace tervix::app::NativeHealthCheck
