// A test program killed outright (what a CTest time-out does) takes with it what it started,
// its network namespaces, its sandbox and the temporary folders a daemon of it made again, and
// says what it had to kill and remove: the test program here runs itself as a child that starts
// a daemon, makes a namespace and is then SIGKILLed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FallbackSandbox.h"
#include "tests/support/Fork.h"
#include "tests/support/ProcessContainment.h"
#include "tests/support/RemoveTree.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

extern char** environ;

namespace tervix {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

constexpr uid_t kNobody = 65534;

// Run by the test below as a program of its own: starts `sleep` as a daemon (a session of its
// own and no parent, when TERVIX_TEST_DETACH is set) or as a plain child, which first writes a
// lock file into a temporary folder the test has already removed; makes a named network
// namespace where it may, writes a log line with no sandbox of its own, runs a contained program
// where it has a cgroup, writes the daemon's pid, this program's cgroup, its sandbox root,
// namespace ("" for none), the folder made again and the contained program's sandbox root ("" for
// none) to TERVIX_TEST_REPORT, and waits to be killed.
TEST(ProcessContainment, DISABLED_StartsADaemonAndWaitsToBeKilled) {
    const char* report = std::getenv("TERVIX_TEST_REPORT");
    ASSERT_NE(report, nullptr);
    const bool detach = std::getenv("TERVIX_TEST_DETACH") != nullptr;
    std::optional<testing::TempDir> removed(std::in_place);
    const std::string madeAgain = removed->path();
    const std::string lockFolder = madeAgain + "/root";
    const std::string lock = lockFolder + "/late.lock";
    int pipe[2], go[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    UniqueFd pidRead(pipe[0]), pidWrite(pipe[1]), goRead(go[0]), goWrite(go[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        if (detach) {
            ::setsid();
            if (::fork() != 0) ::_exit(0);
        }
        const pid_t self = ::getpid();
        (void)!::write(pidWrite.get(), &self, sizeof self);
        goWrite.reset();
        char byte = 0;
        if (::read(goRead.get(), &byte, 1) == 1) {
            (void)::mkdir(madeAgain.c_str(), 0755);
            (void)::mkdir(lockFolder.c_str(), 0755);
            (void)::close(::open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        }
        ::execlp("sleep", "sleep", "600", nullptr);
        ::_exit(127);
    }
    pidWrite.reset();
    pid_t daemon = 0;
    const auto announced = testing::receiveExactly(pidRead.get(), sizeof daemon);
    ASSERT_EQ(announced.size(), sizeof daemon);
    std::memcpy(&daemon, announced.data(), sizeof daemon);
    removed.reset();
    ASSERT_EQ(::write(goWrite.get(), "1", 1), 1);
    ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(lock); }, 10s));
    std::string netns = testing::namespaceName("left");
    if (::geteuid() != 0 || testing::runChild({"ip", "netns", "add", netns}).exitCode != 0) netns.clear();
    platform::Logger("dev.tervix.test", "containment").error("a line of a test without a sandbox");
    // In a cgroup, a test program this one runs, with a sandbox root of its own: its watcher
    // lives in this program's cgroup until it moves out.
    std::optional<testing::BackgroundProcess> nested;
    std::string nestedRoot;
    if (!testing::containmentCgroup().empty()) {
        const std::string told = std::string(report) + ".nested";
        const std::string contained = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "contained";
        nested.emplace(std::vector<std::string>{contained, "sh", "-c",
                                                "printf %s \"$TERVIX_SANDBOX_ROOT\" >\"$0.part\" && mv \"$0.part\" "
                                                "\"$0\" && exec sleep 600",
                                                told},
                       "", std::vector<std::string>{"TERVIX_SANDBOX_ROOT=", "PATH=/usr/bin:/bin"});
        ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(told); }, 10s));
        nestedRoot = testing::readFile(told);
    }
    const std::string written = std::string(report) + ".part";
    testing::writeFile(written, std::to_string(daemon) + "\n" + testing::containmentCgroup() + "\n" +
                                    platform::paths::sandboxRoot() + "\n" + netns + "\n" + madeAgain + "\n" +
                                    nestedRoot + "\n");
    std::filesystem::rename(written, report);
    std::this_thread::sleep_for(120s);
}

