#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tervix::testing {

// A peer program (python3 -m http.server, openssl s_server, ...) running beside a test, started
// from an argument vector without a shell, its output discarded; stopped when destroyed. It
// inherits this process's environment unless given its whole environment ("NAME=value").
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& workingDirectory = "",
                      const std::optional<std::vector<std::string>>& environment = std::nullopt);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // Waits (bounded) for the program to end on its own and reaps it: its wait status, or
    // nothing while it still runs at the limit.
    [[nodiscard]] std::optional<int> waitForExit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
};

// Waits (bounded) until something accepts connections on the loopback port.
[[nodiscard]] bool waitForLoopbackPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tervix::testing
