// The browser bridge as the agent user beside root: root's side made the shared state folder
// first, the bridge (through setpriv, with its own home) spools captures there for the flow
// uploader of the same user, and nobody else can read them or plant the spool folder.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/BrowserBridge/BridgeProcess.h"
#include "tests/support/AgentUserSandbox.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace browser_bridge_users_test {
namespace {
namespace json = platform::json;

// Two fixed uids the test hands folders to and runs the bridge as; kThird is any user other than
// the agent.
constexpr uid_t kAgent = 47140;
constexpr uid_t kThird = 47141;

class BrowserBridgeUsers : public ::testing::Test {
protected:
    // Every test starts with a home per uid, each with a .tervix folder and closed to the others,
    // and with the shared state folder already made by root's side before any bridge runs.
    void SetUp() override {
        // Changing owners and running setpriv as another uid both need root, so the test skips
        // instead of failing elsewhere.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: root's side runs here, the bridge as another uid";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
        testing::openToAgentUser(sandbox_, dir_, kAgent);
        for (uid_t uid : {kAgent, kThird}) {
            std::filesystem::create_directories(homeOf(uid) + "/.tervix");
            // Each home and its .tervix belong to their uid, and mode 0700 on the home keeps one
            // user out of the other's files.
            ASSERT_EQ(::chown(homeOf(uid).c_str(), uid, uid), 0);
            ASSERT_EQ(::chown((homeOf(uid) + "/.tervix").c_str(), uid, uid), 0);
            ::chmod(homeOf(uid).c_str(), 0700);
        }
        // Root's side starts first and makes the shared folder, handing it to the agent user.
        const platform::Logger log("dev.tervix.setup", "test");
        ASSERT_TRUE(platform::fs::openSharedDirectory(stateFolder(), log));
    }

    // For example, the agent's home is dir_/home-47140.
    [[nodiscard]] std::string homeOf(uid_t uid) const { return dir_ / ("home-" + std::to_string(uid)); }
    [[nodiscard]] std::string stateFolder() const { return sandbox_.hostPath("/private/tmp/dev.tervix.setup"); }
    [[nodiscard]] std::string spool() const { return stateFolder() + "/capture-spool"; }
    [[nodiscard]] std::vector<std::string> environmentOf(uid_t uid) const {
        // A short environment for a child: its own HOME, the sandbox root so the bridge uses the
        // same sandboxed paths this fixture checks, and a minimal PATH.
        return {"HOME=" + homeOf(uid), "TERVIX_SANDBOX_ROOT=" + sandbox_.root(), "PATH=/usr/bin:/bin"};
    }
    [[nodiscard]] static std::vector<std::string> asUser(uid_t uid) {
        const std::string id = std::to_string(uid);
        // setpriv sets the real and effective uid and gid to the one id and drops supplementary
        // groups, so the child keeps none of root's; "--" ends setpriv's options before the
        // command.
        return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    }
    // One capture through the bridge run as the agent user; its answer, if any.
    std::optional<json::Value> captureAsAgent() {
        // The hello shows the bridge read the agent's own guard-effective.json and reports the
        // login name the test expects in userName_.
        testing::BridgeProcess bridge(environmentOf(kAgent), asUser(kAgent));
        EXPECT_TRUE(bridge.started());
        const auto hello = bridge.readMessage();
        EXPECT_TRUE(hello);
        if (hello) {
            EXPECT_EQ((*hello)["policy"], (json::Value{{"etag", "agent"}}));
            EXPECT_EQ((*hello)["user"], userName_);
        }
        // A ping follows the capture, so the next message read is either the capture's ack or,
        // when the capture got no answer, the pong; one read tells the two cases apart.
        EXPECT_TRUE(bridge.sendMessage(R"({"type":"capture","id":"c1","rec":{"host":"claude.ai"}})"));
        EXPECT_TRUE(bridge.sendMessage(R"({"type":"ping"})"));
        auto answer = bridge.readMessage();
        // Closing the bridge's input ends it, and it must exit 0.
        bridge.closeInput();
        EXPECT_EQ(bridge.wait(), 0);
        return answer;
    }

    testing::TempDir dir_;
    testing::Sandbox sandbox_;
    std::string userName_;
};

TEST_F(BrowserBridgeUsers, TheAgentUsersCapturesArePrivateToThatUser) {
    testing::writeFile(homeOf(kAgent) + "/.tervix/guard-effective.json", R"({"etag":"agent"})");
    // The settings file belongs to the agent, like the rest of its home.
    ASSERT_EQ(::chown((homeOf(kAgent) + "/.tervix/guard-effective.json").c_str(), kAgent, kAgent), 0);
    // A uid without a password entry has no login name.
    userName_ = "";
    const auto answer = captureAsAgent();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, (json::Value{{"type", "ack"}, {"id", "c1"}}));

