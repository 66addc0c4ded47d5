// The shared state folder between the root extension and a login user's programs, with real
// uids: the extension runs as root (this test), the agent user's programs (curl, tvx-hook and
// a writer that uses the platform's shared-file writer, as the policy poller and the setup
// application do) through setpriv as another uid, and a third uid plays the stranger.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <chrono>
#include <filesystem>
#include <thread>

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/AgentUserSandbox.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/EnrollmentFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpstreamCertificates.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace shared_state_users_test {
namespace {
using namespace std::chrono_literals;
using testing::waitFor;

constexpr uid_t kAgent = 47120;
constexpr uid_t kThird = 47121;
constexpr const char* kUserSubsystem = "dev.tervix.setup";
constexpr const char* kStateFolder = "/private/tmp/dev.tervix.setup";
constexpr const char* kCaptures = "/api/tervix/v1/endpoint/captures/";
constexpr const char* kAgentConfig = "/api/tervix/v1/endpoint/agent-config/";
constexpr const char* kPolicy = R"({"enabled":true,"intercept_hosts":["api.openai.com"]})";
constexpr std::string_view kAnswer =
    R"({"id":"c1","model":"gpt-4o","choices":[{"message":{"role":"assistant","content":"Hello from upstream"}}]})";

class SharedStateUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the extension runs as root, the user as another uid";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
        testing::openToAgentUser(sandbox_, dir_, kAgent);
        folder_ = sandbox_.hostPath(kStateFolder);
        for (uid_t uid : {kAgent, kThird}) {
            const std::string home = homeOf(uid);
            std::filesystem::create_directories(home);
            ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
            ::chmod(home.c_str(), 0700);
        }

        certs_ = testing::makeUpstreamCertificates(dir_.path(), {"DNS:api.openai.com"});
        ASSERT_FALSE(certs_.caPath.empty());
        upstream_ = std::make_unique<httplib::SSLServer>(certs_.certPath.c_str(), certs_.keyPath.c_str());
        upstream_->Post("/v1/chat/completions", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(std::string(kAnswer), "application/json");
        });
        upstreamPort_ = upstream_->bind_to_any_port("127.0.0.1");
        ASSERT_GT(upstreamPort_, 0);
        serving_ = std::thread([this] { upstream_->listen_after_bind(); });

        auto& plane = enrollment_.server();
        plane.route(kCaptures, testing::jsonReply(200, "{}"));
        plane.route("/api/tervix/v1/endpoint/flows/", testing::jsonReply(200, "{}"));
        plane.route(kAgentConfig, testing::jsonReply(200, R"({"upload_api_key":"up-1","agent_slug":"team"})"));
        plane.route("/api/v1/observe/runs/daily/",
                    testing::jsonReply(201, R"({"run_id":"r-1","workflow_id":"wf-1","started_at":""})"));
        plane.route("/api/v1/observe/runs/r-1/steps/", testing::jsonReply(200, "{}"));
    }

    void TearDown() override {
        stopExtension();
        if (upstream_) upstream_->stop();
        if (serving_.joinable()) serving_.join();
    }

    [[nodiscard]] std::string homeOf(uid_t uid) const { return dir_ / ("home-" + std::to_string(uid)); }
    [[nodiscard]] std::string stateFile(const std::string& name) const { return folder_ + "/" + name; }
    [[nodiscard]] std::string enrollConfig(const std::string& key) {
        return R"({"api_url":")" + enrollment_.server().baseUrl() + R"(","api_key":")" + key + R"("})";
    }

    // A program run as `uid` with its own home, inside the sandbox.
    [[nodiscard]] testing::ChildResult asUser(uid_t uid, std::vector<std::string> argv,
                                              const std::string& input = "") const {
        const std::string id = std::to_string(uid);
        argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
        testing::ChildOptions options;
        options.env = {"HOME=" + homeOf(uid), "TERVIX_SANDBOX_ROOT=" + sandbox_.root(), "PATH=/usr/bin:/bin"};
        options.input = input;
        return testing::runChild(argv, options);
    }
    [[nodiscard]] bool userWrites(uid_t uid, const std::string& name, const std::string& text,
                                  const std::string& mode) const {
        const std::string writer = tervix::testing::binDir() + "/shared_state_write";
        return asUser(uid, {writer, std::string(kStateFolder) + "/" + name, mode}, text).exitCode == 0;
    }
    // The user's chat request through the extension, trusting `caFile`.
    [[nodiscard]] testing::ChildResult userChat(const std::string& caFile) const {
        return asUser(kAgent, {"curl", "-sS", "--max-time", "20", "--cacert", caFile, "--connect-to",
                               "api.openai.com:443:127.0.0.1:" + proxyPort_, "-d", R"({"model":"gpt-4o"})",
                               "https://api.openai.com/v1/chat/completions"});
    }
    // A Claude Code session start of the agent user, with no profile: only an enrolled device
    // configures it.
    void userStartsASession() const {
        const auto hook = asUser(kAgent, {tervix::testing::binDir() + "/tvx-hook"},
                                 R"({"hook_event_name":"SessionStart","session_id":"s-1"})");
        EXPECT_EQ(hook.exitCode, 0) << hook.err;
    }

    void startExtension() {
        const std::string portFile = dir_ / "port";
        std::filesystem::remove(portFile);
        std::vector<std::string> environment = sandbox_.childEnvironment();
        environment.push_back("TERVIX_NE_DRIVER=inprocess-portmap");
        environment.push_back("TERVIX_NE_PORTMAP_REMOTE=127.0.0.1:" + std::to_string(upstreamPort_));
        environment.push_back("TERVIX_NE_PORTMAP_PORT_FILE=" + portFile);
        environment.push_back("SSL_CERT_FILE=" + certs_.caPath);
        extension_ = std::make_unique<testing::BackgroundProcess>(
            std::vector<std::string>{tervix::testing::binDir() + "/TervixProxyExtension"}, "", environment);
        ASSERT_TRUE(extension_->started());
        ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(portFile); }, 30s));
        ASSERT_TRUE(waitFor([&] { return !(proxyPort_ = testing::readFile(portFile)).empty(); }, 5s));
    }
    void stopExtension() { extension_.reset(); }

    // Entries that contain `text`, of every process or of the user's programs only.
    [[nodiscard]] static size_t logged(std::string_view text, std::string_view subsystem = {}) {
        size_t count = 0;
        for (const auto& entry : platform::readLogStore()) {
            if (!subsystem.empty() && entry.subsystem != subsystem) continue;
            count += entry.message.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }
    [[nodiscard]] static std::string logText() {
        std::string text;
        for (const auto& entry : platform::readLogStore())
            text += entry.subsystem + "/" + entry.category + ": " + entry.message + "\n";
        return text;
    }
    [[nodiscard]] static uid_t ownerOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_uid;
    }
    [[nodiscard]] size_t requestsWithKey(const std::string& path, const std::string& key) {
        size_t count = 0;
        for (const auto& request : enrollment_.server().requestsTo(path))
            count += request.header("X-Tvx-Key") == key ? 1 : 0;
        return count;
    }

    // The user's capture policy and enrolment configuration drive the root extension: the chat
    // is intercepted (only the device CA's leaf satisfies curl) and uploaded with the user's key.
    void expectTheExtensionActsOnTheUsersFiles() {
        const auto chat = userChat(stateFile("ca.pem"));
        EXPECT_EQ(chat.exitCode, 0) << chat.err << logText();
        EXPECT_EQ(chat.out, kAnswer);
        EXPECT_TRUE(waitFor([&] { return requestsWithKey(kCaptures, "k-agent") == 1; }, 15s)) << logText();
    }
    // The root extension's enrolment reaches the user's device-identity reader.
    void expectTheUserUsesTheDeviceIdentity() {
        userStartsASession();
        const auto lookups = enrollment_.server().requestsTo(kAgentConfig);
        ASSERT_EQ(lookups.size(), 1u) << logText();
        EXPECT_EQ(lookups[0].header("X-Tvx-Device"), "tok-secret-4711");
        EXPECT_EQ(lookups[0].header("X-Tvx-Tenant"), "acme");
        EXPECT_EQ(requestsWithKey("/api/v1/observe/runs/daily/", "up-1"), 1u);
    }
    void expectOwners() {
        struct stat st {};
        ASSERT_EQ(::lstat(folder_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kAgent);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        for (const char* name : {"capture-policy.json", "enroll-config.json"})
            EXPECT_EQ(ownerOf(stateFile(name)), kAgent) << name;
        for (const char* name : {"ca.pem", "device-identity.json"})
            EXPECT_EQ(ownerOf(stateFile(name)), 0u) << name;
        EXPECT_EQ(logged("ignored "), 0u) << logText();
    }

    testing::Sandbox sandbox_;
    testing::TempDir dir_;
    std::string folder_;
    testing::UpstreamCertificates certs_;
    std::unique_ptr<httplib::SSLServer> upstream_;
    int upstreamPort_ = 0;
    std::thread serving_;
    testing::EnrollmentControlPlane enrollment_;
    std::unique_ptr<testing::BackgroundProcess> extension_;
    std::string proxyPort_;
};