// This program's environment but with no sandbox root, so that a test program or `contained`
// run in it makes one of its own, as under CTest.
std::vector<std::string> environmentWithoutSandboxRoot() {
    std::vector<std::string> environment{"TERVIX_SANDBOX_ROOT="};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with("TERVIX_SANDBOX_ROOT=")) environment.emplace_back(*entry);
    }
    return environment;
}

// Whether the process behind `pidfd` ends within `limit`.
bool endsWithin(int pidfd, std::chrono::milliseconds limit) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
}

TEST(ProcessContainment, AKilledTestProgramTakesItsDaemonsWithIt) {
    struct Case {
        const char* name;
        bool detach;      // the daemon leaves this program's process group and tree
        const char* how;  // TERVIX_TEST_CONTAINMENT
        bool unread;      // the reader of its standard error ends first, as CTest does under a time-out
    };
    // The process group first: it holds wherever the cgroup cannot be had.
    const Case cases[] = {
        {"a child in the program's process group", false, "group", false},
        {"a child in the program's process group, its output no longer read", false, "group", true},
        {"a detached daemon in the program's cgroup", true, "", false},
        {"a detached daemon in the program's cgroup, its output no longer read", true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.detach && testing::containmentCgroup().empty()) {
            GTEST_SKIP() << "needs a cgroup (v2) it can make: root and a writable cgroup hierarchy";
        }
        testing::TempDir dir;
        const std::string report = dir / "report";
        // The program's standard error is a pipe: it ends once the program, its daemon and its
        // watcher have all closed it, so the watcher has said all it had to say.
        const std::string output = dir / "stderr";
        ASSERT_EQ(::mkfifo(output.c_str(), 0600), 0);
        UniqueFd outputRead(::open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(outputRead);
        std::vector<std::string> environment = environmentWithoutSandboxRoot();
        environment.push_back("TERVIX_TEST_REPORT=" + report);
        environment.push_back(std::string("TERVIX_TEST_CONTAINMENT=") + c.how);
        if (c.detach) environment.emplace_back("TERVIX_TEST_DETACH=1");
        // As CTest starts it, with SIGPIPE's default action, which this program ignores.
        testing::BackgroundProcess program(
            {"env", "--default-signal=PIPE", "sh", "-c", "exec \"$0\" \"$1\" \"$2\" 2>\"$3\"",
             std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ProcessContainment.DISABLED_*",
             "--gtest_also_run_disabled_tests", output},
            "", environment);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(report); }, 20s))
            << "the program did not start its daemon";
        auto reported = testing::lines(testing::readFile(report));
        reported.resize(6);
        const UniqueFd daemon(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(reported[0]), 0)));
        ASSERT_TRUE(daemon) << "the daemon ended on its own";
        EXPECT_EQ(reported[1].empty(), !c.detach) << reported[1];

        const pid_t killed = program.pid();
        const std::string folders =
            std::filesystem::temp_directory_path().string() + "/tervix-test-" + std::to_string(killed) + "-";
        // A folder of the program's name that another user made in a temporary folder open to all
        // is theirs, and stays.
        const std::string others = folders + "others";
        const bool othersMade =
            ::geteuid() == 0 && testing::asUser(kNobody, [&] {
                return ::mkdir(others.c_str(), 0755) == 0 &&
                       ::close(::open((others + "/kept").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) == 0;
            });
        if (c.unread) outputRead.reset();
        ::kill(killed, SIGKILL);
        ASSERT_TRUE(program.waitForExit(10s));
        const bool ended = endsWithin(daemon.get(), 10s);
        EXPECT_TRUE(ended) << "the daemon outlived the program that started it";
        if (!ended) ::syscall(SYS_pidfd_send_signal, daemon.get(), SIGKILL, nullptr, 0);
        if (!reported[1].empty()) {
            EXPECT_TRUE(testing::waitFor([&] { return !std::filesystem::exists(reported[1]); }, 10s))
                << reported[1] << " was left behind";
        }
        for (const auto& folder : {reported[2], reported[4]}) {
            ASSERT_TRUE(folder.starts_with(folders)) << folder;
            EXPECT_TRUE(testing::waitFor([&] { return !std::filesystem::exists(folder); }, 10s))
                << folder << " was left behind";
        }
        if (!reported[5].empty()) {
            EXPECT_TRUE(testing::waitFor([&] { return !std::filesystem::exists(reported[5]); }, 10s))
                << "the sandbox root " << reported[5] << " of the test program it ran was left behind";
        }
        if (othersMade) {
            EXPECT_TRUE(std::filesystem::exists(others + "/kept")) << "another user's folder was removed";
            testing::removeTree(others);
        }
        if (!reported[3].empty()) {
            EXPECT_TRUE(testing::waitFor([&] { return !std::filesystem::exists("/run/netns/" + reported[3]); }, 10s))
                << "its namespace was left behind";
            (void)testing::runChild({"ip", "netns", "del", reported[3]});
        }
        if (c.unread) continue;
        const std::string said = testing::receiveToEnd(outputRead.get(), 20s);
        EXPECT_NE(said.find("test watcher: removed " + reported[4] + " left by test program " + std::to_string(killed)),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("test watcher: removed " + reported[2]), std::string::npos) << said;
        EXPECT_EQ(said.find(others), std::string::npos) << said;
        EXPECT_NE(said.find("test watcher: killed process " + reported[0] +
                            " (sleep 600) left running by test program " + std::to_string(killed)),
                  std::string::npos)
            << said;
        if (!reported[3].empty()) {
            EXPECT_NE(said.find("test watcher: removed network namespace " + reported[3]), std::string::npos) << said;
        }
    }
}

