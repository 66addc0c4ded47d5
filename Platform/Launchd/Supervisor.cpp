#include "Platform/Launchd/Supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/ProcessStart.h"
#include "Platform/PropertyList/PropertyList.h"

// C linkage, as <unistd.h> declares it wherever the two meet in one unit.
extern "C" char** environ;

namespace tervix::platform::launchd {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kMaxRequest = 64 * 1024;
constexpr milliseconds kHousekeepingInterval{1000};
constexpr milliseconds kClientIoTimeout{5000};
constexpr milliseconds kReplyTimeout{60000};
constexpr milliseconds kSupervisorStartLimit{5000};
constexpr milliseconds kGroupPollInterval{20};
// The running programs, so that the next supervisor of the folder can stop them when this one
// dies without stopping them itself.
constexpr const char* kChildrenFile = "children.json";

std::string ownDomain() {
    return "gui/" + std::to_string(::getuid());
}

// A folder only this user may enter; an existing one of ours is tightened, anyone else's refused.
bool makePrivate(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    return (st.st_mode & 077) == 0 || ::chmod(path.c_str(), 0700) == 0;
}

// A folder in which nobody but this user or root can create or rename an entry.
bool writableOnlyByOwner(const std::string& path) {
    struct stat st {};
    return path.starts_with("/") && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string bootId() {
    std::string id = fs::readFile("/proc/sys/kernel/random/boot_id").value_or("");
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back())))
        id.pop_back();
    return id;
}

// Put in each started program's environment with a value new for that start, and recorded with
// it: a process proves that it is the program or one of its children by carrying it.
constexpr std::string_view kMarkVariable = "TERVIX_SERVICE_MARK";

std::string newMark() {
    std::array<unsigned char, 16> bytes{};
    if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return "";
    std::string mark;
    for (const unsigned char byte : bytes) {
        mark += "0123456789abcdef"[byte >> 4];
        mark += "0123456789abcdef"[byte & 0xF];
    }
    return mark;
}

struct RecordedChild {
    pid_t pid = 0;
    std::uint64_t startTicks = 0;
    std::string mark;
};

// Whether `pid` runs as this supervisor's user and carries the mark of `child`'s start. Another
// user's environment cannot be read, and nobody else knows the mark.
bool carriesMark(pid_t pid, const RecordedChild& child) {
    if (child.mark.empty()) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st {};
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    const auto variables = fs::readFile(proc + "/environ");
    if (!variables) return false;
    const std::string entry = std::string(kMarkVariable) + "=" + child.mark;
    std::string_view rest = *variables;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find('\0'), rest.size());
        if (rest.substr(0, end) == entry) return true;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}

// Whether the living process `pid` belongs to the program `child` names: in the group it led,
// started after it, carrying its mark as this supervisor's user. A group whose leader has ended
// may have been given to another session since (a daemon's setsid takes a free number), so
// membership alone proves nothing.
bool isMember(pid_t pid, const RecordedChild& child) {
    const auto stat = processStat(pid);
    return stat && stat->group == child.pid && stat->state != 'Z' && stat->startTicks >= child.startTicks &&
           carriesMark(pid, child);
}

