// A service supervisor killed outright, then a new one started by the next bootstrap: the new
// one stops what the dead one left running, so no label runs twice, neither for a list loaded by
// hand nor for the agents the installer (re-run by the keeper) loads again.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "App/Provisioning/PolicyDaemonInstaller.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Json/Json.h"
#include "Platform/Launchd/Supervisor.h"
#include "Platform/Process/ProcessStart.h"
#include "Platform/Tools/ToolTable.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace launchd_takeover_test {
namespace {

using namespace std::chrono_literals;

const std::string kBundle = tervix::testing::binDir() + "/../Tervix Setup.app";
const std::string kLaunchctl = kBundle + "/Contents/Helpers/platform/launchctl";
const std::string kDomain = "gui/" + std::to_string(::getuid());

// Alive and not a zombie left for a parent that never reaps.
bool running(pid_t pid) {
    const auto stat = platform::processStat(pid);
    return stat && stat->state != 'Z';
}

pid_t parentOf(pid_t pid) {
    const auto stat = platform::processStat(pid);
    return stat ? stat->parent : 0;
}

// The living processes started in `sandbox` (its root in their environment) with their program
// names, this test left out.
std::map<pid_t, std::string> processesIn(const testing::Sandbox& sandbox) {
    const std::string mark = "TERVIX_SANDBOX_ROOT=" + sandbox.root() + std::string(1, '\0');
    std::map<pid_t, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid() || !running(pid)) continue;
        if (testing::readFile("/proc/" + name + "/environ").find(mark) == std::string::npos) continue;
        std::error_code error;
        out[pid] = std::filesystem::read_symlink("/proc/" + name + "/exe", error).filename();
    }
    return out;
}

// The programs among them, by name: the supervisors and the programs' own children (which show
// their parent's name until they have loaded their own) left out.
std::map<std::string, std::vector<pid_t>> programsIn(const testing::Sandbox& sandbox) {
    auto processes = processesIn(sandbox);
    std::erase_if(processes, [](const auto& process) { return process.second == "launchd"; });
    std::map<std::string, std::vector<pid_t>> out;
    for (const auto& [pid, program] : processes)
        if (!processes.contains(parentOf(pid))) out[program].push_back(pid);
    return out;
}

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

class LaunchdTakeover : public ::testing::Test {
protected:
    testing::ChildResult launchctl(std::vector<std::string> argv) {
        testing::ChildOptions options;
        options.env = sandbox_.childEnvironment();
        argv.insert(argv.begin(), kLaunchctl);
        return testing::runChild(argv, options);
    }
    // The pid `print` reports for a running program; 0 when none.
    pid_t printedPid(const std::string& label) {
        const auto run = launchctl({"print", kDomain + "/" + label});
        const auto at = run.out.find("\tpid = ");
        return run.exitCode == 0 && at != std::string::npos ? static_cast<pid_t>(std::stol(run.out.substr(at + 7))) : 0;
    }
    // Whether the supervisor's record names every program now running.
    bool allRecorded() const {
        const auto directory = platform::launchd::controlDirectory();
        const auto record =
            directory ? platform::json::parse(testing::readFile(*directory + "/children.json")) : std::nullopt;
        if (!record || !record->contains("children")) return false;
        std::vector<pid_t> recorded;
        for (const auto& child : (*record)["children"])
            recorded.push_back(static_cast<pid_t>(platform::json::getInt(child, "pid").value_or(0)));
        for (const auto& [program, pids] : programsIn(sandbox_))
            for (const pid_t pid : pids)
                if (std::find(recorded.begin(), recorded.end(), pid) == recorded.end()) return false;
        return true;
    }
    // Kills the supervisor of a running program outright and waits until it is gone: its control
    // socket refuses connections (its threads may still hold the socket after it shows as ended).
    void killSupervisorOf(pid_t program) {
        const pid_t supervisor = parentOf(program);
        ASSERT_GT(supervisor, 1);
        ASSERT_TRUE(std::filesystem::read_symlink("/proc/" + std::to_string(supervisor) + "/exe")
                        .string()
                        .ends_with("/platform/launchd"));
        ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
        const auto directory = platform::launchd::controlDirectory();
        ASSERT_TRUE(directory);
        const auto address = socketAddress(platform::launchd::controlSocketPath(*directory));
        ASSERT_TRUE(testing::waitFor(
            [&] {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
                ::close(fd);
                return refused;
            },
            10s));
    }
    void TearDown() override {
        for (const auto& label : loaded_)
            (void)launchctl({"bootout", kDomain + "/" + label});
        // What the last supervisor, killed, left running; and that supervisor's successor.
        for (const auto& [pid, program] : processesIn(sandbox_))
            ::kill(pid, SIGKILL);
    }

