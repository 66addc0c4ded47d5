#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The Trouble tab's two child runners: each runs a program to its end (or its bound) and
// writes what happened to the install log, "RUN  " or "CAP  " entries with the child's output
// as "OUT  " and "ERR  " entries. Standard input and the environment are ours.
namespace tervix::app {

// A hung child is killed at this bound, logged, and counts like a non-zero exit.
inline constexpr std::chrono::milliseconds kChildTimeout = std::chrono::minutes(2);
// Logged output is cut to this many characters; what _runSyncCapture returns is not.
inline constexpr size_t kLoggedOutputCharacters = 2000;

void _runSync(const std::string& path, const std::vector<std::string>& arguments,
              std::chrono::milliseconds timeout = kChildTimeout);

struct CapturedRun {
    std::int32_t exitStatus = -1;
    std::string output;  // standard output, whole; empty when undecodable or not run to its end
};
// _runSync that returns the exit status and the standard output; -1 and "" when the program
// could not be started or was killed at the bound.
[[nodiscard]] CapturedRun _runSyncCapture(const std::string& path, const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds timeout = kChildTimeout);

}  // namespace tervix::app
