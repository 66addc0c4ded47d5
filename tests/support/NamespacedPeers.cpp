#include "tests/support/NamespacedPeers.h"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "Platform/NetworkExtension/linux/PacketQueueDriver.h"
#include "Platform/NetworkExtension/linux/VerdictWatchdog.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/WaitFor.h"

namespace tervix::testing {

bool makeFlowTestCertificates(const TempDir& dir) {
    const auto run = [](const std::vector<std::string>& argv) { return runChild(argv).exitCode == 0; };
    writeFile(dir / "ext.cnf", "subjectAltName=DNS:flow.test,IP:10.77.0.1,IP:127.0.0.1\n");
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                dir / "ca.key", "-out", dir / "ca.pem", "-days", "1", "-subj", "/CN=Flow Test CA"}) &&
           run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                dir / "server.key", "-out", dir / "server.csr", "-subj", "/CN=flow.test"}) &&
           run({"openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.pem", "-CAkey", dir / "ca.key",
                "-CAcreateserial", "-out", dir / "server.pem", "-days", "1", "-extfile", dir / "ext.cnf"});
}

NamespacedTlsServer::NamespacedTlsServer(const NetNamespace& ns, const TempDir& certificates,
                                         const std::string& address, int port)
    : NamespacedTlsServer(ns, certificates / "server.pem", certificates / "server.key", address, port, "") {}

NamespacedTlsServer::NamespacedTlsServer(const NetNamespace& ns, const std::string& certPath,
                                         const std::string& keyPath, const std::string& address, int port,
                                         std::string postAnswer)
    : server_(std::make_unique<httplib::SSLServer>(certPath.c_str(), keyPath.c_str())) {
    server_->Get("/", [this](const httplib::Request&, httplib::Response& response) {
        ++requests_;
        response.set_content("served page", "text/plain");
    });
    if (!postAnswer.empty()) {
        server_->Post(".*", [this, postAnswer](const httplib::Request&, httplib::Response& response) {
            ++requests_;
            response.set_content(postAnswer, "application/json");
        });
    }
    auto bound = std::make_shared<std::promise<bool>>();
    auto ready = bound->get_future();
    thread_ = ns.thread([this, address, port, bound] {
        const bool ok = server_->bind_to_port(address, port);
        bound->set_value(ok);
        if (ok) server_->listen_after_bind();
    });
    bound_ = ready.wait_for(std::chrono::seconds(5)) == std::future_status::ready && ready.get();
}

NamespacedTlsServer::~NamespacedTlsServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

NamespacedExtension::NamespacedExtension(const NetNamespace& ns, const std::string& program,
                                         const std::vector<std::string>& environment,
                                         const std::vector<std::string>& prefix) {
    std::vector<std::string> command = prefix;
    command.push_back(program);
    const auto words = ns.inside(command);
    std::vector<char*> argv;
    for (const auto& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // A process group of its own, which the guardian it forks to remove its tables shares.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, argv[0], nullptr, &attributes, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attributes);
    group_ = pid_;
}

NamespacedExtension::~NamespacedExtension() {
    (void)signal(SIGKILL);
    if (group_ <= 0) return;
    // Its guardian removes its tables once it has ended: the test ends after that, and ends the
    // guardian itself when the removal hangs.
    constexpr std::chrono::seconds kRemoval{10};
    if (!waitFor([group = group_] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, kRemoval)) {
        reportMissing("the end of the extension's table guardian", kRemoval, {});
        ::kill(-group_, SIGKILL);
    }
}

bool NamespacedExtension::signal(int number) {
    if (pid_ <= 0) return true;
    ::kill(pid_, number);
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

namespace {

// The sum of `field` over the content filter's queues in `ns`, as the kernel lists them.
template <typename Field>
unsigned long sumOverQueues(const NetNamespace& ns, Field field) {
    using platform::PacketQueueDriver;
    const auto table = ns.run({"cat", "/proc/net/netfilter/nfnetlink_queue"}).out;
    unsigned long total = 0;
    for (std::uint16_t queue = 0; queue < PacketQueueDriver::kQueueCount; ++queue) {
        const auto state = platform::VerdictWatchdog::parseQueueTable(table, PacketQueueDriver::kQueueNumber + queue);
        if (state) total += (*state).*field;
    }
    return total;
}

}  // namespace

unsigned long packetsQueued(const NetNamespace& ns) {
    return sumOverQueues(ns, &platform::VerdictWatchdog::QueueState::lastId);
}

unsigned long packetsWaiting(const NetNamespace& ns) {
    return sumOverQueues(ns, &platform::VerdictWatchdog::QueueState::waiting);
}

}  // namespace tervix::testing
