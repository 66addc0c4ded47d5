/*
 * Keeps copies of the user's policy.json in the shared state folder and in the application group's
 * container. start runs one pass on the caller's thread, makes sure the source folder exists, then
 * opens a watch on that folder whose callback reruns syncOnce on the bridge's serial queue. The
 * destructor drops the watch and then drains that queue, so no pass can run against a destroyed
 * bridge.
 */
#include "App/Provisioning/PolicyBridge.h"

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileSystem/DirectoryWatch.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"
#include "Shared/PolicyPaths.h"

namespace tervix::app {

namespace fs = platform::fs;
namespace paths = platform::paths;

PolicyBridge::PolicyBridge() : queue(platform::DispatchQueue::serial("dev.tervix.policy-bridge")) {}

PolicyBridge::~PolicyBridge() {
    dirSource.reset();
    // An empty sync block waits until any pass already queued has finished; it is skipped on the
    // queue itself, where a sync would deadlock.
    if (!queue->isCurrent()) queue->sync([] {});
}

std::string PolicyBridge::sourcePath() {
    return paths::join(paths::homeDirectory(), ".tervix/policy.json");
}

void PolicyBridge::start() {
    syncOnce();
    const std::string folder(paths::parentOf(sourcePath()));
    (void)fs::makeDirectories(folder, 0755);
    dirSource = fs::DirectoryWatch::open(folder, queue, [this] { syncOnce(); });
    if (!dirSource) {
        logger.error("Could not open %{public}s for watching", folder);
        return;
    }
    logger.info("PolicyBridge watching %{public}s", folder);
}

void PolicyBridge::syncOnce() {
    const std::string source = sourcePath();
    // A missing source ends the pass silently, so the mirrors keep whatever they last held.
    if (!fs::exists(source)) return;
    const auto bytes = fs::readFile(source);
    if (!bytes) {
        logger.error("Mirror failed: %{public}s", "The file “policy.json” couldn’t be opened.");
        return;
    }
    // Only a check: the bytes, not the parsed value, are what the mirrors receive.
    const auto parsed = platform::json::parse(*bytes);
    // A bare scalar parses but is refused; only an object or an array is mirrored.
    if (!parsed || !(parsed->is_object() || parsed->is_array())) {
        logger.error("Mirror failed: %{public}s", "The data couldn’t be read because it isn’t in the correct format.");
        return;
    }
    // Replaced whole, never removed first: the content filter never finds the mirror missing.
    if (!fs::writeSharedFile(paths::hostPath(kMirrorPath), *bytes, 0644, logger)) {
        logger.error("Mirror failed: %{public}s", "the shared state folder is missing or not trusted");
        return;
    }
    // The container copy is best effort: its failure is ignored and the pass still logs success.
    if (const auto container = PolicyPaths::appGroupPolicyURL()) (void)fs::replaceFile(*container, *bytes, 0644);
    logger.info("Mirrored policy.json (%{public}ld bytes) → %{public}s", bytes->size(), kMirrorPath);
}

}  // namespace tervix::app
