/*
 * Runs the window role's launch steps in a fixed order on the calling thread. It hands the launch
 * work item, the two periodic jobs and the environment step to background queues, and returns the
 * timers that drive the periodic jobs. runLaunchWork runs the work item's own steps.
 */
#include "App/Window/LaunchSequence.h"

#include "App/Common/SystemLog.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Tools/ChildEnvironment.h"

namespace tervix::app {

namespace {

// An empty step is skipped, because calling an empty std::function would throw
// std::bad_function_call.
void call(const std::function<void()>& step) {
    if (step) step();
}

// Each firing queues a copy of `work` on `queue`; with an empty work the timer still fires but
// does nothing.
std::unique_ptr<MainLoopTimer> queueEvery(std::chrono::seconds interval, std::shared_ptr<platform::DispatchQueue> queue,
                                          std::function<void()> work) {
    // A firing only queues its work, so the main thread never waits for a scan.
    return std::make_unique<MainLoopTimer>(interval, [queue = std::move(queue), work = std::move(work)] {
        if (work) queue->async(work);
    });
}

}  // namespace

std::vector<std::unique_ptr<MainLoopTimer>> runLaunchSequence(const LaunchSteps& steps, const LaunchQueues& queues) {
    std::vector<std::unique_ptr<MainLoopTimer>> timers;
    call(steps.migrateLegacyConfig);
    call(steps.startPolicyBridge);
    call(steps.startCatalogSyncer);
    if (steps.launchWorkItem) queues.utility->async(steps.launchWorkItem);
    timers.push_back(queueEvery(kAppScanInterval, queues.utility, steps.periodicAppScan));
    timers.push_back(queueEvery(kAutoInstallInterval, queues.utility, steps.periodicAutoInstall));
    call(steps.installPolicyDaemon);
    call(steps.migrateSettings);
    call(steps.createWindow);
    call(steps.buildShell);
    call(steps.resetInstallStatus);
    call(steps.loadConnectState);
    call(steps.renderSetupTab);
    // The agents list is refreshed only when isSignedIn is set and returns true.
    if (steps.isSignedIn && steps.isSignedIn()) call(steps.refreshAgentsList);
    call(steps.selectFirstTab);
    call(steps.showWindow);
    call(steps.setupMenuBarItem);
    if (steps.environmentAndStatus) queues.defaultPriority->async(steps.environmentAndStatus);
    call(steps.runDoctorInBackground);
    return timers;
}

void skipVersionCheckInChildren() {
    // Other threads start children meanwhile, so the variable goes into the children's
    // overlay rather than through setenv.
    platform::tools::setChildEnvironment(kSkipVersionCheckVariable, "1");
}

void runLaunchWork(const LaunchWork& work) {
    call(work.syncManagedConfig);
    // isManaged and deviceIdentityExists are called without a check, as is enrollIfNeeded when it
    // is reached, so a LaunchWork sets all three. Enrolment runs only on a managed device that has
    // no identity.
    if (work.isManaged() && !work.deviceIdentityExists()) {
        const bool present = work.enrollIfNeeded();
        systemLog(std::string("tervix: GUI managed enroll present=") + (present ? "true" : "false"));
    }
    call(work.scanApps);
    call(work.runAutoInstaller);
}

}  // namespace tervix::app
