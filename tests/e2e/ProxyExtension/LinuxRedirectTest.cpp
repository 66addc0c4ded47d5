#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NamespacedPeers.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/SavedProxyControl.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace linux_redirect_test {
namespace {

using platform::NEVPNStatus;
using platform::TransparentProxyConfiguration;
using testing::NamespacedExtension;
using testing::NamespacedTlsServer;
using testing::NetNamespace;
using Clock = std::chrono::steady_clock;

constexpr const char* kHost = "flow.test";

std::string extensionProgram() {
    return tervix::testing::binDir() + "/TervixProxyExtension";
}

class LinuxRedirect : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        ns_ = NetNamespace::create(whyNot);
        if (!ns_) GTEST_SKIP() << "Skipped: " << whyNot;
        ASSERT_TRUE(testing::makeFlowTestCertificates(certs_));
        control_ = std::make_unique<testing::SavedProxyControl>(
            sandbox_.hostPath("/Library/Preferences/dev.tervix.networkextension"));
    }

    void saveConfiguration(TransparentProxyConfiguration::Request request) { ASSERT_TRUE(control_->request(request)); }
    [[nodiscard]] bool reaches(NEVPNStatus status) const { return control_->reaches(status); }
    [[nodiscard]] testing::ChildResult table() const {
        return ns_->run({"nft", "list", "table", "inet", "tervix_proxy"});
    }
    [[nodiscard]] testing::ChildResult curl(const std::string& url, const std::string& program = "curl") const {
        return ns_->run({program, "-sS", "--max-time", "10", "--cacert", certs_ / "ca.pem", "--resolve",
                         std::string(kHost) + ":443:10.77.0.1", "--resolve", std::string(kHost) + ":8443:10.77.0.1",
                         url});
    }
    [[nodiscard]] std::string extensionLog() const { return testing::readFile(platform::logStoreFile(::geteuid())); }
    [[nodiscard]] size_t countInLog(const std::string& text) const {
        const auto log = extensionLog();
        size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    // Waits (bounded) until the log holds `text` `count` times; the line is written as the flow is taken.
    bool logReaches(const std::string& text, size_t count) const {
        for (int i = 0; i < 300; ++i) {
            if (countInLog(text) >= count) return countInLog(text) == count;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    testing::Sandbox sandbox_;
    testing::TempDir certs_;
    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<testing::SavedProxyControl> control_;
};

constexpr const char* kCurlFlow = "flow accepted endpoint=10.77.0.1 port=443";

TEST_F(LinuxRedirect, StartRelayWhatIsNotRedirectedAndStop) {
    NamespacedTlsServer redirected(*ns_, certs_, "10.77.0.1", 443);
    NamespacedTlsServer otherPort(*ns_, certs_, "10.77.0.1", 8443);
    NamespacedTlsServer loopback(*ns_, certs_, "127.0.0.1", 443);
    ASSERT_TRUE(redirected.bound() && otherPort.bound() && loopback.bound());

    saveConfiguration(TransparentProxyConfiguration::Request::start);
    NamespacedExtension extension(*ns_, extensionProgram(), sandbox_.childEnvironment());
    ASSERT_TRUE(extension.started());
    ASSERT_TRUE(reaches(NEVPNStatus::connected)) << extensionLog();
    const auto rules = table();
    ASSERT_EQ(rules.exitCode, 0) << rules.err;
    std::smatch redirect;
    ASSERT_TRUE(
        std::regex_search(rules.out, redirect, std::regex(R"(ip daddr 0\.0\.0\.0/0 tcp dport 443 redirect to :(\d+))")))
        << rules.out;
    const std::string listenerPort = redirect[1];

    // Through the redirect: curl verifies the server's own certificate, and exactly one flow is
    // accepted per request, so the extension's own upstream connection is not redirected again.
    for (size_t request = 1; request <= 2; ++request) {
        const auto result = curl("https://flow.test/");
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "served page");
        EXPECT_TRUE(logReaches(kCurlFlow, request)) << extensionLog();
    }
    EXPECT_EQ(redirected.requests(), 2);

    // Another port and a loopback destination are reached without any flow.
    const auto flowsBefore = countInLog("flow accepted");
    EXPECT_EQ(curl("https://flow.test:8443/").exitCode, 0);
    EXPECT_EQ(curl("https://127.0.0.1/").exitCode, 0);
    EXPECT_EQ(otherPort.requests(), 1);
    EXPECT_EQ(loopback.requests(), 1);

    // A direct connection to the listener is closed without reaching any server.
    auto direct = std::async(std::launch::async, [&] {
        bool closed = false;
        auto worker = ns_->thread([&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(listenerPort)));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const char hello[] = "GET / HTTP/1.1\r\nHost: flow.test\r\n\r\n";
                (void)::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
                pollfd ready{fd, POLLIN, 0};
                char byte = 0;
                closed = ::poll(&ready, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
            }
            ::close(fd);
        });
        worker.join();
        return closed;
    });
    EXPECT_TRUE(direct.get());
    EXPECT_TRUE(logReaches("direct connection to the listener closed", 1)) << extensionLog();
    EXPECT_EQ(countInLog("flow accepted"), flowsBefore);
    EXPECT_EQ(redirected.requests() + otherPort.requests() + loopback.requests(), 4);

    // A stop request removes the rules; curl goes straight to the server again.
    saveConfiguration(TransparentProxyConfiguration::Request::stop);
    ASSERT_TRUE(reaches(NEVPNStatus::disconnected)) << extensionLog();
    EXPECT_NE(table().exitCode, 0) << table().out;
    EXPECT_EQ(curl("https://flow.test/").exitCode, 0);
    EXPECT_EQ(countInLog("flow accepted"), flowsBefore);
    EXPECT_EQ(redirected.requests(), 3);

    // SIGTERM ends the process after an orderly stop.
    EXPECT_TRUE(extension.signal(SIGTERM));
}

