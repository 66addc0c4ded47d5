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

std::optional<std::string> infoPlistString(const std::string& bundlePath, std::string_view key) {
    // The bundle may lie in a folder others write to: the read never blocks on a FIFO.
    const auto bytes = fs::readFile(paths::join(bundlePath, "Contents/Info.plist"));
    if (!bytes) return std::nullopt;
    const auto list = plist::parse(*bytes);
    const plist::Value* value = list ? list->member(key) : nullptr;
    const std::string* text = value != nullptr ? value->string() : nullptr;
    if (text == nullptr) return std::nullopt;
    return *text;
}

std::vector<std::string> applicationFolders() {
    return {paths::hostPath("/Applications"), paths::join(paths::homeDirectory(), "Applications")};
}

std::vector<std::string> desktopEntryFolders() {
    std::vector<std::string> folders;
    const auto dataHome = environment().get("XDG_DATA_HOME");
    folders.push_back(
        paths::join(dataHome && !dataHome->empty() ? *dataHome : paths::join(paths::homeDirectory(), ".local/share"),
                    "applications"));
    auto dataDirs = environment().get("XDG_DATA_DIRS").value_or("");
    if (dataDirs.empty()) dataDirs = "/usr/local/share:/usr/share";
    size_t start = 0;
    while (start <= dataDirs.size()) {
        const size_t end = std::min(dataDirs.find(':', start), dataDirs.size());
        if (end > start)
            folders.push_back(paths::join(paths::hostPath(dataDirs.substr(start, end - start)), "applications"));
        start = end + 1;
    }
    return folders;
}

bool isProcessId(std::string_view name) {
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

Workspace& Workspace::shared() {
    static HostWorkspace workspace;
    return workspace;
}

std::optional<std::string> HostWorkspace::urlForApplication(std::string_view bundleIdentifier) const {
    if (bundleIdentifier.empty()) return std::nullopt;
    for (const auto& folder : applicationFolders()) {
        auto entries = fs::listDirectory(folder);
        if (!entries) continue;
        std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const auto& entry : *entries) {
            if (!entry.isDirectory || !entry.name.ends_with(".app")) continue;
            const std::string bundle = paths::join(folder, entry.name);
            if (infoPlistString(bundle, "CFBundleIdentifier") == bundleIdentifier) return bundle;
        }
    }
    // The identifier comes from the control plane: as one file name it can never leave the folder.
    const std::string entryName = paths::safeFileName(bundleIdentifier) + ".desktop";
    for (const auto& folder : desktopEntryFolders()) {
        const std::string entry = paths::join(folder, entryName);
        if (fs::openRegularFile(entry)) return entry;
    }
    return std::nullopt;
}

std::vector<std::string> HostWorkspace::runningApplicationNames() const {
    std::vector<std::string> names;
    const auto entries = fs::listDirectory("/proc");
    if (!entries) return names;
    const uid_t self = effectiveUserID();
    for (const auto& entry : *entries) {
        if (!isProcessId(entry.name)) continue;
        struct stat st {};
        if (::stat(("/proc/" + entry.name).c_str(), &st) != 0 || st.st_uid != self) continue;
        int pid = 0;
        if (std::from_chars(entry.name.data(), entry.name.data() + entry.name.size(), pid).ec != std::errc{}) continue;
        std::array<char, kProcPidPathMaxSize> buffer{};
        const int length = procPidPath(pid, buffer.data(), kProcPidPathMaxSize);
        if (length <= 0) continue;
        std::string_view path(buffer.data(), static_cast<size_t>(length));
        // A program replaced while it runs still counts under its name.
        if (path.ends_with(" (deleted)")) path.remove_suffix(std::string_view(" (deleted)").size());
        std::string name(paths::fileName(path));
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

std::optional<std::string> HostWorkspace::shortVersionString(const std::string& bundlePath) const {
    return infoPlistString(bundlePath, "CFBundleShortVersionString");
}

std::optional<std::string> FakeWorkspace::urlForApplication(std::string_view bundleIdentifier) const {
    if (const auto it = applications.find(bundleIdentifier); it != applications.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> FakeWorkspace::shortVersionString(const std::string& bundlePath) const {
    if (const auto it = versions.find(bundlePath); it != versions.end()) return it->second;
    return std::nullopt;
}

}  // namespace tervix::platform
