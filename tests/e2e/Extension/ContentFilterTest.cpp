#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ClientHellos.h"
#include "tests/support/NamespacedPeers.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/SavedProxyControl.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace {

using testing::NamespacedExtension;
using testing::NamespacedTlsServer;
using testing::NetNamespace;

constexpr const char* kUUID = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when the process is gone.
long statusKiB(pid_t pid, const std::string& field) {
    std::istringstream lines(testing::readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Whether the process is a child that ended and was not waited for.
bool isZombie(pid_t pid) {
    const auto stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

// `count` non-blocking connects from the namespace to closed ports of 10.77.0.1, `inFlight` at a
// time, each ended by the reset it is answered with (or its own failure); how many ended before
// `limit`.
size_t connectsToClosedPorts(const testing::NetNamespace& ns, size_t count, size_t inFlight,
                             std::chrono::seconds limit) {
    size_t ended = 0;
    ns.thread([&] {
          const auto until = std::chrono::steady_clock::now() + limit;
          std::vector<platform::UniqueFd> open;
          std::vector<pollfd> waiting;
          size_t started = 0;
          while ((started < count || !open.empty()) && std::chrono::steady_clock::now() < until) {
              while (started < count && open.size() < inFlight) {
                  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
                  sockaddr_in to{
                      AF_INET, htons(static_cast<std::uint16_t>(20000 + started % 10000)), {htonl(0x0a4d0001)}, {}};
                  ++started;
                  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
                      ++ended;
                      continue;
                  }
                  open.push_back(std::move(fd));
              }
              waiting.clear();
              for (const auto& fd : open)
                  waiting.push_back({fd.get(), POLLOUT, 0});
              if (::poll(waiting.data(), waiting.size(), 100) <= 0) continue;
              for (size_t i = waiting.size(); i-- > 0;) {
                  if (waiting[i].revents == 0) continue;
                  open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                  ++ended;
              }
          }
      }).join();
    return ended;
}

sockaddr_in at10_77_0_1(std::uint16_t port) {
    return {AF_INET, htons(port), {htonl(0x0a4d0001)}, {}};
}

// A listener on 10.77.0.1:`port` in `ns`; connections wait in its backlog until accepted.
platform::UniqueFd listenOn(const testing::NetNamespace& ns, std::uint16_t port) {
    platform::UniqueFd fd;
    ns.thread([&] {
          fd = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
          const int on = 1;
          ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
          const auto address = at10_77_0_1(port);
          if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
              ::listen(fd.get(), 1024) != 0) {
              fd.reset();
          }
      }).join();
    return fd;
}

// A connection from `ns` to 10.77.0.1:`port`, made by `fsuid` (its packets are that user's),
// from `localPort` when one is given.
platform::UniqueFd connectFrom(const testing::NetNamespace& ns, std::uint16_t port, uid_t fsuid = 0,
                               std::uint16_t localPort = 0) {
    platform::UniqueFd fd;
    ns.thread([&] {
          ::setfsuid(fsuid);
          fd = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
          const timeval wait{5, 0};
          ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
          const int on = 1;
          ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
          const auto local = at10_77_0_1(localPort);
          const auto address = at10_77_0_1(port);
          if ((localPort != 0 && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) ||
              ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
              fd.reset();
      }).join();
    return fd;
}

bool sendAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

// Reads from `fd` until `count` bytes have come (true), or it ends, fails or 10 s pass (false).
bool receives(int fd, size_t count) {
    std::vector<char> buffer(65536);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t got = 0;
    while (got < count && std::chrono::steady_clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return got >= count;
}

// Whether the peer reset `fd` within 10 s.
// The filter judges a held hello at its own pace, which an instrumented build on a loaded machine
// slows a lot: the bound only turns a connection never reset into a failure.
bool wasReset(int fd) {
    char byte = 0;
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 60000) == 1 && ::recv(fd, &byte, 1, 0) < 0 && errno == ECONNRESET;
}

std::string filterProgram() {
    return tervix::testing::binDir() + "/TervixFilterExtension";
}

// The real filter extension in a namespace of its own, started from a hand-written saved
// configuration, with the built-in catalog; its lines read back from the sandbox's log store.
class ContentFilter : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        ns_ = NetNamespace::create(whyNot);
        if (!ns_) GTEST_SKIP() << "Skipped: " << whyNot;
        ASSERT_TRUE(testing::makeFlowTestCertificates(certs_));
        for (const char* folder :
             {"/Library/Preferences/dev.tervix.networkextension", "/private/tmp/dev.tervix.setup"}) {
            const auto path = sandbox_.hostPath(folder);
            std::filesystem::create_directories(path);
            ::chmod(path.c_str(), 0755);
        }
        const platform::SavedConfigurationStore store(
            sandbox_.hostPath("/Library/Preferences/dev.tervix.networkextension"));
        ASSERT_TRUE(store.saveContentFilter({"dev.tervix.setup.flowmonitor", true, true}));
    }

    void writeState(const std::string& name, const std::string& text) const {
        testing::writeFile(sandbox_.hostPath("/private/tmp/dev.tervix.setup/" + name), text);
    }
    // Starts the filter and waits for its start (or failure) line.
    std::unique_ptr<NamespacedExtension> startFilter(const std::vector<std::string>& prefix = {}) {
        const auto before = countInLog("Tervix filter started") + countInLog("startFilter failed");
        auto extension =
            std::make_unique<NamespacedExtension>(*ns_, filterProgram(), sandbox_.childEnvironment(), prefix);
        EXPECT_TRUE(extension->started());
        for (int i = 0; i < 500 && countInLog("Tervix filter started") + countInLog("startFilter failed") == before;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return extension;
    }
    // Neither the table nor a legacy queue rule.
    [[nodiscard]] bool rulesGone() const {
        return !tableExists() && ns_->run({"iptables", "-t", "mangle", "-S"}).out.find("NFQUEUE") == std::string::npos;
    }
    [[nodiscard]] bool tableExists() const {
        return ns_->run({"nft", "list", "table", "inet", "tervix_filter"}).exitCode == 0;
    }
    [[nodiscard]] testing::ChildResult curl(const std::string& host) const {
        return ns_->run(
            {"curl", "-sS", "-k", "--max-time", "10", "--resolve", host + ":443:10.77.0.1", "https://" + host + "/"});
    }
    [[nodiscard]] testing::ChildResult sClient(const std::string& serverName,
                                               const std::vector<std::string>& more = {}) const {
        testing::ChildOptions options;
        options.input = "";
        options.timeout = std::chrono::seconds(15);
        std::vector<std::string> command = {"openssl",       "s_client",    "-connect",
                                            "10.77.0.1:443", "-servername", serverName};
        command.insert(command.end(), more.begin(), more.end());
        return ns_->run(command, options);
    }
    // gtlsclient names its host in the ClientHello, so the host is made to resolve to the
    // namespace's address in a mount namespace of its own.
    [[nodiscard]] testing::ChildResult quicClient(const std::string& host) const {
        const std::string hosts = certs_ / "hosts";
        testing::writeFile(hosts, "10.77.0.1 " + host + "\n");
        return ns_->run({"unshare", "--mount", "--", "sh", "-c", R"(mount --bind "$0" /etc/hosts && exec "$@")", hosts,
                         "gtlsclient", "--quiet", "--timeout=1s", "--sni=" + host, host, "443"});
    }
    [[nodiscard]] std::string extensionLog() const { return testing::readFile(platform::logStoreFile(::geteuid())); }
    [[nodiscard]] size_t countInLog(const std::string& text) const {
        const auto log = extensionLog();
        size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    bool logReaches(const std::string& text, size_t count = 1) const {
        for (int i = 0; i < 300; ++i) {
            if (countInLog(text) >= count) return countInLog(text) == count;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Datagrams that reach a listener on 10.77.0.1 port 443 while `send` runs, and after it
    // until `awaited` have come (for at most 5 s).
    int udpReceived(const std::function<void()>& send, int awaited = 0) const {
        std::atomic<bool> bound{false};
        std::atomic<int> datagrams{0};
        std::atomic<bool> done{false};
        auto listener = ns_->thread([&] {
            platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(443);
            address.sin_addr.s_addr = htonl(0x0a4d0001);
            bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            char buffer[2048];
            while (!done) {
                pollfd ready{fd.get(), POLLIN, 0};
                if (::poll(&ready, 1, 50) == 1 && ::recv(fd.get(), buffer, sizeof buffer, 0) > 0) ++datagrams;
            }
        });
        for (int i = 0; i < 100 && !bound; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        send();
        for (int i = 0; i < 500 && datagrams < awaited; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        done = true;
        listener.join();
        return datagrams.load();
    }
    // Skips where the kernel's packet queue cannot be had.
    void requireQueue() {
        if (countInLog("filter driver not ready") != 0) GTEST_SKIP() << "Skipped: no packet queue in this kernel";
        ASSERT_EQ(countInLog("Tervix filter started"), 1u) << extensionLog();
    }

    testing::Sandbox sandbox_;
    testing::TempDir certs_;
    std::unique_ptr<NetNamespace> ns_;
};

TEST_F(ContentFilter, LogsAIFlowsAndBlocksPerPolicy) {
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());
    auto extension = startFilter();
    requireQueue();
    ASSERT_TRUE(tableExists());

    const auto allowed = curl("api.openai.com");
    ASSERT_EQ(allowed.exitCode, 0) << allowed.err << extensionLog();
    EXPECT_EQ(allowed.out, "served page");
    ASSERT_TRUE(logReaches("ai-flow process=curl")) << extensionLog();
    EXPECT_TRUE(std::regex_search(
        extensionLog(),
        std::regex(
            std::string("ai-flow process=curl sni=api\\.openai\\.com port=443 proto=tcp service=OpenAI flowid=") +
            kUUID + "\n")))
        << extensionLog();

    const auto gemini = sClient("gemini.google.com");
    EXPECT_EQ(gemini.exitCode, 0) << gemini.err;
    EXPECT_TRUE(logReaches("sni=gemini.google.com port=443 proto=tcp service=Google AI flowid=")) << extensionLog();

    // Blocked at the new-flow step: the connection is refused at once, not left to time out.
    writeState("policy.json", R"({"block_processes":["curl"]})");
    ASSERT_TRUE(logReaches("connection openings queued")) << extensionLog();
    const auto blocked = curl("api.openai.com");
    EXPECT_EQ(blocked.exitCode, 7) << blocked.err;  // could not connect
    EXPECT_TRUE(logReaches("block process=curl sni=10.77.0.1 port=443 proto=tcp reason=blocked_process=curl"))
        << extensionLog();
    EXPECT_EQ(sClient("api.anthropic.com").exitCode, 0);
    EXPECT_EQ(countInLog("ai-flow process=curl"), 1u);
    EXPECT_EQ(server.requests(), 1);
}

// Until its verdict a connection hands the filter its first message, and its opening only while
// a rule could refuse it there (a process, or a domain entry an address can match); never the
// bare acknowledgement between them. Each queued packet waits for the filter's thread.
TEST_F(ContentFilter, AConnectionQueuesItsOpeningOnlyWhileARuleCouldRefuseIt) {
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());
    auto extension = startFilter();
    requireQueue();
    struct Case {
        std::string policy;
        std::string loaded;  // the line that says it is in force
        bool openings;
    };
    const std::vector<Case> cases = {
        {"", "", false},
        {R"({"block_domains":["example.org"]})", "Loaded policy: 1 domains, 0 processes", false},
        {R"({"block_processes":["nobody-runs-this"]})", "Loaded policy: 0 domains, 1 processes", true},
        {R"({"block_domains":["example.org","10.9.9.9"]})", "Loaded policy: 2 domains, 0 processes", true},
        {R"({"block_domains":[]})", "Loaded policy: 0 domains, 0 processes", false},
    };
    for (const auto& c : cases) {
        if (!c.policy.empty()) {
            writeState("policy.json", c.policy);
            ASSERT_TRUE(logReaches(c.loaded)) << extensionLog();
        }
        const std::string mode = c.openings ? "connection openings queued" : "connection openings pass unqueued";
        ASSERT_TRUE(testing::waitFor(
            [&] {
                const auto log = extensionLog();
                const auto last = log.rfind("connection openings ");
                return last != std::string::npos && log.compare(last, mode.size(), mode) == 0;
            },
            std::chrono::seconds(5)))
            << c.policy << extensionLog();
        const auto before = testing::packetsQueued(*ns_);
        const auto allowed = curl("api.openai.com");
        ASSERT_EQ(allowed.exitCode, 0) << allowed.err << extensionLog();
        EXPECT_EQ(testing::packetsQueued(*ns_) - before, c.openings ? 2u : 1u) << c.policy;
    }
}

TEST_F(ContentFilter, QUICIsLoggedOrDroppedByTheCaptureGate) {
    auto extension = startFilter();
    requireQueue();

    // Gate closed: the Initial is read for its server name.
    EXPECT_GT(udpReceived([&] { (void)quicClient("api.openai.com"); }), 0);
    EXPECT_TRUE(logReaches("ai-flow process=gtlsclient sni=api.openai.com port=443 proto=udp service=OpenAI flowid="))
        << extensionLog();

    writeState("capture-policy.json", R"({"enabled":true,"intercept_hosts":["api.openai.com"]})");
    EXPECT_EQ(udpReceived([&] { (void)quicClient("api.openai.com"); }), 0);
    EXPECT_GE(countInLog("quic-block process=gtlsclient dst=10.77.0.1 port=443 — forcing TCP for capture"), 1u)
        << extensionLog();
}

TEST_F(ContentFilter, JudgesFlowsByTheirOriginalDestinationBesideTheProxy) {
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());
    const testing::SavedProxyControl proxy(sandbox_.hostPath("/Library/Preferences/dev.tervix.networkextension"));
    ASSERT_TRUE(proxy.request(platform::TransparentProxyConfiguration::Request::start));
    NamespacedExtension proxyExtension(*ns_, tervix::testing::binDir() + "/TervixProxyExtension",
                                       sandbox_.childEnvironment());
    ASSERT_TRUE(proxy.reaches(platform::NEVPNStatus::connected)) << extensionLog();
    auto filter = startFilter();
    requireQueue();

    // Redirected to the proxy's listener and relayed; the filter saw the address curl asked for,
    // and not the proxy's own upstream connection.
    const auto relayed = curl("api.openai.com");
    ASSERT_EQ(relayed.exitCode, 0) << relayed.err << extensionLog();
    EXPECT_EQ(relayed.out, "served page");
    EXPECT_TRUE(logReaches("flow accepted endpoint=10.77.0.1 port=443")) << extensionLog();
    EXPECT_TRUE(logReaches("ai-flow process=curl sni=api.openai.com port=443 proto=tcp service=OpenAI"))
        << extensionLog();
    EXPECT_EQ(countInLog("ai-flow"), 1u) << extensionLog();
}

TEST_F(ContentFilter, NeverLeavesTrafficBehindAStoppedOrDeadFilter) {
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());
    {
        auto extension = startFilter();
        requireQueue();
        ASSERT_TRUE(extension->signal(SIGTERM));
        EXPECT_EQ(countInLog("Tervix filter stopping (reason=0)"), 1u) << extensionLog();
        EXPECT_TRUE(rulesGone());
    }
    {
        auto extension = startFilter();
        ASSERT_TRUE(tableExists());
        ASSERT_TRUE(extension->signal(SIGKILL));
        // Queued flows pass while nobody listens; the guardian removes the table.
        EXPECT_EQ(curl("api.openai.com").exitCode, 0);
        bool gone = false;
        for (int i = 0; i < 300 && !(gone = rulesGone()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(gone);
    }
    // Without the right to change the firewall: the start fails and leaves no table.
    auto extension = startFilter({"setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"});
    EXPECT_TRUE(logReaches("startFilter failed: The content filter cannot be installed")) << extensionLog();
    EXPECT_TRUE(rulesGone());
    EXPECT_EQ(curl("api.openai.com").exitCode, 0);
}

// One filter per network namespace: a second one started beside a running one ends at once,
// saying why, and a cleanup run meanwhile (a guardian's) leaves the running one's rules alone.
TEST_F(ContentFilter, ASecondFilterLeavesTheRunningOnesRules) {
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());
    auto extension = startFilter();
    requireQueue();
    const auto rules = ns_->run({"nft", "list", "table", "inet", "tervix_filter"});
    ASSERT_EQ(rules.exitCode, 0) << rules.err;

    testing::ChildOptions options;
    options.env = sandbox_.childEnvironment();
    options.timeout = std::chrono::seconds(15);
    const auto second = ns_->run({filterProgram()}, options);
    EXPECT_FALSE(second.timedOut) << "the second filter kept running";
    EXPECT_EQ(second.exitCode, 1) << second.err;
    const std::string why = "not started: another dev.tervix.setup.flowmonitor runs in this network namespace";
    EXPECT_NE(second.err.find(why), std::string::npos) << second.err;
    EXPECT_EQ(countInLog(why), 1u) << extensionLog();

    const auto cleanup = ns_->run({filterProgram(), "--cleanup"}, options);
    EXPECT_EQ(cleanup.exitCode, 0) << cleanup.err;
    EXPECT_EQ(countInLog("filter rules left to the filter that runs in this network namespace"), 1u);

    EXPECT_EQ(ns_->run({"nft", "list", "table", "inet", "tervix_filter"}).out, rules.out);
    const auto allowed = curl("api.openai.com");
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_TRUE(logReaches("ai-flow process=curl sni=api.openai.com")) << extensionLog();
}

// A ClientHello of 2.3 KB (a long ALPN list pads it, as post-quantum key shares do a browser's)
// spans two segments at MTU 1500; its server name is read from both together.
TEST_F(ContentFilter, ALongClientHelloToABlockedHostIsResetAndLogged) {
    ASSERT_EQ(ns_->run({"ip", "link", "set", "lo", "mtu", "1500"}).exitCode, 0);
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());
    writeState("policy.json", R"({"block_domains":["api.openai.com"]})");
    auto extension = startFilter();
    requireQueue();
    std::string protocols;
    for (int i = 0; i < 8; ++i)
        protocols += (i ? "," : "") + ("h2-padding-" + std::to_string(i) + "-") + std::string(230, 'x');
    const std::vector<std::string> longHello = {"-alpn", protocols, "-msg"};

    const auto blocked = sClient("api.openai.com", longHello);
    EXPECT_NE(blocked.exitCode, 0);
    // The ClientHello, over 2 KB, went out whole and was answered with a reset, not a server hello.
    const std::string sent = ">>> TLS 1.3, Handshake [length ";
    const auto at = blocked.out.find(sent);
    ASSERT_NE(at, std::string::npos) << blocked.out;
    EXPECT_GT(std::stoul(blocked.out.substr(at + sent.size(), 4), nullptr, 16), 2048u) << blocked.out;
    EXPECT_EQ(blocked.out.find("<<< TLS 1.3, Handshake [length"), std::string::npos) << blocked.out;
    EXPECT_NE(blocked.err.find("errno=104"), std::string::npos) << blocked.err;
    EXPECT_TRUE(
        logReaches("block process=openssl sni=api.openai.com port=443 proto=tcp reason=blocked_domain=api.openai.com"))
        << extensionLog();

    const auto allowed = sClient("api.anthropic.com", longHello);
    EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
    EXPECT_TRUE(logReaches("ai-flow process=openssl sni=api.anthropic.com port=443 proto=tcp")) << extensionLog();
}

// A refused connection's verdict ends with it: a new connection on the same ports, opened while
// the kernel still tracks the reset one, is judged afresh, and served when it is allowed.
TEST_F(ContentFilter, ANewConnectionOnARefusedOnesPortsIsJudgedAfresh) {
    writeState("policy.json", R"({"block_domains":["api.openai.com"]})");
    auto extension = startFilter();
    requireQueue();
    const auto server = listenOn(*ns_, 8443);
    ASSERT_TRUE(server);
    constexpr std::uint16_t kClientPort = 45678;

    const auto blocked = connectFrom(*ns_, 8443, 0, kClientPort);
    ASSERT_TRUE(blocked);
    ASSERT_TRUE(sendAll(blocked.get(), testing::clientHelloRecords("api.openai.com")));
    EXPECT_TRUE(wasReset(blocked.get()));
    EXPECT_TRUE(logReaches(" sni=api.openai.com port=8443 proto=tcp reason=blocked_domain=api.openai.com"))
        << extensionLog();

    const auto again = connectFrom(*ns_, 8443, 0, kClientPort);
    ASSERT_TRUE(again) << "the new opening was refused by the old connection's verdict";
    const auto hello = testing::clientHelloRecords("api.anthropic.com");
    ASSERT_TRUE(sendAll(again.get(), hello));
    std::vector<platform::UniqueFd> served;
    for (int i = 0; i < 2; ++i)
        served.emplace_back(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(receives(served.back().get(), hello.size()));
    EXPECT_TRUE(logReaches(" sni=api.anthropic.com port=8443 proto=tcp service=Anthropic flowid=")) << extensionLog();
}

// Connections that are opened and never used cannot grow the filter's memory: each is asked about
// at its opening (an address is blocked), and past the bound the oldest pass unjudged.
TEST_F(ContentFilter, ConnectsToClosedPortsCannotGrowItsMemory) {
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());
    writeState("policy.json", R"({"block_domains":["10.9.9.9"]})");
    auto extension = startFilter();
    requireQueue();
    ASSERT_TRUE(logReaches("connection openings queued")) << extensionLog();
    ASSERT_EQ(curl("api.openai.com").exitCode, 0);
    const long before = statusKiB(extension->pid(), "VmRSS");
    // From here the peak is the run's own.
    testing::writeFile("/proc/" + std::to_string(extension->pid()) + "/clear_refs", "5");
    const auto queuedBefore = testing::packetsQueued(*ns_);

    constexpr size_t kConnects = 100'000;
    EXPECT_EQ(connectsToClosedPorts(*ns_, kConnects, 256, std::chrono::seconds(240)), kConnects);
    // Most openings went through the filter (a full queue lets the rest pass).
    EXPECT_GT(testing::packetsQueued(*ns_) - queuedBefore, kConnects / 2);
    const long grown = statusKiB(extension->pid(), "VmHWM") - before;
    if (!testing::kAddressSanitizer) {
        EXPECT_LT(grown, 16 * 1024) << "KiB more at the peak than before";
    }
    EXPECT_TRUE(logReaches("flows passed unjudged: more were waiting for their first bytes than the filter keeps"))
        << extensionLog();
    EXPECT_EQ(curl("api.anthropic.com").exitCode, 0);
    EXPECT_TRUE(logReaches("ai-flow process=curl sni=api.anthropic.com")) << extensionLog();
}

// A watchdog that ends is reaped and started again, and keeps the verdict deadline as before.
TEST_F(ContentFilter, AKilledWatchdogIsReapedAndStartedAgain) {
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());
    auto extension = startFilter();
    requireQueue();
    std::smatch match;
    const auto startLog = extensionLog();
    ASSERT_TRUE(std::regex_search(startLog, match, std::regex("verdict watchdog started as pid ([0-9]+)"))) << startLog;
    const pid_t first = std::stoi(match[1]);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    std::string log;
    ASSERT_TRUE(testing::waitFor(
        [&] {
            log = extensionLog();
            return std::regex_search(
                log, match, std::regex("the verdict watchdog ended \\(signal 9\\); started again as pid ([0-9]+)"));
        },
        std::chrono::seconds(5)))
        << log;
    const pid_t second = std::stoi(match[1]);
    EXPECT_NE(second, first);
    EXPECT_FALSE(isZombie(first));
    EXPECT_FALSE(isZombie(second));

    // The new watchdog lets flows through a stopped filter as the first did.
    ASSERT_EQ(::kill(extension->pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto passed = curl("api.openai.com");
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(extension->pid(), SIGCONT);
    EXPECT_EQ(passed.exitCode, 0) << passed.err;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
}

// A stopped filter holds nothing for long: what waits past the verdict deadline is let through
// by the watchdog, and while the filter shows no life every new flow goes through at once.
TEST_F(ContentFilter, AStoppedFilterCostsAboutASecond) {
    NamespacedTlsServer server(*ns_, certs_, "10.77.0.1", 443);
    ASSERT_TRUE(server.bound());
    auto extension = startFilter();
    requireQueue();
    ASSERT_EQ(curl("api.openai.com").exitCode, 0);
    ASSERT_TRUE(logReaches("ai-flow process=curl")) << extensionLog();

    ASSERT_EQ(::kill(extension->pid(), SIGSTOP), 0);
    const auto timed = [](const std::function<bool()>& work) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = work();
        return std::make_pair(ok, std::chrono::steady_clock::now() - start);
    };
    // Ends with time to spare on a loaded machine; without the watchdog curl gives up at 10 s.
    constexpr auto kAboutASecond = std::chrono::milliseconds(1500);
    for (int i = 0; i < 3; ++i) {
        const auto [ok, took] = timed([&] { return curl("api.openai.com").exitCode == 0; });
        EXPECT_TRUE(ok) << i;
        EXPECT_LT(took, kAboutASecond) << i;
    }
    const auto [received, took] = timed([&] {
        return udpReceived([&] { (void)ns_->run({"bash", "-c", "echo datagram > /dev/udp/10.77.0.1/443"}); }, 1) == 1;
    });
    EXPECT_TRUE(received);
    EXPECT_LT(took, kAboutASecond);
    EXPECT_TRUE(tableExists());

    // Going on again, it judges new flows as before.
    ASSERT_EQ(::kill(extension->pid(), SIGCONT), 0);
    EXPECT_EQ(curl("api.anthropic.com").exitCode, 0);
    EXPECT_TRUE(logReaches("ai-flow process=curl sni=api.anthropic.com")) << extensionLog();
}

// Another user opens hundreds of connections that each send 60,000 bytes of an unfinished 64 KiB
// ClientHello, while two of root's connections wait for the rest of theirs: the flood passes
// over only its own flows, so the blocked one is still judged by its name and reset, and the
// allowed one is judged and logged as an AI flow, and lives.
TEST_F(ContentFilter, AnotherUsersFloodPassesOverOnlyItsOwnFlows) {
    writeState("policy.json", R"({"block_domains":["api.openai.com"]})");
    auto extension = startFilter();
    requireQueue();
    const auto server = listenOn(*ns_, 8443);
    const auto sink = listenOn(*ns_, 9443);
    ASSERT_TRUE(server && sink);

    struct Victim {
        std::string name;
        std::vector<std::uint8_t> hello;
        platform::UniqueFd client;
        platform::UniqueFd served;
    };
    std::vector<Victim> victims;
    for (const std::string name : {"api.openai.com", "api.anthropic.com"}) {
        auto& victim = victims.emplace_back(Victim{name, testing::clientHelloRecords(name, 4000), {}, {}});
        victim.client = connectFrom(*ns_, 8443);
        ASSERT_TRUE(victim.client);
        victim.served = platform::UniqueFd(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // Its first part, without the name, is held for a moment and then reaches the server.
        ASSERT_TRUE(sendAll(victim.client.get(), std::span(victim.hello).first(2000)));
        ASSERT_TRUE(receives(victim.served.get(), 2000)) << name;
    }

    const auto unfinished = testing::clientHelloRecords("flood.test", 65000);
    std::vector<platform::UniqueFd> flood;
    for (int i = 0; i < 600; ++i) {
        auto& fd = flood.emplace_back(connectFrom(*ns_, 9443, 47131));
        ASSERT_TRUE(fd);
        ASSERT_TRUE(sendAll(fd.get(), std::span(unfinished).first(60000)));
    }
    ASSERT_TRUE(testing::waitFor([&] { return countInLog("flows passed unjudged") > 0; }, std::chrono::seconds(10)))
        << extensionLog();
    // The filter has caught up with the flood before the rest of root's hellos comes: what the
    // flood leaves is its flows in the tables. Behind a flood still filling a queue, a packet
    // would pass unjudged, as the filter fails open under load.
    ASSERT_TRUE(testing::waitFor([&] { return testing::packetsWaiting(*ns_) == 0; }, std::chrono::seconds(30)))
        << extensionLog();

    ASSERT_TRUE(sendAll(victims[0].client.get(), std::span(victims[0].hello).subspan(2000)));
    EXPECT_TRUE(wasReset(victims[0].client.get()));
    EXPECT_TRUE(logReaches(" sni=api.openai.com port=8443 proto=tcp reason=blocked_domain=api.openai.com"))
        << extensionLog();
    ASSERT_TRUE(sendAll(victims[1].client.get(), std::span(victims[1].hello).subspan(2000)));
    EXPECT_TRUE(receives(victims[1].served.get(), victims[1].hello.size() - 2000));
    EXPECT_TRUE(logReaches(" sni=api.anthropic.com port=8443 proto=tcp service=Anthropic flowid=")) << extensionLog();
    // The flood's own flows, passed over with their hellos unfinished, are refused.
    EXPECT_TRUE(logReaches("flows refused unjudged: passed over with part of their first message held"))
        << extensionLog();
}

}  // namespace
}  // namespace tervix