// The processes in the cgroup folder `cgroup` and in the cgroups below it.
std::vector<pid_t> processesIn(const std::filesystem::path& cgroup) {
    std::vector<pid_t> pids;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(cgroup, ignored)) {
        if (entry.path().filename() != "cgroup.procs") continue;
        for (const auto& line : testing::lines(testing::readFile(entry.path())))
            pids.push_back(std::stoi(line));
    }
    return pids;
}

// The value of `name` in the environment `pid` started its program with; nothing when it had none.
std::optional<std::string> startedWith(pid_t pid, std::string_view name) {
    const std::string environment = testing::readFile("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0, end = 0; at < environment.size(); at = end + 1) {
        end = std::min(environment.find('\0', at), environment.size());
        const std::string_view entry(environment.data() + at, end - at);
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
    }
    return std::nullopt;
}

// Whether a named network namespace on the host, or a process, still holds the network namespace
// with the inode `inode`.
bool networkNamespaceHeld(ino_t inode) {
    std::error_code ignored;
    for (const auto& folder : {std::string("/run/netns"), std::string("/proc")}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
            struct stat held {};
            const std::string path = folder == "/proc" ? entry.path().string() + "/ns/net" : entry.path().string();
            if (::stat(path.c_str(), &held) == 0 && held.st_ino == inode) return true;
        }
    }
    return false;
}

