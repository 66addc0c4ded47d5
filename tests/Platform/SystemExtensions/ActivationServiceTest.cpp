// Root's activation service against clients of other uids: each a process of its own, as the
// kernel reports it to the service.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/SystemExtensions/ActivationService.h"
#include "Platform/SystemExtensions/ExtensionRegistry.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/ExtensionBundleFixture.h"
#include "tests/support/TempDir.h"

namespace tervix::platform::sysext {
namespace activation_service_test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr uid_t kAgent = 47165;
constexpr uid_t kStranger = 47166;

UniqueFd connectToService() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = activationServiceSocket();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

// Up to the first line feed or the end, waiting at most until `deadline`; "timed out" past it.
std::string readLine(int fd, SteadyClock::time_point deadline) {
    std::string out;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return "timed out";
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0 || c == '\n') return out;
        out += c;
    }
}

// The service in this process, on a thread of its own, for the life of the object.
class ServiceThread {
public:
    explicit ServiceThread(ActivationServiceOptions options) {
        std::string why;
        service_ = ActivationService::open(why, options);
        EXPECT_NE(service_, nullptr) << why;
        if (service_) thread_ = std::thread([this] { service_->run(); });
    }
    ~ServiceThread() {
        if (service_) service_->stop();
        if (thread_.joinable()) thread_.join();
    }
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

private:
    std::unique_ptr<ActivationService> service_;
    std::thread thread_;
};

// A process of `uid` that connects `connections` times, sends `request` on each and passes the
// first line of each answer back, one a line; the lines once it has ended, "timed out" for an
// answer that did not come within 10 s.
std::vector<std::string> clientAs(uid_t uid, const std::string& request, int connections) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    UniqueFd readEnd(out[0]);
    UniqueFd writeEnd(out[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        for (int i = 0; i < connections; ++i) {
            const UniqueFd fd = connectToService();
            if (!fd) ::_exit(3);
            (void)!::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
            const std::string line = readLine(fd.get(), SteadyClock::now() + 10s) + "\n";
            (void)!::write(writeEnd.get(), line.data(), line.size());
        }
        ::_exit(0);
    }
    writeEnd.reset();
    // Each answer has its 10 s; the client as a whole has those and 10 s more, and one still
    // running then is killed and reaped.
    const auto limit = std::chrono::seconds(10) * (connections + 1);
    const std::string text = tervix::testing::receiveToEnd(readEnd.get(), limit);
    const int status = tervix::testing::reapWithin(pid, limit).value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return tervix::testing::lines(text);
}

class ActivationServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: root's service, other uids' clients";
        // Other uids reach the service's socket through the sandbox, as they reach /var/run.
        ::chmod(std::string(paths::parentOf(sandbox_.root())).c_str(), 0755);
        tervix::testing::writeFile(sandbox_.hostPath(std::string(fs::kAgentUserSetting)),
                                   std::to_string(kAgent) + "\n");
        setLogSink(log_);
    }
    void TearDown() override { setLogSink(nullptr); }

    tervix::testing::Sandbox sandbox_;
    std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
};

const std::string kRequest = R"({"identifier":"dev.tervix.setup.proxymonitor","bundle":"/nowhere"})"
                             "\n";

// A uid that is neither root, the service's nor the agent user's is answered with a refusal and
// never served; its refusals are logged once a minute, with the count of the rest.
TEST_F(ActivationServiceTest, AnotherUserIsRefusedAndItsRefusalsAreLoggedOnceAMinute) {
    ManualClock clock(TimePoint{} + std::chrono::hours(1000));
    const ServiceThread service({.clock = &clock});
    const std::string refused = R"({"code":1,"description":"The system extension service does not take )"
                                R"(requests from uid 47166.","event":"failed"})";
    EXPECT_EQ(clientAs(kStranger, kRequest, 20), std::vector<std::string>(20, refused));
    EXPECT_EQ(log_->count("refused a request from uid 47166"), 1u);

    clock.advance(61s);
    EXPECT_EQ(clientAs(kStranger, kRequest, 1), std::vector<std::string>{refused});
    EXPECT_EQ(log_->count("refused a request from uid 47166"), 2u);
    EXPECT_TRUE(log_->contains("refused a request from uid 47166 (and 19 more since the last line)"));

    // The agent user is served: its request fails on its bundle, not on who sent it.
    const auto served = clientAs(kAgent, kRequest, 1);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_NE(served[0].find("was not found in the application bundle"), std::string::npos) << served[0];
}