    testing::Sandbox sandbox_;
    std::vector<std::string> loaded_;
};

// A program that leads a group (a shell and its child) outlives its supervisor; the next
// bootstrap's supervisor stops the whole group before it loads the list again.
TEST_F(LaunchdTakeover, TheNextSupervisorStopsWhatADeadOneLeftRunning) {
    const std::string list = sandbox_.home() + "/group.plist";
    testing::writeFile(
        list,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>Label</key><string>t.group</string><key>ProgramArguments</key><array><string>/bin/sh</string>"
        "<string>-c</string><string>sleep 600 &amp; echo $! &gt;&gt; \"$HOME/children\"; wait</string></array>"
        "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/></dict></plist>\n");
    loaded_.push_back("t.group");
    const auto children = [&] { return testing::lines(testing::readFile(sandbox_.home() + "/children")); };

    std::vector<pid_t> leaders;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto bootstrap = launchctl({"bootstrap", kDomain, list});
        ASSERT_EQ(bootstrap.exitCode, 0) << bootstrap.err;
        // Everything an earlier supervisor started is gone before the list is loaded again.
        for (const pid_t old : leaders)
            EXPECT_FALSE(running(old)) << old;
        for (size_t i = 0; i + 1 < children().size(); ++i)
            EXPECT_FALSE(running(std::stoi(children()[i]))) << children()[i];

        const pid_t leader = printedPid("t.group");
        ASSERT_TRUE(running(leader));
        ASSERT_TRUE(testing::waitFor([&] { return children().size() == static_cast<size_t>(round) + 1; }, 10s));
        leaders.push_back(leader);
        killSupervisorOf(leader);
        // What the dead supervisor started keeps running until a new one takes over.
        EXPECT_TRUE(running(leader));
        EXPECT_TRUE(running(std::stoi(children().back())));
    }
}

// The keeper runs the installer again while the agents' supervisor is dead: each agent runs once.
TEST_F(LaunchdTakeover, TheInstallerRunAgainAfterTheSupervisorDiedLeavesOneCopyOfEachAgent) {
    testing::ScopedProcessVariable home("HOME", sandbox_.home());
    testing::ScopedProcessVariable root("TERVIX_SANDBOX_ROOT", sandbox_.root());
    platform::bundle::ScopedBundleRoot bundle(kBundle);
    platform::tools::ScopedToolOverride tool(platform::tools::kLaunchctl, kLaunchctl);
    const std::string poller = "dev.tervix.policy-daemon";
    loaded_ = {poller, "dev.tervix.flow-uploader", "dev.tervix.cowork-watcher"};

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        app::PolicyDaemonInstaller::installAndStart();
        const pid_t pid = printedPid(poller);
        ASSERT_TRUE(running(pid));
        for (const auto& [program, pids] : programsIn(sandbox_))
            EXPECT_EQ(pids.size(), 1U) << program;
        EXPECT_EQ(programsIn(sandbox_)["TervixPolicyDaemon"], std::vector<pid_t>{pid});
        if (round == 2) break;
        // A program is recorded just after it starts; a kill in between is the one moment the
        // record cannot cover, so the kill waits until the record names every running program.
        ASSERT_TRUE(testing::waitFor([&] { return allRecorded(); }, 20s));
        killSupervisorOf(pid);
    }
}

