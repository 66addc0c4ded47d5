// The system-extension manager of the agent user's setup application against root's activation
// service: root activates build 57 and loads the service under its supervisor, the bundle then
// carries 58, and the agent user's live upgrade swaps the running root program through the
// service. A third uid is refused, and its quiesced caller gets resumed. Root's programs run in a
// network namespace of the test's own; the users' processes need none.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AgentUserSandbox.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProcessContainment.h"
#include "tests/support/StagedBuild.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace extension_activation_users_test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kAgent = 47150;
constexpr uid_t kThird = 47151;
constexpr const char* kProxy = "dev.tervix.setup.proxymonitor";
constexpr const char* kFilter = "dev.tervix.setup.flowmonitor";
constexpr const char* kService = "dev.tervix.sysextd";
const std::string kBin = tervix::testing::binDir();

// The uid a process runs as, from its status.
int uidOf(int pid) {
    std::istringstream status(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        int uid = -1;
        fields >> uid;
        return uid;
    }
    return -1;
}

std::string executableOf(int pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

class ExtensionActivationUsers : public ::testing::Test {
protected:
    ExtensionActivationUsers() : netns_(testing::namespaceName("sxu")) {
        rootOptions_.env = sandbox_.childEnvironment();
        rootOptions_.timeout = 90s;
    }

    void SetUp() override {
        const std::string missing = testing::makeUsersNamespace(netns_);
        if (!missing.empty()) GTEST_SKIP() << missing;
        namespaced_ = true;
        testing::openToAgentUser(sandbox_, dir_, kAgent);
        ASSERT_TRUE(testing::makeUserHomes(dir_, {kAgent, kThird}));
        // The setup application is installed where only root can change it.
        app_ = sandbox_.hostPath("/Applications/Tervix Setup.app");
        std::filesystem::create_directories(app_);
        std::filesystem::copy(kBin + "/../Tervix Setup.app", app_, std::filesystem::copy_options::recursive);

        // Root activates build 57, as the system did before, and loads the activation service.
        ASSERT_EQ(root({kBin + "/platform/systemextensionsctl", "approve", kProxy}).exitCode, 0);
        const auto activated =
            root({"ip", "netns", "exec", netns_, kBin + "/extension_manager_harness", "activate", app_, kProxy});
        ASSERT_NE(activated.out.find("completed true"), std::string::npos) << activated.out << activated.err;
        const auto loaded = root({"ip", "netns", "exec", netns_, kBin + "/platform/sysextd", "load"});
        ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
        const std::string socket = sandbox_.hostPath("/private/var/run/dev.tervix.sysextd/sysextd.sock");
        ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::is_socket(socket); }, 10s));
        oldPid_ = runningPid();
        ASSERT_GT(oldPid_, 0);

        // The application now carries build 58.
        std::string plist = testing::readFile(info());
        const auto at = plist.find("<string>57</string>");
        ASSERT_NE(at, std::string::npos);
        plist.replace(at, 19, "<string>58</string>");
        testing::writeFile(info(), plist);
    }

    void TearDown() override {
        if (!namespaced_) return;
        for (const char* label : {kProxy, kFilter, kService})
            (void)root({kBin + "/platform/launchctl", "bootout", "gui/0/" + std::string(label)});
        (void)testing::runChild({"ip", "netns", "del", netns_});
    }

    [[nodiscard]] std::string homeOf(uid_t uid) const { return testing::userHome(dir_, uid); }
    [[nodiscard]] static std::string extensionOf(const std::string& app) {
        return app + "/Contents/Library/SystemExtensions/" + kProxy + ".systemextension";
    }
    [[nodiscard]] std::string info() const { return extensionOf(app_) + "/Contents/Info.plist"; }
    // A service's pid as root's supervisor prints it; 0 for none.
    [[nodiscard]] int runningPid(const std::string& label) const {
        const std::string report = root({kBin + "/platform/launchctl", "print", "gui/0/" + label}).out;
        const auto at = report.find("pid = ");
        return at == std::string::npos ? 0 : std::stoi(report.substr(at + 6));
    }
    testing::ChildResult root(const std::vector<std::string>& argv) const {
        return testing::runChild(argv, rootOptions_);
    }
    // The proxy extension's program as root's supervisor runs it; 0 for none.
    [[nodiscard]] int runningPid() const { return runningPid(kProxy); }
    [[nodiscard]] std::string activeLine() const {
        std::istringstream lines(root({kBin + "/platform/systemextensionsctl", "list"}).out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(kProxy) != std::string::npos && line.find("[activated enabled]") != std::string::npos)
                return line;
        return "";
    }
    // The manager of the setup application as `uid`, in a process of its own.
    [[nodiscard]] testing::ChildResult managerAs(uid_t uid, const std::string& command,
                                                 const std::string& identifier = kProxy,
                                                 const std::string& app = "") const {
        testing::ChildOptions options;
        options.env = {"HOME=" + homeOf(uid), "TERVIX_SANDBOX_ROOT=" + sandbox_.root(), "PATH=/usr/bin:/bin"};
        options.timeout = 90s;
        return testing::runChild(testing::asUser(uid, {staged_.path("bin/extension_manager_harness"), command,
                                                       app.empty() ? app_ : app, identifier}),
                                 options);
    }

    testing::TempDir dir_;
    testing::Sandbox sandbox_;
    // The users' harness runs from where they can reach it, with the tools it runs beside it.
    const testing::StagedBuild staged_{{"bin/extension_manager_harness", "bin/platform"}};
    std::string app_;
    std::string netns_;
    bool namespaced_ = false;
    testing::ChildOptions rootOptions_;
    int oldPid_ = 0;
};

