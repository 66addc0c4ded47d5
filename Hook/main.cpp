// tvx-hook: run by Claude Code, Cursor and Copilot once per event, and by the setup
// application to wire Cursor and Copilot. It never stops a coding agent by failing itself.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "Hook/Entry/EventRouter.h"
#include "Hook/Entry/HookEntry.h"
#include "Platform/Http/BeastHttpTransport.h"
#include "Platform/Paths/OwnPath.h"
#include "Platform/Process/CommandLine.h"
#include "Shared/ActivityLog.h"

namespace {

std::string readAll(int fd) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return data;
        }
    }
}

// Writes the reply whole; a reader that went away is not our failure.
void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

namespace tervix::platform {

// The hook's calls go through a transport compiled into it: libcurl would have the loader map
// some thirty libraries at every start, which cost more than the policy check itself.
HttpTransport& defaultHttpTransport() {
    static BeastHttpTransport transport;
    return transport;
}

}  // namespace tervix::platform

int main(int argc, char** argv) {
    using namespace tervix;
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string_view> args(argv, argv + argc);
    const CommandLine line = CommandLine::parse(args);
    // Never a refusal: an agent that passes an odd argument still gets its reply.
    if (line.skipped && ::isatty(STDIN_FILENO) == 1) {
        platform::commandline::explain("tvx-hook", *line.skipped,
                                       "usage: tvx-hook [--profile NAME] [--app cursor|copilot] [--event NAME] "
                                       "< EVENT.json, or tvx-hook --install-cursor | --install-copilot");
    }
    bool written = false;
    std::string input;
    try {
        ActivityLog::setComponent(ActivityLog::Component::Hook);
        if (!line.installApp) input = readAll(STDIN_FILENO);
        const HookEntry::Reply reply =
            line.installApp
                ? HookEntry::runInstallMode(line, platform::paths::ownExecutablePath(argc > 0 ? argv[0] : ""))
                : HookEntry::runHookMode(line, input, EventRouter::handle);
        if (reply.out) {
            written = true;
            writeAll(STDOUT_FILENO, *reply.out);
        }
        // Everything is written with write() and saved by now: the agent waits for the process
        // to end, so it ends at once, without the libraries' clean-up at exit.
        std::fflush(nullptr);
        ::_exit(reply.status);
    } catch (...) {
        const HookEntry::Reply fallback = HookEntry::fallbackReply(line, input);
        if (!written && fallback.out) writeAll(STDOUT_FILENO, *fallback.out);
        return fallback.status;
    }
}
