// The transparent-proxy and content-filter managers of the setup application, run as the agent
// user, against the real extensions run as root the way the system runs them: activated through the
// system-extension stand-in, started by root's service supervisor, in a network namespace of
// the test's own. A third uid plays the stranger who must not change the configuration.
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

#include "Platform/Log/Log.h"
#include "tests/support/AgentUserSandbox.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProcessContainment.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace proxy_manager_users_test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kAgent = 47140;
constexpr uid_t kThird = 47141;
constexpr const char* kProxy = "dev.tervix.setup.proxymonitor";
constexpr const char* kFilter = "dev.tervix.setup.flowmonitor";
constexpr const char* kFolder = "/Library/Preferences/dev.tervix.networkextension";
const std::string kBin = tervix::testing::binDir();

class ProxyManagerUsers : public ::testing::Test {
protected:
    ProxyManagerUsers() : app_(sandbox_.hostPath("/Applications/Tervix Setup.app")) {
        netns_ = testing::namespaceName("pmu");
        rootOptions_.env = sandbox_.childEnvironment();
        rootOptions_.timeout = 90s;
    }

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the extension runs as root, the manager as another uid";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
        namespaced_ = testing::runChild({"ip", "netns", "add", netns_}).exitCode == 0;
        if (!namespaced_) GTEST_SKIP() << "needs a network namespace of its own";
        testing::openToAgentUser(sandbox_, dir_, kAgent);
        // The third user's lines are read back below; only root can make its folder in the store.
        ASSERT_TRUE(platform::prepareLogStoreFolder(kThird));
        for (const uid_t uid : {kAgent, kThird}) {
            std::filesystem::create_directories(homeOf(uid));
            ASSERT_EQ(::chown(homeOf(uid).c_str(), uid, uid), 0);
        }
        std::filesystem::create_directories(app_);
        std::filesystem::copy(kBin + "/../Tervix Setup.app", app_, std::filesystem::copy_options::recursive);
    }

    void TearDown() override {
        if (!namespaced_) return;
        for (const char* id : {kProxy, kFilter})
            (void)testing::runChild({kBin + "/platform/launchctl", "bootout", "gui/0/" + std::string(id)},
                                    rootOptions_);
        for (const int pid : started_)
            ::kill(pid, SIGKILL);
        (void)testing::runChild({"ip", "netns", "del", netns_});
    }

    [[nodiscard]] std::string homeOf(uid_t uid) const { return dir_ / ("home-" + std::to_string(uid)); }
    [[nodiscard]] std::string saved(const std::string& name) const { return sandbox_.hostPath(kFolder) + "/" + name; }
    [[nodiscard]] std::string logOf(uid_t uid) const { return testing::readFile(platform::logStoreFile(uid)); }

    // Root approves and activates an extension, as the system does on the user's behalf: its
    // program then runs as root under root's supervisor, in the namespace.
    void activateAsRoot(const std::string& identifier) {
        ASSERT_EQ(
            testing::runChild({kBin + "/platform/systemextensionsctl", "approve", identifier}, rootOptions_).exitCode,
            0);
        const auto run = testing::runChild(
            {"ip", "netns", "exec", netns_, kBin + "/extension_manager_harness", "activate", app_, identifier},
            rootOptions_);
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("programs")) continue;
            std::istringstream pids(line.substr(8));
            for (int pid = 0; pids >> pid;)
                started_.insert(pid);
        }
        ASSERT_NE(run.out.find("completed true"), std::string::npos) << run.out << run.err;
        ASSERT_EQ(started_.size(), 1U) << run.out;
    }

    // The proxy manager in a process of its own, as `uid`, enabling or stopping the tunnel and
    // waiting for `wanted`; what it printed: its final state.
    [[nodiscard]] testing::ChildResult runAs(uid_t uid, const std::string& operation, const std::string& wanted) const {
        const std::string id = std::to_string(uid);
        testing::ChildOptions options;
        options.env = {"HOME=" + homeOf(uid), "TERVIX_SANDBOX_ROOT=" + sandbox_.root(), "PATH=/usr/bin:/bin"};
        options.timeout = 60s;
        return testing::runChild({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                  kBin + "/proxy_manager_harness", operation, wanted},
                                 options);
    }

    testing::TempDir dir_;
    testing::Sandbox sandbox_;
    std::string app_;
    std::string netns_;
    bool namespaced_ = false;
    testing::ChildOptions rootOptions_;
    std::set<int> started_;
};