// A request goes into root's log only once its bundle has passed the checks, with the client's
// text cut short, and a few a minute for each uid: a user's requests cannot push root's earlier
// lines out of its log.
TEST_F(ActivationServiceTest, ARequestIsLoggedOnlyOnceItsBundleIsTakenShortAndAFewAMinute) {
    ManualClock clock(TimePoint{} + std::chrono::hours(1000));
    const ServiceThread service({.clock = &clock});
    const auto requestFor = [](const std::string& bundle) {
        return R"({"identifier":"dev.tervix.setup.proxymonitor","bundle":")" + bundle + "\"}\n";
    };
    const auto answers = clientAs(kAgent, requestFor("/x" + std::string(60000, 'A')), 4);
    ASSERT_EQ(answers.size(), 4u);
    for (const auto& answer : answers)
        EXPECT_NE(answer.find("was not found in the application bundle"), std::string::npos) << answer.substr(0, 200);
    EXPECT_EQ(log_->count("activating"), 0u);

    const tervix::testing::ExtensionBundleFixture bundle(sandbox_.hostPath(
        "/Applications/" + std::string(200, 'A') + "/" + std::string(200, 'B') + "/" + std::string(200, 'C') + ".app"));
    bundle.stage("dev.tervix.setup.proxymonitor", "57");
    ASSERT_TRUE(updateRegistry(
        storeDirectory(), [](Registry& registry) { registry.approved.emplace_back("dev.tervix.setup.proxymonitor"); }));
    const std::string taken = requestFor(bundle.app());
    const std::string installed = R"({"event":"finished","result":0})";
    EXPECT_EQ(clientAs(kAgent, taken, 12), std::vector<std::string>(12, installed));
    EXPECT_EQ(log_->count("activating dev.tervix.setup.proxymonitor from "), 8u);
    clock.advance(61s);
    EXPECT_EQ(clientAs(kAgent, taken, 1), std::vector<std::string>{installed});
    EXPECT_EQ(log_->count("for uid 47165 (and 4 more since the last line)"), 1u);
    for (const auto& message : log_->messages())
        EXPECT_LE(message.size(), 400u) << message.substr(0, 200);
}

// Slow requests can neither starve the service nor hold it: a uid has a few connections at once,
// and a request line not complete by its deadline ends its connection however its bytes trickle.
// Another user's request meanwhile is answered at once.
TEST_F(ActivationServiceTest, SlowConnectionsAreFewPerUserAndEndAtTheirDeadline) {
    const ServiceThread service({.requestTimeout = 2s, .connectionsPerUid = 4});
    std::vector<UniqueFd> slow;
    for (int i = 0; i < 70; ++i) {
        slow.push_back(connectToService());
        ASSERT_TRUE(slow.back());
        // A connection past the uid's few may be refused and closed before its first byte.
        const ssize_t sent = ::send(slow.back().get(), "{", 1, MSG_NOSIGNAL);
        if (i < 4) {
            ASSERT_EQ(sent, 1);
        }
    }
    // A byte every 200 ms on each, while the agent user's request goes through.
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            for (const auto& fd : slow)
                (void)::send(fd.get(), " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(200ms);
        }
    });
    const auto served = clientAs(kAgent, kRequest, 1);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_NE(served[0].find("was not found in the application bundle"), std::string::npos) << served[0];

    const auto deadline = SteadyClock::now() + 15s;
    int refused = 0;
    int ended = 0;
    for (const auto& fd : slow) {
        const std::string line = readLine(fd.get(), deadline);
        if (line.find("takes at most 4 requests from uid 0 at once") != std::string::npos) ++refused;
        if (line.empty()) ++ended;
    }
    trickling = false;
    trickle.join();
    EXPECT_EQ(refused, 66);
    EXPECT_EQ(ended, 4);
    EXPECT_EQ(log_->count("refused a request from uid 0: too many at once"), 1u);
}

}  // namespace
}  // namespace activation_service_test
}  // namespace tervix::platform::sysext
