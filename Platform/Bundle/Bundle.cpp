/*
 * Finds the application bundle's folder from the running executable's path and derives the helper,
 * resource and system-extension folders from it. A ScopedBundleRoot replaces that folder while it
 * lives and then puts back whatever override came before, so such scopes nest. Every read and
 * write of the override happens under one mutex.
 */
#include "Platform/Bundle/Bundle.h"

#include <sys/stat.h>

#include <mutex>

#include "Platform/Paths/OwnPath.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform::bundle {
namespace {

std::mutex overrideMutex;
std::optional<std::string>& rootOverride() {
    static std::optional<std::string> root;
    return root;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string bundlePath() {
    {
        std::lock_guard lock(overrideMutex);
        // An override wins as it stands, whether or not the folder exists.
        if (rootOverride()) return *rootOverride();
    }
    const std::string executable = paths::ownExecutablePath("");
    const std::string_view folder = paths::parentOf(executable);
    const std::string_view contents = paths::parentOf(folder);
    // For example /Apps/Tervix.app/Contents/MacOS/tervix gives /Apps/Tervix.app, while
    // /usr/bin/tervix gives /usr/bin.
    if (paths::fileName(folder) == "MacOS" && paths::fileName(contents) == "Contents") {
        return std::string(paths::parentOf(contents));
    }
    return std::string(folder);
}

std::string helpersDirectory() {
    return paths::join(bundlePath(), "Contents/Helpers");
}

std::optional<std::string> resourcesDirectory() {
    std::string resources = paths::join(bundlePath(), "Contents/Resources");
    // Only this folder is checked for existence; the other folders are returned either way.
    if (!isDirectory(resources)) return std::nullopt;
    return resources;
}

std::string systemExtensionsDirectory() {
    return paths::join(bundlePath(), "Contents/Library/SystemExtensions");
}

ScopedBundleRoot::ScopedBundleRoot(std::string root) {
    std::lock_guard lock(overrideMutex);
    // Scopes must end in the reverse order of their creation, or an outer scope's restore is
    // undone.
    previous_ = rootOverride();
    rootOverride() = std::move(root);
}

ScopedBundleRoot::~ScopedBundleRoot() {
    std::lock_guard lock(overrideMutex);
    rootOverride() = previous_;
}

}  // namespace tervix::platform::bundle
