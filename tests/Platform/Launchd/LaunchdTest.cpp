// The per-user service supervisor, driven through the real `launchctl` stand-in program.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Launchd/Supervisor.h"
#include "Platform/Process/ProcessStart.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fork.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform::launchd {
namespace {

using namespace std::chrono_literals;

const std::string kLaunchctl = tervix::testing::binDir() + "/platform/launchctl";
const std::string kDomain = "gui/" + std::to_string(::getuid());

std::string plistWith(const std::string& members) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + members +
           "</dict>\n</plist>\n";
}

std::string agentList(const std::string& label, const std::string& script) {
    return plistWith("<key>Label</key><string>" + label +
                     "</string>\n<key>ProgramArguments</key><array><string>/bin/sh</string><string>-c</string>"
                     "<string>" +
                     script + "</string></array>\n<key>RunAtLoad</key><true/>\n<key>KeepAlive</key><true/>\n");
}

class LaunchdTest : public ::testing::Test {
protected:
    testing::ChildResult launchctl(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{kLaunchctl};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        testing::ChildOptions options;
        options.env = sandbox_.childEnvironment();
        options.env.push_back("TERVIX_TEST_CALLER_ONLY=1");
        return testing::runChild(argv, options);
    }
    std::string writeList(const std::string& name, const std::string& content) {
        const std::string path = sandbox_.home() + "/" + name;
        testing::writeFile(path, content);
        return path;
    }
    // The pid `print` reports while the program runs; 0 when it reports none.
    pid_t printedPid(const std::string& label) {
        const auto run = launchctl({"print", kDomain + "/" + label});
        const auto at = run.out.find("\tpid = ");
        if (run.exitCode != 0 || at == std::string::npos) return 0;
        return static_cast<pid_t>(std::stol(run.out.substr(at + 7)));
    }
    std::string home() const { return sandbox_.home(); }

    testing::Sandbox sandbox_;
};

// A supervisor of this process with short intervals, serving this sandbox's control socket.
class InProcessSupervisor {
public:
    explicit InProcessSupervisor(SupervisorOptions options) {
        const auto directory = controlDirectory();
        std::string why;
        if (directory) supervisor_ = Supervisor::open(*directory, options, why);
        if (supervisor_) thread_ = std::thread([this] { supervisor_->run(); });
    }
    ~InProcessSupervisor() {
        if (supervisor_) supervisor_->stop();
        if (thread_.joinable()) thread_.join();
    }
    InProcessSupervisor(const InProcessSupervisor&) = delete;
    InProcessSupervisor& operator=(const InProcessSupervisor&) = delete;
    [[nodiscard]] bool serving() const { return supervisor_ != nullptr; }

private:
    std::unique_ptr<Supervisor> supervisor_;
    std::thread thread_;
};

TEST_F(LaunchdTest, BootstrapPrintAndBootoutInTheOwnDomain) {
    const std::string list = writeList("a.plist", agentList("t.agent", "exec sleep 60"));
    EXPECT_EQ(launchctl({"print", kDomain + "/t.agent"}).exitCode, kStatusNotLoaded);

    const auto first = launchctl({"bootstrap", kDomain, list});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    const auto again = launchctl({"bootstrap", kDomain, list});
    EXPECT_EQ(again.exitCode, kStatusAlreadyLoaded);
    EXPECT_NE(again.err.find("already loaded"), std::string::npos);

    const auto print = launchctl({"print", kDomain + "/t.agent"});
    EXPECT_EQ(print.exitCode, 0);
    EXPECT_NE(print.out.find("state = running"), std::string::npos) << print.out;
    const pid_t pid = printedPid("t.agent");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(pid, 0), 0);

    // Another user's domain is never served, whatever it asks.
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"print", "gui/" + std::to_string(::getuid() + 1) + "/t.agent"},
                                               {"bootout", "user/" + std::to_string(::getuid()) + "/t.agent"},
                                               {"bootstrap", "gui/" + std::to_string(::getuid() + 1), list},
                                               {"kickstart", kDomain + "/t.agent"}}) {
        const auto run = launchctl(arguments);
        EXPECT_NE(run.exitCode, 0) << arguments[1];
        EXPECT_FALSE(run.err.empty());
    }
    EXPECT_EQ(printedPid("t.agent"), pid);

    EXPECT_EQ(launchctl({"bootout", kDomain + "/t.agent"}).exitCode, 0);
    EXPECT_TRUE(testing::waitFor([&] { return ::kill(pid, 0) != 0; }, 2s));
    EXPECT_EQ(launchctl({"print", kDomain + "/t.agent"}).exitCode, kStatusNotLoaded);
    EXPECT_EQ(launchctl({"bootout", kDomain + "/t.agent"}).exitCode, kStatusNotLoaded);
}

