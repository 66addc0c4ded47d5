/*
 * Keeps a resident headless process tending the tunnel. becomeResident writes this process's id to
 * the shared keeper.pid file and schedules tick on the run loop every 30 s. Each tick first checks
 * that the file still names this process. It then restarts an inactive tunnel, runs the periodic
 * maintenance, and answers the uploader's degraded flag no more often than the rate limit allows.
 */
#include "App/Headless/TunnelKeeper.h"

#include <utility>

#include "App/Common/SystemLog.h"
#include "App/Headless/HeadlessBootstrap.h"
#include "App/Provisioning/ProxyManager.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/CurrentProcess.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Text/Trim.h"

namespace tervix::app {

namespace fs = platform::fs;
namespace paths = platform::paths;

TunnelKeeper::TunnelKeeper(std::shared_ptr<ProxyManager> proxy, HeadlessOperations operations)
    : proxy_(std::move(proxy)), ops_(std::move(operations)), pid_(std::to_string(platform::currentProcessID())) {}

void TunnelKeeper::becomeResident(platform::RunLoop& loop) {
    const std::string pidPath = paths::hostPath(_keeperPidPath);
    // The shared folder is made (and its ownership checked) as the write opens it; a failed
    // write leaves this keeper comparing against whatever the file holds.
    (void)fs::writeSharedFile(pidPath, pid_, 0644, logger_);
    systemLog("tervix: tunnel-keeper resident (pid=" + pid_ + ") — auto-reconnect on drop");
    tickCounter_ = 0;
    // -100 lets the first degraded tick repair at once: tick 1 minus -100 is 101, well past
    // kRepairEvery.
    lastRepairTick_ = -100;
    loop_ = &loop;
    // The timer captures this, so the destructor must cancel it before the keeper goes away.
    timer_ = loop.addRepeatingTimer(kTickInterval, [this] { tick(); });
}

TunnelKeeper::~TunnelKeeper() {
    // loop_ is set only by becomeResident, so a keeper that never became resident cancels nothing.
    if (loop_ != nullptr) loop_->cancelTimer(timer_);
}

bool TunnelKeeper::stillTheKeeper() {
    const auto file = fs::readSharedFile(paths::hostPath(_keeperPidPath), logger_);
    // A file that cannot be read (or is not trusted) is ignored, never rewritten.
    if (!file.text) return true;
    const auto named = platform::text::trimmed(*file.text, platform::text::kWhitespaceAndLineBreaks);
    // Compared after trimming whitespace and line breaks, so a trailing newline in the file still
    // matches.
    if (named == pid_) return true;
    systemLog("tervix: newer tunnel-keeper (" + std::string(named) + ") took over — exiting");
    // Ends through ops_, so tests can record it; the false covers the case where the call returns.
    ops_.endProcess(0);
    return false;
}

void TunnelKeeper::tick() {
    if (!stillTheKeeper()) return;
    if (proxy_ && proxy_->state().kind != ProxyManager::State::Kind::active) proxy_->startExisting();
    ++tickCounter_;
    // Runs on ticks 10, 20, 30 and so on; at 30 s per tick that is about every five minutes.
    if (tickCounter_ % kMaintenanceEvery == 0) {
        ops_.installAgents();
        ops_.importManagedPreferences();
    }
    // Degraded means only that the flag file could be read; its contents are not examined.
    const bool degraded = fs::readSharedFile(paths::hostPath(_uploaderDegradedPath), logger_).text.has_value();
    // While the flag stays, repairs happen at most once per four ticks, for example at ticks 3, 7
    // and 11.
    if (degraded && tickCounter_ - lastRepairTick_ >= kRepairEvery) {
        lastRepairTick_ = tickCounter_;
        systemLog("tervix: uploader flagged degraded delivery — re-syncing credential + enroll check");
        ops_.importManagedPreferences();
        if (ops_.isManaged()) (void)ops_.enroll();
    }
}

}  // namespace tervix::app
