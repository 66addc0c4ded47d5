#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tervix::testing {

struct ChildResult {
    int exitCode = -1;  // -1 when killed by a signal or timed out
    int signal = 0;     // the signal that ended it, if any
    bool timedOut = false;
    int pid = 0;  // the child's process id, as its own logs name it
    std::string out;
    std::string err;
};

struct ChildOptions {
    std::vector<std::string> env;      // the child's whole environment ("NAME=value")
    std::optional<std::string> input;  // written to stdin, then stdin is closed
    bool keepStdinOpen = false;        // leave stdin open (and empty) until the child ends
    std::string workingDirectory;
    std::chrono::milliseconds timeout{30000};
};

// Runs a program from an argument vector (no shell) and collects its output. Its environment
// keeps it to the sandbox (`withSandboxRoot`).
ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// `env` with TERVIX_SANDBOX_ROOT set to the sandbox root in force (the test's, else the test
// program's own) when it names none: a program a test starts never falls back on the host's
// system paths.
[[nodiscard]] std::vector<std::string> withSandboxRoot(std::vector<std::string> env);

}  // namespace tervix::testing