// The living members of the process group a recorded program led; none when its leader's number
// names a process started at another time, which took the number after the group had ended.
std::vector<pid_t> membersOf(const RecordedChild& child) {
    if (const auto leader = processStat(child.pid); leader && leader->startTicks != child.startTicks) return {};
    std::vector<pid_t> members;
    for (const auto& entry : fs::listDirectory("/proc").value_or(std::vector<fs::DirectoryEntry>{})) {
        if (entry.name.empty() ||
            !std::all_of(entry.name.begin(), entry.name.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            continue;
        const auto pid = static_cast<pid_t>(std::stol(entry.name));
        if (isMember(pid, child)) members.push_back(pid);
    }
    return members;
}

UniqueFd openPidFd(pid_t pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Signals each member itself, through a descriptor taken before it is checked once more, so a
// number reused in between is never signalled; true when there was any.
bool signalMembers(const RecordedChild& child, int sig) {
    bool any = false;
    for (const pid_t pid : membersOf(child)) {
        const UniqueFd process = openPidFd(pid);
        if (!process || !isMember(pid, child)) continue;
        any = true;
        (void)::syscall(SYS_pidfd_send_signal, process.get(), sig, nullptr, 0);
    }
    return any;
}

// Stops the programs that a supervisor of `directory` which died left running, as a boot-out
// stops them (SIGTERM to each group, SIGKILL after `exitTimeout`), so that loading them again
// never runs one label twice. A record of an earlier boot names nothing that still runs.
void stopLeftPrograms(const std::string& directory, milliseconds exitTimeout) {
    const std::string path = paths::join(directory, kChildrenFile);
    const auto text = fs::readFile(path, fs::Links::refuse);
    const auto record = text ? json::parseObject(*text) : std::nullopt;
    std::vector<RecordedChild> left;
    const auto* children = record ? json::getArray(*record, "children") : nullptr;
    if (children != nullptr && json::getString(*record, "boot") == bootId()) {
        for (const auto& child : *children) {
            const auto pid = child.is_object() ? json::getInt(child, "pid") : std::nullopt;
            const auto start = child.is_object() ? json::getInt(child, "start") : std::nullopt;
            const auto mark = child.is_object() ? json::getString(child, "mark") : std::nullopt;
            if (pid && start && mark && *pid > 1 && *start > 0)
                left.push_back({static_cast<pid_t>(*pid), static_cast<std::uint64_t>(*start), *mark});
        }
    }
    const auto signalLiving = [&](int sig) {
        bool any = false;
        for (const auto& child : left)
            any = signalMembers(child, sig) || any;
        return any;
    };
    for (const int sig : {SIGTERM, SIGKILL}) {
        if (!signalLiving(sig)) break;
        const auto deadline = SteadyClock::now() + exitTimeout;
        while (SteadyClock::now() < deadline &&
               std::any_of(left.begin(), left.end(), [](const auto& child) { return !membersOf(child).empty(); }))
            std::this_thread::sleep_for(kGroupPollInterval);
    }
    (void)fs::removeFile(path);
}

void setTimeouts(int fd, milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Everything until the peer shuts its side down; nothing on a time-out, an error or too much.
std::optional<std::string> receiveAll(int fd, size_t limit) {
    std::string data;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return data;
        if (data.size() + static_cast<size_t>(n) > limit) return std::nullopt;
        data.append(buffer, static_cast<size_t>(n));
    }
}

// The variables a started program inherits: how every program of ours finds its home, its
// sandbox and its stand-in tools; nothing else of the caller's environment leaks in.
std::vector<std::string> serviceEnvironment() {
    std::vector<std::string> out;
    for (const char* name : {"HOME", "USER", "LOGNAME", "TMPDIR", "TERVIX_PLATFORM_TOOLS"}) {
        if (auto value = environment().get(name)) out.push_back(std::string(name) + "=" + *value);
    }
    if (const std::string root = paths::sandboxRoot(); !root.empty()) out.push_back("TERVIX_SANDBOX_ROOT=" + root);
    out.push_back("PATH=" + environment().get("PATH").value_or("/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"));
    return out;
}

class SpawnAttributes {
public:
    SpawnAttributes() {
        posix_spawnattr_init(&attributes_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // A session of its own, default signal handling, stdio on /dev/null, started in "/".
    void detached() {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attributes_, &none);
        posix_spawnattr_setsigdefault(&attributes_, &all);
        posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions_, "/");
    }

    pid_t spawn(const std::vector<std::string>& arguments, char* const* env) {
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 1);
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions_, &attributes_, argv.data(), env) != 0) return -1;
        return pid;
    }

private:
    posix_spawnattr_t attributes_{};
    posix_spawn_file_actions_t actions_{};
};

// "gui/<uid>/<label>" → the label, when the domain is ours.
std::optional<std::string> labelOfTarget(std::string_view target) {
    const std::string prefix = ownDomain() + "/";
    if (!target.starts_with(prefix) || target.size() == prefix.size()) return std::nullopt;
    return std::string(target.substr(prefix.size()));
}

Reply failure(int status, std::string message) {
    return Reply{status, "", "launchctl: " + std::move(message) + "\n"};
}

Reply notServed(std::string_view target) {
    return failure(kStatusNotPermitted, "domain of " + std::string(target) + " is not served; only " + ownDomain());
}

// A command's target outside this user's domain: refused whether or not a supervisor runs.
std::optional<Reply> outsideOwnDomain(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return std::nullopt;
    const bool ours =
        arguments[0] == "bootstrap" ? arguments[1] == ownDomain() : labelOfTarget(arguments[1]).has_value();
    if (ours) return std::nullopt;
    return notServed(arguments[1]);
}

}  // namespace

