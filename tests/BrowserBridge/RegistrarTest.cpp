#include "BrowserBridge/Registrar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <set>

#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix::browserbridge {
namespace {
namespace paths = platform::paths;

const std::string kBridge = (tervix::testing::binDir() + "/TervixBrowserBridge");

// The Linux folders browsers read; Brave shares Chrome's.
const std::vector<std::string> kHostFolders = {"/etc/opt/chrome/native-messaging-hosts",
                                               "/etc/opt/edge/native-messaging-hosts",
                                               "/etc/chromium/native-messaging-hosts"};

class RegistrarTest : public ::testing::Test {
protected:
    std::string manifestIn(const std::string& folder) const {
        return sandbox_.root() + folder + "/ai.tervix.bridge.json";
    }
    testing::ChildResult runBridge(std::vector<std::string> argv) const {
        testing::ChildOptions options;
        options.env = sandbox_.childEnvironment();
        return testing::runChild(argv, options);
    }
    testing::Sandbox sandbox_;
};

TEST_F(RegistrarTest, BrowserDirsMapToTheBrowsersLinuxFolders) {
    std::set<std::string> mapped;
    for (const auto& folder : Registrar::browserDirs())
        mapped.insert(paths::hostPath(folder));
    EXPECT_EQ(Registrar::browserDirs().size(), 4U);
    EXPECT_EQ(mapped, (std::set<std::string>{sandbox_.root() + kHostFolders[0], sandbox_.root() + kHostFolders[1],
                                             sandbox_.root() + kHostFolders[2]}));
}

TEST_F(RegistrarTest, RegisterAnywhereAmongArgumentsWritesEveryManifest) {
    const auto result = runBridge({kBridge, "chrome-extension://x/", "--register"});
    EXPECT_EQ(result.exitCode, 0);
    for (const auto& folder : kHostFolders) {
        SCOPED_TRACE(folder);
        const std::string text = testing::readFile(manifestIn(folder));
        const auto manifest = platform::json::parseObject(text);
        ASSERT_TRUE(manifest);
        EXPECT_EQ(*manifest, (platform::json::Value{
                                 {"name", "ai.tervix.bridge"},
                                 {"description", "Tervix AI Monitor native-messaging bridge"},
                                 {"path", std::filesystem::canonical(kBridge).string()},
                                 {"type", "stdio"},
                                 {"allowed_origins", {"chrome-extension://hkdpcmanbjfogelikcpnamdhjbgfoile/"}},
                             }));
        EXPECT_NE(text.find("\n  \""), std::string::npos) << "pretty-printed";
        struct stat st {};
        ASSERT_EQ(::stat(manifestIn(folder).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644U);
    }
}

TEST_F(RegistrarTest, FoldersItMakesAre0755AndManifests0644UnderAStrictUmask) {
    // The sandbox's /etc stands in for the system's, which exists already: only what the
    // registrar makes is checked, /etc/opt among it.
    std::filesystem::create_directories(sandbox_.root() + "/etc");
    const mode_t previous = ::umask(077);
    const auto result = runBridge({kBridge, "--register"});
    ::umask(previous);
    ASSERT_EQ(result.exitCode, 0);
    const auto modeOf = [&](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat((sandbox_.root() + path).c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    for (const std::string& folder :
         std::vector<std::string>{"/etc/opt", "/etc/opt/chrome", "/etc/opt/edge", "/etc/chromium", kHostFolders[0],
                                  kHostFolders[1], kHostFolders[2]}) {
        EXPECT_EQ(modeOf(folder), 0755U) << folder;
    }
    for (const auto& folder : kHostFolders)
        EXPECT_EQ(modeOf(folder + "/ai.tervix.bridge.json"), 0644U) << folder;
}

TEST_F(RegistrarTest, PathIsTheLinkTargetOrTheFallback) {
    const std::string link = sandbox_.home() + "/bridge-link";
    std::filesystem::create_symlink(kBridge, link);
    ASSERT_EQ(runBridge({link, "--register"}).exitCode, 0);
    auto manifest = platform::json::parseObject(testing::readFile(manifestIn(kHostFolders[0])));
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["path"], std::filesystem::canonical(kBridge).string());

    EXPECT_EQ(Registrar::registerHost("no-such-program"), std::vector<std::string>{});
    manifest = platform::json::parseObject(testing::readFile(manifestIn(kHostFolders[1])));
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["path"],
              sandbox_.root() + "/opt/tervix/Tervix Setup.app/Contents/Helpers/TervixBrowserBridge");
}

TEST_F(RegistrarTest, AManifestThatCannotBeWrittenOrRemovedIsNamedAndFailsTheRun) {
    // A file where Edge's folder would go: the others are still written.
    testing::writeFile(sandbox_.root() + "/etc/opt/edge", "not a folder");
    const auto registered = runBridge({kBridge, "--register"});
    EXPECT_EQ(registered.exitCode, 1);
    EXPECT_EQ(registered.err, "TervixBrowserBridge: could not write " + manifestIn(kHostFolders[1]) + "\n");
    EXPECT_TRUE(std::filesystem::exists(manifestIn(kHostFolders[0])));
    EXPECT_FALSE(std::filesystem::exists(manifestIn(kHostFolders[1])));
    EXPECT_TRUE(std::filesystem::exists(manifestIn(kHostFolders[2])));

    // A folder in place of Chromium's manifest is there and cannot be removed; Edge's, absent,
    // is no failure.
    std::filesystem::remove(manifestIn(kHostFolders[2]));
    std::filesystem::create_directories(manifestIn(kHostFolders[2]) + "/inside");
    const auto unregistered = runBridge({kBridge, "--unregister"});
    EXPECT_EQ(unregistered.exitCode, 1);
    EXPECT_EQ(unregistered.err, "TervixBrowserBridge: could not remove " + manifestIn(kHostFolders[2]) + "\n");
    EXPECT_FALSE(std::filesystem::exists(manifestIn(kHostFolders[0])));
}

TEST_F(RegistrarTest, ReRegisterReplacesUnregisterRemovesAndBothAreRefused) {
    testing::writeFile(manifestIn(kHostFolders[2]), "stale");
    ASSERT_EQ(runBridge({kBridge, "--register"}).exitCode, 0);
    EXPECT_TRUE(platform::json::parseObject(testing::readFile(manifestIn(kHostFolders[2]))));

    ASSERT_EQ(runBridge({kBridge, "--unregister"}).exitCode, 0);
    for (const auto& folder : kHostFolders)
        EXPECT_FALSE(std::filesystem::exists(manifestIn(folder))) << folder;
    const auto again = runBridge({kBridge, "--unregister"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out + again.err, "");

    // Together the two switches are a usage error that touches nothing.
    const auto both = runBridge({kBridge, "--unregister", "--register"});
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_EQ(both.out, "");
    EXPECT_NE(both.err.find("usage: TervixBrowserBridge"), std::string::npos) << both.err;
    for (const auto& folder : kHostFolders)
        EXPECT_FALSE(std::filesystem::exists(manifestIn(folder))) << folder;
    // No frame is written and nothing waits on standard input.
    EXPECT_EQ(runBridge({kBridge, "--register"}).out, "");
}

}  // namespace
}  // namespace tervix::browserbridge
