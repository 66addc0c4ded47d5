#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/NamespacedPeers.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpstreamCertificates.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace capture_namespace_test {
namespace {
using namespace std::chrono_literals;
using platform::NEVPNStatus;
using platform::TransparentProxyConfiguration;
using testing::NamespacedExtension;
using testing::NamespacedTlsServer;
using testing::NetNamespace;
using testing::waitFor;
using Json = platform::json::Value;

constexpr std::string_view kAnswer =
    R"({"id":"c1","model":"m1","choices":[{"message":{"role":"assistant","content":"Hello from upstream"}}],)"
    R"("usage":{"prompt_tokens":11,"completion_tokens":4}})";
constexpr const char* kPrompt = R"({"model":"m1","messages":[{"role":"user","content":"Write to a@b.co today"}]})";
constexpr const char* kCaptures = "/api/tervix/v1/endpoint/captures/";
constexpr const char* kFlows = "/api/tervix/v1/endpoint/flows/";
constexpr const char* kUntrustedAddress = "10.77.0.2";

// The capture road with the real traffic redirection: inside a network namespace the
// extension's nftables rules send curl's connections to 10.77.0.1:443 through the extension,
// which dials the original destination itself (trusting it through SSL_CERT_FILE) and
// uploads its records to a fixture control plane on the namespace's loopback.
class CaptureNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        ns_ = NetNamespace::create(whyNot);
        if (!ns_) GTEST_SKIP() << "Skipped: " << whyNot;
        ASSERT_EQ(ns_->run({"ip", "addr", "add", std::string(kUntrustedAddress) + "/32", "dev", "lo"}).exitCode, 0);

        std::filesystem::create_directories(dir_ / "untrusted");
        trusted_ = testing::makeUpstreamCertificates(dir_.path(), {"DNS:api.openai.com", "DNS:models.example.test"});
        untrustedCerts_ = testing::makeUpstreamCertificates(dir_ / "untrusted", {"DNS:api.openai.com"});
        ASSERT_FALSE(trusted_.caPath.empty() || untrustedCerts_.caPath.empty());
        upstream_ = std::make_unique<NamespacedTlsServer>(*ns_, trusted_.certPath, trusted_.keyPath,
                                                          NetNamespace::kAddress, 443, std::string(kAnswer));
        untrusted_ = std::make_unique<NamespacedTlsServer>(*ns_, untrustedCerts_.certPath, untrustedCerts_.keyPath,
                                                           kUntrustedAddress, 443, std::string(kAnswer));
        ASSERT_TRUE(upstream_->bound() && untrusted_->bound());

        // The control plane listens where the extension's uploads go: the namespace's loopback.
        auto inside = ns_->thread([this] { controlPlane_ = std::make_unique<testing::FixtureControlPlane>(); });
        inside.join();
        ASSERT_TRUE(controlPlane_ && controlPlane_->port() > 0);
        testing::FixtureReply accepted;
        accepted.body = "{}";
        controlPlane_->route(kCaptures, accepted);
        controlPlane_->route(kFlows, accepted);

        const std::string state = sandbox_.hostPath("/private/tmp/dev.tervix.setup");
        std::filesystem::create_directories(state);
        ::chmod(state.c_str(), 0755);
        writePolicy(true);
        writeStateFile("enroll-config.json",
                       R"({"api_url":")" + controlPlane_->baseUrl() + R"(","api_key":"k-namespace"})", 0600);

