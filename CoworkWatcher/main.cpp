// TervixCoworkWatcher: the per-user agent that follows the transcripts of Cowork sessions and
// reports them to the observe API. It exits only without a profile; launchd starts it again.
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "CoworkWatcher/CoworkAuditWatcher.h"
#include "Platform/Log/Log.h"
#include "Platform/Process/CommandLine.h"
#include "Shared/ActivityLog.h"

namespace {

std::atomic<bool> terminationRequested{false};

extern "C" void onTermination(int) {
    terminationRequested.store(true);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tervix;
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto options = coworkwatcher::parseArguments(arguments);
    if (options.refusal) {
        platform::commandline::refuse("TervixCoworkWatcher", *options.refusal,
                                      "usage: TervixCoworkWatcher [--poll SECONDS] [--from-start] [--verbose]");
    }
    // A peer that drops the connection mid-transfer must end the request, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    const platform::Logger log("dev.tervix.setup", "cowork-watcher");
    log.notice("TervixCoworkWatcher starting (pid=%{public}d)", ::getpid());
    ActivityLog::setComponent(ActivityLog::Component::CoworkWatcher);
    // SIGTERM from the supervisor lets the line under way finish and the cursor be saved.
    struct sigaction action {};
    action.sa_handler = onTermination;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a request under way when it lands still completes
    ::sigaction(SIGTERM, &action, nullptr);
    coworkwatcher::CoworkAuditWatcher::Environment environment;
    environment.stopRequested = [] { return terminationRequested.load(); };
    coworkwatcher::CoworkAuditWatcher watcher(options.pollInterval, options.fromStart, options.verbose,
                                              std::move(environment));
    watcher.run();
    if (watcher.stopping()) {
        log.notice("SIGTERM — cursor saved, exiting");
        return 0;
    }
    // run() returns unstopped only without a profile; whoever started us by hand reads why here.
    std::fputs("TervixCoworkWatcher: no profile in ~/.tervix/config (need [claude-cowork] or [claude-code]); exiting\n",
               stderr);
    log.error("CoworkWatcher main loop returned — exiting for launchd respawn");
    return 1;
}
