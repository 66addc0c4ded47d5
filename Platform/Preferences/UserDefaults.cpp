/*
 * Reads a preference for a suite from three sources in turn: the managed list for the current
 * user, the managed list for all users, and the user's own JSON store, first hit per key winning.
 * Managed lists must pass ownership, permission and size checks before they are parsed; a parser
 * refusal is logged once per file state. Nothing is cached, so every lookup reads the files again.
 */
#include "Platform/Preferences/UserDefaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Host/Host.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform {
namespace {

// A refused list is logged once per version of the file and reason: the bridge asks for
// each key on its own, and the window asks again on every render.
void reportRefused(const std::string& path, const struct stat& st, const std::string& why) {
    static std::mutex mutex;
    // Never freed, so it is still valid if called while statics are being destroyed.
    static auto* reported = new std::map<std::string, std::string>();
    // Reason, device, inode, size and modification time to the nanosecond, so any change to the
    // file or the reason logs again.
    const std::string state = why + '|' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                              std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                              std::to_string(st.st_mtim.tv_nsec);
    {
        std::lock_guard lock(mutex);
        std::string& last = (*reported)[path];
        if (last == state) return;
        last = state;
    }
    static const Logger log("dev.tervix.setup", "managed-config");
    log.error("ignored %{public}s: %{public}s", path, why);
}

// Integers are tested before other numbers so 3 stays an int64 rather than a double; null and any
// other kind become Other, and nesting depth sets the recursion depth.
plist::Value fromJson(const json::Value& value) {  // NOLINT(misc-no-recursion)
    if (value.is_boolean()) return plist::Value{value.get<bool>()};
    if (value.is_number_integer()) return plist::Value{value.get<std::int64_t>()};
    if (value.is_number()) return plist::Value{value.get<double>()};
    if (value.is_string()) return plist::Value{value.get<std::string>()};
    if (value.is_array()) {
        plist::Array items;
        for (const auto& item : value)
            items.push_back(fromJson(item));
        return plist::Value{std::move(items)};
    }
    if (value.is_object()) {
        plist::Dictionary members;
        for (const auto& [key, item] : value.items())
            members.push_back(plist::Member{key, fromJson(item)});
        return plist::Value{std::move(members)};
    }
    return plist::Value{plist::Other{}};
}

// A missing list and a missing key both give nothing, so the caller moves on to the next source.
std::optional<plist::Value> member(const std::optional<plist::Value>& list, std::string_view key) {
    if (!list) return std::nullopt;
    const plist::Value* value = list->member(key);
    if (value == nullptr) return std::nullopt;
    return *value;
}

}  // namespace

std::string managedPreferencesPath(std::string_view domain, std::string_view user) {
    std::string folder = "/Library/Managed Preferences";
    // Domain "dev.tervix.setup" with user "bob" gives "/Library/Managed
    // Preferences/bob/dev.tervix.setup.plist"; safeFileName keeps the user one folder name.
    if (!user.empty()) folder = paths::join(folder, paths::safeFileName(user));
    return paths::join(folder, std::string(domain) + ".plist");
}

std::optional<plist::Value> readManagedPreferences(const std::string& systemPath) {
    const std::string path = paths::hostPath(systemPath);
    const UniqueFd fd = fs::openRegularFile(path, fs::Links::refuse);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    // Outside a sandbox the file must belong to root, inside one to the effective user; any group
    // or other write permission refuses it.
    const uid_t expectedOwner = paths::sandboxRoot().empty() ? 0 : ::geteuid();
    if (st.st_uid != expectedOwner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::nullopt;
    if (st.st_size <= 0) return std::nullopt;
    // One byte past the limit is enough for the parser to refuse a larger file.
    const auto bytes =
        fs::readAt(fd.get(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, plist::kMaxSize + 1)));
    if (!bytes) return std::nullopt;
    std::string refusal;
    auto list = plist::parse(*bytes, &refusal);
    // Not managed by this file, and the log says why.
    if (!list) {
        reportRefused(path, st, refusal);
        return std::nullopt;
    }
    // Only a dictionary at the root is accepted.
    if (list->dictionary() == nullptr) return std::nullopt;
    return list;
}

std::optional<plist::Value> UserDefaults::object(std::string_view key) const {
    const std::string user = host::userShortName();
    if (!user.empty()) {
        // A key in the per-user managed list shadows the same key in the machine-wide list and in
        // the user's store.
        if (auto value = member(readManagedPreferences(managedPreferencesPath(suiteName_, user)), key)) return value;
    }
    if (auto value = member(readManagedPreferences(managedPreferencesPath(suiteName_)), key)) return value;
    // The user's store is ~/Library/Preferences/<suite>.json; an unreadable file or one that is
    // not a JSON object yields nothing.
    const auto text = fs::readFile(paths::join(paths::homeDirectory(), "Library/Preferences/" + suiteName_ + ".json"));
    if (!text) return std::nullopt;
    const auto store = json::parseObject(*text);
    if (!store || !store->contains(key)) return std::nullopt;
    return fromJson(store->at(std::string(key)));
}

}  // namespace tervix::platform
