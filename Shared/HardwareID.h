#pragma once

#include <chrono>
#include <string>
#include <string_view>

// The device key sent with steps and model calls: the platform UUID as the registry tool
// prints it, read at most once per process.
namespace tervix::HardwareID {

// A tool that hangs must not hold up a hook run for long.
inline constexpr std::chrono::milliseconds kToolTimeout{5000};

// The platform UUID, or "" when the tool cannot be run, runs longer than `bound` or prints
// none. The first answer, empty or not, is kept for the rest of the process.
[[nodiscard]] std::string uuid(std::chrono::milliseconds bound = kToolTimeout);

// The UUID in the tool's output: in the first line holding "IOPlatformUUID" and `= "` with
// a closing quote after it, the text between the two; "" when no line has one.
[[nodiscard]] std::string parseToolOutput(std::string_view output);

// Forgets the kept answer (tests only).
void resetForTesting();

}  // namespace tervix::HardwareID
