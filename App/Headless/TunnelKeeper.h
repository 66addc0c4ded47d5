#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "App/Headless/HeadlessOperations.h"
#include "Platform/Log/Log.h"

namespace tervix::platform {
class RunLoop;
}  // namespace tervix::platform

namespace tervix::app {

class ProxyManager;

// The resident headless process on a managed machine: a 30-second tick on the main run loop that
// restarts a dropped tunnel, repeats the agent installation and the managed-preference import
// every tenth tick, and re-imports credentials while the flow uploader reports degraded
// delivery. One keeper runs per machine: the newest names itself in keeper.pid and any other
// ends at its next tick.
class TunnelKeeper {
public:
    static constexpr std::chrono::seconds kTickInterval{30};
    static constexpr int kMaintenanceEvery = 10;
    static constexpr int kRepairEvery = 4;

    TunnelKeeper(std::shared_ptr<ProxyManager> proxy, HeadlessOperations operations);
    ~TunnelKeeper();
    TunnelKeeper(const TunnelKeeper&) = delete;
    TunnelKeeper& operator=(const TunnelKeeper&) = delete;

    // Names this process in keeper.pid and schedules the tick on `loop`; the caller then runs the
    // loop for ever.
    void becomeResident(platform::RunLoop& loop);
    void tick();

    [[nodiscard]] int ticks() const { return tickCounter_; }

private:
    // False when another keeper took over (the process has been ended).
    bool stillTheKeeper();

    std::shared_ptr<ProxyManager> proxy_;
    HeadlessOperations ops_;
    const std::string pid_;
    int tickCounter_ = 0;
    int lastRepairTick_ = -100;
    platform::RunLoop* loop_ = nullptr;
    std::uint64_t timer_ = 0;
    const platform::Logger logger_{"dev.tervix.setup", "tunnel-keeper"};
};

}  // namespace tervix::app
