#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "tests/support/TempDir.h"

namespace tervix::testing {

// A modification time the policy files are given, in seconds after 1970; tests count from it.
inline constexpr std::int64_t kT = 1'800'000'000;

// A shared state folder and an application-group container in a temporary folder, with files
// written whole (temporary name, then rename) and given chosen modification times.
class PolicyFiles {
public:
    PolicyFiles();

    [[nodiscard]] const std::string& statePolicy() const { return statePolicy_; }
    [[nodiscard]] const std::string& containerPolicy() const { return containerPolicy_; }
    [[nodiscard]] const std::string& capturePolicy() const { return capturePolicy_; }

    // Replaces `path` with `text`, modified `seconds` plus `nanoseconds` after 1970.
    static void write(const std::string& path, const std::string& text, std::int64_t seconds, long nanoseconds = 0,
                      mode_t mode = 0644);
    static void setModified(const std::string& path, std::int64_t seconds, long nanoseconds = 0);

private:
    TempDir dir_;
    std::string statePolicy_;
    std::string containerPolicy_;
    std::string capturePolicy_;
};

}  // namespace tervix::testing
