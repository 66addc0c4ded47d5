#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BoundedWaits.h"

namespace tervix::testing {
using platform::UniqueFd;

namespace {
struct Pipe {
    UniqueFd read, write;
};
Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}
}  // namespace

ChildResult runChild(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildResult result;
    Pipe in = makePipe(), out = makePipe(), err = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::vector<std::string> env = withSandboxRoot(options.env);
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.err = "spawn failed";
        return result;
    }
    result.pid = pid;
    in.read.reset();
    out.write.reset();
    err.write.reset();

    std::string input = options.input.value_or("");
    size_t inputOffset = 0;
    if (input.empty() && !options.keepStdinOpen) in.write.reset();
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (out.read || err.read) {
        pollfd fds[3];
        int n = 0;
        if (out.read) fds[n++] = {out.read.get(), POLLIN, 0};
        if (err.read) fds[n++] = {err.read.get(), POLLIN, 0};
        if (in.write && inputOffset < input.size()) fds[n++] = {in.write.get(), POLLOUT, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (in.write && fds[i].fd == in.write.get()) {
                const ssize_t w = ::write(in.write.get(), input.data() + inputOffset, input.size() - inputOffset);
                if (w > 0) inputOffset += static_cast<size_t>(w);
                if (w < 0 || inputOffset == input.size()) {
                    if (!options.keepStdinOpen) in.write.reset();
                }
                continue;
            }
            char buffer[65536];
            const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
            const bool isOut = out.read && fds[i].fd == out.read.get();
            if (r <= 0) {
                (isOut ? out.read : err.read).reset();
            } else {
                (isOut ? result.out : result.err).append(buffer, static_cast<size_t>(r));
            }
        }
    }
    in.write.reset();
    // A child may close its output and run on: the bound holds for its end as well.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ended = waitForChild(pid, std::max(left, std::chrono::milliseconds(0)));
    if (!ended) {
        result.timedOut = true;
        ::kill(pid, SIGKILL);
        ended = waitForChild(pid, kAnswerLimit);
    }
    const int status = ended.value_or(-1);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

std::vector<std::string> withSandboxRoot(std::vector<std::string> env) {
    constexpr std::string_view kName = "TERVIX_SANDBOX_ROOT=";
    const bool named = std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(kName); });
    if (const std::string root = platform::paths::sandboxRoot(); !named && !root.empty())
        env.push_back(std::string(kName) + root);
    return env;
}

}  // namespace tervix::testing