    struct stat st {};
    ASSERT_EQ(::stat(spool().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAgent);
    // Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky, so the
    // spool must be exactly 0700 with those bits clear.
    EXPECT_EQ(st.st_mode & 07777, 0700U);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(spool()))
        files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1U);
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAgent);
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    const auto file = json::parseObject(testing::readFile(files[0]));
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["capture"], (json::Value{{"host", "claude.ai"}}));

    // The same user's reader gets it; a third user gets nothing.
    auto read = [&](uid_t uid) {
        std::vector<std::string> argv = asUser(uid);
        argv.insert(argv.end(), {"/bin/cat", files[0].string()});
        testing::ChildOptions options;
        options.env = environmentOf(uid);
        return testing::runChild(argv, options);
    };
    EXPECT_EQ(read(kAgent).exitCode, 0);
    // The spool folder (0700) and the file (0600) both belong to the agent, so the third user's
    // cat fails.
    EXPECT_NE(read(kThird).exitCode, 0);
}

TEST_F(BrowserBridgeUsers, ASpoolFolderTheAgentCannotTrustOrWriteGetsNoAck) {
    testing::writeFile(homeOf(kAgent) + "/.tervix/guard-effective.json", R"({"etag":"agent"})");
    const struct {
        const char* name;
        uid_t owner;
    } cases[] = {{"a third user's folder", kThird}, {"root's folder, closed to the agent", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(spool());
        // The spool is remade before each case, so the bridge finds it already there with the
        // given owner.
        ASSERT_EQ(::mkdir(spool().c_str(), 0700), 0);
        ASSERT_EQ(::chown(spool().c_str(), c.owner, c.owner), 0);
        const auto answer = captureAsAgent();
        ASSERT_TRUE(answer);
        // A pong instead of an ack means the capture was refused, and the empty folder shows
        // nothing was written.
        EXPECT_EQ(*answer, (json::Value{{"type", "pong"}}));
        EXPECT_TRUE(std::filesystem::is_empty(spool()));
    }
}

// The system's manifest folders are root's: a user's --register or --unregister changes
// nothing there, and says so with every manifest it names.
TEST_F(BrowserBridgeUsers, ManifestsAUserCannotWriteOrRemoveFailItsRun) {
    std::filesystem::create_directories(sandbox_.root() + "/etc");
    // The sandbox's /etc is root's and 0755: the third user can read it but cannot create the
    // manifest folders below it.
    ASSERT_EQ(::chmod((sandbox_.root() + "/etc").c_str(), 0755), 0);
    const std::vector<std::string> manifests = {
        sandbox_.root() + "/etc/opt/chrome/native-messaging-hosts/ai.tervix.bridge.json",
        sandbox_.root() + "/etc/opt/edge/native-messaging-hosts/ai.tervix.bridge.json",
        sandbox_.root() + "/etc/chromium/native-messaging-hosts/ai.tervix.bridge.json"};
    // The prefix (setpriv or nothing) is followed by the bridge and its word; the child always
    // gets the third user's environment, even when run as root.
    const auto run = [&](std::vector<std::string> argv, const std::string& word) {
        argv.insert(argv.end(), {testing::binDir() + "/TervixBrowserBridge", word});
        testing::ChildOptions options;
        options.env = environmentOf(kThird);
        return testing::runChild(argv, options);
    };
    const auto registered = run(asUser(kThird), "--register");
    EXPECT_EQ(registered.exitCode, 1);
    for (const std::string& manifest : manifests) {
        EXPECT_NE(registered.err.find("could not write " + manifest + "\n"), std::string::npos) << registered.err;
        EXPECT_FALSE(std::filesystem::exists(manifest)) << manifest;
    }

    // Root registers first so the manifests exist; the user's unregister must then fail on each
    // one and leave all three in place.
    ASSERT_EQ(run({}, "--register").exitCode, 0);
    const auto unregistered = run(asUser(kThird), "--unregister");
    EXPECT_EQ(unregistered.exitCode, 1);
    for (const std::string& manifest : manifests) {
        EXPECT_NE(unregistered.err.find("could not remove " + manifest + "\n"), std::string::npos) << unregistered.err;
        EXPECT_TRUE(std::filesystem::exists(manifest)) << manifest;
    }
}

}  // namespace
}  // namespace browser_bridge_users_test
}  // namespace tervix