// In a PID namespace of its own: a supervisor and its program are killed outright, another
// user's daemon-style session takes the program's number for its group and leaves a child in it,
// and the next supervisor leaves that child alone: it carries no mark of the supervisor's.
TEST_F(LaunchdTakeover, AGroupAnotherUserTookAfterTheProgramEndedIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a PID namespace and another uid";
    const std::string list = sandbox_.home() + "/taken.plist";
    testing::writeFile(list,
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>Label</key><string>t.taken</string><key>ProgramArguments</key><array>"
                       "<string>/bin/sleep</string><string>600</string></array>"
                       "<key>RunAtLoad</key><true/></dict></plist>\n");
    // The shell is the namespace's first process: every process in it ends with it. Before the
    // next supervisor looks, it waits for what the test stands on: the killed pair gone, and the
    // other user's child running sleep in the group it took, whose leader has ended, so the
    // supervisor looks at the child itself. Every process it saw is printed, before and after.
    const std::string script = R"sh(
set -u
# pid, name, state, group and owner of every process in the namespace, each line led by $1
show() {
  for f in /proc/[0-9]*/stat; do
    read -r p name state parent group rest < "$f" 2>/dev/null || continue
    echo "$1 $p $name $state $group $(stat -c %u "/proc/$p" 2>/dev/null)"
  done
}
# waits up to 30 s for the command given to succeed; else says $1 and what runs, and ends with $2
await() {
  why=$1 status=$2 deadline=$((SECONDS + 30))
  shift 2
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || { echo "$why" >&2; show seen >&2; exit "$status"; }
    sleep 0.01
  done
}
gone() { [ ! -e "/proc/$pid" ] && [ ! -e "/proc/$supervisor" ]; }
ready() {
  read -r p name state parent group rest < "/proc/$sleeper/stat" 2>/dev/null &&
    [ "$name" = "(sleep)" ] && [ "$state" != Z ] && [ "$group" = "$taker" ] &&
    [ "$(stat -c %u "/proc/$sleeper" 2>/dev/null)" = 65534 ] && [ ! -e "/proc/$taker" ]
}
"$LAUNCHCTL" bootstrap "$DOMAIN" "$LIST" || exit 10
pid=$("$LAUNCHCTL" print "$DOMAIN/t.taken" | sed -n 's/^\tpid = //p')
[ -n "$pid" ] || exit 11
supervisor=$(cut -d' ' -f4 "/proc/$pid/stat")
kill -9 "$supervisor" "$pid"
await "the killed supervisor $supervisor or its program $pid did not end" 13 gone
echo "recorded $pid"
echo $((pid - 1)) > /proc/sys/kernel/ns_last_pid
setpriv --reuid=65534 --regid=65534 --clear-groups setsid sh -c 'sleep 777 & echo "$$ $!"' > "$TAKEN"
read -r taker sleeper < "$TAKEN"
echo "taken $taker $sleeper"
await "the other user's child $sleeper never ran sleep in group $taker with its leader gone" 14 ready
show before
"$LAUNCHCTL" bootstrap "$DOMAIN" "$LIST" || exit 12
show after
exit 0
)sh";
    testing::ChildOptions options;
    options.env = sandbox_.childEnvironment();
    options.env.insert(options.env.end(), {"LAUNCHCTL=" + kLaunchctl, "DOMAIN=" + kDomain, "LIST=" + list,
                                           "TAKEN=" + sandbox_.home() + "/taken"});
    options.timeout = 120s;
    const auto run = testing::runChild({"unshare", "--pid", "--fork", "--mount-proc", "bash", "-c", script}, options);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto lines = testing::lines(run.out);
    std::string recorded;
    std::string taker;
    std::string sleeper;
    for (const auto& line : lines) {
        if (line.starts_with("recorded ")) recorded = line.substr(9);
        if (line.starts_with("taken ")) {
            const auto space = line.find(' ', 6);
            taker = line.substr(6, space - 6);
            sleeper = line.substr(space + 1);
        }
    }
    // The other user's session took the very number the supervisor recorded.
    ASSERT_FALSE(recorded.empty()) << run.out;
    ASSERT_EQ(taker, recorded) << run.out;
    // Its child, which ran sleep in that group before, still does after the next supervisor took over.
    ASSERT_FALSE(sleeper.empty()) << run.out;
    const auto stillRuns = [&](const std::string& line) {
        std::istringstream fields(line);
        std::string when, pid, name, state, group, owner;
        fields >> when >> pid >> name >> state >> group >> owner;
        return when == "after" && pid == sleeper && name == "(sleep)" && state != "Z" && group == taker &&
               owner == "65534";
    };
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), stillRuns))
        << "the other user's sleep " << sleeper << " no longer runs in group " << taker << ":\n"
        << run.out << run.err;
}

}  // namespace
}  // namespace launchd_takeover_test
}  // namespace tervix
