// Names where another user or a repository can put something other than a regular file: every
// open gives up at once and the caller sees an unreadable file.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/PlantedFiles.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {
using namespace std::chrono_literals;
using testing::Planted;

// For every kind of planted name: a read that follows links gets text only through a symlink to
// the regular target, a read with Links::refuse gets nothing, and an append always fails. Each
// attempt is bounded at 5 s, so an open that blocks, as a FIFO can, fails the case instead of
// hanging the run.
TEST(UnreadableFiles, ReadsAndAppendsOfAnythingButARegularFileFailAtOnce) {
    testing::TempDir dir;
    const std::string target = dir / "target";
    testing::writeFile(target, "content");
    // This FIFO is the target of the to-fifo link checked after the loop.
    ASSERT_TRUE(testing::plant(Planted::fifo, dir / "fifo-target"));
    for (Planted kind : testing::kEveryPlanted) {
        const std::string path = dir / std::string(testing::plantedName(kind));
        if (!testing::plant(kind, path, target)) continue;  // a device node needs root
        const bool link = kind == Planted::symlink;
        const int status = testing::exitStatusWithin(
            [&] {
                const auto followed = fs::readFile(path);
                // Each failed check exits with its own status, 1 to 3, so the failure shows which
                // check broke.
                if (followed != (link ? std::optional<std::string>("content") : std::nullopt)) return 1;
                if (fs::readFile(path, fs::Links::refuse)) return 2;
                if (fs::appendWhole(path, "more")) return 3;
                return 0;
            },
            5s);
        EXPECT_EQ(status, 0) << testing::plantedName(kind);
    }
    // A link is followed only to a regular file.
    ASSERT_TRUE(testing::plant(Planted::symlink, dir / "to-fifo", dir / "fifo-target"));
    // A link to a FIFO is not followed, and the read returns nothing within the time limit.
    EXPECT_EQ(testing::exitStatusWithin([&] { return fs::readFile(dir / "to-fifo") ? 1 : 0; }, 5s), 0);
    // The target still holds its text, so no append reached it through the link.
    EXPECT_EQ(testing::readFile(target), "content");
    // errno is cleared first so that ENOENT afterwards can only come from openRegularFile.
    errno = 0;
    EXPECT_FALSE(fs::openRegularFile(dir / "missing"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(UnreadableFiles, TheLogStoreWritesOnlyTheUsersOwnRegularFile) {
    testing::Sandbox sandbox;
    setLogSink(nullptr);
    const Logger logger("dev.tervix.test", "store");
    // The first line creates the user's store file, whose path for this euid is fetched next.
    logger.notice("first");
    const std::string file = logStoreFile(::geteuid());
    ASSERT_EQ(readLogStore().size(), 1u);

    const std::string kept = sandbox.home() + "/kept";
    testing::writeFile(kept, "kept\n");
    struct Case {
        std::string name;
        std::function<bool()> plant;
    };
    std::vector<Case> cases;
    for (Planted kind : testing::kEveryPlanted)
        cases.push_back(
            {std::string(testing::plantedName(kind)), [&, kind] { return testing::plant(kind, file, kept); }});
    // A hard link gives the store file a second name, so it has two links.
    cases.push_back({"hard link to a file elsewhere", [&] { return ::link(kept.c_str(), file.c_str()) == 0; }});
    cases.push_back({"another user's file", [&] {
                         testing::writeFile(file, "");
                         return ::chown(file.c_str(), 65534, 65534) == 0;  // needs root
                     }});
    for (const auto& c : cases) {
        // Clears whatever the previous case left at the store path.
        std::filesystem::remove_all(file);
        if (!c.plant()) continue;
        // The error is logged in a bounded run so that an open that blocks fails the case instead
        // of hanging.
        EXPECT_EQ(testing::exitStatusWithin(
                      [&] {
                          logger.error("planted");
                          return 0;
                      },
                      5s),
                  0)
            << c.name;
        // No planted kind may receive the line.
        for (const auto& entry : readLogStore())
            EXPECT_NE(entry.message, "planted") << c.name;
        // The file that links point to must keep its text in every case.
        EXPECT_EQ(testing::readFile(kept), "kept\n") << c.name;
    }
    std::filesystem::remove_all(file);
    logger.notice("again");
    // Once the planted name is gone, a fresh store file is made holding only the new line.
    EXPECT_EQ(testing::lines(testing::readFile(file)).size(), 1u);
}

// A writer keeps its file between lines, but only while the store still passes the checks it
// was opened with: a folder opened to others, or a store moved aside, takes no more lines.
TEST(UnreadableFiles, TheLogStoreIsCheckedAgainBeforeEveryLine) {
    testing::Sandbox sandbox;
    setLogSink(nullptr);
    const Logger logger("dev.tervix.test", "store");
    logger.notice("first");
    const std::string folder = std::filesystem::path(logStoreFile(::geteuid())).parent_path();
    auto messages = [] {
        std::vector<std::string> out;
        for (const auto& entry : readLogStore())
            out.push_back(entry.message);
        return out;
    };
    ASSERT_EQ(messages(), std::vector<std::string>{"first"});

    // While the folder is open to others, the writer drops the line.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    logger.notice("while open to others");
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // Back at 0755 the writer accepts lines again, so the line written while the folder was open
    // is the only one missing.
    logger.notice("closed again");
    EXPECT_EQ(messages(), (std::vector<std::string>{"first", "closed again"}));

    const std::string moved = logStoreDirectory() + ".moved";
    // Moving the whole store aside means the held file no longer passes, so the next line goes to
    // a new store.
    std::filesystem::rename(logStoreDirectory(), moved);
    logger.notice("after the move");
    // The moved file keeps only its two earlier lines, first and closed again.
    EXPECT_EQ(testing::lines(
                  testing::readFile(moved + "/" + std::filesystem::path(folder).filename().string() + "/entries.log"))
                  .size(),
              2u);
    // The new store holds only the line written after the move.
    EXPECT_EQ(messages(), std::vector<std::string>{"after the move"});
}

}  // namespace
}  // namespace tervix::platform
