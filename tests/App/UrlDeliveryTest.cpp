// A start with a tervix: URL and the window application it reaches, in two processes.
#include "App/UrlDelivery.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "App/SignInFlow.h"
#include "Platform/Log/Log.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/UrlScheme/SchemeRegistration.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fork.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix::app {
namespace {

using testing::ScopedProcessVariable;

// isSchemeUrl accepts a tervix scheme prefix in any letter case, even with nothing after the
// colon. It rejects a longer or prefixed scheme word, a flag, a path that only contains "tervix:",
// the bare word and an empty argument.
TEST(UrlDelivery, OnlyTervixSchemeArgumentsCountAsUrls) {
    struct Case {
        std::string_view argument;
        bool url;
    };
    const Case cases[] = {
        {"tervix://auth/callback?nonce=x", true},
        {"TERVIX://auth/callback", true},
        {"tervix:", true},
        {"tervixx://auth", false},
        {"xtervix://auth", false},
        {"--background", false},
        {"/opt/tervix:x/file", false},
        {"tervix", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSchemeUrl(c.argument), c.url) << c.argument;
}

// The first start keeps its URL (nobody listens yet) and becomes the window application; a
// later start's URL reaches it and exits 0; both arrive at the sign-in flow in that order.
TEST(UrlDelivery, KeptUrlThenForwardedUrlReachTheSignInFlowAndTheSchemeIsRegistered) {
    // HOME and the XDG folders point into a temporary directory, so the test's socket and scheme
    // registration stay away from the user's own files. The ScopedProcessVariable objects put the
    // variables back when they go out of scope.
    testing::TempDir dir;
    for (const char* folder : {"home", "run", "data", "config", "system"})
        std::filesystem::create_directories(dir / folder);
    const ScopedProcessVariable home("HOME", dir / "home"), runtime("XDG_RUNTIME_DIR", dir / "run"),
        data("XDG_DATA_HOME", dir / "data"), config("XDG_CONFIG_HOME", dir / "config"),
        dataDirs("XDG_DATA_DIRS", dir / "system"), configDirs("XDG_CONFIG_DIRS", dir / "system");
    platform::RunLoop loop;
    // Delivered URLs run on the main loop, so this loop must be made the main one before delivery
    // starts; runUntil below drives it.
    const platform::ScopedMainRunLoop mainLoop(loop);
    const auto log = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(log);

    const std::string first = "tervix://auth/callback?nonce=first&token=y";
    const std::string second = "tervix://auth/callback?nonce=second&token=y";
    const std::vector<std::string_view> firstArguments{"-psn_0_1", first};
    // Nothing listens yet, so forwarding fails and this process keeps its URL. The "-psn_0_1"
    // argument is not a tervix URL and must not be delivered, as the expected list below shows.
    EXPECT_FALSE(forwardUrlArguments(firstArguments));

    std::vector<std::string> opened;
    // Each URL goes to the shared sign-in flow, whose result is ignored, and is then recorded so
    // the order of arrival can be checked.
    startUrlDelivery([&opened](std::vector<std::string> urls) {
        for (auto& url : urls) {
            (void)SignInFlow::shared().handle(url);
            opened.push_back(std::move(url));
        }
    });
    // The child stands for a later start: it exits 0 only if its URL was forwarded, so a passing
    // waitAll means a handover happened.
    const auto children = testing::forkChildren(1, [&](int) {
        const std::vector<std::string_view> arguments{second};
        ::_exit(forwardUrlArguments(arguments) ? 0 : 1);
    });
    EXPECT_TRUE(testing::waitAll(children));
    // The loop runs until both URLs have arrived or two seconds pass; a timeout shows up as a
    // mismatch in the comparison below.
    loop.runUntil([&] { return opened.size() >= 2; }, std::chrono::seconds(2));
    EXPECT_EQ(opened, (std::vector<std::string>{first, second}));
    size_t mismatches = 0;
    for (const auto& entry : log->entries())
        mismatches += entry.message == "sign-in nonce mismatch — ignoring callback" ? 1 : 0;
    // The nonces in both URLs were never issued, so each URL handled logs one mismatch line; two
    // lines prove both reached the flow.
    EXPECT_EQ(mismatches, 2U);

    testing::ChildOptions options;
    options.env = {"HOME=" + dir / "home",
                   "XDG_DATA_HOME=" + dir / "data",
                   "XDG_CONFIG_HOME=" + dir / "config",
                   "XDG_DATA_DIRS=" + dir / "system",
                   "XDG_CONFIG_DIRS=" + dir / "system",
                   "PATH=/usr/bin:/bin"};
    // The query runs with only the sandbox folders and a short PATH, and is retried for up to
    // twenty seconds until xdg-mime prints the app's desktop entry name and a newline.
    EXPECT_TRUE(testing::waitFor(
        [&] {
            return testing::runChild({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/tervix"}, options)
                       .out == std::string(platform::urlscheme::kDesktopEntryName) + "\n";
        },
        std::chrono::seconds(20)));
    // The capturing sink is detached so later tests do not log into it.
    platform::setLogSink(nullptr);
}

}  // namespace
}  // namespace tervix::app
