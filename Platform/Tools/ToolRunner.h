#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tervix::platform::tools {

struct ToolRun {
    bool started = false;   // false when the program could not be started at all
    bool timedOut = false;  // killed at the time-out; `output` is then not to be trusted
    int exitStatus = -1;    // -1 when it did not exit normally
    std::string output;     // standard output, up to kMaxToolOutput bytes
};

inline constexpr size_t kMaxToolOutput = 1 << 20;

// Runs `program` (an absolute path) with `arguments`, without a shell: stdin from /dev/null,
// stdout captured, stderr discarded (an unread stderr pipe could block the tool), killed
// when it runs longer than `timeout`.
[[nodiscard]] ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds timeout);

}  // namespace tervix::platform::tools
