// TervixBrowserBridge: the native-messaging host a browser starts for the system's extension.
// It talks over standard input and output; --register and --unregister write or remove the
// browsers' manifests instead.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "BrowserBridge/BridgeHost.h"
#include "BrowserBridge/Registrar.h"
#include "Platform/Process/CommandLine.h"

namespace {

class StdinSource final : public tervix::browserbridge::ByteSource {
public:
    std::size_t read(char* into, std::size_t size) override {
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, into, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return 0;
        }
    }
};

class StdoutSink final : public tervix::browserbridge::ByteSink {
public:
    bool write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

constexpr std::string_view kProgram = "TervixBrowserBridge";
constexpr std::string_view kUsage =
    "usage: TervixBrowserBridge --register | --unregister   (without them it is started by the browser)";

}  // namespace

int main(int argc, char** argv) {
    using namespace tervix::browserbridge;
    bool doRegister = false;
    bool doUnregister = false;
    for (const std::string_view arg : tervix::platform::commandline::arguments(argc, argv)) {
        doRegister = doRegister || arg == "--register";
        doUnregister = doUnregister || arg == "--unregister";
        // A browser passes the calling extension's origin, and on some systems its window; any
        // other word is a mistyped switch ("register"), which must not start a session on a terminal.
        const bool fromBrowser = arg.starts_with("chrome-extension://") || arg.starts_with("--parent-window=");
        if (!fromBrowser && arg != "--register" && arg != "--unregister") {
            tervix::platform::commandline::refuseArgument(kProgram, arg, kUsage);
        }
    }
    if (doRegister && doUnregister) {
        tervix::platform::commandline::refuse(kProgram, "--register and --unregister cannot be given together", kUsage);
    }
    if (doRegister || doUnregister) {
        // Whoever runs the switch (an installer, a person) learns which manifest is not as asked,
        // rather than reading success into a run that changed nothing.
        const std::vector<std::string> failed =
            doRegister ? Registrar::registerHost(argc > 0 ? argv[0] : "") : Registrar::unregisterHost();
        for (const std::string& manifest : failed)
            std::fprintf(stderr, "%s: could not %s %s\n", kProgram.data(), doRegister ? "write" : "remove",
                         manifest.c_str());
        return failed.empty() ? 0 : 1;
    }
    // A browser that has gone away must end the bridge through a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    StdinSource in;
    StdoutSink out;
    BridgeHost host(out);
    host.run(in);
    return 0;
}
