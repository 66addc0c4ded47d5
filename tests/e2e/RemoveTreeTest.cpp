// The tests' recursive delete stays inside the folder it removes, whatever another user does
// in a folder below it that is open to all: a link there, from the start or swapped in for a
// folder while the walk runs, goes as the link, and what it names stays.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "Platform/FileSystem/UniqueFd.h"
#include "tests/support/RemoveTree.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {

using platform::UniqueFd;
namespace fs = std::filesystem;

constexpr int kFiles = 10000;

// Fills `folder` with kFiles files, named as in every folder filled so.
void fill(const std::string& folder) {
    fs::create_directories(folder);
    for (int i = 0; i < kFiles; ++i)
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
        c.remove(removed, removed ? removed->path() : "");
        swapper.join();

        EXPECT_EQ(entries(victim), static_cast<size_t>(kFiles)) << "the walk deleted through a link";
    }
}

}  // namespace
}  // namespace tervix