std::optional<std::string> controlDirectory() {
    const uid_t uid = ::getuid();
    const std::string runtime = paths::hostPath("/run/user/" + std::to_string(uid));
    std::string directory;
    if (uid == 0) {
        // Root's programs are no login's: a folder of its own in /run, which only root can write.
        const std::string run = paths::hostPath("/run");
        if (!paths::sandboxRoot().empty() && !fs::makeDirectoriesWithMode(run, 0755)) return std::nullopt;
        directory = paths::join(run, "tervix-launchd");
    } else if (writableOnlyByOwner(runtime)) {
        directory = paths::join(runtime, "tervix-launchd");
    } else {
        // No runtime folder from the host: the user's home, never a shared temporary folder.
        directory = paths::join(paths::homeDirectory(), ".tervix-launchd");
    }
    if (!writableOnlyByOwner(std::string(paths::parentOf(directory))) || !makePrivate(directory)) return std::nullopt;
    return directory;
}

std::string controlSocketPath(const std::string& directory) {
    return paths::join(directory, "launchd.sock");
}

std::unique_ptr<Supervisor> Supervisor::open(const std::string& directory, SupervisorOptions options,
                                             std::string& why) {
    const std::string lockPath = paths::join(directory, "launchd.lock");
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        why = "cannot open " + lockPath + ": " + std::strerror(errno);
        return nullptr;
    }
    // The lock decides which of two supervisors started at once serves the folder.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        why = "another supervisor serves " + directory;
        return nullptr;
    }
    const std::string socketPath = controlSocketPath(directory);
    const auto address = socketAddress(socketPath);
    if (!address) {
        why = "control socket path too long: " + socketPath;
        return nullptr;
    }
    (void)::unlink(socketPath.c_str());  // left behind by a supervisor that died
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct stat st {};
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener.get(), 64) != 0 ||
        ::stat(socketPath.c_str(), &st) != 0) {
        why = "cannot serve " + socketPath + ": " + std::strerror(errno);
        return nullptr;
    }
    // Requests wait in the listen queue while the programs of a supervisor that died stop.
    stopLeftPrograms(directory, options.exitTimeout);
    return std::unique_ptr<Supervisor>(
        new Supervisor(directory, options, std::move(lock), std::move(listener), st.st_ino));
}

Supervisor::Supervisor(std::string directory, SupervisorOptions options, UniqueFd lock, UniqueFd listener,
                       ino_t socketInode)
    : directory_(std::move(directory)),
      options_(options),
      lock_(std::move(lock)),
      listener_(std::move(listener)),
      socketInode_(socketInode),
      bootId_(bootId()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_.reset(fds[0]);
        wakeWrite_.reset(fds[1]);
    }
}

Supervisor::~Supervisor() {
    // Only the record's strings can fail to be made here; the programs are signalled before.
    try {
        for (auto& [label, service] : services_)
            terminate(service);
        if (socketStillOurs()) (void)::unlink(controlSocketPath(directory_).c_str());
    } catch (const std::exception&) {
    }
}

void Supervisor::stop() {
    stopping_ = true;
    if (wakeWrite_) (void)!::write(wakeWrite_.get(), "x", 1);
}

bool Supervisor::socketStillOurs() const {
    struct stat st {};
    return ::lstat(controlSocketPath(directory_).c_str(), &st) == 0 && st.st_ino == socketInode_;
}

void Supervisor::run() {
    while (!stopping_) {
        auto wait = kHousekeepingInterval;
        std::vector<pollfd> fds{{wakeRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        const auto now = SteadyClock::now();
        for (auto& [label, service] : services_) {
            if (service.exitFd) fds.push_back({service.exitFd.get(), POLLIN, 0});
            if (service.restartAt)
                wait = std::clamp(std::chrono::ceil<milliseconds>(*service.restartAt - now), milliseconds(0), wait);
        }
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        if (ready < 0 && errno != EINTR) break;
        for (auto& [label, service] : services_)
            reapIfEnded(service);
        if (ready > 0 && (fds[1].revents & POLLIN) != 0) serveOne();
        restartDue();
        if (!socketStillOurs()) break;
    }
}

void Supervisor::serveOne() {
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) return;
    setTimeouts(client.get(), kClientIoTimeout);
    ucred peer{};
    socklen_t length = sizeof peer;
    Reply reply;
    // Only this user may start programs as this user, whatever the folder's mode lets through.
    if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
        reply = failure(kStatusNotPermitted, "not permitted for this user");
    } else if (const auto text = receiveAll(client.get(), kMaxRequest); !text) {
        return;
    } else {
        const auto request = json::parseObject(*text);
        reply = handle(request ? json::getStringArray(*request, "arguments").value_or(std::vector<std::string>{})
                               : std::vector<std::string>{});
    }
    const json::Value answer = {{"status", reply.status}, {"out", reply.out}, {"err", reply.err}};
    (void)sendAll(client.get(), json::dumpCompact(answer));
}

