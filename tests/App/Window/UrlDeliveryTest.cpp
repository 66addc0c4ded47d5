// A start with a tervix: URL and the window application it reaches, in two processes.
#include "App/Window/UrlDelivery.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "App/SignIn/SignInFlow.h"
#include "Platform/Log/Log.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/UrlScheme/SchemeRegistration.h"
#include "Platform/UrlScheme/UrlForwarding.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fork.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix::app {
namespace {

using testing::ScopedProcessVariable;

// The instance a test makes of this process lives in process-wide state, so it ends with that
// test: a later test's child, forked with the listener's descriptors but without its thread,
// would otherwise tear down a listener that is not its own when it claims.
class InstanceEndsWithTheTest {
public:
    InstanceEndsWithTheTest()
        : socket_(platform::urlscheme::runtimeFolderPath() + "/" + std::string(platform::urlscheme::kSocketName)) {}
    ~InstanceEndsWithTheTest() {
        resetUrlDeliveryForTesting();
        EXPECT_FALSE(std::filesystem::exists(socket_)) << "the listener outlived the test";
    }
    InstanceEndsWithTheTest(const InstanceEndsWithTheTest&) = delete;
    InstanceEndsWithTheTest& operator=(const InstanceEndsWithTheTest&) = delete;

private:
    std::string socket_;
};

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

// The first start becomes the instance and keeps its URL; later starts, with a URL or without,
// hand over to it and end with 0, before and after its delivery starts. Everything reaches the
// window application in arrival order, and each later start brings the window forward.
TEST(UrlDelivery, OneInstanceTakesItsOwnThenEveryLaterStartsUrlAndComesForward) {
    testing::TempDir dir;
    for (const char* folder : {"home", "run", "data", "config", "system"})
        std::filesystem::create_directories(dir / folder);
    const ScopedProcessVariable home("HOME", dir / "home"), runtime("XDG_RUNTIME_DIR", dir / "run"),
        data("XDG_DATA_HOME", dir / "data"), config("XDG_CONFIG_HOME", dir / "config"),
        dataDirs("XDG_DATA_DIRS", dir / "system"), configDirs("XDG_CONFIG_DIRS", dir / "system");
    platform::RunLoop loop;
    const platform::ScopedMainRunLoop mainLoop(loop);
    const InstanceEndsWithTheTest instanceEnds;
    const auto log = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(log);

    const std::string first = "tervix://auth/callback?nonce=first&token=y";
    const std::string second = "tervix://auth/callback?nonce=second&token=y";
    const std::string third = "tervix://auth/callback?nonce=third&token=y";
    const std::vector<std::string_view> firstArguments{"-psn_0_1", first};
    EXPECT_EQ(claimWindowInstance(firstArguments), InstanceClaim::thisProcess);

    // Later starts in processes of their own: with a URL, and without one.
    const auto laterStart = [](std::vector<std::string_view> arguments) {
        return testing::forkChildren(
            1, [arguments](int) { ::_exit(claimWindowInstance(arguments) == InstanceClaim::handedOver ? 0 : 1); });
    };
    EXPECT_TRUE(testing::waitAll(laterStart({second})));
    EXPECT_TRUE(testing::waitAll(laterStart({"--some-flag"})));

    std::vector<std::string> events;
    startUrlDelivery(
        [&events](std::vector<std::string> urls) {
            for (auto& url : urls) {
                (void)SignInFlow::shared().handle(url);
                events.push_back(std::move(url));
            }
        },
        [&events] { events.emplace_back("come forward"); });
    EXPECT_TRUE(testing::waitAll(laterStart({third})));
    const std::vector<std::string> expected{first, second, "come forward", "come forward", third, "come forward"};
    loop.runUntil([&] { return events.size() >= expected.size(); }, std::chrono::seconds(5));
    EXPECT_EQ(events, expected);
    size_t mismatches = 0;
    for (const auto& entry : log->entries())
        mismatches += entry.message == "sign-in nonce mismatch — ignoring callback" ? 1 : 0;
    EXPECT_EQ(mismatches, 3U);

    testing::ChildOptions options;
    options.env = {"HOME=" + dir / "home",
                   "XDG_DATA_HOME=" + dir / "data",
                   "XDG_CONFIG_HOME=" + dir / "config",
                   "XDG_DATA_DIRS=" + dir / "system",
                   "XDG_CONFIG_DIRS=" + dir / "system",
                   "PATH=/usr/bin:/bin"};
    EXPECT_TRUE(testing::waitFor(
        [&] {
            return testing::runChild({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/tervix"}, options)
                       .out == std::string(platform::urlscheme::kDesktopEntryName) + "\n";
        },
        std::chrono::seconds(20)));
    platform::setLogSink(nullptr);
}

// Starts at the same moment, with no instance yet: exactly one becomes the instance, and every
// other hands over to it and ends with 0.
TEST(UrlDelivery, OfStartsAtOnceExactlyOneBecomesTheInstance) {
    testing::TempDir dir;
    for (const char* folder : {"home", "run"})
        std::filesystem::create_directories(dir / folder);
    const ScopedProcessVariable home("HOME", dir / "home"), runtime("XDG_RUNTIME_DIR", dir / "run");
    std::array<int, 2> announce{};
    std::array<int, 2> release{};
    ASSERT_EQ(::pipe(announce.data()), 0);
    ASSERT_EQ(::pipe(release.data()), 0);
    constexpr int kStarts = 6;
    const auto children = testing::forkChildren(kStarts, [&](int) {
        ::close(announce[0]);
        ::close(release[1]);
        const InstanceClaim claim = claimWindowInstance({});
        if (claim != InstanceClaim::thisProcess) ::_exit(claim == InstanceClaim::handedOver ? 0 : 1);
        // The instance says who it is, then stays until the test lets it go.
        const pid_t self = ::getpid();
        [[maybe_unused]] const auto written = ::write(announce[1], &self, sizeof self);
        char done = 0;
        [[maybe_unused]] const auto read = ::read(release[0], &done, 1);
        ::_exit(10);
    });
    ::close(announce[1]);
    ::close(release[0]);

    pid_t instance = 0;
    const auto announced = testing::receiveExactly(announce[0], sizeof instance);
    ASSERT_EQ(announced.size(), sizeof instance);
    std::memcpy(&instance, announced.data(), sizeof instance);
    std::vector<pid_t> others;
    std::copy_if(children.begin(), children.end(), std::back_inserter(others),
                 [instance](pid_t pid) { return pid != instance; });
    ASSERT_EQ(others.size(), static_cast<size_t>(kStarts - 1));
    EXPECT_TRUE(testing::waitAll(others)) << "every other start hands over and ends with 0";
    ::close(release[1]);
    const int status = testing::reapWithin(instance).value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10);
    EXPECT_EQ(::read(announce[0], &instance, sizeof instance), 0) << "a second instance";
    ::close(announce[0]);
}

}  // namespace
}  // namespace tervix::app