TEST_F(SharedStateUsers, TheExtensionStartsFirstAndTheUserWritesIntoItsFolder) {
    startExtension();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(stateFile("ca.pem")); }, 30s)) << logText();
    EXPECT_EQ(ownerOf(folder_), kAgent);  // root made the folder for the agent user

    ASSERT_TRUE(userWrites(kAgent, "capture-policy.json", kPolicy, "644"));
    ASSERT_TRUE(userWrites(kAgent, "enroll-config.json", enrollConfig("k-agent"), "600"));
    expectTheExtensionActsOnTheUsersFiles();

    // At its next start without a stored CA the extension enrols with the user's configuration.
    stopExtension();
    std::filesystem::remove_all(sandbox_.hostPath("/Library/Keychains"));
    startExtension();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(stateFile("device-identity.json")); }, 30s)) << logText();
    EXPECT_EQ(requestsWithKey(testing::EnrollmentControlPlane::kPath, "k-agent"), 1u);
    expectTheUserUsesTheDeviceIdentity();
    expectOwners();
}

TEST_F(SharedStateUsers, TheUserWritesFirstAndTheExtensionEnrolsWithItsConfiguration) {
    ASSERT_TRUE(userWrites(kAgent, "capture-policy.json", kPolicy, "644"));
    ASSERT_TRUE(userWrites(kAgent, "enroll-config.json", enrollConfig("k-agent"), "600"));
    startExtension();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(stateFile("device-identity.json")); }, 30s)) << logText();
    EXPECT_EQ(requestsWithKey(testing::EnrollmentControlPlane::kPath, "k-agent"), 1u);
    expectTheExtensionActsOnTheUsersFiles();
    expectTheUserUsesTheDeviceIdentity();
    expectOwners();
}

