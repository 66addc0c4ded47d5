#include "Platform/NetworkExtension/linux/LinuxRedirectDriver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <netinet/tcp.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <vector>

#include "Platform/NetworkExtension/linux/NftTable.h"
#include "Platform/Tools/ToolTable.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/KeepingProvider.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace linux_redirect_driver_test {
namespace {

// Stands in for a tool that changes the host (nft, ip): records every call and the rules text
// it was handed with -f, runs `answers` (shell lines that may exit early, as the real tool
// would), then exits with the status in the file "status" (0 when missing). A unit test never
// reaches the host's own firewall or routing.
class FakeTool {
public:
    FakeTool(std::string_view tool, const std::string& answers = "") : override_(tool, dir_ / "tool") {
        testing::writeFile(dir_ / "tool",
                           "#!/bin/sh\n"
                           "echo \"$*\" >> '" +
                               dir_ / "calls" +
                               "'\n"
                               "if [ \"$1\" = -f ]; then cat \"$2\" > '" +
                               dir_ / "rules" + "'; fi\n" + answers + "exit $(cat '" + dir_ / "status" +
                               "' 2>/dev/null || echo 0)\n");
        ::chmod((dir_ / "tool").c_str(), 0755);
    }
    void failWith(int status) { testing::writeFile(dir_ / "status", std::to_string(status)); }
    [[nodiscard]] std::string calls() const { return testing::readFile(dir_ / "calls"); }
    [[nodiscard]] std::string rules() const { return testing::readFile(dir_ / "rules"); }

private:
    testing::TempDir dir_;
    tools::ScopedToolOverride override_;
};

class CountingProvider final : public NETransparentProxyProvider {
public:
    void startProxy(const Options&, StartCompletion completion) override { completion(std::nullopt); }
    void stopProxy(long, StopCompletion completion) override { completion(); }
    bool handleNewFlow(std::shared_ptr<NEAppProxyFlow>) override {
        ++offered;
        return false;
    }
    std::atomic<int> offered{0};
};

// TCP_NODELAY of this process's socket accepted on `listenerPort` from `client`'s address;
// none when there is no such socket.
std::optional<bool> acceptedNoDelay(std::uint16_t listenerPort, const SocketAddress& client) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        const auto local = localAddressOf(fd);
        const auto peer = peerAddressOf(fd);
        if (!local || !peer || local->port() != listenerPort || !peer->sameEndpoint(client)) continue;
        int on = 0;
        socklen_t length = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) != 0) return std::nullopt;
        return on != 0;
    }
    return std::nullopt;
}

std::shared_ptr<LinuxRedirectDriver> makeDriver() {
    LinuxRedirectDriver::Options options;
    options.guardRules = false;
    return LinuxRedirectDriver::make(options);
}

std::optional<NetworkError> applyAndWait(LinuxRedirectDriver& driver,
                                         const NETransparentProxyNetworkSettings& settings) {
    std::promise<std::optional<NetworkError>> result;
    driver.applySettings(settings, [&](std::optional<NetworkError> error) { result.set_value(std::move(error)); });
    return testing::valueWithin(result.get_future()).value_or(NetworkError::fromErrno(ETIMEDOUT));
}

NETransparentProxyNetworkSettings outboundTLS() {
    NENetworkRule rule;
    rule.remoteNetwork = NWHostEndpoint{"0.0.0.0", "443"};
    rule.protocol = NENetworkRule::Protocol::TCP;
    return {"127.0.0.1", {rule}, {}};
}

class LinuxRedirectDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nftTable::mayChangeFirewall()) GTEST_SKIP() << "needs network administration rights (CAP_NET_ADMIN)";
    }
    FakeTool nft_{tools::kNft};
    // Like the real ip on a host without our rule: deleting it fails, which ends the clean-up.
    FakeTool ip_{tools::kIp, "case \"$*\" in *\"rule del\"*) exit 2;; esac\n"};
};