TEST_F(LinuxRedirect, KilledExtensionLeavesNoRulesBehind) {
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());
    saveConfiguration(TransparentProxyConfiguration::Request::start);
    NamespacedExtension extension(*ns_, extensionProgram(), sandbox_.childEnvironment());
    ASSERT_TRUE(reaches(NEVPNStatus::connected)) << extensionLog();
    ASSERT_EQ(table().exitCode, 0);

    ASSERT_TRUE(extension.signal(SIGKILL));
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (table().exitCode == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(table().exitCode, 0) << "the rules outlived the extension by more than 2 s";
    const auto result = curl("https://flow.test/");
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

// One extension per network namespace: a second one started beside a running one ends at once,
// saying why, and a cleanup run meanwhile (a guardian's, or the activation service's) leaves the
// running one's redirect and status alone.
TEST_F(LinuxRedirect, ASecondExtensionLeavesTheRunningOnesRedirectAndStatus) {
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());
    saveConfiguration(TransparentProxyConfiguration::Request::start);
    NamespacedExtension extension(*ns_, extensionProgram(), sandbox_.childEnvironment());
    ASSERT_TRUE(reaches(NEVPNStatus::connected)) << extensionLog();
    const auto rules = table();
    ASSERT_EQ(rules.exitCode, 0) << rules.err;
    const std::string statusPath =
        sandbox_.hostPath("/Library/Preferences/dev.tervix.networkextension/transparent-proxy-status.json");
    struct stat statusBefore {};
    ASSERT_EQ(::stat(statusPath.c_str(), &statusBefore), 0);

    testing::ChildOptions options;
    options.env = sandbox_.childEnvironment();
    options.timeout = std::chrono::seconds(15);
    const auto second = ns_->run({extensionProgram()}, options);
    EXPECT_FALSE(second.timedOut) << "the second extension kept running";
    EXPECT_EQ(second.exitCode, 1) << second.err;
    const std::string why = "not started: another dev.tervix.setup.proxymonitor runs in this network namespace";
    EXPECT_NE(second.err.find(why), std::string::npos) << second.err;
    EXPECT_EQ(countInLog(why), 1u) << extensionLog();

    const auto cleanup = ns_->run({extensionProgram(), "--cleanup"}, options);
    EXPECT_EQ(cleanup.exitCode, 0) << cleanup.err;
    EXPECT_EQ(countInLog("redirection rules left to the extension that runs in this network namespace"), 1u);

    EXPECT_EQ(table().out, rules.out);
    struct stat statusAfter {};
    ASSERT_EQ(::stat(statusPath.c_str(), &statusAfter), 0);
    EXPECT_EQ(statusAfter.st_ino, statusBefore.st_ino) << "the status was written again";
    EXPECT_TRUE(reaches(NEVPNStatus::connected));
    const auto result = curl("https://flow.test/");
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(logReaches(kCurlFlow, 1)) << extensionLog();
}

TEST_F(LinuxRedirect, StaleRulesAreRemovedWhenTheHostStarts) {
    // Rules of a run that died, pointing at a port nobody listens on.
    testing::writeFile(certs_ / "stale.nft",
                       "table inet tervix_proxy {\n chain output {\n  type nat hook output priority -100; policy "
                       "accept;\n  ip daddr 10.77.0.1 tcp dport 443 redirect to :9\n }\n}\n");
    ASSERT_EQ(ns_->run({"nft", "-f", certs_ / "stale.nft"}).exitCode, 0);
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());

    NamespacedExtension extension(*ns_, extensionProgram(), sandbox_.childEnvironment());  // no saved configuration
    ASSERT_TRUE(reaches(NEVPNStatus::invalid)) << extensionLog();
    EXPECT_NE(table().exitCode, 0);
    EXPECT_EQ(curl("https://flow.test/").exitCode, 0);
}

TEST_F(LinuxRedirect, WithoutFirewallRightsTheStartFailsAndLeavesNoRule) {
    saveConfiguration(TransparentProxyConfiguration::Request::start);
    NamespacedExtension extension(*ns_, extensionProgram(), sandbox_.childEnvironment(),
                                  {"setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"});
    ASSERT_TRUE(reaches(NEVPNStatus::disconnected)) << extensionLog();
    EXPECT_NE(countInLog("proxy start failed: The traffic redirection cannot be installed"), 0u) << extensionLog();
    EXPECT_EQ(countInLog("proxy status 3"), 0u);
    EXPECT_NE(table().exitCode, 0);
}

}  // namespace
}  // namespace linux_redirect_test
}  // namespace tervix
