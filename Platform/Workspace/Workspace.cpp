/*
 * Builds the host's view of installed and running applications. HostWorkspace::applicationIndex
 * scans the Applications folders in a fixed order. It reads each ".app" bundle's Info.plist once
 * through its reader and keeps the first bundle found for each CFBundleIdentifier. The resulting
 * ApplicationIndex answers look-ups from that map and falls back to "<identifier>.desktop" files
 * in the XDG data folders. runningApplicationNames walks /proc instead, keeping the effective
 * user's processes, while FakeWorkspace fills an ApplicationIndex from its own members with no
 * desktop-entry folders.
 */
#include "Platform/Workspace/Workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/CurrentProcess.h"
#include "Platform/Process/ProcessPath.h"
#include "Platform/PropertyList/PropertyList.h"

namespace tervix::platform {
namespace {

// Reads at most plist::kMaxSize + 1 bytes from offset 0, whatever size is reported. A file that
// cannot be opened, a failed size query, a negative size or a failed read all give nothing.
std::optional<plist::Value> readInfoPlist(const std::string& bundlePath) {
    // The bundle may lie in a folder others write to: the read never blocks on a FIFO, and a
    // file larger than a list may be is not read.
    const UniqueFd fd = fs::openRegularFile(paths::join(bundlePath, "Contents/Info.plist"));
    const auto size = fd ? fs::fileSize(fd.get()) : std::nullopt;
    if (!size || *size < 0) return std::nullopt;
    const auto bytes =
        fs::readAt(fd.get(), 0, static_cast<std::size_t>(std::min<std::uint64_t>(*size, plist::kMaxSize + 1)));
    return bytes ? plist::parse(*bytes) : std::nullopt;
}

std::optional<std::string> stringMember(const std::optional<plist::Value>& list, std::string_view key) {
    const plist::Value* value = list ? list->member(key) : nullptr;
    const std::string* text = value != nullptr ? value->string() : nullptr;
    if (text == nullptr) return std::nullopt;
    return *text;
}

// Search order: the sandbox root's /Applications comes before the home folder's. With
// applicationIndex keeping the first bundle per identifier, a bundle there keeps an identifier
// that one in ~/Applications also names.
std::vector<std::string> applicationFolders() {
    return {paths::hostPath("/Applications"), paths::join(paths::homeDirectory(), "Applications")};
}

// The data home comes first (XDG_DATA_HOME, or ~/.local/share when that is unset or empty), then
// each XDG_DATA_DIRS entry; only the data dirs go through hostPath.
std::vector<std::string> desktopEntryFolders() {
    std::vector<std::string> folders;
    const auto dataHome = environment().get("XDG_DATA_HOME");
    folders.push_back(
        paths::join(dataHome && !dataHome->empty() ? *dataHome : paths::join(paths::homeDirectory(), ".local/share"),
                    "applications"));
    auto dataDirs = environment().get("XDG_DATA_DIRS").value_or("");
    if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
    size_t start = 0;
    // "<=" lets the last segment run, with find giving npos, and empty segments are skipped. For
    // example, with "/opt/share::/usr/share" (22 chars), end 10 gives /opt/share, start 11 finds
    // end 11 and skips, start 12 gives /usr/share at end 22, and start 23 ends the loop.
    while (start <= dataDirs.size()) {
        const size_t end = std::min(dataDirs.find(':', start), dataDirs.size());
        if (end > start)
            folders.push_back(paths::join(paths::hostPath(dataDirs.substr(start, end - start)), "applications"));
        start = end + 1;
    }
    return folders;
}

// Only non-empty all-digit names count; the cast keeps isdigit defined for bytes above 127.
bool isProcessId(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// Function-local static: one HostWorkspace, reading Info.plists with readInfoPlist, is built on
// the first call and kept for the process.
Workspace& Workspace::shared() {
    static HostWorkspace workspace;
    return workspace;
}

ApplicationIndex::ApplicationIndex(std::map<std::string, Bundle, std::less<>> bundles,
                                   std::vector<std::string> desktopEntryFolders)
    : bundles_(std::move(bundles)), desktopEntryFolders_(std::move(desktopEntryFolders)) {
    for (const auto& [identifier, bundle] : bundles_) {
        // Only bundles with a short version enter versions_; if two identifiers share one
        // location, emplace keeps the one first in identifier order.
        if (bundle.shortVersion) versions_.emplace(bundle.location, *bundle.shortVersion);
    }
}

std::optional<std::string> ApplicationIndex::urlForApplication(std::string_view bundleIdentifier) const {
    if (bundleIdentifier.empty()) return std::nullopt;
    if (const auto it = bundles_.find(bundleIdentifier); it != bundles_.end()) return it->second.location;
    // The identifier comes from the control plane: as one file name it can never leave the folder.
    const std::string entryName = paths::safeFileName(bundleIdentifier) + ".desktop";
    for (const auto& folder : desktopEntryFolders_) {
        const std::string entry = paths::join(folder, entryName);
        // The first folder in desktopEntryFolders_ order that holds a regular file of that name
        // wins, and its path is returned.
        if (fs::openRegularFile(entry)) return entry;
    }
    return std::nullopt;
}

std::optional<std::string> ApplicationIndex::shortVersionString(const std::string& location) const {
    if (const auto it = versions_.find(location); it != versions_.end()) return it->second;
    return std::nullopt;
}

HostWorkspace::HostWorkspace() : HostWorkspace(readInfoPlist) {}

HostWorkspace::HostWorkspace(InfoReader reader) : reader_(std::move(reader)) {}

ApplicationIndex HostWorkspace::applicationIndex() const {
    std::map<std::string, ApplicationIndex::Bundle, std::less<>> bundles;
    for (const auto& folder : applicationFolders()) {
        auto entries = fs::listDirectory(folder);
        if (!entries) continue;
        // Sorted by name, so which of several same-identifier bundles in one folder wins does not
        // depend on listing order.
        std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const auto& entry : *entries) {
            // Only directories ending in ".app" are read; the reader runs once per bundle and its
            // result serves both keys.
            if (!entry.isDirectory || !entry.name.ends_with(".app")) continue;
            std::string bundle = paths::join(folder, entry.name);
            const auto info = reader_(bundle);
            const auto identifier = stringMember(info, "CFBundleIdentifier");
            // The first bundle in search order keeps an identifier that several name.
            if (!identifier || identifier->empty() || bundles.contains(*identifier)) continue;
            bundles.emplace(*identifier, ApplicationIndex::Bundle{std::move(bundle),
                                                                  stringMember(info, "CFBundleShortVersionString")});
        }
    }
    return ApplicationIndex(std::move(bundles), desktopEntryFolders());
}

std::vector<std::string> HostWorkspace::runningApplicationNames() const {
    std::vector<std::string> names;
    const auto entries = fs::listDirectory("/proc");
    if (!entries) return names;
    const uid_t self = effectiveUserID();
    for (const auto& entry : *entries) {
        if (!isProcessId(entry.name)) continue;
        struct stat st {};
        // A failed stat (the process may have exited) or another owner skips the entry.
        if (::stat(("/proc/" + entry.name).c_str(), &st) != 0 || st.st_uid != self) continue;
        int pid = 0;
        // from_chars fails on a digit string too large for int, and that entry is skipped.
        if (std::from_chars(entry.name.data(), entry.name.data() + entry.name.size(), pid).ec != std::errc{}) continue;
        std::array<char, kProcPidPathMaxSize> buffer{};
        const int length = procPidPath(pid, buffer.data(), kProcPidPathMaxSize);
        if (length <= 0) continue;
        std::string_view path(buffer.data(), static_cast<size_t>(length));
        // A program replaced while it runs still counts under its name.
        if (path.ends_with(" (deleted)")) path.remove_suffix(std::string_view(" (deleted)").size());
        // Several processes of one program each add the name, in /proc listing order.
        std::string name(paths::fileName(path));
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

// Reads the Info.plist afresh on each call, unlike ApplicationIndex::shortVersionString.
std::optional<std::string> HostWorkspace::shortVersionString(const std::string& bundlePath) const {
    return stringMember(reader_(bundlePath), "CFBundleShortVersionString");
}

ApplicationIndex FakeWorkspace::applicationIndex() const {
    std::map<std::string, ApplicationIndex::Bundle, std::less<>> bundles;
    for (const auto& [identifier, location] : applications)
        bundles.emplace(identifier, ApplicationIndex::Bundle{location, shortVersionString(location)});
    return ApplicationIndex(std::move(bundles), {});
}

std::optional<std::string> FakeWorkspace::shortVersionString(const std::string& bundlePath) const {
    if (const auto it = versions.find(bundlePath); it != versions.end()) return it->second;
    return std::nullopt;
}

}  // namespace tervix::platform
