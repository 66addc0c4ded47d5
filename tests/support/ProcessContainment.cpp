#include "tests/support/ProcessContainment.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "tests/support/FallbackSandbox.h"

namespace tervix::testing {
namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;

std::string& movedInto() {
    static std::string folder;
    return folder;
}

// The test program's pid, which names its network namespaces; 0 before it was contained.
pid_t& containedProgram() {
    static pid_t pid = 0;
    return pid;
}

// Where `ip netns` keeps the namespaces it names.
constexpr const char* kNamedNamespaces = "/run/netns";

// This process's cgroup folder in the cgroup v2 hierarchy; "" when that is not mounted.
std::string ownCgroupFolder() {
    std::string path;
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    }
    if (path.empty()) return {};
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS...] - TYPE SOURCE OPTIONS
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        // A mount of part of the hierarchy shows only the cgroups below its root.
        if (root == "/") return mountPoint + path;
        if (path.rfind(root, 0) == 0 && (path.size() == root.size() || path[root.size()] == '/')) {
            return mountPoint + path.substr(root.size());
        }
    }
    return {};
}

bool writeAt(int dir, const char* name, std::string_view text) {
    UniqueFd file(::openat(dir, name, O_WRONLY | O_CLOEXEC));
    return file && ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The folders in `dir`: a cgroup's folders are the cgroups below it.
std::vector<std::string> subfolders(int dir) {
    std::vector<std::string> names;
    const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return names;
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(copy));
    if (!listing) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (entry->d_type == DT_DIR && name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

// The pids listed in the cgroup `dir` and below it.
std::vector<pid_t> listedProcesses(int dir) {
    std::vector<pid_t> pids;
    std::ifstream procs("/proc/self/fd/" + std::to_string(dir) + "/cgroup.procs");
    for (pid_t pid = 0; procs >> pid;)
        pids.push_back(pid);
    for (const auto& name : subfolders(dir)) {
        const UniqueFd below(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!below) continue;
        const auto more = listedProcesses(below.get());
        pids.insert(pids.end(), more.begin(), more.end());
    }
    return pids;
}

// The state letter and process group of `pid` from /proc; nothing once it has gone.
struct ProcessStat {
    char state = '?';
    pid_t group = 0;
};
std::optional<ProcessStat> processStat(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // PID (COMMAND) STATE PPID PGRP ...: the command may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcessStat out;
    pid_t parent = 0;
    if (!(fields >> out.state >> parent >> out.group)) return std::nullopt;
    return out;
}

// The members of the process group `group`.
std::vector<pid_t> groupMembers(pid_t group) {
    std::vector<pid_t> pids;
    std::unique_ptr<DIR, DirCloser> listing(::opendir("/proc"));
    while (listing) {
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) break;
        pid_t pid = 0;
        const std::string_view name = entry->d_name;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{}) continue;
        if (const auto stat = processStat(pid); stat && stat->group == group) pids.push_back(pid);
    }
    return pids;
}

// Says in `said` which processes the test program `program` left running, which the watcher kills.
void reportLeft(std::string& said, pid_t program, const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
        // The program itself, and processes that have ended but are not yet reaped, run nothing.
        const auto stat = processStat(pid);
        if (pid == program || !stat || stat->state == 'Z') continue;
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        while (!command.empty() && command.back() == ' ')
            command.pop_back();
        // A process between fork and exec, or a kernel-side one, has no command line: its name.
        if (command.empty()) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::getline(comm, command);
            command = "[" + command + "]";
        }
        if (command.size() > 300) command = command.substr(0, 300) + "...";
        said += "test watcher: killed process " + std::to_string(pid) + " (" + command +
                ") left running by test program " + std::to_string(program) + "\n";
    }
}

// Removes the named network namespaces of the test program `program`, saying which in `said`.
void removeNamespaces(std::string& said, pid_t program) {
    const std::string prefix = "tervix-t" + std::to_string(program) + "-";
    std::vector<std::string> names;
    if (std::unique_ptr<DIR, DirCloser> listing(::opendir(kNamedNamespaces)); listing) {
        while (const dirent* entry = ::readdir(listing.get())) {
            if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
        }
    }
    for (const auto& name : names) {
        // What `ip netns del` does: the namespace ends once nothing mounts or runs in it.
        const std::string path = std::string(kNamedNamespaces) + "/" + name;
        (void)::umount2(path.c_str(), MNT_DETACH);
        if (::unlink(path.c_str()) != 0) continue;
        said += "test watcher: removed network namespace " + name + " left by test program " + std::to_string(program) +
                "\n";
    }
}

