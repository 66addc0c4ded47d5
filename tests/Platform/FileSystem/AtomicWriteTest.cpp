/*
 * Tests fs::writeFileKeepingMode: a new file gets the mode passed in, an existing file keeps its
 * own mode and leaves no temporary file beside it, a chain of symbolic links is written through to
 * its final target while every link stays a link, and a failure carries the system's error text.
 * modeOf and isLink are small stat helpers for the checks.
 */
#include "Platform/FileSystem/AtomicWrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/FileSystem/FileSystem.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
namespace fs = platform::fs;

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    return st.st_mode & 07777;
}

bool isLink(const std::string& path) {
    struct stat st {};
    // lstat examines the link itself rather than what it points to.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(WriteFileKeepingMode, NewFilesGetTheGivenModeAndOldFilesKeepTheirs) {
    testing::TempDir dir;
    ASSERT_TRUE(fs::writeFileKeepingMode(dir / "new.json", "{}", 0640));
    EXPECT_EQ(modeOf(dir / "new.json"), 0640u);

    testing::writeFile(dir / "old.json", "old");
    ASSERT_EQ(::chmod((dir / "old.json").c_str(), 0604), 0);
    // No mode is passed here, so the existing 0604 must survive the rewrite.
    ASSERT_TRUE(fs::writeFileKeepingMode(dir / "old.json", "new"));
    EXPECT_EQ(testing::readFile(dir / "old.json"), "new");
    EXPECT_EQ(modeOf(dir / "old.json"), 0604u);
    // Exactly the two files must be listed; a leftover temporary would make a third.
    EXPECT_EQ(fs::listDirectory(dir.path())->size(), 2u);  // no temporary file left behind
}

TEST(WriteFileKeepingMode, LinksAreWrittenThroughAndSurvive) {
    testing::TempDir dir;
    // A chain of a relative and an absolute link, ending in a file that does not exist yet.
    ASSERT_EQ(::symlink("store/middle", (dir / "settings.json").c_str()), 0);
    testing::writeFile(dir / "store/keep", "");
    ASSERT_EQ(::symlink((dir / "store/real.json").c_str(), (dir / "store/middle").c_str()), 0);
    // Both hops resolve, the relative one against the link's own folder, even though real.json
    // does not exist yet.
    EXPECT_EQ(fs::finalLinkTarget(dir / "settings.json"), dir / "store/real.json");

    ASSERT_TRUE(fs::writeFileKeepingMode(dir / "settings.json", "one", 0600));
    EXPECT_TRUE(isLink(dir / "settings.json"));
    EXPECT_TRUE(isLink(dir / "store/middle"));
    EXPECT_EQ(testing::readFile(dir / "store/real.json"), "one");
    EXPECT_EQ(modeOf(dir / "store/real.json"), 0600u);

    // A loop cannot be followed: the path itself is replaced.
    ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
    // A link that names itself cannot be resolved, so the path is returned unchanged.
    EXPECT_EQ(fs::finalLinkTarget(dir / "loop"), dir / "loop");
}

TEST(WriteFileKeepingMode, AFailureSaysWhy) {
    testing::TempDir dir;
    testing::writeFile(dir / "plain", "");
    // plain is a regular file, so using it as a folder fails with ENOTDIR, whose system text "Not
    // a directory" must appear in result.error.
    const auto result = fs::writeFileKeepingMode(dir / "plain/hooks.json", "x");
    EXPECT_FALSE(result);
    EXPECT_NE(result.error.find("Not a directory"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace tervix
