#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NamespacedPeers.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/SavedProxyControl.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace {

using platform::NEVPNStatus;
using platform::TransparentProxyConfiguration;
using testing::NamespacedExtension;
using testing::NetNamespace;

constexpr const char* kResolver = "10.77.0.1";

// A second namespace holding the resolver's address, joined to the test's namespace by a veth
// pair: queries to it leave the test's namespace as they would leave a machine. (A resolver
// inside the same namespace would own the address, and a transparent proxy always leaves
// datagrams to a local socket's own address with that socket.)
class RemoteResolverNamespace {
public:
    explicit RemoteResolverNamespace(const NetNamespace& client) : name_(client.name() + "-r") {
        ok_ = testing::runChild({"ip", "netns", "add", name_}).exitCode == 0 &&
              client.run({"ip", "addr", "del", std::string(kResolver) + "/32", "dev", "lo"}).exitCode == 0 &&
              client.run({"ip", "link", "add", "tvx0", "type", "veth", "peer", "name", "tvx1", "netns", name_})
                      .exitCode == 0 &&
              client.run({"ip", "addr", "add", "10.77.0.2/32", "dev", "tvx0"}).exitCode == 0 &&
              client.run({"ip", "link", "set", "tvx0", "up"}).exitCode == 0 &&
              client.run({"ip", "route", "add", std::string(kResolver) + "/32", "dev", "tvx0"}).exitCode == 0 &&
              run({"ip", "link", "set", "lo", "up"}) &&
              run({"ip", "addr", "add", std::string(kResolver) + "/32", "dev", "tvx1"}) &&
              run({"ip", "link", "set", "tvx1", "up"}) && run({"ip", "route", "add", "10.77.0.2/32", "dev", "tvx1"});
    }
    ~RemoteResolverNamespace() { (void)testing::runChild({"ip", "netns", "del", name_}); }
    RemoteResolverNamespace(const RemoteResolverNamespace&) = delete;
    RemoteResolverNamespace& operator=(const RemoteResolverNamespace&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] std::vector<std::string> inside(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
        return argv;
    }

private:
    bool run(const std::vector<std::string>& argv) const { return testing::runChild(inside(argv)).exitCode == 0; }
    std::string name_;
    bool ok_ = false;
};

class DNSDiversion : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        ns_ = NetNamespace::create(whyNot);
        if (!ns_) GTEST_SKIP() << "Skipped: " << whyNot;
        resolverNs_ = std::make_unique<RemoteResolverNamespace>(*ns_);
        ASSERT_TRUE(resolverNs_->ok());
        // dnsmasq answers A and HTTPS (priority 1, target ".", alpn h2) for the capture host.
        dnsmasq_ = std::make_unique<testing::BackgroundProcess>(resolverNs_->inside(
            {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
             "--listen-address=" + std::string(kResolver), "--bind-interfaces", "--user=root",
             "--host-record=api.openai.com,10.77.0.9", "--dns-rr=api.openai.com,65,00010000010003026832",
             "--pid-file=", "--log-facility=/dev/null"}));
        ASSERT_TRUE(dnsmasq_->started());
        ASSERT_TRUE(testing::waitFor([&] { return dig("A").out.find("10.77.0.9") != std::string::npos; },
                                     std::chrono::seconds(10)))
            << "dnsmasq did not come up";

        writePolicy(true);
        control_ = std::make_unique<testing::SavedProxyControl>(
            sandbox_.hostPath("/Library/Preferences/dev.tervix.networkextension"));
    }

    void writePolicy(bool suppressECH) const {
        const std::string state = sandbox_.hostPath("/private/tmp/dev.tervix.setup");
        std::filesystem::create_directories(state);
        ::chmod(state.c_str(), 0755);
        testing::writeFile(state + "/capture-policy.json",
                           std::string(R"({"enabled":true,"intercept_hosts":["openai.com"],"suppress_ech":)") +
                               (suppressECH ? "true" : "false") + "}");
    }
    [[nodiscard]] testing::ChildResult dig(const std::string& type) const {
        return ns_->run({"dig", "+time=2", "+tries=1", std::string("@") + kResolver, "api.openai.com", type});
    }
    void saveConfiguration(TransparentProxyConfiguration::Request request) { ASSERT_TRUE(control_->request(request)); }
    [[nodiscard]] bool reaches(NEVPNStatus status) const { return control_->reaches(status); }
    [[nodiscard]] std::string diagLog() const {
        return testing::readFile(sandbox_.hostPath("/private/tmp/dev.tervix.setup/diag.log"));
    }

    testing::Sandbox sandbox_;
    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<RemoteResolverNamespace> resolverNs_;
    std::unique_ptr<testing::BackgroundProcess> dnsmasq_;
    std::unique_ptr<testing::SavedProxyControl> control_;
};