TEST_F(ProxyManagerUsers, TheAgentUserEnablesTheRootTunnelAndAThirdUserCannotChangeIt) {
    activateAsRoot(kProxy);
    if (HasFatalFailure()) return;

    // The activation made the configuration folder and gave it to the agent user before it
    // completed, so the manager can save at once, whether or not the program got that far.
    struct stat folder {};
    ASSERT_EQ(::stat(sandbox_.hostPath(kFolder).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, kAgent);
    EXPECT_EQ(folder.st_mode & 07777, 0755U);

    const auto agent = runAs(kAgent, "enable", "active");
    ASSERT_EQ(agent.exitCode, 0) << agent.out << agent.err << logOf(kAgent) << logOf(0);
    EXPECT_EQ(agent.out, "active\n");
    struct stat file {};
    ASSERT_EQ(::stat(saved("transparent-proxy.json").c_str(), &file), 0);
    EXPECT_EQ(file.st_uid, kAgent);
    ASSERT_EQ(::stat(saved("transparent-proxy-status.json").c_str(), &file), 0);
    EXPECT_EQ(file.st_uid, 0U);
    EXPECT_EQ(testing::readFile(saved("transparent-proxy-status.json")), R"({"status":3})");

    // A third user can neither replace the configuration nor stop its tunnel; it is told why.
    const std::string before = testing::readFile(saved("transparent-proxy.json"));
    const std::string refused =
        "The configuration could not be saved: " + saved("transparent-proxy.json") + " is not writable.";
    struct Case {
        const char* operation;
        const char* wanted;
        std::string printed;
        std::string logged;
    };
    for (const auto& c : std::vector<Case>{
             {"enable", "error", "error " + refused + "\n", "Failed to enable proxy: " + refused},
             {"stop", "saving", "saving\n", "stopVPNTunnel failed: " + refused},
         }) {
        SCOPED_TRACE(c.operation);
        const auto third = runAs(kThird, c.operation, c.wanted);
        EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
        EXPECT_EQ(third.out, c.printed);
        EXPECT_NE(logOf(kThird).find(c.logged), std::string::npos) << logOf(kThird);
        EXPECT_EQ(testing::readFile(saved("transparent-proxy.json")), before);
        EXPECT_EQ(testing::readFile(saved("transparent-proxy-status.json")), R"({"status":3})");
    }

    // The agent user can.
    EXPECT_EQ(runAs(kAgent, "stop", "inactive").out, "inactive\n");
    EXPECT_TRUE(testing::waitFor(
        [&] { return testing::readFile(saved("transparent-proxy-status.json")) == R"({"status":1})"; }, 10s))
        << testing::readFile(saved("transparent-proxy-status.json"));

    // A configuration of a third user (left from an earlier agent user, say) asking for the
    // tunnel is not followed: the extension logs why and keeps it down.
    const std::string planted = saved("transparent-proxy.json");
    testing::writeFile(planted + ".new", before);
    ::chmod((planted + ".new").c_str(), 0644);
    ASSERT_EQ(::chown((planted + ".new").c_str(), kThird, kThird), 0);
    ASSERT_EQ(::rename((planted + ".new").c_str(), planted.c_str()), 0);
    const std::string ignored = "ignored " + planted + ": owned by uid 47141, not root or the agent user (uid 47140)";
    EXPECT_TRUE(testing::waitFor([&] { return logOf(0).find(ignored) != std::string::npos; }, 10s)) << logOf(0);
    EXPECT_TRUE(testing::waitFor(
        [&] { return testing::readFile(saved("transparent-proxy-status.json")) == R"({"status":0})"; }, 10s))
        << testing::readFile(saved("transparent-proxy-status.json"));
}

// The filter program, run as root the same way, starts on the agent user's save and not on a
// third user's.
TEST_F(ProxyManagerUsers, TheAgentUsersContentFilterSaveStartsTheRootFilter) {
    activateAsRoot(kFilter);
    if (HasFatalFailure()) return;
    struct stat folder {};
    ASSERT_EQ(::stat(sandbox_.hostPath(kFolder).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, kAgent);

    const auto third = runAs(kThird, "filter-enable", "error");
    const std::string refused =
        "The configuration could not be saved: " + saved("content-filter.json") + " is not writable.";
    EXPECT_EQ(third.out, "error " + refused + "\n") << third.err;
    EXPECT_NE(logOf(kThird).find("Failed to enable filter: " + refused), std::string::npos) << logOf(kThird);
    EXPECT_FALSE(std::filesystem::exists(saved("content-filter.json")));

    const auto agent = runAs(kAgent, "filter-enable", "active");
    EXPECT_EQ(agent.out, "active\n") << agent.err << logOf(kAgent);
    EXPECT_NE(logOf(kAgent).find("Content filter enabled"), std::string::npos) << logOf(kAgent);
    if (logOf(0).find("filter driver not ready") != std::string::npos) GTEST_SKIP() << "Skipped: no packet queue";
    EXPECT_TRUE(testing::waitFor([&] { return logOf(0).find("Tervix filter started") != std::string::npos; }, 10s))
        << logOf(0);
}

}  // namespace
}  // namespace proxy_manager_users_test
}  // namespace tervix
