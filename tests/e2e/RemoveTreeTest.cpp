// The tests' recursive delete stays inside the folder it removes, whatever another user does
// in a folder below it that is open to all: a link there, from the start or swapped in for a
// folder while the walk runs (between its listing and its open too), goes as the link, and what
// it names stays.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "Platform/FileSystem/UniqueFd.h"
#include "tests/support/Fork.h"
#include "tests/support/RemoveTree.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {

using platform::UniqueFd;
namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr uid_t kNobody = 65534;

// Fills `folder` with `count` files, named as in every folder filled so.
void fill(const std::string& folder, int count = kFiles) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i)
        testing::writeFile(folder + "/f" + std::to_string(i), "x");
}

size_t entries(const std::string& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(RemoveTree, ALinkBelowTheFolderIsRemovedAndWhatItNamesStays) {
    struct Case {
        const char* name;
        // Removes the folder at the path given, with what it holds; the optional TempDir
        // holds the folder whose end removes it.
        std::function<void(std::optional<testing::TempDir>&, const std::string&)> remove;
    };
    const Case cases[] = {
        {"removeTree", [](std::optional<testing::TempDir>&, const std::string& path) { testing::removeTree(path); }},
        {"a TempDir's end", [](std::optional<testing::TempDir>& dir, const std::string&) { dir.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir outside;
        const std::string victim = outside / "victim";
        fill(victim);
        std::optional<testing::TempDir> removed(std::in_place);
        const std::string tree = removed->path();
        const std::string open = *removed / "open";
        fs::create_directories(open);
        fs::create_directory_symlink(victim, open + "/linked");
        fs::create_symlink(victim + "/f0", open + "/file-link");
        const std::string swapped = open + "/a";
        fill(swapped);

        // Once the walk has removed its first file in `swapped`, the folder becomes a link to
        // the victim, as another user with write access to `open` could make it.
        const UniqueFd changes(::inotify_init1(IN_CLOEXEC));
        ASSERT_TRUE(changes);
        ASSERT_GE(::inotify_add_watch(changes.get(), swapped.c_str(), IN_DELETE), 0);
        std::thread swapper([&] {
            pollfd deleted{changes.get(), POLLIN, 0};
            if (::poll(&deleted, 1, 10000) != 1) return;
            std::error_code ignored;
            fs::rename(swapped, open + "/moved", ignored);
            fs::create_directory_symlink(victim, swapped, ignored);
        });
        c.remove(removed, tree);
        swapper.join();

        EXPECT_EQ(entries(victim), static_cast<size_t>(kFiles)) << "the walk deleted through a link";
        // The walk leaves the folder moved aside while it ran, and so the tree: the swap's, not
        // the test program's, so the program's watcher is left nothing to remove.
        testing::removeTree(tree);
        EXPECT_FALSE(fs::exists(tree));
    }
}

// Another user exchanges (renameat2) a folder of the tree for a link to a folder of files outside
// it after the walk has listed the folder's parent, before it opens the folder: the open must not
// follow the link. The walk is held in its open of the first folder it enters (a fanotify
// permission event) while the other is exchanged, whichever of the two it enters first.
TEST(RemoveTree, AFolderExchangedForALinkAfterTheListingGoesAsTheLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: another uid exchanges the folder, fanotify holds the walk";
    constexpr int kOutside = 500;
    testing::TempDir outside;
    const std::string victim = outside / "victim";
    fill(victim, kOutside);
    // The other user's: a folder outside the tree holding the link, and one inside it holding two
    // folders, either of which they may exchange for the link.
    const std::string aside = outside / "aside";
    std::optional<testing::TempDir> removed(std::in_place);
    const std::string tree = removed->path();
    const std::string open = *removed / "open";
    const std::string folders[] = {open + "/a", open + "/b"};
    ASSERT_EQ(::chmod(outside.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tree.c_str(), 0755), 0);
    for (const auto& theirs : {aside, open}) {
        ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
        ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_TRUE(testing::asUser(kNobody, [&] {
        bool made = ::symlink(victim.c_str(), (aside + "/link").c_str()) == 0;
        for (const auto& folder : folders)
            made = made && ::mkdir(folder.c_str(), 0755) == 0 &&
                   ::close(::open((folder + "/f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) == 0;
        return made;
    })) << "uid 65534 could not make its folders";
    struct stat first {};
    ASSERT_EQ(::stat(folders[0].c_str(), &first), 0);

    // Made after the folders, so it ends before them: nothing opens a marked folder unanswered.
    UniqueFd held(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC));
    if (!held) GTEST_SKIP() << "fanotify's permission events are not available: " << std::strerror(errno);
    for (const auto& folder : folders)
        ASSERT_EQ(::fanotify_mark(held.get(), FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, folder.c_str()), 0)
            << std::strerror(errno);
    std::atomic<bool> exchanged = false, done = false;
    std::thread holder([&] {
        alignas(fanotify_event_metadata) char buffer[4096];
        while (!done) {
            pollfd event{held.get(), POLLIN, 0};
            if (::poll(&event, 1, 50) != 1) continue;
            ssize_t left = ::read(held.get(), buffer, sizeof buffer);
            for (auto* metadata = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(metadata, left);
                 metadata = FAN_EVENT_NEXT(metadata, left)) {
                const UniqueFd opened(metadata->fd);
                struct stat entered {};
                if (!exchanged && ::fstat(opened.get(), &entered) == 0) {
                    // The walk has listed `open` and is opening one of the folders: the other is next.
                    const std::string& other = entered.st_ino == first.st_ino ? folders[1] : folders[0];
                    exchanged = testing::asUser(kNobody, [&] {
                        return ::renameat2(AT_FDCWD, other.c_str(), AT_FDCWD, (aside + "/link").c_str(),
                                           RENAME_EXCHANGE) == 0;
                    });
                }
                const fanotify_response allow{opened.get(), FAN_ALLOW};
                (void)!::write(held.get(), &allow, sizeof allow);
            }
        }
    });
    testing::removeTree(tree);
    done = true;
    holder.join();
    held.reset();

    EXPECT_TRUE(exchanged) << "the folder was never exchanged for the link";
    EXPECT_EQ(entries(victim), static_cast<size_t>(kOutside)) << "the walk deleted through a link";
    EXPECT_FALSE(fs::exists(tree));
}

}  // namespace
}  // namespace tervix
