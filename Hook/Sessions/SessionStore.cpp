#include "Hook/Sessions/SessionStore.h"

#include <mutex>
#include <set>

#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/Trim.h"

namespace tervix::SessionStore {
namespace fs = platform::fs;
namespace paths = platform::paths;

namespace {

constexpr std::string_view kDefaultStateDir = "/tmp/tervix-cc";
constexpr std::string_view kHomeStateDir = ".tervix/hook-state";

const platform::Logger& logger() {
    static const platform::Logger instance("dev.tervix.setup", "hook");
    return instance;
}

// Every operation of the store checks its folder afresh; the reason is logged once a process.
void logOnce(platform::LogLevel level, std::string_view format, const std::string& folder,
             const std::string& other = {}) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    {
        std::lock_guard lock(mutex);
        if (!logged.insert(std::string(format) + folder + other).second) return;
    }
    logger().log(level, format, folder, other);
}

std::optional<std::string> explicitStateDir() {
    auto value = platform::environment().get("TERVIX_CC_STATE_DIR");
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::string sharedDefaultDir() {
    return paths::hostPath(kDefaultStateDir);
}

// The default folder lies in the world-writable temporary folder, where another user (or root)
// may have made it first or left it open to others: session state then goes below the home
// folder, where no other user can make the folder first, so the hook keeps governing without
// trusting theirs.
std::string baseStateDir() {
    if (auto dir = explicitStateDir()) return *dir;
    std::string shared = sharedDefaultDir();
    if (!fs::exists(shared) || fs::isPrivateDirectory(shared)) return shared;
    return paths::join(paths::homeDirectory(), kHomeStateDir);
}

std::string withProject(const std::string& base) {
    const std::string key = projectKey();
    return key.empty() ? base : paths::join(base, "proj-" + paths::safeFileName(key));
}

// The folder to read and write, or nothing when it must not be used: only a folder private to
// this user is, since another user could otherwise plant or read session state there.
std::optional<std::string> usableStateDir(bool create) {
    const std::string base = baseStateDir();
    const std::string dir = withProject(base);
    for (const std::string& folder : {base, dir}) {
        if (create) (void)fs::makeDirectories(folder, 0700);
        if (fs::isPrivateDirectory(folder)) continue;
        if (fs::exists(folder))
            logOnce(platform::LogLevel::Error,
                    "state folder %{public}s is not private to this user; session state is not kept", folder);
        return std::nullopt;
    }
    if (!explicitStateDir() && base != sharedDefaultDir()) {
        logOnce(platform::LogLevel::Default,
                "state folder %{public}s is not private to this user; keeping session state in %{public}s",
                sharedDefaultDir(), base);
    }
    return dir;
}

bool hasJsonExtension(std::string_view name) {
    return name.size() > 5 && name.ends_with(".json");
}

}  // namespace

std::string projectKey() {
    auto value = platform::environment().get("TERVIX_PROJECT_KEY");
    return value ? std::string(platform::text::trimmed(*value)) : std::string();
}

bool canKeepState() {
    return usableStateDir(true).has_value();
}

std::string scopedStateDir() {
    return withProject(baseStateDir());
}

std::string statePath(std::string_view sessionID) {
    return paths::join(scopedStateDir(), paths::safeFileName(sessionID) + ".json");
}

std::optional<SessionState> load(std::string_view sessionID) {
    if (sessionID.empty() || !usableStateDir(false)) return std::nullopt;
    auto text = fs::readFile(statePath(sessionID), fs::Links::refuse);
    if (!text) return std::nullopt;
    return SessionState::decode(*text);
}

bool save(const SessionState& state) {
    if (state.session_id.empty() || !usableStateDir(true)) return false;
    return fs::replaceFile(statePath(state.session_id), state.encode(), 0600);
}

void remove(std::string_view sessionID) {
    if (sessionID.empty() || !usableStateDir(false)) return;
    (void)fs::removeFile(statePath(sessionID));
}

void cleanupStale(platform::Clock& clock) {
    auto dir = usableStateDir(false);
    if (!dir) return;
    auto entries = fs::listDirectory(*dir);
    if (!entries) return;
    const auto cutoff = clock.now() - std::chrono::seconds(86400);
    for (const auto& entry : *entries) {
        if (!hasJsonExtension(entry.name) || !entry.modified || *entry.modified >= cutoff) continue;
        (void)fs::removeFile(paths::join(*dir, entry.name));
    }
}

std::optional<SessionState> findCoworkPeer(std::string_view cwd, std::string_view excludeSessionID) {
    if (cwd.empty()) return std::nullopt;
    auto dir = usableStateDir(false);
    if (!dir) return std::nullopt;
    auto entries = fs::listDirectory(*dir);
    if (!entries) return std::nullopt;
    const std::string excluded = paths::safeFileName(excludeSessionID);
    for (const auto& entry : *entries) {
        if (!hasJsonExtension(entry.name)) continue;
        const std::string_view stem = std::string_view(entry.name).substr(0, entry.name.size() - 5);
        if (stem == excluded) continue;
        auto text = fs::readFile(paths::join(*dir, entry.name), fs::Links::refuse);
        if (!text) continue;
        auto state = SessionState::decode(*text);
        if (state && !state->run_id.empty() && state->cwd == cwd) return state;
    }
    return std::nullopt;
}

}  // namespace tervix::SessionStore
