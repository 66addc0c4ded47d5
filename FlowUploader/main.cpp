// TervixFlowUploader: the per-user agent that posts the content filter's flow lines, sends health
// beacons and restarts itself (exit status 1, launchd starts it again) when delivery stalls.
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <memory>

#include "FlowUploader/FlowUploaderRunner.h"
#include "FlowUploader/SteadyClock.h"
#include "Platform/Env/Environment.h"
#include "Platform/Log/Log.h"
#include "Platform/Process/CommandLine.h"
#include "Shared/ActivityLog.h"

namespace {

using namespace tervix;

// Test-only: whole-program tests set TERVIX_FLOW_UPLOADER_TIME_SCALE so the loop's waits and the
// watchdog's 30/300/900-second rules pass that many times faster. Wall time still names the
// cursor and the times written out.
double timeScale() {
    const auto text = platform::environment().get("TERVIX_FLOW_UPLOADER_TIME_SCALE");
    if (!text) return 1.0;
    int scale = 1;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), scale);
    if (error != std::errc() || end != text->data() + text->size() || scale < 1) return 1.0;
    return scale;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = platform::commandline::arguments(argc, argv);
    platform::commandline::acceptOnly("TervixFlowUploader", arguments, {},
                                      "usage: TervixFlowUploader   (no arguments; uploads until stopped)");
    // A peer that drops the connection mid-transfer must end the request, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    const platform::Logger log("dev.tervix.setup", "flow-uploader");
    log.notice("TervixFlowUploader starting (pid=%{public}d)", ::getpid());
    ActivityLog::setComponent(ActivityLog::Component::FlowUploader);

    flowuploader::FlowUploaderRunner::Environment environment;
    environment.executablePath = argv[0] != nullptr ? argv[0] : "";
    const double scale = timeScale();
    static flowuploader::SteadyClock intervals(scale);
    environment.clock = &intervals;
    // Held for the life of the process; the watchdog thread holds it only weakly.
    static const auto runner = std::make_shared<flowuploader::FlowUploaderRunner>(std::move(environment));
    // The captures POST's time bounds follow the scaled watchdog; its slowest rate stays real.
    runner->capturesDeadlineBase /= scale;
    runner->capturesDeadlineCap /= scale;
    runner->run();
    log.error("FlowUploader main loop returned — exiting for launchd respawn");
    return 1;
}