TEST_F(LaunchdTest, ListsItCannotLoadAreRefusedWithAReason) {
    struct Case {
        const char* name;
        std::string content;  // empty: no file at all
        const char* reason;
    };
    const std::vector<Case> cases{
        {"missing.plist", "", "cannot be read"},
        {"garbage.plist", "<plist><dict><key>Label</key>", "not a valid property list"},
        {"array.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "not a valid property list"},
        {"nolabel.plist", plistWith("<key>ProgramArguments</key><array><string>/bin/true</string></array>"),
         "no Label"},
        {"noprogram.plist", plistWith("<key>Label</key><string>t.x</string>"), "ProgramArguments"},
        {"relative.plist",
         plistWith("<key>Label</key><string>t.x</string><key>ProgramArguments</key><array><string>true</string>"
                   "</array>"),
         "ProgramArguments"},
    };
    for (const auto& c : cases) {
        const std::string path = c.content.empty() ? home() + "/" + c.name : writeList(c.name, c.content);
        const auto run = launchctl({"bootstrap", kDomain, path});
        EXPECT_NE(run.exitCode, 0) << c.name;
        EXPECT_NE(run.exitCode, kStatusAlreadyLoaded) << c.name;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.name << ": " << run.err;
    }
    EXPECT_EQ(launchctl({"print", kDomain + "/t.x"}).exitCode, kStatusNotLoaded);
}

// The programs see their home, sandbox and stand-in folder, nothing else of the caller's.
TEST_F(LaunchdTest, ProgramsInheritTheSandboxVariablesOnly) {
    sandbox_.env.set("TERVIX_PLATFORM_TOOLS", "/opt/tools");
    InProcessSupervisor supervisor({});
    ASSERT_TRUE(supervisor.serving());
    const std::string out = home() + "/env.txt";
    const std::string list = writeList("env.plist", agentList("t.env", "env > " + out + "; exec sleep 60"));
    ASSERT_EQ(launchctl({"bootstrap", kDomain, list}).exitCode, 0);
    ASSERT_TRUE(testing::waitFor([&] { return testing::readFile(out).find("PATH=") != std::string::npos; }, 5s));
    const std::string env = testing::readFile(out);
    EXPECT_NE(env.find("HOME=" + home() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("TERVIX_SANDBOX_ROOT=" + sandbox_.root() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("TERVIX_PLATFORM_TOOLS=/opt/tools\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("TERVIX_TEST_CALLER_ONLY"), std::string::npos) << env;
}

// A program that exits is started again, never sooner than the throttle after its last start.
TEST_F(LaunchdTest, ExitedProgramsAreStartedAgainAfterTheThrottle) {
    InProcessSupervisor supervisor({.throttle = 300ms, .exitTimeout = 200ms});
    ASSERT_TRUE(supervisor.serving());
    const std::string starts = home() + "/starts.txt";
    const std::string list = writeList("crash.plist", agentList("t.crash", "date +%s%N >> " + starts + "; exit 1"));
    const auto loaded = std::chrono::steady_clock::now();
    ASSERT_EQ(launchctl({"bootstrap", kDomain, list}).exitCode, 0);
    ASSERT_TRUE(testing::waitFor([&] { return testing::lines(testing::readFile(starts)).size() >= 3; }, 10s));
    std::this_thread::sleep_for(500ms);
    // Read before the clock: each start counted was begun within the time measured.
    const auto count = testing::lines(testing::readFile(starts)).size();
    const auto elapsed = std::chrono::steady_clock::now() - loaded;
    EXPECT_LE(count, static_cast<size_t>(elapsed / 300ms) + 1);
    const auto print = launchctl({"print", kDomain + "/t.crash"});
    EXPECT_NE(print.out.find("last exit code = 1"), std::string::npos) << print.out;

    // Killed from outside: a new pid follows.
    const std::string sleeper = writeList("sleep.plist", agentList("t.sleep", "exec sleep 60"));
    ASSERT_EQ(launchctl({"bootstrap", kDomain, sleeper}).exitCode, 0);
    const pid_t first = printedPid("t.sleep");
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(testing::waitFor(
        [&] {
            const pid_t now = printedPid("t.sleep");
            return now > 0 && now != first;
        },
        5s));
}

// A program that ignores SIGTERM is killed once the grace period is over, with its children.
TEST_F(LaunchdTest, BootoutKillsAProgramThatIgnoresTerminate) {
    InProcessSupervisor supervisor({.throttle = 300ms, .exitTimeout = 300ms});
    ASSERT_TRUE(supervisor.serving());
    const std::string list =
        writeList("stubborn.plist", agentList("t.stubborn", "trap '' TERM; while :; do sleep 0.05; done"));
    ASSERT_EQ(launchctl({"bootstrap", kDomain, list}).exitCode, 0);
    const pid_t pid = printedPid("t.stubborn");
    ASSERT_GT(pid, 0);
    const auto bootout = launchctl({"bootout", kDomain + "/t.stubborn"});
    EXPECT_EQ(bootout.exitCode, 0) << bootout.err;
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(launchctl({"print", kDomain + "/t.stubborn"}).exitCode, kStatusNotLoaded);
}

// Installers may run at once with no supervisor yet: one supervisor comes up, one load wins.
TEST_F(LaunchdTest, ConcurrentFirstBootstrapsStartOneSupervisorAndLoadOnce) {
    const std::string runs = home() + "/runs.txt";
    const std::string list = writeList("once.plist", agentList("t.once", "echo $$ >> " + runs + "; exec sleep 60"));
    std::vector<int> statuses(8, -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < statuses.size(); ++i)
        threads.emplace_back([&, i] { statuses[i] = launchctl({"bootstrap", kDomain, list}).exitCode; });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 0), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kStatusAlreadyLoaded), 7);
    ASSERT_TRUE(testing::waitFor([&] { return !testing::readFile(runs).empty(); }, 5s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(testing::lines(testing::readFile(runs)).size(), 1U);

    // The supervisor ends, and stops its programs, once its control folder is gone.
    const pid_t pid = printedPid("t.once");
    ASSERT_GT(pid, 0);
    std::filesystem::remove_all(*controlDirectory());
    EXPECT_TRUE(testing::waitFor([&] { return ::kill(pid, 0) != 0; }, 10s));
}

// The processes of process group `group` that have not ended.
int livingInGroup(pid_t group) {
    int living = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = processStat(static_cast<pid_t>(std::stol(name)));
        if (stat && stat->group == group && stat->state != 'Z') ++living;
    }
    return living;
}

// A new supervisor stops only what the record it finds still names: the processes of a program
// of this boot, in its group, that carry the mark of its start and run as this user. A pid that
// now names a process started later, a record of another boot, and a group that another
// session's leader took once the program's had ended (its members without the mark, or another
// user's), are left alone.
TEST_F(LaunchdTest, ANewSupervisorStopsOnlyTheProgramsItsPredecessorStarted) {
    const std::string boot = testing::readFile("/proc/sys/kernel/random/boot_id").substr(0, 36);
    constexpr uid_t kOther = 47170;
    struct Case {
        const char* name;
        bool sameBoot;
        bool sameStart;
        bool marked;
        bool leaderless;
        uid_t uid;
        bool stopped;
    };
    const uid_t self = ::geteuid();
    std::vector<Case> cases{
        {"left by the predecessor", true, true, true, false, self, true},
        {"left by the predecessor without its leader", true, true, true, true, self, true},
        {"pid taken by a later process", true, false, true, false, self, false},
        {"record of another boot", false, true, true, false, self, false},
        {"group taken by a process without the mark", true, true, false, true, self, false},
    };
    if (self == 0) cases.push_back({"group taken by another user's process", true, true, true, true, kOther, false});
    std::vector<pid_t> groups;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string mark = "mark-" + std::to_string(i);
        std::string variable = "TERVIX_SERVICE_MARK=" + mark;
        char* env[] = {c.marked ? variable.data() : nullptr, nullptr};
        // A leader in a group of its own with a member, as the supervisor starts programs; without
        // its leader, the member goes on in the group alone.
        const pid_t leader = ::fork();
        if (leader == 0) {
            ::setpgid(0, 0);
            if (c.uid != self && (::setgroups(0, nullptr) != 0 || ::setgid(c.uid) != 0 || ::setuid(c.uid) != 0))
                ::_exit(126);
            ::execle("/bin/sh", "sh", "-c", c.leaderless ? "sleep 60 & exit 0" : "sleep 60 & wait",
                     static_cast<char*>(nullptr), env);
            ::_exit(127);
        }
        ::setpgid(leader, leader);
        groups.push_back(leader);
        const auto stat = processStat(leader);
        ASSERT_TRUE(stat);
        if (c.leaderless) {
            int status = 0;
            ASSERT_EQ(::waitpid(leader, &status, 0), leader);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        ASSERT_TRUE(testing::waitFor([&] { return livingInGroup(leader) == (c.leaderless ? 1 : 2); }, 5s));
        // A record of an earlier start names an older process than the one holding the number now.
        const auto start = stat->startTicks - (c.sameStart ? 0 : 1);
        testing::writeFile(*controlDirectory() + "/children.json",
                           R"({"boot":")" + (c.sameBoot ? boot : std::string(36, '0')) +
                               R"(","children":[{"label":"t.left","pid":)" + std::to_string(leader) + R"(,"start":)" +
                               std::to_string(start) + R"(,"mark":")" + mark + R"("}]})");
        InProcessSupervisor supervisor({.throttle = 300ms, .exitTimeout = 2000ms});
        ASSERT_TRUE(supervisor.serving());
        if (c.stopped) {
            EXPECT_TRUE(testing::waitFor([&] { return livingInGroup(leader) == 0; }, 5s));
        } else {
            EXPECT_EQ(livingInGroup(leader), c.leaderless ? 1 : 2);
        }
    }
    for (const pid_t group : groups) {
        ::kill(-group, SIGKILL);
        ::waitpid(group, nullptr, WNOHANG);
    }
}

// Another user reaching the socket (here through a folder opened up on purpose) is refused.
TEST_F(LaunchdTest, RequestsFromAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    InProcessSupervisor supervisor({});
    ASSERT_TRUE(supervisor.serving());
    const std::string directory = *controlDirectory();
    const std::string socketPath = controlSocketPath(directory);
    for (std::string path = directory; path.size() > sandbox_.root().size();
         path = std::filesystem::path(path).parent_path())
        ::chmod(path.c_str(), 0755);
    ::chmod(sandbox_.root().c_str(), 0755);
    ::chmod(std::filesystem::path(sandbox_.root()).parent_path().c_str(), 0755);
    ::chmod(socketPath.c_str(), 0666);
    const std::string list = writeList("a.plist", agentList("t.other", "exec sleep 60"));
    ::chmod(home().c_str(), 0755);
    ::chmod(list.c_str(), 0644);

    const std::string request = R"({"arguments":["bootstrap",")" + kDomain + R"(",")" + list + R"("]})";
    const auto children = testing::forkChildren(1, [&](int) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        // Refused at once, before the request is read; the write may meet a closed socket.
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char reply[512] = {};
        (void)!::read(fd, reply, sizeof reply - 1);
        ::_exit(std::strstr(reply, "not permitted") != nullptr ? 0 : 4);
    });
    const int status = testing::reapWithin(children.at(0)).value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(launchctl({"print", kDomain + "/t.other"}).exitCode, kStatusNotLoaded);
}

}  // namespace
}  // namespace tervix::platform::launchd