        platform::SavedConfigurationStore store(sandbox_.hostPath("/Library/Preferences/dev.tervix.networkextension"));
        ASSERT_TRUE(store.saveTransparentProxy(
            {"dev.tervix.setup.proxymonitor", "Tervix", true, TransparentProxyConfiguration::Request::start}));
        auto environment = sandbox_.childEnvironment();
        environment.push_back("SSL_CERT_FILE=" + trusted_.caPath);  // the extension's upstream trust
        extension_ = std::make_unique<NamespacedExtension>(*ns_, tervix::testing::binDir() + "/TervixProxyExtension",
                                                           environment);
        ASSERT_TRUE(extension_->started());
        ASSERT_TRUE(waitFor(
            [&] { return store.loadStatus() == NEVPNStatus::connected && std::filesystem::exists(caPem()); }, 20s))
            << logText();
    }

    void writeStateFile(const std::string& name, const std::string& text, mode_t mode) const {
        const std::string path = sandbox_.hostPath("/private/tmp/dev.tervix.setup/" + name);
        testing::writeFile(path, text);
        ::chmod(path.c_str(), mode);
    }
    void writePolicy(bool enabled) const {
        writeStateFile(
            "capture-policy.json",
            std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"intercept_hosts":["openai.com"]})",
            0644);
    }
    [[nodiscard]] std::string caPem() const { return sandbox_.hostPath("/private/tmp/dev.tervix.setup/ca.pem"); }

    // curl inside the namespace, with `host` resolved to `address` and the given options.
    [[nodiscard]] testing::ChildResult curl(const std::string& host, const std::vector<std::string>& options,
                                            const std::string& address = NetNamespace::kAddress,
                                            const std::string& program = "curl") const {
        std::vector<std::string> argv = {program, "-sS", "--max-time", "10", "--resolve", host + ":443:" + address};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back("https://" + host + "/v1/chat/completions");
        return ns_->run(argv);
    }

    // The extension's unified-log entries that contain `text`.
    [[nodiscard]] static size_t logged(std::string_view text) {
        size_t count = 0;
        for (const auto& entry : platform::readLogStore())
            count += entry.message.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    [[nodiscard]] static std::string logText() {
        std::string text;
        for (const auto& entry : platform::readLogStore())
            text += entry.category + ": " + entry.message + "\n";
        return text;
    }

    // Every record of every batch posted to `path`, under the batch key `key`.
    [[nodiscard]] std::vector<Json> records(const char* path, const char* key) const {
        std::vector<Json> out;
        // Copies, so that a missing member reads as null instead of failing.
        for (const auto& post : controlPlane_->requestsTo(path)) {
            EXPECT_EQ(post.header("X-Tvx-Key"), "k-namespace");
            auto batch = platform::json::parseObject(post.body);
            if (!batch || !(*batch)[key].is_array()) {
                ADD_FAILURE() << "not a batch: " << post.body;
                continue;
            }
            for (const auto& record : (*batch)[key])
                out.push_back(record);
        }
        return out;
    }
    [[nodiscard]] bool anyPostMentions(std::string_view text) const {
        for (const auto& post : controlPlane_->requests())
            if (post.body.find(text) != std::string::npos) return true;
        return false;
    }

    testing::Sandbox sandbox_;
    testing::TempDir dir_;
    std::unique_ptr<NetNamespace> ns_;
    testing::UpstreamCertificates trusted_;
    testing::UpstreamCertificates untrustedCerts_;
    std::unique_ptr<NamespacedTlsServer> upstream_;
    std::unique_ptr<NamespacedTlsServer> untrusted_;
    std::unique_ptr<testing::FixtureControlPlane> controlPlane_;
    std::unique_ptr<NamespacedExtension> extension_;
};

TEST_F(CaptureNamespace, CapturedThenPinnedThenInterceptedAgain) {
    const std::vector<std::string> post = {"-d", kPrompt};
    auto trustingDeviceCA = post;
    trustingDeviceCA.insert(trustingDeviceCA.end(), {"--cacert", caPem()});

    // Only a leaf of the device CA satisfies curl here: the answer came through the interception.
    const auto captured = curl("api.openai.com", trustingDeviceCA);
    ASSERT_EQ(captured.exitCode, 0) << captured.err << logText();
    EXPECT_EQ(captured.out, kAnswer);
    // Without the device CA curl refuses the leaf; the next connection is intercepted again.
    EXPECT_EQ(curl("api.openai.com", post).exitCode, 60);
    const auto again = curl("api.openai.com", trustingDeviceCA);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, kAnswer);

    // The uploader sends within its 5 s batching delay.
    ASSERT_TRUE(
        waitFor([&] { return records(kCaptures, "captures").size() >= 2 && !records(kFlows, "events").empty(); }, 7s))
        << logText();
    auto captures = records(kCaptures, "captures");
    ASSERT_EQ(captures.size(), 2u);
    for (auto& capture : captures) {
        EXPECT_EQ(capture["host"], "api.openai.com");
        EXPECT_EQ(capture["provider"], "openai");
        EXPECT_EQ(capture["model"], "m1");
        EXPECT_EQ(capture["process_name"], "curl");
        EXPECT_EQ(capture["path"], "/v1/chat/completions");
        EXPECT_EQ(capture["request_body"]["messages"][0]["content"], "Write to [REDACTED_EMAIL] today");
        EXPECT_EQ(capture["response_body"]["text"], "Hello from upstream");
        EXPECT_EQ(capture["prompt_tokens"], 11);
        EXPECT_EQ(capture["completion_tokens"], 4);
        EXPECT_EQ(capture["capture_tier"], "redacted");
    }
    EXPECT_FALSE(anyPostMentions("a@b.co"));

    auto flows = records(kFlows, "events");
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0]["sni_hostname"], "api.openai.com");
    EXPECT_EQ(flows[0]["ai_service"], "OpenAI");
    EXPECT_EQ(flows[0]["process_name"], "curl");
    EXPECT_EQ(flows[0]["destination_port"], 443);
    EXPECT_EQ(logged("intercepting OpenAI sni=api.openai.com process=curl"), 3u);
    EXPECT_EQ(logged("captured 1 message(s) for api.openai.com"), 2u) << logText();
    EXPECT_EQ(logged("pinned: api.openai.com refused our cert — passthrough + metadata only"), 1u);
    EXPECT_EQ(upstream_->requests(), 2);
}