// Kills every process listed in the cgroup `dir` and below it, for kernels without cgroup.kill.
void killListed(int dir) {
    std::ifstream procs("/proc/self/fd/" + std::to_string(dir) + "/cgroup.procs");
    for (pid_t pid = 0; procs >> pid;)
        ::kill(pid, SIGKILL);
    for (const auto& name : subfolders(dir)) {
        const UniqueFd below(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (below) killListed(below.get());
    }
}

// Removes the cgroup `name` in `parent` with the cgroups below it; false while any of them
// still holds a process.
bool removeCgroupTree(int parent, const std::string& name) {
    const UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno == ENOENT;
    for (const auto& below : subfolders(dir.get()))
        (void)removeCgroupTree(dir.get(), below);
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Kills everything in the cgroup and below it, and removes them once their processes are gone.
void killCgroup(int parent, const std::string& name, std::string& said, pid_t program) {
    const UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    reportLeft(said, program, listedProcesses(dir.get()));
    const bool killedAll = writeAt(dir.get(), "cgroup.kill", "1");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A process forked while the list was read is caught on the next round.
        if (!killedAll) killListed(dir.get());
        if (removeCgroupTree(parent, name)) return;
        std::this_thread::sleep_for(5ms);
    }
}

// What the test program chose, as the watcher reads it from the pipe.
constexpr char kCgroup = 'c';
constexpr char kGroup = 'g';
constexpr char kNone = 'n';

void closeAllBut(std::initializer_list<int> kept) {
    std::vector<int> open;
    if (std::unique_ptr<DIR, DirCloser> listing(::opendir("/proc/self/fd")); listing) {
        while (const dirent* entry = ::readdir(listing.get())) {
            int fd = -1;
            const std::string_view name = entry->d_name;
            if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc{}) open.push_back(fd);
        }
    }
    for (const int fd : open) {
        if (fd > STDERR_FILENO && std::find(kept.begin(), kept.end(), fd) == kept.end()) ::close(fd);
    }
}

// Adds the folders told on `folders` (tellTestFoldersTo) to `made`; false once no process of
// the program is left to tell more.
bool receiveFolders(int folders, std::set<std::string>& made) {
    char name[PATH_MAX];
    for (;;) {
        const ssize_t n = ::recv(folders, name, sizeof name, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        made.emplace(name, static_cast<size_t>(n));
    }
}

// The watcher: waits for the test program to end, then kills what it left, removes its
// network namespaces and its temporary folders, and says what it had to kill and remove.
[[noreturn]] void watch(int testProgram, int choice, int folders, int parent, const std::string& name, pid_t group,
                        const std::string& sandboxFolder) {
    ::prctl(PR_SET_NAME, "test-reaper");
    // The program's standard error, for the report: CTest reads it until every holder has
    // closed it, which the watcher does moments after the program has ended. A time-out that
    // ends CTest with the program leaves nobody reading it: the report then fails, never the
    // watcher, and it is written only once everything is done.
    ::signal(SIGPIPE, SIG_IGN);
    const int report = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    closeAllBut({testProgram, choice, folders, parent, report});
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        ::dup2(null, fd);
    char chosen = kNone;
    ssize_t n = 0;
    do {
        n = ::read(choice, &chosen, 1);
    } while (n < 0 && errno == EINTR);
    // A program that died before it had chosen may already be in its cgroup.
    if (n != 1) chosen = parent >= 0 ? kCgroup : kNone;
    // The program's folders are taken as they are made: their names stay with the watcher alone.
    std::set<std::string> made;
    if (!sandboxFolder.empty()) made.insert(sandboxFolder);
    pollfd waits[2] = {{testProgram, POLLIN, 0}, {folders, POLLIN, 0}};
    for (;;) {
        waits[0].revents = waits[1].revents = 0;
        if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
        if (waits[1].revents != 0 && !receiveFolders(folders, made)) waits[1].fd = -1;
        if (waits[0].revents != 0) break;
    }
    std::string said;
    if (chosen == kCgroup) killCgroup(parent, name, said, group);
    if (chosen == kGroup) {
        reportLeft(said, group, groupMembers(group));
        ::kill(-group, SIGKILL);
    }
    // Once nothing of the program runs, nothing can write to its folders or hold its namespaces.
    removeNamespaces(said, group);
    // A process that runs under the program's pid again is another program, whose folders these are.
    (void)receiveFolders(folders, made);
    if (const auto stat = processStat(group); !stat || stat->state == 'Z') {
        said += removeTestFolders(group, made, sandboxFolder);
    }
    (void)!::write(report, said.data(), said.size());
    ::_exit(0);
}

// The cgroup above `own` that is no test program's: a test program that a test of another runs
// is in that other's cgroup, and its watcher, moved up to here, outlives that cgroup's kill to
// clean up after it. "" when `own` is no test program's.
std::string watcherCgroup(const std::string& own) {
    std::string_view up = own;
    for (auto slash = up.rfind('/'); slash != std::string_view::npos && slash > 0; slash = up.rfind('/')) {
        if (!up.substr(slash + 1).starts_with("tervix-test-")) break;
        up = up.substr(0, slash);
    }
    return up.size() == own.size() ? std::string() : std::string(up);
}

// Makes this program the leader of a process group of its own, unless it runs in a terminal's
// foreground, where that would take it out of reach of the terminal's Ctrl-C.
bool leadProcessGroup() {
    if (::getpgrp() == ::getpid()) return true;
    if (::isatty(STDIN_FILENO) != 0 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp()) return false;
    return ::setpgid(0, 0) == 0;
}

std::string uniqueCgroupName() {
    std::uint32_t salt = 0;
    (void)::getrandom(&salt, sizeof salt, 0);
    std::ostringstream name;
    name << "tervix-test-" << ::getpid() << '-' << std::hex << salt;
    return name.str();
}

}  // namespace