Reply Supervisor::handle(const std::vector<std::string>& arguments) {
    const std::string command = arguments.empty() ? "" : arguments[0];
    if (command == "bootstrap" && arguments.size() == 3) {
        if (auto refused = outsideOwnDomain(arguments)) return *refused;
        return bootstrap(arguments[2]);
    }
    if ((command == "bootout" || command == "print") && arguments.size() == 2) {
        const auto label = labelOfTarget(arguments[1]);
        if (!label) return notServed(arguments[1]);
        return command == "bootout" ? bootout(*label) : print(*label);
    }
    return failure(
        kStatusUsage,
        "usage: launchctl bootstrap gui/<uid> <plist> | bootout gui/<uid>/<label> | print gui/<uid>/<label>");
}

Reply Supervisor::bootstrap(const std::string& path) {
    const auto bytes = fs::readFile(path);
    if (!bytes) return failure(kStatusInvalidList, "bootstrap failed: " + path + ": cannot be read");
    const auto list = plist::parse(*bytes);
    if (!list || !list->dictionary())
        return failure(kStatusInvalidList, "bootstrap failed: " + path + ": not a valid property list");
    const auto* label = list->member("Label") ? list->member("Label")->string() : nullptr;
    if (label == nullptr || label->empty())
        return failure(kStatusInvalidList, "bootstrap failed: " + path + ": no Label");
    Service service;
    service.label = *label;
    if (const auto* program = list->member("ProgramArguments"); program && program->array()) {
        for (const auto& argument : *program->array())
            if (argument.string()) service.arguments.push_back(*argument.string());
    }
    if (service.arguments.empty() || service.arguments[0].empty() || service.arguments[0].front() != '/')
        return failure(kStatusInvalidList, "bootstrap failed: " + path + ": no absolute program in ProgramArguments");
    if (services_.contains(*label)) return failure(kStatusAlreadyLoaded, "bootstrap: " + *label + " already loaded");
    const auto flag = [&](std::string_view key) {
        const auto* value = list->member(key);
        return value != nullptr && std::holds_alternative<bool>(value->value) && std::get<bool>(value->value);
    };
    service.keepAlive = flag("KeepAlive");
    const bool runAtLoad = flag("RunAtLoad");
    auto& loaded = services_.emplace(*label, std::move(service)).first->second;
    if (runAtLoad || loaded.keepAlive) start(loaded);
    return {};
}

Reply Supervisor::bootout(const std::string& label) {
    const auto it = services_.find(label);
    if (it == services_.end()) return failure(kStatusNotLoaded, "bootout: no service " + label + " in " + ownDomain());
    terminate(it->second);
    services_.erase(it);
    return {};
}

Reply Supervisor::print(const std::string& label) const {
    const auto it = services_.find(label);
    if (it == services_.end()) return failure(kStatusNotLoaded, "print: no service " + label + " in " + ownDomain());
    const Service& service = it->second;
    std::string out = ownDomain() + "/" + label + " = {\n";
    out += service.pid > 0 ? "\tstate = running\n\tpid = " + std::to_string(service.pid) + "\n"
                           : "\tstate = not running\n";
    out += "\tprogram = " + service.arguments[0] + "\n";
    out += "\truns = " + std::to_string(service.runs) + "\n";
    if (service.lastExitStatus) out += "\tlast exit code = " + std::to_string(*service.lastExitStatus) + "\n";
    out += "}\n";
    return {0, out, ""};
}

void Supervisor::start(Service& service) {
    service.restartAt.reset();
    service.lastStart = SteadyClock::now();
    ++service.runs;
    std::vector<std::string> variables = serviceEnvironment();
    service.mark = newMark();
    variables.push_back(std::string(kMarkVariable) + "=" + service.mark);
    std::vector<char*> env;
    env.reserve(variables.size() + 1);
    for (auto& variable : variables)
        env.push_back(variable.data());
    env.push_back(nullptr);
    SpawnAttributes attributes;
    attributes.detached();
    service.pid = attributes.spawn(service.arguments, env.data());
    if (service.pid > 0) {
        service.exitFd = openPidFd(service.pid);
        // Unreaped, the child's stat stays readable even when it has already ended.
        const auto stat = processStat(service.pid);
        service.startTicks = stat ? stat->startTicks : 0;
        saveChildren();
        return;
    }
    // A program that cannot be started counts as one that exited at once.
    service.lastExitStatus = 127;
    if (service.keepAlive) service.restartAt = service.lastStart + options_.throttle;
}

