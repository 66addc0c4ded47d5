#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"

// The per-user service supervisor behind the `launchctl` stand-in: it loads agent property
// lists into the domain gui/<uid>, starts each program and starts it again when it exits.
namespace tervix::platform::launchd {

// What one `launchctl` invocation prints and the status it exits with.
struct Reply {
    int status = 0;
    std::string out;
    std::string err;
};

// Exit statuses of the stand-in beyond 0.
inline constexpr int kStatusUsage = 64;
inline constexpr int kStatusInvalidList = 5;
inline constexpr int kStatusAlreadyLoaded = 17;
inline constexpr int kStatusNotLoaded = 113;
inline constexpr int kStatusNotPermitted = 1;
inline constexpr int kStatusNoSupervisor = 3;

struct SupervisorOptions {
    // Least time between two starts of one program, so a crashing agent cannot spin.
    std::chrono::milliseconds throttle{10000};
    // How long a booted-out program has between SIGTERM and SIGKILL.
    std::chrono::milliseconds exitTimeout{5000};
};

// The folder of this user's control socket, created 0700 when missing, below the sandbox root
// when one is set: root's is /run/tervix-launchd; another user's is tervix-launchd in the
// runtime folder /run/user/<uid> the host made at login, or else .tervix-launchd in the home
// folder. Each lies in a folder only its owner or root can write, so no other user can create
// it first; nothing when the folder is not this user's own and private, or cannot be made.
[[nodiscard]] std::optional<std::string> controlDirectory();
[[nodiscard]] std::string controlSocketPath(const std::string& directory);

class Supervisor {
public:
    // Takes the folder's lock and binds its control socket, then stops what a supervisor of the
    // folder that died left running: the processes that carry the mark it gave a program's start
    // and run as this user, never another session's group that took a recorded number. Nothing,
    // with `why`, when another supervisor already serves it or the socket cannot be made.
    static std::unique_ptr<Supervisor> open(const std::string& directory, SupervisorOptions options, std::string& why);
    ~Supervisor();  // stops every program it started
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Serves requests and restarts programs until stop() or until the control socket is
    // removed (the user's runtime folder went away).
    void run();
    void stop();

    // One `launchctl` command line (without the program name).
    Reply handle(const std::vector<std::string>& arguments);

private:
    struct Service {
        std::string label;
        std::vector<std::string> arguments;
        bool keepAlive = false;
        pid_t pid = -1;
        std::uint64_t startTicks = 0;  // with the pid, names the running program for the boot
        std::string mark;              // in its environment, so its children can be told apart
        UniqueFd exitFd;
        std::chrono::steady_clock::time_point lastStart{};
        std::optional<std::chrono::steady_clock::time_point> restartAt;
        std::optional<int> lastExitStatus;
        int runs = 0;
    };

    Supervisor(std::string directory, SupervisorOptions options, UniqueFd lock, UniqueFd listener, ino_t socketInode);
    Reply bootstrap(const std::string& path);
    Reply bootout(const std::string& label);
    Reply print(const std::string& label) const;
    void start(Service& service);
    void reapIfEnded(Service& service);
    void terminate(Service& service);
    void serveOne();
    void saveChildren() const;
    void restartDue();
    [[nodiscard]] bool socketStillOurs() const;

    std::string directory_;
    SupervisorOptions options_;
    UniqueFd lock_;
    UniqueFd listener_;
    ino_t socketInode_;
    std::string bootId_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::atomic<bool> stopping_{false};
    std::map<std::string, Service, std::less<>> services_;  // touched only by run()'s thread
};

// A `launchctl` command line sent to this user's supervisor, which is started first when none
// answers; `supervisorProgram` is the supervisor's executable.
[[nodiscard]] Reply request(const std::vector<std::string>& arguments, const std::string& supervisorProgram);

}  // namespace tervix::platform::launchd