// A whole-program script that CTest cuts at its time limit (SIGKILL to `contained`, which became
// the script's bash) leaves nothing: no process, no folder it made, no network namespace. Each is
// cut once it holds them: the install test once it fills its sandbox root, the demonstration's
// test at its first namespace, beside its work folder that holds the runs' sandboxes.
TEST(ProcessContainment, AScriptCutByItsTimeLimitLeavesNothing) {
    if (::geteuid() != 0 || testing::containmentCgroup().empty()) {
        GTEST_SKIP() << "needs root (the scripts' namespaces) and a cgroup (v2) it can make";
    }
    struct Case {
        const char* script;
        // The script's folder: named by `variable` in the environment of one of its processes,
        // where `made` says the value is the folder (the script's own TMPDIR given).
        const char* variable;
        bool (*made)(const std::string& value, const std::string& ownTemporary);
        const char* netns;  // its namespace's name before the script's pid; "" for none
    };
    const Case cases[] = {
        {"install_uninstall.sh", "TERVIX_SANDBOX_ROOT",
         [](const std::string& value, const std::string&) {
             return std::filesystem::path(value).filename().string().starts_with("tervix-install-");
         },
         ""},
        {"demo_run.sh", "TMPDIR", [](const std::string& value, const std::string& own) { return value != own; },
         "tervix-demo-test-"},
    };
    std::vector<std::string> environment = environmentWithoutSandboxRoot();
    environment.push_back("TERVIX_BIN_DIR=" + testing::binDir());
    environment.push_back("TERVIX_SOURCE_DIR=" + testing::sourceDir());
    const std::string contained = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "contained";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        testing::BackgroundProcess script({contained, "bash", testing::sourceDir() + "/tests/e2e/" + c.script}, "",
                                          environment);
        ASSERT_TRUE(script.started());
        const pid_t pid = script.pid();
        const std::string netns = *c.netns == '\0' ? "" : c.netns + std::to_string(pid);
        std::filesystem::path cgroup;
        std::string folder, ownTemporary;
        ino_t netnsInode = 0;
        const bool held = testing::waitFor(
            [&] {
                std::error_code ignored;
                for (const auto& entry : std::filesystem::directory_iterator(testing::containmentCgroup(), ignored)) {
                    if (entry.path().filename().string().starts_with("tervix-test-" + std::to_string(pid) + "-")) {
                        cgroup = entry.path();
                    }
                }
                // Once `contained` has become the script, its TMPDIR is the script's.
                std::error_code running;
                if (cgroup.empty() ||
                    std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", running) == contained) {
                    return false;
                }
                ownTemporary = startedWith(pid, "TMPDIR").value_or("");
                for (const pid_t process : processesIn(cgroup)) {
                    const auto value = startedWith(process, c.variable);
                    if (value && c.made(*value, ownTemporary)) folder = *value;
                }
                struct stat made {};
                if (!netns.empty()) {
                    // In the mount namespace of the script, wherever that keeps its named ones.
                    if (::stat(("/proc/" + std::to_string(pid) + "/root/run/netns/" + netns).c_str(), &made) != 0) {
                        return false;
                    }
                    netnsInode = made.st_ino;
                }
                return !folder.empty() && std::filesystem::exists(folder);
            },
            120s);
        ASSERT_TRUE(held) << "the script never held its folder (" << folder << ") and namespace";

        ::kill(pid, SIGKILL);
        ASSERT_TRUE(script.waitForExit(10s));
        EXPECT_TRUE(testing::waitFor([&] { return !std::filesystem::exists(cgroup); }, 60s))
            << "processes of the script outlived it: " << testing::readFile(cgroup / "cgroup.procs");
        for (const auto& made : {folder, ownTemporary}) {
            if (made.empty()) continue;
            const bool gone = testing::waitFor([&] { return !std::filesystem::exists(made); }, 60s);
            EXPECT_TRUE(gone) << made << " was left behind";
            if (!gone) testing::removeTree(made);
        }
        if (netnsInode != 0) {
            const bool gone = testing::waitFor([&] { return !networkNamespaceHeld(netnsInode); }, 20s);
            EXPECT_TRUE(gone) << "its network namespace " << netns << " was left behind";
            if (!gone) (void)testing::runChild({"ip", "netns", "del", netns});
        }
    }
}

// The watcher removes a folder its program told it of only while it is a folder of the watcher's
// own uid: in a temporary folder others may write to, another user's folder under a told name
// (the program had removed its own) and another user's link there, to a folder of the watcher's
// uid, both stay, and so does what they hold or name.
TEST(ProcessContainment, TheWatcherRemovesOnlyTheProgramsOwnFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the folders and links are uid 65534's";
    struct Case {
        const char* name;
        bool others;   // made by uid 65534, not by the program
        bool link;     // a link to a folder of root's, `named`
        bool removed;  // the watcher removes it, and says so
    };
    const Case cases[] = {
        {"the program's own folder", false, false, true},
        {"another user's folder under the told name", true, false, false},
        {"another user's link under the told name", true, true, false},
    };
    // Open to all without the sticky bit, as a TMPDIR may be: another user's link there is followed
    // by whoever opens it without refusing links.
    testing::TempDir temporary;
    ASSERT_EQ(::chmod(temporary.path().c_str(), 0777), 0);
    testing::TempDir named;
    testing::writeFile(named / "kept", "x");
    const pid_t program = testing::testProgram();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string told =
            temporary / ("tervix-test-" + std::to_string(program) + "-" + std::to_string(&c - cases));
        const auto make = [&] {
            return c.link ? ::symlink(named.path().c_str(), told.c_str()) == 0
                          : ::mkdir(told.c_str(), 0755) == 0 &&
                                ::close(::open((told + "/kept").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)) == 0;
        };
        ASSERT_TRUE(c.others ? testing::asUser(kNobody, make) : make());

        const std::string said = testing::removeTestFolders(program, {told}, "");
        EXPECT_EQ(std::filesystem::exists(told + "/kept"), !c.removed);
        EXPECT_TRUE(std::filesystem::exists(named / "kept")) << "the watcher removed what a link names";
        EXPECT_EQ(said.find("test watcher: removed " + told + " left by test program " + std::to_string(program)) !=
                      std::string::npos,
                  c.removed)
            << said;
    }
}

}  // namespace
}  // namespace tervix