TEST_F(ExtensionActivationUsers, TheAgentUsersLiveSwapGoesThroughRootsServiceAndResumes) {
    const auto swapped = managerAs(kAgent, "liveswap");
    ASSERT_EQ(swapped.exitCode, 0) << swapped.out << swapped.err;
    EXPECT_NE(swapped.out.find("quiesce programs"), std::string::npos) << swapped.out;
    EXPECT_NE(swapped.out.find("resume programs"), std::string::npos) << swapped.out;
    EXPECT_NE(swapped.out.find("state installed"), std::string::npos) << swapped.out;

    // Build 58 runs as root from the root-owned store, under root's supervisor; 57 is gone.
    const int newPid = runningPid();
    ASSERT_GT(newPid, 0);
    EXPECT_NE(newPid, oldPid_);
    EXPECT_EQ(uidOf(newPid), 0);
    EXPECT_TRUE(
        executableOf(newPid).starts_with(sandbox_.hostPath("/Library/SystemExtensions") + "/" + kProxy + "/58/"))
        << executableOf(newPid);
    EXPECT_TRUE(testing::waitFor([&] { return ::kill(oldPid_, 0) != 0; }, 10s));
    EXPECT_NE(activeLine().find(std::string(kProxy) + " (1.0/58)"), std::string::npos) << activeLine();
    struct stat copy {};
    ASSERT_EQ(::stat(executableOf(newPid).c_str(), &copy), 0);
    EXPECT_EQ(copy.st_uid, 0U);

    // A plain activation of the same build completes too.
    const auto again = managerAs(kAgent, "activate");
    EXPECT_NE(again.out.find("completed true"), std::string::npos) << again.out << again.err;
}