TEST_F(SharedStateUsers, NothingInAFolderAThirdUserCreatedFirstIsTrusted) {
    const std::string identity =
        R"({"device_token":"tok-third","tenant_slug":"t","api_url":")" + enrollment_.server().baseUrl() + R"("})";
    const auto third = asUser(kThird, {"sh", "-c",
                                       "umask 022 && mkdir \"$1\" && cd \"$1\" && echo \"$2\" > capture-policy.json && "
                                       "echo \"$3\" > enroll-config.json && echo \"$4\" > device-identity.json",
                                       "sh", folder_, kPolicy, enrollConfig("k-third"), identity});
    ASSERT_EQ(third.exitCode, 0) << third.err;

    startExtension();
    const std::string why = ": its folder is owned by uid 47121, not root or the agent user (uid 47120)";
    ASSERT_TRUE(waitFor([&] { return logged("ignored " + stateFile("capture-policy.json") + why) == 1; }, 10s))
        << logText();
    // Not intercepted: the real server's certificate reaches curl.
    const auto chat = userChat(certs_.caPath);
    EXPECT_EQ(chat.exitCode, 0) << chat.err;
    EXPECT_EQ(chat.out, kAnswer);
    EXPECT_EQ(logged("ignored " + stateFile("enroll-config.json") + why), 1u) << logText();
    EXPECT_EQ(logged("ignored " + folder_ + ": owned by uid 47121, not root or the agent user (uid 47120)"), 1u);
    EXPECT_FALSE(std::filesystem::exists(stateFile("ca.pem")));
    // Said as what it is, not as a missing file.
    EXPECT_EQ(logged("no capture policy"), 0u);
    EXPECT_EQ(logged("no enroll-config"), 0u);

    // The agent user's programs neither write into it nor read from it.
    EXPECT_FALSE(userWrites(kAgent, "capture-policy.json", kPolicy, "644"));
    userStartsASession();
    EXPECT_EQ(logged("ignored " + stateFile("device-identity.json") + why, kUserSubsystem), 1u) << logText();
    EXPECT_TRUE(enrollment_.server().requests().empty());
}

