/*
 * Finds an application group's container folder in the user's home, unless a ScopedContainerLookup
 * is alive, whose function then answers every lookup instead.
 */
#include "Platform/Paths/GroupContainer.h"

#include <mutex>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform::paths {
namespace {

std::mutex lookupMutex;
// Built on first use and read or written only while lookupMutex is held.
ScopedContainerLookup::Lookup& lookupOverride() {
    static ScopedContainerLookup::Lookup lookup;
    return lookup;
}

}  // namespace

std::optional<std::string> containerURL(std::string_view group) {
    {
        std::lock_guard lock(lookupMutex);
        // The override runs with the lock held, so it must not create or destroy a
        // ScopedContainerLookup.
        if (lookupOverride()) return lookupOverride()(group);
    }
    // A group name is one folder name; anything else names no container.
    if (group.empty() || safeFileName(group) != group) return std::nullopt;
    const std::string folder = join(join(homeDirectory(), "Library/Group Containers"), group);
    // Fails when the folder cannot be created or isPrivateDirectory rejects it.
    if (!fs::makeDirectories(folder, 0700) || !fs::isPrivateDirectory(folder)) return std::nullopt;
    return folder;
}

ScopedContainerLookup::ScopedContainerLookup(Lookup lookup) {
    std::lock_guard lock(lookupMutex);
    lookupOverride() = std::move(lookup);
}

ScopedContainerLookup::~ScopedContainerLookup() {
    std::lock_guard lock(lookupMutex);
    // Clears whatever lookup is set, so when scopes nest, ending the inner one leaves no override
    // rather than the outer one.
    lookupOverride() = nullptr;
}

}  // namespace tervix::platform::paths
