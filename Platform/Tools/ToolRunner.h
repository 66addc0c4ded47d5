#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tervix::platform::tools {

struct ToolRun {
    bool started = false;     // false when the program could not be started at all
    bool timedOut = false;    // killed at the time-out; `output` is then not to be trusted
    int exitStatus = -1;      // -1 when it did not exit normally
    std::string output;       // standard output, up to the options' limit
    std::string errors;       // standard error, when asked for, up to kMaxToolOutput bytes
    std::string launchError;  // why it could not be started, when `started` is false
};

inline constexpr size_t kMaxToolOutput = 1 << 20;

struct ToolOptions {
    // Standard error on a pipe of its own, drained alongside standard output; else discarded.
    bool captureErrors = false;
    // Standard output beyond this is read and dropped, so the tool never blocks on a full pipe.
    size_t maxOutput = kMaxToolOutput;
    // Standard input, output and error are this process's own (nothing is captured): for a tool
    // that talks to whoever runs us. The wait keeps its bound.
    bool inheritStdio = false;
    // Standard input is this process's own while output (and error) are still captured, for a
    // tool that may ask whoever runs us.
    bool inheritStdin = false;
};

// Runs `program` (an absolute path) with `arguments`, without a shell: stdin from /dev/null (or
// inherited with `inheritStdin`), stdout captured, stderr discarded or captured (never an unread
// pipe, which could block the tool), killed when it runs longer than `timeout`, its exit
// included. It runs in a process group of its own, killed whole at the time-out, unless it
// shares our terminal through an inherited stream. With `inheritStdio` the three streams are inherited instead. The
// environment is this process's with the child overlay (ChildEnvironment.h) on top.
[[nodiscard]] ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                              std::chrono::milliseconds timeout, const ToolOptions& options = {});

}  // namespace tervix::platform::tools