// The agent user's request waits through the service for the user's approval, which root gives,
// and completes then.
TEST_F(ExtensionActivationUsers, TheAgentUsersRequestWaitsForApproval) {
    const std::string waiting = std::string(kFilter) + " (1.0/57)\tTervixFilterExtension\t[activated waiting for user]";
    bool approved = false;
    std::thread approver([&] {
        if (!testing::waitFor(
                [&] {
                    return root({kBin + "/platform/systemextensionsctl", "list"}).out.find(waiting) !=
                           std::string::npos;
                },
                30s))
            return;
        approved = root({kBin + "/platform/systemextensionsctl", "approve", kFilter}).exitCode == 0;
    });
    const auto activated = managerAs(kAgent, "activate", kFilter);
    approver.join();
    EXPECT_TRUE(approved);
    EXPECT_NE(activated.out.find("completed true"), std::string::npos) << activated.out << activated.err;
    EXPECT_NE(activated.out.find("state installed"), std::string::npos) << activated.out;
    EXPECT_NE(root({kBin + "/platform/systemextensionsctl", "list"})
                  .out.find(std::string(kFilter) + " (1.0/57)\tTervixFilterExtension\t[activated enabled]"),
              std::string::npos);
}

// A uid that is neither root nor the agent user is refused by the service; the upgrade it began
// resumes its caller, and root's program keeps running.
TEST_F(ExtensionActivationUsers, AnotherUserIsRefusedAndItsCallerResumed) {
    const std::string refused =
        "The system extension service does not take requests from uid " + std::to_string(kThird) + ".";
    const auto swapped = managerAs(kThird, "liveswap");
    ASSERT_EQ(swapped.exitCode, 0) << swapped.out << swapped.err;
    EXPECT_NE(swapped.out.find("quiesce programs"), std::string::npos) << swapped.out;
    EXPECT_NE(swapped.out.find("resume programs"), std::string::npos) << swapped.out;
    EXPECT_NE(swapped.out.find("state error " + refused), std::string::npos) << swapped.out;

    const auto activated = managerAs(kThird, "activate");
    EXPECT_NE(activated.out.find("completed false"), std::string::npos) << activated.out;
    EXPECT_EQ(runningPid(), oldPid_);
    EXPECT_NE(activeLine().find(std::string(kProxy) + " (1.0/57)"), std::string::npos) << activeLine();
}

// Root runs only what lies where only root can change it: a bundle the agent user made in its
// home, with a program of its own or an Info.plist that once took root's service down, is
// refused; the service keeps running, and so does root's program.
TEST_F(ExtensionActivationUsers, ABundleOfTheAgentUsersOwnIsRefused) {
    const std::string own = homeOf(kAgent) + "/Applications/Own.app";
    const std::string ran = homeOf(kAgent) + "/ran";
    std::string deep;
    for (int i = 0; i < 60000; ++i)
        deep += std::string("<array\0>", 8);
    for (int i = 0; i < 60000; ++i)
        deep += "</array>";
    struct Case {
        const char* name;
        std::string file;  // below the extension, replaced
        std::string content;
    };
    const std::vector<Case> cases{
        {"a program of its own", "Contents/MacOS/TervixProxyExtension",
         "#!/bin/sh\nid -u > " + ran + "\nexec sleep 600\n"},
        {"a list with a NUL after each tag's name", "Contents/Info.plist",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>k</key>" + deep +
             "</dict></plist>\n"},
    };
    const int service = runningPid(kService);
    ASSERT_GT(service, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(own);
        std::filesystem::create_directories(own);
        std::filesystem::copy(app_, own, std::filesystem::copy_options::recursive);
        testing::writeFile(extensionOf(own) + "/" + c.file, c.content);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(homeOf(kAgent)))
            ASSERT_EQ(::lchown(entry.path().c_str(), kAgent, kAgent), 0);

        const auto activated = managerAs(kAgent, "activate", kProxy, own);
        EXPECT_NE(activated.out.find("completed false"), std::string::npos) << activated.out << activated.err;
        EXPECT_NE(activated.out.find("is not in a protected place"), std::string::npos) << activated.out;
        EXPECT_EQ(runningPid(kService), service);
        EXPECT_EQ(runningPid(), oldPid_);
        EXPECT_FALSE(std::filesystem::exists(ran));
    }
    EXPECT_NE(activeLine().find(std::string(kProxy) + " (1.0/57)"), std::string::npos) << activeLine();
}

}  // namespace
}  // namespace extension_activation_users_test
}  // namespace tervix
