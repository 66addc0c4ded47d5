/*
 * Checks where bundle folders resolve. With no bundle root, the executable's folder stands for the
 * bundle. With a ScopedBundleRoot, the helper and extension folders follow the root at once, while
 * the resources folder is reported only once it exists on disk.
 */
#include "Platform/Bundle/Bundle.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/Paths/OwnPath.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/TempDir.h"

namespace tervix::platform::bundle {
namespace {

TEST(Bundle, FoldersFollowTheBundleRootAndResourcesOnlyWhenPresent) {
    // Outside a bundle the program's own folder stands for it.
    EXPECT_EQ(bundlePath(), paths::parentOf(paths::ownExecutablePath("")));

    testing::TempDir dir;
    const std::string root = dir / "Tervix Setup.app";
    ScopedBundleRoot scoped(root);
    EXPECT_EQ(helpersDirectory(), root + "/Contents/Helpers");
    EXPECT_EQ(systemExtensionsDirectory(), root + "/Contents/Library/SystemExtensions");
    // nullopt until the folder is created.
    EXPECT_EQ(resourcesDirectory(), std::nullopt);
    std::filesystem::create_directories(root + "/Contents/Resources");
    EXPECT_EQ(resourcesDirectory(), root + "/Contents/Resources");
}

}  // namespace
}  // namespace tervix::platform::bundle