TEST_F(DNSDiversion, HttpsQueriesForCaptureHostsAreAnsweredEmptyAndTheRestReachTheResolver) {
    saveConfiguration(TransparentProxyConfiguration::Request::start);
    NamespacedExtension extension(*ns_, tervix::testing::binDir() + "/TervixProxyExtension",
                                  sandbox_.childEnvironment());
    ASSERT_TRUE(extension.started());
    ASSERT_TRUE(reaches(NEVPNStatus::connected));
    const auto rules = ns_->run({"nft", "list", "table", "inet", "tervix_proxy"});
    EXPECT_NE(rules.out.find("udp dport 53 meta mark set"), std::string::npos) << rules.out;

    const auto https = dig("HTTPS");
    EXPECT_NE(https.out.find("status: NOERROR"), std::string::npos) << https.out;
    EXPECT_NE(https.out.find("ANSWER: 0,"), std::string::npos) << https.out;
    EXPECT_NE(https.out.find("SERVER: 10.77.0.1#53"), std::string::npos) << https.out;
    EXPECT_NE(dig("A").out.find("10.77.0.9"), std::string::npos);

    // Suppression turned off while running: the start-time rules still divert the queries, the
    // provider declines them, and they pass unchanged to dnsmasq, whose record comes back.
    writePolicy(false);
    const auto declined = dig("HTTPS");
    EXPECT_NE(declined.out.find("ANSWER: 1,"), std::string::npos) << declined.out;
    EXPECT_NE(declined.out.find("SERVER: 10.77.0.1#53"), std::string::npos) << declined.out;
    const auto log = testing::readFile(platform::logStoreFile(::geteuid()));
    EXPECT_NE(log.find("udp flow declined"), std::string::npos) << log;

    // Stopped: no rule and no route are left, and dig reaches dnsmasq directly.
    saveConfiguration(TransparentProxyConfiguration::Request::stop);
    ASSERT_TRUE(reaches(NEVPNStatus::disconnected));
    EXPECT_NE(ns_->run({"nft", "list", "table", "inet", "tervix_proxy"}).exitCode, 0);
    EXPECT_EQ(ns_->run({"ip", "rule", "show"}).out.find("lookup 7476"), std::string::npos);
    EXPECT_NE(dig("HTTPS").out.find("ANSWER: 1,"), std::string::npos);

    // Started again and killed: its guardian removes the table and the route.
    writePolicy(true);
    saveConfiguration(TransparentProxyConfiguration::Request::start);
    ASSERT_TRUE(reaches(NEVPNStatus::connected));
    ASSERT_NE(ns_->run({"ip", "rule", "show"}).out.find("lookup 7476"), std::string::npos);
    EXPECT_TRUE(extension.signal(SIGKILL));
    EXPECT_TRUE(testing::waitFor(
        [&] {
            return ns_->run({"nft", "list", "table", "inet", "tervix_proxy"}).exitCode != 0 &&
                   ns_->run({"ip", "rule", "show"}).out.find("lookup 7476") == std::string::npos;
        },
        std::chrono::seconds(10)));

    const auto diag = diagLog();
    EXPECT_NE(diag.find("UDP flow arrived suppressECH=true"), std::string::npos) << diag;
    EXPECT_NE(diag.find("NODATA api.openai.com type=65"), std::string::npos) << diag;
    EXPECT_NE(diag.find("forward api.openai.com type=1 -> 10.77.0.1:53"), std::string::npos) << diag;
}

}  // namespace
}  // namespace tervix
