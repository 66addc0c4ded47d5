// A test program keeps to a sandbox of its own even where a test sets none, or has ended its
// own: nothing it does or starts falls back on the host's system paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {

TEST(FallbackSandbox, NothingFallsBackOnTheHostsSystemPaths) {
    const char* fallback = std::getenv("TERVIX_SANDBOX_ROOT");
    ASSERT_NE(fallback, nullptr);
    const std::string root = fallback;
    EXPECT_TRUE(root.starts_with(std::filesystem::temp_directory_path().string() + "/tervix-test-")) << root;
    const auto below = [&](const std::string& path) { return path.starts_with(root + "/"); };

    EXPECT_TRUE(below(platform::logStoreDirectory())) << platform::logStoreDirectory();
    {
        testing::Sandbox sandbox;
        EXPECT_TRUE(platform::logStoreDirectory().starts_with(sandbox.root() + "/"));
    }
    // Once a test's sandbox has ended, what still runs of that test writes to the program's.
    EXPECT_TRUE(below(platform::logStoreDirectory())) << platform::logStoreDirectory();
    EXPECT_TRUE(below(platform::paths::hostPath("/Library/Google/Chrome/NativeMessagingHosts/x.json")));
    // A program a test starts with this program's environment keeps to it too.
    const auto child = testing::runChild({"sh", "-c", "printf %s \"$TERVIX_SANDBOX_ROOT\""});
    EXPECT_EQ(child.out, root);
}

}  // namespace
}  // namespace tervix
