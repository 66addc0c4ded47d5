#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"

namespace httplib {
class SSLServer;
}

namespace tervix::testing {

// "ca.pem" and a server certificate "server.pem"/"server.key" for flow.test, 10.77.0.1 and
// 127.0.0.1, made by the openssl tool in `dir`. False when the tool failed.
[[nodiscard]] bool makeFlowTestCertificates(const TempDir& dir);

// A TLS server (certificate from makeFlowTestCertificates) listening inside a namespace and
// counting the requests it answers with "served page".
class NamespacedTlsServer {
public:
    NamespacedTlsServer(const NetNamespace& ns, const TempDir& certificates, const std::string& address, int port);
    // The same with the given certificate and key, answering every POST with `postAnswer`
    // (JSON) as well; POSTs count as requests too.
    NamespacedTlsServer(const NetNamespace& ns, const std::string& certPath, const std::string& keyPath,
                        const std::string& address, int port, std::string postAnswer);
    ~NamespacedTlsServer();
    NamespacedTlsServer(const NamespacedTlsServer&) = delete;
    NamespacedTlsServer& operator=(const NamespacedTlsServer&) = delete;

    [[nodiscard]] bool bound() const { return bound_; }
    [[nodiscard]] int requests() const { return requests_; }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::atomic<int> requests_{0};
    bool bound_ = false;
};

// A long-running program (the extension) inside a namespace, after the `prefix` words (such as
// a capability-dropping wrapper), with exactly `environment`; killed when destroyed.
class NamespacedExtension {
public:
    NamespacedExtension(const NetNamespace& ns, const std::string& program, const std::vector<std::string>& environment,
                        const std::vector<std::string>& prefix = {});
    ~NamespacedExtension();
    NamespacedExtension(const NamespacedExtension&) = delete;
    NamespacedExtension& operator=(const NamespacedExtension&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    // Sends `signal` and waits (bounded) for the process to end; true when it ended.
    bool signal(int signal);

private:
    pid_t pid_ = 0;
    pid_t group_ = 0;  // its process group, which outlives it while its guardian runs
};

// Packets the content filter's queues in `ns` have handed to a listener so far: the sum of
// each queue's last packet id.
[[nodiscard]] unsigned long packetsQueued(const NetNamespace& ns);
// Packets waiting in those queues for the filter's verdict now.
[[nodiscard]] unsigned long packetsWaiting(const NetNamespace& ns);

}  // namespace tervix::testing
