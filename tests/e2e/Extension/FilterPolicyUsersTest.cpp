// The content filter's block policy and capture gate read what the agent user's programs write
// into the shared state folder, with real uids: the filter runs as root (this test), the
// writer (the platform's shared-file writer, as the setup application uses it) through setpriv
// as the agent user, and a third uid plays the stranger.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "Extension/CaptureGate.h"
#include "Extension/PolicyStore.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/AgentUserSandbox.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace filter_policy_users_test {
namespace {

constexpr uid_t kAgent = 47130;
constexpr uid_t kThird = 47131;
constexpr const char* kStateFolder = "/private/tmp/dev.tervix.setup";

class FilterPolicyUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the filter runs as root, the user as another uid";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
        testing::openToAgentUser(sandbox_, dir_, kAgent);
        for (const uid_t uid : {kAgent, kThird}) {
            std::filesystem::create_directories(homeOf(uid));
            ASSERT_EQ(::chown(homeOf(uid).c_str(), uid, uid), 0);
        }
        platform::setLogSink(sink_);
    }
    void TearDown() override { platform::setLogSink(nullptr); }

    [[nodiscard]] std::string homeOf(uid_t uid) const { return dir_ / ("home-" + std::to_string(uid)); }
    [[nodiscard]] std::string stateFile(const std::string& name) const {
        return sandbox_.hostPath(kStateFolder) + "/" + name;
    }
    [[nodiscard]] bool userWrites(uid_t uid, const std::string& name, const std::string& text) const {
        const std::string id = std::to_string(uid);
        testing::ChildOptions options;
        options.env = {"HOME=" + homeOf(uid), "TERVIX_SANDBOX_ROOT=" + sandbox_.root(), "PATH=/usr/bin:/bin"};
        options.input = text;
        const auto result = testing::runChild(
            {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
             tervix::testing::binDir() + "/shared_state_write", std::string(kStateFolder) + "/" + name, "644"},
            options);
        return result.exitCode == 0;
    }
    // A file left by a third user (the folder keeps strangers out now: made by root, given away).
    void plant(const std::string& name, const std::string& text) const {
        testing::writeFile(stateFile(name), text);
        ::chmod(stateFile(name).c_str(), 0644);
        ASSERT_EQ(::lchown(stateFile(name).c_str(), kThird, kThird), 0);
    }

    testing::TempDir dir_;
    testing::Sandbox sandbox_;
    std::shared_ptr<platform::CapturingLogSink> sink_ = std::make_shared<platform::CapturingLogSink>();
};

TEST_F(FilterPolicyUsers, TheAgentUsersFilesRuleAndAThirdUsersCountAsMissing) {
    ASSERT_TRUE(userWrites(kAgent, "policy.json", R"({"block_domains":["blocked.test"]})"));
    ASSERT_TRUE(userWrites(kAgent, "capture-policy.json", R"({"enabled":true,"intercept_hosts":["a.test"]})"));
    ASSERT_EQ(std::filesystem::status(stateFile("policy.json")).permissions(), std::filesystem::perms(0644));

    PolicyStore store;
    CaptureGate gate;
    EXPECT_EQ(store.decide("api.blocked.test", "curl"), PolicyDecision::block("blocked_domain=blocked.test"));
    gate.reloadIfChanged();
    EXPECT_TRUE(gate.switches().enabled);

    // Replaced by files of a stranger: the lists stay, the gate closes, and both say why.
    plant("policy.json", R"({"block_domains":[]})");
    plant("capture-policy.json", R"({"enabled":true,"intercept_hosts":["b.test"]})");
    EXPECT_EQ(store.decide("api.blocked.test", "curl"), PolicyDecision::block("blocked_domain=blocked.test"));
    gate.reloadIfChanged();
    EXPECT_FALSE(gate.switches().enabled);
    const std::string notTrusted = ": owned by uid 47131, not root or the agent user (uid 47130)";
    EXPECT_TRUE(sink_->contains("ignored " + stateFile("policy.json") + notTrusted));
    EXPECT_TRUE(sink_->contains("ignored " + stateFile("capture-policy.json") + notTrusted));
}

}  // namespace
}  // namespace filter_policy_users_test
}  // namespace tervix
