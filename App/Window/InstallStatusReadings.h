#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "App/Provisioning/NativeInstallStatus.h"

namespace tervix::app {

// The install status, read off the interface thread (a large hooks file takes seconds to parse)
// and taken on it in the order the reads began: a slow read that began first never replaces one
// that began after it, whichever is handed over last.
class InstallStatusReadings {
public:
    struct Reading {
        std::uint64_t ticket = 0;
        InstallStatus status;
    };
    // What a background queue calls: a copy that outlives the owner.
    using Reader = std::function<Reading()>;

    // `detect` empty: the real detection.
    [[nodiscard]] Reader reader(std::function<InstallStatus()> detect = {}) const;

    // Main thread: stores the reading into `current` when it began after every one taken so far.
    bool take(Reading reading, InstallStatus& current);

private:
    std::shared_ptr<std::atomic<std::uint64_t>> begun_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t taken_ = 0;
};

}  // namespace tervix::app
