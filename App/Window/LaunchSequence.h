#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "App/Common/MainLoopTimer.h"

namespace tervix::platform {
class DispatchQueue;
}

namespace tervix::app {

// The window role's launch, step by step, in the order it runs. The delegate fills each step;
// the sequence decides where and when each runs: steps on the main thread run in turn before
// the window shows, the launch work item and the periodic scans go to the utility queue, the
// environment change with the status detection to the default queue.
struct LaunchSteps {
    std::function<void()> migrateLegacyConfig;    // 1
    std::function<void()> startPolicyBridge;      // 2
    std::function<void()> startCatalogSyncer;     // 3
    std::function<void()> launchWorkItem;         // 4, utility queue
    std::function<void()> periodicAppScan;        // 5, every 21,600 s on the utility queue
    std::function<void()> periodicAutoInstall;    // 6, every 1,800 s on the utility queue
    std::function<void()> installPolicyDaemon;    // 7
    std::function<void()> migrateSettings;        // 8
    std::function<void()> createWindow;           // 9
    std::function<void()> buildShell;             // 10
    std::function<void()> resetInstallStatus;     // 11
    std::function<void()> loadConnectState;       // 12
    std::function<void()> renderSetupTab;         // 12
    std::function<bool()> isSignedIn;             // 13
    std::function<void()> refreshAgentsList;      // 13
    std::function<void()> selectFirstTab;         // 14
    std::function<void()> showWindow;             // 15
    std::function<void()> setupMenuBarItem;       // 16
    std::function<void()> environmentAndStatus;   // 17, default queue
    std::function<void()> runDoctorInBackground;  // 18
};

struct LaunchQueues {
    std::shared_ptr<platform::DispatchQueue> utility;
    std::shared_ptr<platform::DispatchQueue> defaultPriority;
};

inline constexpr std::chrono::seconds kAppScanInterval{21600};
inline constexpr std::chrono::seconds kAutoInstallInterval{1800};

// Runs the launch on the calling (main) thread and returns the two repeating timers, which the
// caller keeps for the life of the process.
[[nodiscard]] std::vector<std::unique_ptr<MainLoopTimer>> runLaunchSequence(const LaunchSteps& steps,
                                                                            const LaunchQueues& queues);

inline constexpr const char* kSkipVersionCheckVariable = "TVX_SKIP_VERSION_CHECK";
// Children started from now on get TVX_SKIP_VERSION_CHECK=1; earlier ones keep running without.
void skipVersionCheckInChildren();

// The launch work item's steps (utility queue).
struct LaunchWork {
    std::function<void()> syncManagedConfig;
    std::function<bool()> isManaged;
    std::function<bool()> deviceIdentityExists;
    std::function<bool()> enrollIfNeeded;
    std::function<void()> scanApps;
    std::function<void()> runAutoInstaller;
};

// Import, enrolment of a managed Mac that has no identity yet (logged with its outcome),
// inventory, auto-installer.
void runLaunchWork(const LaunchWork& work);

}  // namespace tervix::app
