#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tervix::testing {

// Sends a child SIGSTOP and waits up to 10 s until the whole child has stopped, so nothing it does
// overlaps what the caller does until SIGCONT. An exit seen meanwhile goes to `status`.
[[nodiscard]] bool stopChild(pid_t pid, std::optional<int>& status);

// One run of a program in the background, from an argument vector with its whole environment;
// standard error goes to `errorsFile` when one is given. Killed with SIGKILL when still running
// at the end.
class ProgramRun {
public:
    ProgramRun(std::vector<std::string> argv, const std::vector<std::string>& environment,
               const std::optional<std::string>& errorsFile = std::nullopt);
    ~ProgramRun() { kill9(); }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    void kill9();
    // SIGSTOP, and whether the whole program had stopped within 10 s: nothing it does overlaps
    // what the test does until `resume`.
    [[nodiscard]] bool stop();
    void resume() const;
    // The exit status once the program has ended on its own within `limit`.
    std::optional<int> exitStatus(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace tervix::testing
