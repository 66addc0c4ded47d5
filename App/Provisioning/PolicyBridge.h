#pragma once

#include <memory>
#include <string>

#include "Platform/Log/Log.h"

namespace tervix::platform {
class DispatchQueue;
namespace fs {
class DirectoryWatch;
}  // namespace fs
}  // namespace tervix::platform

namespace tervix::app {

// Mirrors ~/.tervix/policy.json byte for byte into the shared state folder and the application
// group's container, where the content filter reads it: once at start, then after every
// change of the entries of ~/.tervix. A missing or invalid source leaves the mirrors alone.
class PolicyBridge {
public:
    static constexpr const char* kMirrorPath = "/private/tmp/dev.tervix.setup/policy.json";

    PolicyBridge();
    // Stops the watch and waits for a pass in progress.
    ~PolicyBridge();
    PolicyBridge(const PolicyBridge&) = delete;
    PolicyBridge& operator=(const PolicyBridge&) = delete;

    // One mirror pass on the calling thread, then the watch. Called once.
    void start();

private:
    void syncOnce();
    [[nodiscard]] static std::string sourcePath();

    platform::Logger logger{"dev.tervix.setup", "policy-bridge"};
    std::unique_ptr<platform::fs::DirectoryWatch> dirSource;
    std::shared_ptr<platform::DispatchQueue> queue;
};

}  // namespace tervix::app
