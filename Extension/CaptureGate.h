#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Log/Log.h"

namespace tervix {

// Whether capture is on (so that QUIC to port 443 is dropped and browsers fall back to TCP,
// where the proxy sees them), taken from capture-policy.json when its modification time moves.
class CaptureGate {
public:
    struct Switches {
        bool enabled = false;   // capture on, with at least one capture host
        bool blockQUIC = true;  // drop UDP to port 443 while enabled
    };

    CaptureGate();
    explicit CaptureGate(std::string url);
    CaptureGate(const CaptureGate&) = delete;
    CaptureGate& operator=(const CaptureGate&) = delete;

    static CaptureGate& shared();

    void reloadIfChanged();
    // Both switches, read under one hold of the lock.
    [[nodiscard]] Switches switches() const;

private:
    [[nodiscard]] Switches readSwitches() const;

    const std::string url_;
    platform::Logger logger_{"dev.tervix.setup.flowmonitor", "policy"};

    mutable std::mutex lock_;  // guards the fields below
    bool enabled_ = false;
    bool blockQUIC_ = true;
    std::optional<std::int64_t> cachedMTime_;  // nanoseconds; absent while there is no file
};

}  // namespace tervix