TEST_F(CaptureNamespace, UnselectedAndUncataloguedHostsAreRelayedUnchanged) {
    // The extension read the policy at its start; the change is picked up by the next flow.
    writePolicy(false);
    const std::vector<std::string> trustingUpstream = {"-d", kPrompt, "--cacert", trusted_.caPath};

    // curl verifies the upstream's own certificate: both connections are relayed untouched.
    const auto uncatalogued = curl("models.example.test", trustingUpstream);
    EXPECT_EQ(uncatalogued.exitCode, 0) << uncatalogued.err << logText();
    EXPECT_EQ(uncatalogued.out, kAnswer);
    const auto unselected = curl("api.openai.com", trustingUpstream);
    EXPECT_EQ(unselected.exitCode, 0) << unselected.err << logText();
    EXPECT_EQ(unselected.out, kAnswer);
    // A copy of curl inside an application bundle is named after the bundle's executable.
    const auto bundle = dir_ / "Foo.app/Contents/MacOS";
    std::filesystem::create_directories(bundle);
    std::filesystem::copy_file("/usr/bin/curl", bundle + "/Foo");
    std::filesystem::permissions(bundle + "/Foo", std::filesystem::perms::owner_all);
    const auto bundled = curl("api.openai.com", trustingUpstream, NetNamespace::kAddress, bundle + "/Foo");
    EXPECT_EQ(bundled.exitCode, 0) << bundled.err << logText();
    EXPECT_EQ(upstream_->requests(), 3);
    EXPECT_EQ(logged("capture not enabled for api.openai.com process=curl — passthrough (metadata only)"), 1u)
        << logText();
    EXPECT_EQ(logged("capture not enabled for api.openai.com process=Foo — passthrough (metadata only)"), 1u)
        << logText();

    // The unselected host's flow records are the only records; the uncatalogued host, relayed
    // before them, would have been in the same batch or an earlier one.
    ASSERT_TRUE(waitFor([&] { return records(kFlows, "events").size() >= 2; }, 7s)) << logText();
    auto flows = records(kFlows, "events");
    ASSERT_EQ(flows.size(), 2u);
    for (auto& flow : flows) {
        EXPECT_EQ(flow["sni_hostname"], "api.openai.com");
        EXPECT_EQ(flow["ai_service"], "OpenAI");
    }
    EXPECT_TRUE(controlPlane_->requestsTo(kCaptures).empty());
    EXPECT_FALSE(anyPostMentions("models.example.test"));
    EXPECT_EQ(logged("models.example.test"), 0u) << logText();
}

TEST_F(CaptureNamespace, AnUpstreamThatFailsVerificationGetsNothing) {
    struct Case {
        const char* what;
        std::string host;
        std::string address;
    };
    // A chain nobody trusts, and a trusted chain that does not name the host.
    const std::vector<Case> cases = {
        {"untrusted chain", "api.openai.com", kUntrustedAddress},
        {"host name not in the certificate", "platform.openai.com", NetNamespace::kAddress}};
    size_t failures = 0;
    for (const auto& [what, host, address] : cases) {
        const std::string closed = "flow closed for " + host;
        SCOPED_TRACE(what);
        // A POST, which either upstream would count had it reached it.
        const auto result = curl(host, {"-d", kPrompt, "--cacert", caPem()}, address);
        // The client's handshake with the device CA's leaf succeeded, then the connection ended
        // without an answer.
        EXPECT_TRUE(result.exitCode == 52 || result.exitCode == 56) << result.exitCode << " " << result.err;
        ++failures;
        // The close races the failure's line; wait for both.
        EXPECT_TRUE(waitFor([&] { return logged("upstream failed: ") == failures && logged(closed) == 1; }, 5s))
            << logText();
    }
    EXPECT_EQ(upstream_->requests(), 0);
    EXPECT_EQ(untrusted_->requests(), 0);
}

}  // namespace
}  // namespace capture_namespace_test
}  // namespace tervix
