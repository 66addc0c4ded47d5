/*
 * Forks a child that blocks reading a pipe until no write end remains open, then runs the given
 * command. The parent keeps only the write end, so the command runs once that end is closed,
 * whether by exit or a crash.
 */
#include "Platform/NetworkExtension/linux/TableGuardian.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tervix::platform {

// Between fork and exec the child makes only calls that are safe in the child of a threaded
// process.
UniqueFd startTableGuardian(std::vector<std::string> command) {
    if (command.empty() || command.front().empty()) return {};
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (auto& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::dup2(pipeFds[0], 3);
        ::syscall(SYS_close_range, 4u, ~0u, 0u);
        char byte = 0;
        while (true) {
            // A read of 0 means no write end remains open; EINTR retries, and any other error also
            // ends the wait.
            const ssize_t n = ::read(3, &byte, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        ::close(3);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    // The parent closes the read end either way, and on a failed fork the write end too.
    if (pid < 0) {
        ::close(pipeFds[1]);
        return {};
    }
    return UniqueFd(pipeFds[1]);
}

}  // namespace tervix::platform
