/*
 * Keeps the extension record as JSON in the store folder. updateRegistry makes a missing folder,
 * then refuses it unless it is a real folder owned by root (or, in a sandbox, by the effective
 * user) and not writable by group or others. It then takes an exclusive flock on ".lock", reads
 * the record, applies the caller's change and replaces the file. readRegistry makes the same check
 * without locking. Malformed entries are dropped, but unparsable JSON fails the read. listing and
 * stateText render the record for the listing tool.
 */
#include "Platform/SystemExtensions/ExtensionRegistry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform::sysext {
namespace {

constexpr std::string_view kRecordName = "registry.json";

// Both conversions use this one table, so a state's stored name and its parsed name cannot drift
// apart.
constexpr std::pair<BuildState, std::string_view> kStateNames[] = {
    {BuildState::waitingForUser, "waitingForUser"},
    {BuildState::staged, "staged"},
    {BuildState::enabled, "enabled"},
    {BuildState::terminated, "terminated"},
};

std::string_view stateName(BuildState state) {
    for (const auto& [value, name] : kStateNames)
        if (value == state) return name;
    // Reached only for a value outside the four declared states, which is then saved as
    // terminated.
    return "terminated";
}

std::optional<BuildState> stateFromName(std::string_view name) {
    for (const auto& [value, text] : kStateNames)
        if (text == name) return value;
    // An unknown name makes fromJson skip that build.
    return std::nullopt;
}

// The record lives where root installs extensions: only its owner may write there, or any user
// could plant a build that runs as root. In a sandbox the test user may stand in for root.
bool isProtectedStore(const std::string& directory) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder fails S_ISDIR and the store is
    // refused.
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const bool trustedOwner = st.st_uid == 0 || (!paths::sandboxRoot().empty() && st.st_uid == ::geteuid());
    // For example, mode 0755 passes, while 0775 fails on the group write bit.
    return trustedOwner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Registry fromJson(const nlohmann::json& json) {
    Registry registry;
    if (!json.is_object()) return registry;
    if (auto it = json.find("approved"); it != json.end() && it->is_array()) {
        for (const auto& id : *it)
            if (id.is_string()) registry.approved.push_back(id.get<std::string>());
    }
    if (auto it = json.find("builds"); it != json.end() && it->is_array()) {
        for (const auto& entry : *it) {
            if (!entry.is_object()) continue;
            KnownBuild build;
            // value() gives the default only for a missing key. A present key of the wrong type
            // throws type_error, which readAt catches as json::exception, and the whole read then
            // fails.
            build.identifier = entry.value("identifier", "");
            build.shortVersion = entry.value("shortVersion", "");
            build.build = entry.value("build", "");
            build.name = entry.value("name", "");
            build.program = entry.value("program", "");
            build.pid = entry.value("pid", 0);
            auto state = stateFromName(entry.value("state", ""));
            // A build without an identifier or with an unknown state is dropped here, and the next
            // update saves the record without it.
            if (build.identifier.empty() || !state) continue;
            build.state = *state;
            registry.builds.push_back(std::move(build));
        }
    }
    return registry;
}

nlohmann::json toJson(const Registry& registry) {
    nlohmann::json builds = nlohmann::json::array();
    for (const auto& build : registry.builds) {
        builds.push_back({{"identifier", build.identifier},
                          {"shortVersion", build.shortVersion},
                          {"build", build.build},
                          {"name", build.name},
                          {"state", stateName(build.state)},
                          {"program", build.program},
                          {"pid", build.pid}});
    }
    return {{"approved", registry.approved}, {"builds", builds}};
}

std::optional<Registry> readAt(const std::string& directory) {
    const std::string path = paths::join(directory, kRecordName);
    // A missing record reads as empty, so the first update creates it.
    if (!fs::exists(path)) return Registry{};
    auto text = fs::readFile(path, fs::Links::refuse);
    // A failed read or parse gives nullopt, and updateRegistry then returns false without writing,
    // so a damaged record is never overwritten with an empty one.
    if (!text) return std::nullopt;
    try {
        return fromJson(nlohmann::json::parse(*text));
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool Registry::isApproved(std::string_view identifier) const {
    for (const auto& id : approved)
        if (id == identifier) return true;
    return false;
}

// The pointer goes into `builds` and is invalidated by anything that reallocates the vector, such
// as adding a build.
KnownBuild* Registry::enabledBuild(std::string_view identifier) {
    for (auto& build : builds)
        if (build.identifier == identifier && build.state == BuildState::enabled) return &build;
    return nullptr;
}

std::string storeDirectory() {
    return paths::hostPath("/Library/SystemExtensions");
}

bool updateRegistry(const std::string& directory, const std::function<void(Registry&)>& change) {
    if (!fs::exists(directory)) {
        // The folder is made before the protection check, so a fresh store passes only when this
        // process's owner is the trusted one.
        if (!fs::makeDirectories(directory, 0755)) return false;
    }
    if (!isProtectedStore(directory)) return false;
    // O_NOFOLLOW refuses a link planted at the lock path. The lock is held until `lock` closes on
    // return, so the read, the change and the write of concurrent updaters never interleave.
    UniqueFd lock(::open(paths::join(directory, ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return false;
    auto registry = readAt(directory);
    if (!registry) return false;
    // `change` runs while the lock is held. Calling updateRegistry on the same store from inside
    // it would open a second descriptor and block on its own flock.
    change(*registry);
    // Saved as 0644, so other users' listing tools can read it.
    return fs::replaceFile(paths::join(directory, kRecordName), toJson(*registry).dump(2) + "\n", 0644);
}

std::optional<Registry> readRegistry(const std::string& directory) {
    // Unlike updateRegistry, a missing folder is not made here.
    if (!fs::exists(directory)) return Registry{};
    if (!isProtectedStore(directory)) return std::nullopt;
    return readAt(directory);
}

std::string_view stateText(BuildState state) {
    switch (state) {
        case BuildState::waitingForUser:
            return "activated waiting for user";
        case BuildState::staged:
            return "staged waiting for restart";
        case BuildState::enabled:
            return "activated enabled";
        case BuildState::terminated:
            return "terminated waiting to uninstall";
    }
    // Reached only for a value outside the enumerators, and rendered like terminated.
    return "terminated waiting to uninstall";
}

std::string listing(const Registry& registry) {
    std::string out = std::to_string(registry.builds.size()) + " extension(s)\n";
    out += "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
    for (const auto& build : registry.builds) {
        const bool enabled = build.state == BuildState::enabled;
        // The enabled and active marks both come from the enabled state alone, and the team column
        // is always "-".
        out += enabled ? "*\t*\t" : "\t\t";
        out += "-\t" + build.identifier + " (" + build.shortVersion + "/" + build.build + ")\t" + build.name + "\t[" +
               std::string(stateText(build.state)) + "]\n";
    }
    return out;
}

}  // namespace tervix::platform::sysext
