// The service supervisor's control folder on a host laid out as a real one, with real uids: each
// run happens in a mount namespace of its own where /run, /tmp and /home are the test's folders
// (no sandbox root), so the stand-in picks its folder exactly as it does on a machine, and a
// stranger (user nobody) tries to take that folder first.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Launchd/Supervisor.h"
#include "Platform/Process/ProcessStart.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StagedBuild.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace launchd_users_test {
namespace {

using namespace std::chrono_literals;
namespace launchd = platform::launchd;

constexpr uid_t kStranger = 65534;
constexpr const char* kLabel = "t.users.agent";

// Alive and not a zombie left for a parent that never reaps.
bool running(pid_t pid) {
    const auto stat = platform::processStat(pid);
    return stat && stat->state != 'Z';
}

class LaunchdUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: users are played with real uids";
        if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/unshare", X_OK) != 0)
            GTEST_SKIP() << "needs setpriv and unshare";
        ASSERT_TRUE(staged_.staged());
        ::chmod(dir_.path().c_str(), 0755);
        for (const auto& [folder, mode] : std::vector<std::pair<std::string, mode_t>>{
                 {"run", 0755}, {"run/user", 0755}, {"tmp", 01777}, {"home", 0755}, {"home/lists", 0755}}) {
            std::filesystem::create_directories(dir_ / folder);
            ::chmod((dir_ / folder).c_str(), mode);
        }
        testing::writeFile(dir_ / "home/lists/agent.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>Label</key><string>" +
                               std::string(kLabel) +
                               "</string><key>ProgramArguments</key><array><string>/bin/sh</string>"
                               "<string>-c</string><string>exec sleep 600</string></array>"
                               "<key>RunAtLoad</key><true/><key>KeepAlive</key><true/></dict></plist>\n");
        ::chmod((dir_ / "home/lists/agent.plist").c_str(), 0644);
    }

    // `argv` run as `uid` with the test's folders mounted where the host keeps them (/tmp last: the
    // test's folder lies in the host's). The built programs stay where they are, wherever the
    // checkout lies: a folder of theirs below one of the three is bound into the test's copy.
    testing::ChildResult onHost(uid_t uid, const std::string& home, std::vector<std::string> argv) {
        if (uid != 0) {
            const std::string id = std::to_string(uid);
            argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
        }
        argv.insert(argv.begin(), {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   "for m in run home tmp; do case \"$1\" in /$m/*) mkdir -p \"$0/$m/${1#/$m/}\" && "
                                   "mount --bind \"$1\" \"$0/$m/${1#/$m/}\" || exit 97;; esac; done; shift; "
                                   "mkdir -p \"$0/var/log\" && mount --rbind \"$0/var/log\" /var/log && "
                                   "mount --rbind \"$0/run\" /run && mount --rbind \"$0/home\" /home && "
                                   "mount --rbind \"$0/tmp\" /tmp && exec \"$@\"",
                                   dir_.path(), staged_.path("bin/platform")});
        testing::ChildOptions options;
        // The mount namespace is the sandbox here: the programs use the host's paths in it, the
        // log store's too.
        options.env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TERVIX_SANDBOX_ROOT="};
        options.timeout = 30s;
        return testing::runChild(argv, options);
    }

    // A home folder of `uid`, private to it, as /home/<name> on the host.
    std::string makeHome(uid_t uid, const std::string& name) {
        const std::string path = dir_ / ("home/" + name);
        std::filesystem::create_directories(path);
        EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
        ::chmod(path.c_str(), 0700);
        return "/home/" + name;
    }

    testing::TempDir dir_;
    // The stand-in tools where the test's users can run them, wherever the checkout lies.
    const testing::StagedBuild staged_{{"bin/platform"}};
    const std::string launchctl_ = staged_.path("bin/platform/launchctl");
};

// Nobody can take a user's control folder first: root's lives below /run, another user's in
// the runtime folder the host made or in the user's home, and a folder the user does not own or
// that others can write is refused ("no private runtime folder", status 3) rather than shared.
TEST_F(LaunchdUsers, AStrangerCannotTakeTheControlFolderFirst) {
    struct Case {
        const char* name;
        uid_t uid;
        std::function<std::string()> prepare;  // the user's HOME on the host
        int status;
        std::string folder;  // where the control socket must appear, below the test's folder
    };
    const std::vector<Case> cases{
        {"root without a runtime folder", 0, [&] { return makeHome(0, "root"); }, 0, "run/tervix-launchd"},
        {"a user without a runtime folder", 47130, [&] { return makeHome(47130, "u47130"); }, 0,
         "home/u47130/.tervix-launchd"},
        {"a user with a runtime folder", 47131,
         [&] {
             const std::string runtime = dir_ / "run/user/47131";
             std::filesystem::create_directories(runtime);
             EXPECT_EQ(::chown(runtime.c_str(), 47131, 47131), 0);
             ::chmod(runtime.c_str(), 0700);
             return makeHome(47131, "u47131");
         },
         0, "run/user/47131/tervix-launchd"},
        {"a home that others can write", 47132, [] { return std::string("/tmp"); }, launchd::kStatusNoSupervisor, ""},
        {"a control folder in the home owned by another", 47133,
         [&] {
             const std::string home = makeHome(47133, "u47133");
             const std::string planted = dir_ / "home/u47133/.tervix-launchd";
             std::filesystem::create_directory(planted);
             EXPECT_EQ(::chown(planted.c_str(), kStranger, kStranger), 0);
             ::chmod(planted.c_str(), 0777);
             return home;
         },
         launchd::kStatusNoSupervisor, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = c.prepare();
        const std::string id = std::to_string(c.uid);
        // The stranger plants what the old fallback used, open to all.
        for (const std::string& planted : std::vector<std::string>{"/tmp/tervix-launchd-" + id, "/tmp/.tervix-launchd"})
            EXPECT_EQ(onHost(kStranger, "/", {"mkdir", "-p", "-m", "0777", planted}).exitCode, 0);

        const auto bootstrap = onHost(c.uid, home, {launchctl_, "bootstrap", "gui/" + id, "/home/lists/agent.plist"});
        EXPECT_EQ(bootstrap.exitCode, c.status) << bootstrap.err;
        if (c.status != 0) {
            EXPECT_NE(bootstrap.err.find("no private runtime folder"), std::string::npos) << bootstrap.err;
            continue;
        }
        const std::string folder = dir_ / c.folder;
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_mode & 07777, 0700U);
        EXPECT_TRUE(std::filesystem::is_socket(launchd::controlSocketPath(folder)));

        const auto print = onHost(c.uid, home, {launchctl_, "print", "gui/" + id + "/" + kLabel});
        ASSERT_EQ(print.exitCode, 0) << print.err;
        const auto at = print.out.find("\tpid = ");
        ASSERT_NE(at, std::string::npos) << print.out;
        const pid_t program = static_cast<pid_t>(std::stol(print.out.substr(at + 7)));
        const auto stat = platform::processStat(program);
        ASSERT_TRUE(stat);
        const pid_t supervisor = stat->parent;
        EXPECT_EQ(onHost(c.uid, home, {launchctl_, "bootout", "gui/" + id + "/" + kLabel}).exitCode, 0);
        EXPECT_FALSE(running(program));
        // The supervisor ends once its socket is gone.
        std::filesystem::remove(launchd::controlSocketPath(folder));
        EXPECT_TRUE(testing::waitFor([&] { return !running(supervisor); }, 10s));
    }
}

}  // namespace
}  // namespace launchd_users_test
}  // namespace tervix