void Supervisor::reapIfEnded(Service& service) {
    if (service.pid <= 0) return;
    int status = 0;
    const pid_t done = ::waitpid(service.pid, &status, WNOHANG);
    if (done == 0 || (done < 0 && errno == EINTR)) return;
    service.pid = -1;
    service.exitFd.reset();
    saveChildren();
    if (done > 0) service.lastExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (service.keepAlive) service.restartAt = std::max(SteadyClock::now(), service.lastStart + options_.throttle);
}

void Supervisor::restartDue() {
    const auto now = SteadyClock::now();
    for (auto& [label, service] : services_) {
        if (service.restartAt && *service.restartAt <= now && service.pid <= 0) start(service);
    }
}

void Supervisor::terminate(Service& service) {
    service.restartAt.reset();
    service.keepAlive = false;
    if (service.pid <= 0) return;
    // The whole session the program leads, so a shell wrapper takes its children along.
    const auto signal = [&](int sig) {
        (void)::kill(-service.pid, sig);
        (void)::kill(service.pid, sig);
    };
    signal(SIGTERM);
    const auto deadline = SteadyClock::now() + options_.exitTimeout;
    while (service.pid > 0 && SteadyClock::now() < deadline) {
        if (service.exitFd) {
            pollfd fd{service.exitFd.get(), POLLIN, 0};
            const auto left = std::chrono::ceil<milliseconds>(deadline - SteadyClock::now());
            (void)::poll(&fd, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        } else {
            std::this_thread::sleep_for(milliseconds(10));
        }
        reapIfEnded(service);
    }
    if (service.pid <= 0) return;
    signal(SIGKILL);
    int status = 0;
    while (::waitpid(service.pid, &status, 0) < 0 && errno == EINTR) {
    }
    service.pid = -1;
    service.exitFd.reset();
    service.lastExitStatus = 128 + SIGKILL;
    saveChildren();
}

void Supervisor::saveChildren() const {
    json::Value children = json::Value::array();
    for (const auto& [label, service] : services_) {
        if (service.pid > 0 && service.startTicks > 0)
            children.push_back(
                {{"label", label}, {"pid", service.pid}, {"start", service.startTicks}, {"mark", service.mark}});
    }
    const json::Value record = {{"boot", bootId_}, {"children", children}};
    (void)fs::replaceFile(paths::join(directory_, kChildrenFile), json::dumpCompact(record), 0600);
}

namespace {

UniqueFd connectTo(const std::string& path) {
    const auto address = socketAddress(path);
    if (!address) return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return {};
    return fd;
}

bool startSupervisor(const std::string& program) {
    SpawnAttributes attributes;
    attributes.detached();
    return attributes.spawn({program}, environ) > 0;
}

}  // namespace

Reply request(const std::vector<std::string>& arguments, const std::string& supervisorProgram) {
    if (auto refused = outsideOwnDomain(arguments)) return *refused;
    const auto directory = controlDirectory();
    if (!directory) return failure(kStatusNoSupervisor, "no private runtime folder for the service supervisor");
    const std::string path = controlSocketPath(*directory);
    UniqueFd connection = connectTo(path);
    if (!connection) {
        const bool loads = !arguments.empty() && arguments[0] == "bootstrap";
        // Nothing is loaded while no supervisor runs; only a bootstrap needs one started.
        if (!loads || !startSupervisor(supervisorProgram)) {
            if (!loads) return failure(kStatusNotLoaded, "no service is loaded in " + ownDomain());
            return failure(kStatusNoSupervisor, "cannot start the service supervisor " + supervisorProgram);
        }
        const auto deadline = SteadyClock::now() + kSupervisorStartLimit;
        while (!connection && SteadyClock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(20));
            connection = connectTo(path);
        }
        if (!connection) return failure(kStatusNoSupervisor, "the service supervisor did not answer at " + path);
    }
    setTimeouts(connection.get(), kReplyTimeout);
    json::Value list = json::Value::array();
    for (const auto& argument : arguments)
        list.push_back(argument);
    const json::Value message = {{"arguments", list}};
    if (!sendAll(connection.get(), json::dumpCompact(message)) || ::shutdown(connection.get(), SHUT_WR) != 0)
        return failure(kStatusNoSupervisor, "cannot reach the service supervisor");
    const auto text = receiveAll(connection.get(), 4 * kMaxRequest);
    const auto answer = text ? json::parseObject(*text) : std::nullopt;
    if (!answer || !json::getInt(*answer, "status"))
        return failure(kStatusNoSupervisor, "no answer from the service supervisor");
    return Reply{static_cast<int>(*json::getInt(*answer, "status")), json::getString(*answer, "out").value_or(""),
                 json::getString(*answer, "err").value_or("")};
}

}  // namespace tervix::platform::launchd
