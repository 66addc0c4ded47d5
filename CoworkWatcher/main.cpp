// TervixCoworkWatcher: the per-user agent that follows the transcripts of Cowork sessions and
// reports them to the observe API. It exits only without a profile; launchd starts it again.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "CoworkWatcher/CoworkAuditWatcher.h"
#include "Platform/Log/Log.h"
#include "Shared/ActivityLog.h"

int main(int argc, char** argv) {
    using namespace tervix;
    // A peer that drops the connection mid-transfer must end the request, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    const platform::Logger log("dev.tervix.setup", "cowork-watcher");
    log.notice("TervixCoworkWatcher starting (pid=%{public}d)", ::getpid());
    ActivityLog::setComponent(ActivityLog::Component::CoworkWatcher);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto options = coworkwatcher::parseArguments(arguments);
    coworkwatcher::CoworkAuditWatcher watcher(options.pollInterval, options.fromStart, options.verbose);
    watcher.run();
    log.error("CoworkWatcher main loop returned — exiting for launchd respawn");
    return 1;
}
