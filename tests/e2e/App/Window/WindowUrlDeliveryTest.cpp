#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Log/Log.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OffscreenWindowEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/UiProbeClient.h"

namespace tervix::app {
namespace window_url_delivery_test {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = (tervix::testing::binDir() + "/../Tervix Setup.app/Contents/MacOS/Tervix Setup");
const std::string kCallback = "tervix://auth/callback?nonce=x&token=y";
constexpr std::string_view kMismatch = "sign-in nonce mismatch — ignoring callback";

// Whether `done` answers true within `limit`, asked every 100 ms.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

size_t mismatchLines() {
    size_t count = 0;
    for (const auto& entry : platform::readLogStore())
        count += entry.message.find(kMismatch) != std::string::npos;
    return count;
}

// The window application, started offscreen in a sandbox with its own XDG folders, takes the
// sign-in callback a second start hands it: as the desktop entry's Exec runs it, and through
// xdg-open from the registered scheme handler.
TEST(WindowUrlDelivery, ASecondStartHandsTheCallbackToTheRunningInstanceAndExitsZero) {
    testing::Sandbox sandbox;
    const std::string xdg = sandbox.home() + "/xdg";
    for (const char* folder : {"/run", "/data", "/config", "/cache", "/system"})
        std::filesystem::create_directories(xdg + folder);
    ::chmod((xdg + "/run").c_str(), 0700);
    std::vector<std::string> env = sandbox.childEnvironment();
    env.insert(env.end(),
               {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + xdg + "/run", "XDG_DATA_HOME=" + xdg + "/data",
                "XDG_CONFIG_HOME=" + xdg + "/config", "XDG_CACHE_HOME=" + xdg + "/cache",
                "XDG_DATA_DIRS=" + xdg + "/system", "XDG_CONFIG_DIRS=" + xdg + "/system"});

    testing::BackgroundProcess running({kProgram}, sandbox.home(), env);
    ASSERT_TRUE(running.started());
    const std::string entry = xdg + "/data/applications/dev.tervix.setup.desktop";
    ASSERT_TRUE(eventually(
        [&] { return std::filesystem::exists(xdg + "/run/tervix-setup/url.sock") && std::filesystem::exists(entry); },
        60s))
        << "the window application never listened for URLs";

    testing::ChildOptions options;
    options.env = env;
    options.timeout = 30s;
    const auto second = testing::runChild({kProgram, kCallback}, options);
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(eventually([] { return mismatchLines() == 1; }, 20s)) << "the callback never reached the sign-in flow";

    // xdg-open hands the URL to the desktop's launcher (gio on this GNOME-like desktop), which
    // reads the entry the running instance registered.
    if (::access("/usr/bin/xdg-open", X_OK) != 0 || ::access("/usr/bin/gio", X_OK) != 0)
        GTEST_SKIP() << "needs xdg-utils and gio to open the URL through the desktop";
    options.env.emplace_back("XDG_CURRENT_DESKTOP=GNOME");
    options.env.emplace_back("DISPLAY=:99");
    const auto opened = testing::runChild({"/usr/bin/xdg-open", kCallback}, options);
    EXPECT_EQ(opened.exitCode, 0) << opened.out << opened.err;
    EXPECT_TRUE(eventually([] { return mismatchLines() == 2; }, 20s)) << "xdg-open did not reach the running instance";
}

// One instance per user: with no tray icon off screen, a closed window comes back only through
// a later start, which hands over (a URL, or just the request to come forward) and ends at once
// instead of opening a second window application.
TEST(WindowUrlDelivery, ALaterStartBringsTheClosedWindowBackAndEndsWithoutASecondInstance) {
    testing::Sandbox sandbox;
    const std::string socket = sandbox.home() + "/probe.sock";
    const std::vector<std::string> env = testing::offscreenWindowEnvironment(sandbox, socket);
    const testing::BackgroundProcess running({kProgram}, sandbox.home(), env);
    ASSERT_TRUE(running.started());
    testing::UiProbeClient probe(socket);
    ASSERT_TRUE(probe.connect(30s)) << "the application never served its UI probe";
    const auto visible = [](bool shown) {
        return [shown](const nlohmann::json& reply) { return reply.value("visible", !shown) == shown; };
    };
    ASSERT_TRUE(probe.waitFor("visible", visible(true), 30s));

    testing::ChildOptions options;
    options.env = env;
    // The later start must not take the probe's socket over, as a full second instance would.
    std::erase_if(options.env, [](const std::string& entry) { return entry.starts_with("TERVIX_UI_PROBE="); });
    options.timeout = 30s;
    for (const std::vector<std::string>& later :
         {std::vector<std::string>{kProgram}, std::vector<std::string>{kProgram, kCallback}}) {
        SCOPED_TRACE(later.size() == 1 ? "without a URL" : "with a URL");
        ASSERT_EQ(probe.request("close").value_or(nlohmann::json()).value("ok", false), true);
        ASSERT_TRUE(probe.waitFor("visible", visible(false), 10s));
        const auto second = testing::runChild(later, options);
        EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
        EXPECT_TRUE(probe.waitFor("visible", visible(true), 20s)) << "the window did not come back";
    }
    EXPECT_EQ(::kill(running.pid(), 0), 0) << "the first instance still runs";
}

}  // namespace
}  // namespace window_url_delivery_test
}  // namespace tervix::app
