#include "Platform/Tools/ToolRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Tools/ChildEnvironment.h"

namespace tervix::platform::tools {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kExitPollInterval{10};

// A started child that is killed and reaped on every path that leaves it behind. One that
// leads a process group of its own is killed with its group at the bound, so what it started in
// turn (a script's own children) does not outlive it. The child is reaped only on the way out:
// until then its id, held by it or its zombie, names that group and no other.
class Child {
public:
    // A descriptor that polls readable once the child has ended lets the wait keep its bound
    // after the child has closed its output; without one the wait falls back to short naps.
    Child(pid_t pid, bool ownGroup)
        : pid_(pid), ownGroup_(ownGroup), exitFd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~Child() {
        if (running()) kill();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] bool running() const { return !exited_; }
    [[nodiscard]] int exitFd() const { return exitFd_.get(); }

    // Notes the child's exit when it has ended, leaving it unreaped.
    void checkExit() {
        siginfo_t info{};
        int rc = -1;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            exited_ = true;  // gone already: nothing left to wait for
        } else if (info.si_pid == pid_) {
            exited_ = true;
            exitStatus_ = info.si_code == CLD_EXITED ? info.si_status : -1;
        }
    }
    // Kills the child, with its group when it leads one, whether or not it has ended.
    void kill() const { ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL); }
    // The exit status once ended, or -1 when it ended otherwise.
    [[nodiscard]] int exitStatus() const { return exitStatus_; }

private:
    pid_t pid_;
    bool ownGroup_;
    UniqueFd exitFd_;
    bool exited_ = false;
    int exitStatus_ = -1;
};

// A child on our terminal stays in our process group: in a group of its own it would be a
// background job there, stopped when it reads (or, with tostop, writes) the terminal.
bool sharesTerminal(const ToolOptions& options) {
    if (options.inheritStdio)
        return ::isatty(STDIN_FILENO) != 0 || ::isatty(STDOUT_FILENO) != 0 || ::isatty(STDERR_FILENO) != 0;
    return options.inheritStdin && ::isatty(STDIN_FILENO) != 0;
}

// A posix_spawn argument object, destroyed on every path.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { Init(&object_); }
    ~SpawnObject() { Destroy(&object_); }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    T* get() { return &object_; }

private:
    T object_{};
};
using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

}  // namespace

ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                std::chrono::milliseconds timeout, const ToolOptions& options) {
    ToolRun run;
    if (program.empty()) {
        run.launchError = "no program given";
        return run;
    }
    // One capture per pipe: standard output, then standard error when it is asked for.
    struct Capture {
        UniqueFd readEnd;
        UniqueFd writeEnd;
        std::string* text = nullptr;
        size_t limit = 0;
    };
    Capture captures[2];
    const size_t used = options.inheritStdio ? 0 : options.captureErrors ? 2 : 1;
    captures[0].text = &run.output;
    captures[0].limit = options.maxOutput;
    captures[1].text = &run.errors;
    captures[1].limit = kMaxToolOutput;
    for (size_t i = 0; i < used; ++i) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            run.launchError = std::system_category().message(errno);
            return run;
        }
        captures[i].readEnd = UniqueFd(pipeFds[0]);
        captures[i].writeEnd = UniqueFd(pipeFds[1]);
    }

    FileActions actions;
    if (!options.inheritStdio) {
        if (!options.inheritStdin)
            posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(actions.get(), captures[0].writeEnd.get(), STDOUT_FILENO);
        if (options.captureErrors)
            posix_spawn_file_actions_adddup2(actions.get(), captures[1].writeEnd.get(), STDERR_FILENO);
        else
            posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const bool ownGroup = !sharesTerminal(options);
    SpawnAttributes attributes;
    if (ownGroup) {
        posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    const ChildEnvironmentBlock environment;
    pid_t pid = -1;
    if (const int error =
            posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environment.get());
        error != 0) {
        run.launchError = std::system_category().message(error);
        return run;
    }
    run.started = true;
    Child child(pid, ownGroup);
    for (auto& capture : captures)
        capture.writeEnd.reset();

    // The bound covers the child's whole life, not only its output: one that closes its output
    // and lingers is killed at the deadline all the same.
    const auto deadline = SteadyClock::now() + timeout;
    const auto open = [&] {
        return std::any_of(std::begin(captures), std::end(captures), [](const Capture& c) { return bool(c.readEnd); });
    };
    char buffer[65536];
    while (open() || child.running()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            child.kill();
            return run;  // the child is reaped on the way out
        }
        pollfd fds[3];
        Capture* polled[3] = {};
        nfds_t count = 0;
        for (auto& capture : captures) {
            if (!capture.readEnd) continue;
            polled[count] = &capture;
            fds[count++] = {capture.readEnd.get(), POLLIN, 0};
        }
        if (child.running() && child.exitFd() >= 0) fds[count++] = {child.exitFd(), POLLIN, 0};
        const bool napping = child.running() && child.exitFd() < 0;
        const auto wait = napping ? std::min(left, kExitPollInterval) : left;
        const int ready = ::poll(fds, count, static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) {
            for (auto& capture : captures)
                capture.readEnd.reset();
        }
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            Capture* capture = polled[i];
            if (capture == nullptr || fds[i].revents == 0) continue;
            const ssize_t n = ::read(capture->readEnd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                capture->readEnd.reset();
            } else {
                const size_t room = capture->limit - std::min(capture->limit, capture->text->size());
                capture->text->append(buffer, std::min(room, static_cast<size_t>(n)));
            }
        }
        if (child.running()) child.checkExit();
    }
    run.exitStatus = child.exitStatus();
    return run;
}

}  // namespace tervix::platform::tools
