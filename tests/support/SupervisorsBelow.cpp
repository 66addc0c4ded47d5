/*
 * Stops every service supervisor below a folder. It collects each folder holding launchd.lock and
 * removes every folder's launchd.sock before waiting on any of them, so all supervisors wind down
 * together. It then waits, per folder, until an exclusive non-blocking flock on the lock succeeds,
 * which shows the holder has ended.
 */
#include "tests/support/SupervisorsBelow.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "tests/support/WaitFor.h"

namespace tervix::testing {

namespace {
// The supervisor notices its socket has gone within a second, then gives each program 5 s to
// end after SIGTERM.
constexpr std::chrono::seconds kSupervisorEndLimit{20};
}  // namespace

void stopSupervisorsBelow(const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> served;
    std::error_code ec;
    // Unreadable folders are skipped; any other iteration error ends the search with what was
    // found so far.
    for (fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && entry != end; entry.increment(ec)) {
        if (entry->path().filename() == "launchd.lock") served.push_back(entry->path().parent_path());
    }
    for (const auto& directory : served)
        (void)::unlink((directory / "launchd.sock").c_str());
    for (const auto& directory : served) {
        // O_NOFOLLOW refuses a lock that is a symlink; a lock that cannot be opened is skipped,
        // not waited on.
        const platform::UniqueFd lock(::open((directory / "launchd.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!lock) continue;
        // Each folder gets its own 20 s limit, so the total wait grows with the number of
        // supervisors.
        const bool ended = waitFor([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0; }, kSupervisorEndLimit);
        EXPECT_TRUE(ended) << "the service supervisor of " << directory.string() << " did not end";
    }
}

}  // namespace tervix::testing
