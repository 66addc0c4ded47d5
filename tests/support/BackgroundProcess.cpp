/*
 * Starts a peer program with posix_spawnp, with its standard streams on /dev/null and an optional
 * working directory. pid_ holds the child's pid until it is reaped. waitForExit reaps it and sets
 * pid_ back to -1, so the destructor then does nothing. Otherwise the destructor sends SIGTERM,
 * gives the child about two seconds and then kills it. waitForLoopbackPort polls by connecting
 * until a listener answers.
 */
#include "tests/support/BackgroundProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tests/support/ChildProcess.h"

// C linkage, as <unistd.h> declares it wherever the two meet in one unit.
extern "C" char** environ;

namespace tervix::testing {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& workingDirectory,
                                     const std::optional<std::vector<std::string>>& environment) {
    // The pointers point into `argv`'s strings, which outlive the spawn call.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawn needs a null-terminated argument vector.
    args.push_back(nullptr);
    // A whole environment given keeps to the sandbox; an inherited one has the program's root.
    const std::vector<std::string> given = environment ? withSandboxRoot(*environment) : std::vector<std::string>{};
    // These pointers point into `given`, which lives until the spawn below.
    std::vector<char*> envp;
    if (environment) {
        for (const auto& entry : given)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child changes folder before exec, so its relative paths resolve from `workingDirectory`;
    // an empty one keeps this process's folder.
    if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    pid_t pid = -1;
    // posix_spawnp looks args[0] up on PATH. When the spawn fails, pid_ stays -1 and started() is
    // false.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environment ? envp.data() : environ) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() {
    // Nothing was started, or waitForExit has already reaped it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 200 checks 10 ms apart give the program about 2 s to end on SIGTERM before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::optional<int> BackgroundProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        // The status is the raw wait status, to be read with WIFEXITED and the like. Clearing pid_
        // keeps the destructor from signalling a pid that may have been reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        // The deadline is checked after a reap attempt, so even a zero limit tries once.
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

bool waitForLoopbackPort(int port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // A new socket for each attempt, since a socket whose connect failed is not reused.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (connected) return true;
        // 20 ms between attempts; a refused connect on loopback returns at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace tervix::testing