Containment containTestProcesses(const std::string& sandboxFolder) {
    const char* asked = std::getenv("TERVIX_TEST_CONTAINMENT");
    const bool groupAsked = asked != nullptr && std::string_view(asked) == "group";

    // The cgroup is made first and entered only once the watcher runs outside it.
    const std::string running = ownCgroupFolder();
    const std::string own = groupAsked ? std::string() : running;
    UniqueFd parent(own.empty() ? -1 : ::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string watcherAt = watcherCgroup(running);
    const UniqueFd watcherParent(watcherAt.empty() ? -1
                                                   : ::open(watcherAt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = uniqueCgroupName();
    if (parent && ::mkdirat(parent.get(), name.c_str(), 0755) != 0) parent.reset();

    const UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    int choice[2] = {-1, -1};
    int folders[2] = {-1, -1};
    if (!self || ::pipe2(choice, O_CLOEXEC) != 0 ||
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, folders) != 0) {
        if (parent) ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
        return Containment::none;
    }
    UniqueFd choiceRead(choice[0]), choiceWrite(choice[1]), foldersHeard(folders[0]), foldersTold(folders[1]);
    const pid_t group = ::getpid();
    containedProgram() = group;
    const pid_t intermediate = ::fork();
    if (intermediate == 0) {
        // A new session and a second fork: the watcher is nobody's child here, so a time-out
        // that kills this program's tree of children leaves it running to clean up.
        ::setsid();
        if (watcherParent) (void)writeAt(watcherParent.get(), "cgroup.procs", "0");
        if (::fork() == 0) {
            choiceWrite.reset();
            foldersTold.reset();
            watch(self.get(), choiceRead.get(), foldersHeard.get(), parent ? parent.get() : -1, name, group,
                  sandboxFolder);
        }
        ::_exit(0);
    }
    choiceRead.reset();
    foldersHeard.reset();
    if (intermediate > 0) {
        ::waitpid(intermediate, nullptr, 0);
        // Held for the program's life, by it and the processes it forks.
        tellTestFoldersTo(foldersTold.release());
    }

    Containment chosen = Containment::none;
    if (intermediate > 0 && parent) {
        const UniqueFd cgroup(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (cgroup && writeAt(cgroup.get(), "cgroup.procs", "0")) {
            chosen = Containment::cgroup;
            movedInto() = (own.ends_with('/') ? own : own + "/") + name;
        }
    }
    if (chosen == Containment::none && parent) ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    if (chosen == Containment::none && intermediate > 0 && leadProcessGroup()) chosen = Containment::processGroup;
    const char code = chosen == Containment::cgroup ? kCgroup : chosen == Containment::processGroup ? kGroup : kNone;
    (void)!::write(choiceWrite.get(), &code, 1);
    return chosen;
}

const std::string& containmentCgroup() {
    return movedInto();
}

pid_t testProgram() {
    return containedProgram() != 0 ? containedProgram() : ::getpid();
}

std::string namespaceName(std::string_view tag) {
    return "tervix-t" + std::to_string(testProgram()) + "-" + std::string(tag);
}

}  // namespace tervix::testing