TEST_F(SharedStateUsers, FilesAndLinksOfAThirdUserInTheAgentFolderAreNotTrusted) {
    ASSERT_TRUE(userWrites(kAgent, "policy.json", "{}", "644"));
    // The folder keeps strangers out, so what follows stands for files left from a time when
    // it did not: made by root here and given to the third user.
    const auto plant = [&](const std::string& name, const std::string& text) {
        testing::writeFile(stateFile(name), text);
        ::chmod(stateFile(name).c_str(), 0644);
        ASSERT_EQ(::lchown(stateFile(name).c_str(), kThird, kThird), 0);
    };
    plant("capture-policy.json", kPolicy);
    plant("device-identity.json",
          R"({"device_token":"tok-third","tenant_slug":"t","api_url":")" + enrollment_.server().baseUrl() + R"("})");
    const std::string elsewhere = homeOf(kAgent) + "/enroll-config.json";
    testing::writeFile(elsewhere, enrollConfig("k-third"));
    ASSERT_EQ(::chown(elsewhere.c_str(), kAgent, kAgent), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), stateFile("enroll-config.json").c_str()), 0);
    ASSERT_EQ(::lchown(stateFile("enroll-config.json").c_str(), kThird, kThird), 0);
    ASSERT_EQ(::mkfifo(stateFile("catalog.json").c_str(), 0644), 0);

    startExtension();
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(stateFile("ca.pem")); }, 30s)) << logText();
    for (int i = 0; i < 2; ++i) {
        const auto chat = userChat(certs_.caPath);
        EXPECT_EQ(chat.exitCode, 0) << chat.err << logText();
    }
    const std::string notTrusted = ": owned by uid 47121, not root or the agent user (uid 47120)";
    EXPECT_EQ(logged("ignored " + stateFile("capture-policy.json") + notTrusted), 1u) << logText();
    EXPECT_EQ(logged("ignored " + stateFile("enroll-config.json") + ": a symbolic link"), 1u);
    // Once, however many flows ask the catalog.
    EXPECT_EQ(logged("ignored " + stateFile("catalog.json") + ": not a regular file"), 1u);
    EXPECT_EQ(logged("no capture policy"), 0u);
    EXPECT_EQ(logged("catalog.json present but unreadable"), 0u);

    userStartsASession();
    EXPECT_EQ(logged("ignored " + stateFile("device-identity.json") + notTrusted, kUserSubsystem), 1u) << logText();
    EXPECT_TRUE(enrollment_.server().requests().empty());
}

}  // namespace
}  // namespace shared_state_users_test
}  // namespace tervix
