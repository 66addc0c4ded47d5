// The real Tervix Setup started with a tervix: URL while an instance listens: directly, as the
// desktop entry's Exec runs it, and through the desktop's launchers (gio, xdg-open) after the
// scheme was registered in temporary XDG folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/RunLoop/RunLoop.h"
#include "Platform/UrlScheme/SchemeRegistration.h"
#include "Platform/UrlScheme/UrlForwarding.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace url_hand_over_test {
namespace {

namespace urlscheme = platform::urlscheme;
using testing::ScopedProcessVariable;

const std::string kProgram = tervix::testing::binDir() + "/../Tervix Setup.app/Contents/MacOS/Tervix Setup";
const std::string kUrl = "tervix://auth/callback?nonce=x&token=y";
constexpr std::array kXdgVariables{"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS",
                                   "XDG_CONFIG_DIRS"};

class UrlHandOverTest : public ::testing::Test {
protected:
    UrlHandOverTest()
        : home_("HOME", sandbox_.home()),
          runtime_("XDG_RUNTIME_DIR", dir_ / "run"),
          data_("XDG_DATA_HOME", dir_ / "data"),
          config_("XDG_CONFIG_HOME", dir_ / "config"),
          dataDirs_("XDG_DATA_DIRS", dir_ / "system"),
          configDirs_("XDG_CONFIG_DIRS", dir_ / "system"),
          mainLoop_(loop_) {
        for (const char* folder : {"run", "data", "config", "system"})
            std::filesystem::create_directories(dir_ / folder);
        // The components read the sandbox's variables; the children the process's.
        for (const char* name : kXdgVariables)
            sandbox_.env.set(name, std::getenv(name));
    }

    [[nodiscard]] testing::ChildOptions childOptions() const {
        testing::ChildOptions options;
        options.env = sandbox_.childEnvironment();
        for (const char* name :
             {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
            options.env.push_back(std::string(name) + "=" + std::getenv(name));
        return options;
    }

    urlscheme::UrlListener::Started listen() {
        return urlscheme::UrlListener::start([this](std::string url) { received_.push_back(std::move(url)); });
    }

    bool receivedWithin(size_t count, std::chrono::milliseconds limit) {
        return loop_.runUntil([&] { return received_.size() >= count; }, limit);
    }

    testing::Sandbox sandbox_;
    testing::TempDir dir_;
    ScopedProcessVariable home_, runtime_, data_, config_, dataDirs_, configDirs_;
    platform::RunLoop loop_;
    platform::ScopedMainRunLoop mainLoop_;
    std::vector<std::string> received_;
};

TEST_F(UrlHandOverTest, ProgramStartedWithAUrlHandsItToTheRunningInstanceAndExitsZero) {
    auto started = listen();
    ASSERT_EQ(started.status, urlscheme::ListenStatus::listening) << started.error;
    const auto run = testing::runChild({kProgram, kUrl}, childOptions());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(receivedWithin(1, std::chrono::seconds(5)));
    EXPECT_EQ(received_, std::vector<std::string>{kUrl});
}

// The launchers read the registered entry, whose Exec quotes the bundle's path with its spaces.
TEST_F(UrlHandOverTest, DesktopLaunchersOpenTheUrlThroughTheRegisteredEntry) {
    if (::access("/usr/bin/gio", X_OK) != 0) GTEST_SKIP() << "needs gio (libglib2.0-bin) to launch desktop entries";
    const std::string program = std::filesystem::weakly_canonical(kProgram).string();
    const auto registered = urlscheme::registerHandler(program);
    ASSERT_TRUE(registered) << registered.error;
    auto started = listen();
    ASSERT_EQ(started.status, urlscheme::ListenStatus::listening) << started.error;

    struct Launcher {
        std::vector<std::string> argv;
        std::vector<std::string> extraEnv;
    };
    // xdg-open hands the URL to the desktop's own launcher; as on a GNOME desktop here, since
    // its generic fallback does not read quoted Exec paths.
    const std::vector<Launcher> launchers = {
        {{"/usr/bin/gio", "open", kUrl}, {}},
        {{"/usr/bin/xdg-open", kUrl}, {"XDG_CURRENT_DESKTOP=GNOME", "DISPLAY=:99"}},
    };
    for (const auto& launcher : launchers) {
        SCOPED_TRACE(launcher.argv.front());
        received_.clear();
        auto options = childOptions();
        options.env.insert(options.env.end(), launcher.extraEnv.begin(), launcher.extraEnv.end());
        const auto run = testing::runChild(launcher.argv, options);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        ASSERT_TRUE(receivedWithin(1, std::chrono::seconds(20)));
        EXPECT_EQ(received_, std::vector<std::string>{kUrl});
    }
}

}  // namespace
}  // namespace url_hand_over_test
}  // namespace tervix
