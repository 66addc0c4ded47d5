#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "App/Headless/HeadlessOperations.h"

namespace tervix::app {

class ExtensionManager;
class ProxyManager;

inline constexpr std::string_view _keeperPidPath = "/private/tmp/dev.tervix.setup/keeper.pid";
inline constexpr std::string_view _uploaderDegradedPath = "/private/tmp/dev.tervix.setup/uploader-degraded.json";

// The run-once bring-up of the headless role, on the main thread. Its waits pump the main run
// loop, so the managers' main-queue work (preference loads, extension callbacks, the delayed
// extension swap, the proxy's status observer) runs inside them.
class HeadlessBootstrap {
public:
    static constexpr std::chrono::milliseconds kConfigurationLoadWait{8000};
    static constexpr std::chrono::milliseconds kConfigurationLoadSlice{200};
    static constexpr std::chrono::milliseconds kBringUpWait{45000};
    static constexpr std::chrono::milliseconds kBringUpSlice{500};

    enum class Outcome { exit, becomeTunnelKeeper };

    explicit HeadlessBootstrap(HeadlessOperations operations);

    // The bring-up; on `exit` the inventory reports still in flight have been waited for.
    [[nodiscard]] Outcome run();

    // Set by the bring-up of a managed machine, read by the keeper.
    std::shared_ptr<ProxyManager> _bgProxyKeeper;
    // Whether a transparent-proxy configuration was present when the bring-up logged it.
    bool _bgKeepResident = false;

private:
    void bringUpCapture();

    HeadlessOperations ops_;
    // Kept for the process's life: the delayed extension swap and the one-shot tunnel start
    // hold them only weakly, and would otherwise never run.
    std::shared_ptr<ExtensionManager> proxyExtension_;
    std::shared_ptr<ExtensionManager> filterExtension_;
};

// The headless role: the bring-up, then the end of the process or the tunnel keeper for good.
[[noreturn]] void runHeadless(HeadlessOperations operations);

}  // namespace tervix::app