TEST_F(LinuxRedirectDriverTest, StartRemovesStaleRulesAndAppliesTheListenersPort) {
    auto driver = makeDriver();
    ASSERT_FALSE(driver->prepare());
    EXPECT_EQ(nft_.calls().rfind("delete table inet tervix_proxy\n", 0), 0u) << nft_.calls();
    // The stale routing clean-up went to the stand-in too, not to the host's routing.
    EXPECT_NE(ip_.calls().find("-4 route flush table 7476\n"), std::string::npos) << ip_.calls();
    const auto port = driver->listenerPorts().tcp4;
    ASSERT_NE(port, 0);

    EXPECT_FALSE(applyAndWait(*driver, outboundTLS()));
    EXPECT_NE(nft_.rules().find("ip daddr 0.0.0.0/0 tcp dport 443 redirect to :" + std::to_string(port) + "\n"),
              std::string::npos)
        << nft_.rules();
}

TEST_F(LinuxRedirectDriverTest, FailedApplicationLeavesNoRule) {
    auto driver = makeDriver();
    ASSERT_FALSE(driver->prepare());
    nft_.failWith(1);
    const auto error = applyAndWait(*driver, outboundTLS());
    ASSERT_TRUE(error);
    const auto calls = nft_.calls();
    const auto applied = calls.find("-f /proc/");
    ASSERT_NE(applied, std::string::npos) << calls;
    EXPECT_NE(calls.find("delete table inet tervix_proxy", applied), std::string::npos) << calls;
}

TEST_F(LinuxRedirectDriverTest, SettingsRefusedBeforeTheListenerIsReady) {
    auto driver = makeDriver();
    EXPECT_TRUE(applyAndWait(*driver, outboundTLS()));
    EXPECT_EQ(nft_.calls().find("-f"), std::string::npos) << "no rule may exist without a listener";
}

TEST_F(LinuxRedirectDriverTest, DirectConnectionToTheListenerIsClosedWithoutAFlow) {
    auto driver = makeDriver();
    ASSERT_FALSE(driver->prepare());
    auto provider = std::make_shared<CountingProvider>();
    driver->startDelivering(provider);

    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(driver->listenerPorts().tcp4);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    (void)::send(client.get(), request, sizeof request - 1, MSG_NOSIGNAL);
    pollfd ready{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 5000), 1) << "the connection was left open";
    char byte = 0;
    EXPECT_LE(::recv(client.get(), &byte, 1, 0), 0);
    EXPECT_EQ(provider->offered, 0);
    driver->stopDelivering();
}

// Small writes from the intercepted side must not wait for an acknowledgement (Nagle), so the
// accepted socket has TCP_NODELAY. A real redirection, inside a namespace of the test's own,
// makes the driver hand the connection to the provider, which keeps it open to be looked at.
TEST_F(LinuxRedirectDriverTest, TheAcceptedSocketHasNoDelay) {
    std::string whyNot;
    const auto ns = testing::NetNamespace::create(whyNot);
    if (!ns) GTEST_SKIP() << whyNot;
    auto provider = std::make_shared<testing::KeepingProvider>();
    std::optional<bool> noDelay;
    std::thread inside = ns->thread([&] {
        auto driver = makeDriver();
        ASSERT_FALSE(driver->prepare());
        const auto port = driver->listenerPorts().tcp4;
        testing::TempDir dir;
        testing::writeFile(dir / "rules",
                           "table ip tervix_test {\n chain out {\n"
                           "  type nat hook output priority -100; policy accept;\n"
                           "  ip daddr " +
                               std::string(testing::NetNamespace::kAddress) +
                               " tcp dport 443 redirect to :" + std::to_string(port) + "\n }\n}\n");
        // The real nft, run inside the namespace: the host's own rules are never touched.
        const auto applied = ns->run({"nft", "-f", dir / "rules"});
        ASSERT_EQ(applied.exitCode, 0) << applied.err;
        driver->startDelivering(provider);

        UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(443);
        ASSERT_EQ(::inet_pton(AF_INET, testing::NetNamespace::kAddress, &address.sin_addr), 1);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(testing::waitFor([&] { return provider->kept() == 1; }, std::chrono::seconds(10)));
        const auto clientAddress = localAddressOf(client.get());
        ASSERT_TRUE(clientAddress);
        noDelay = acceptedNoDelay(port, *clientAddress);
        driver->stopDelivering();
    });
    inside.join();
    ASSERT_EQ(provider->kept(), 1U) << "the namespace could not be entered or no flow arrived";
    EXPECT_EQ(noDelay, std::optional<bool>(true));
}

}  // namespace
}  // namespace linux_redirect_driver_test
}  // namespace tervix::platform
