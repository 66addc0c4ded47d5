/*
 * Sets up a temporary folder holding a state folder and a container folder, and replaces a policy
 * file by writing a sibling temporary file, setting its mode and timestamps, then renaming it over
 * the target. Because rename swaps the file in one step, a reader sees either the old file or the
 * new one whole, already carrying its final mode and time.
 */
#include "tests/Extension/PolicyFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace tervix::testing {

PolicyFiles::PolicyFiles() {
    // The shared folder's reader trusts only folders nobody else may write to.
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::create_directories(dir_ / "container");
    ::chmod((dir_ / "state").c_str(), 0755);
    statePolicy_ = dir_ / "state/policy.json";
    containerPolicy_ = dir_ / "container/policy.json";
    capturePolicy_ = dir_ / "state/capture-policy.json";
}

void PolicyFiles::write(const std::string& path, const std::string& text, std::int64_t seconds, long nanoseconds,
                        mode_t mode) {
    // The temporary name sits beside the target, so the rename stays within one folder.
    const std::string temp = path + ".new";
    writeFile(temp, text);
    ::chmod(temp.c_str(), mode);
    // The times are set before the rename, so the file never appears under `path` with the wrong
    // modification time.
    setModified(temp, seconds, nanoseconds);
    std::filesystem::rename(temp, path);
}

void PolicyFiles::setModified(const std::string& path, std::int64_t seconds, long nanoseconds) {
    // Access and modification times get the same value; for example kT and 500'000'000 give
    // 1'800'000'000.5 seconds.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + path);
}

}  // namespace tervix::testing
