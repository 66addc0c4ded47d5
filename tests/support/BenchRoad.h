#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/BackgroundProcess.h"
#include "tests/support/BenchGoal.h"
#include "tests/support/NamespacedNginx.h"
#include "tests/support/NamespacedPeers.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/TempDir.h"
#include "tests/support/UpstreamCertificates.h"

namespace tervix::testing {

// The extension on its real road, for benchmarks: a private network namespace, an nginx
// HTTPS upstream on NetNamespace::kAddress ports 443 (which the redirect takes) and 8443
// (which it leaves alone) for "api.openai.com" and "models.example.test", and the real
// extension with its own redirect, capturing openai.com and trusting the upstream's CA. The
// upstream answers POST /v1/chat/completions with a small JSON answer and serves "/big", a
// file of `bigFileBytes` bytes. `extensionProgram` is the built TervixProxyExtension.
class BenchRoad {
public:
    static constexpr const char* kInterceptedHost = "api.openai.com";
    static constexpr const char* kOtherHost = "models.example.test";

    explicit BenchRoad(const std::string& extensionProgram, long long bigFileBytes = 0);

    // Empty when the road stands; otherwise why not (no root, no nginx, ...).
    [[nodiscard]] const std::string& whyNot() const { return whyNot_; }
    [[nodiscard]] const NetNamespace& ns() const { return *ns_; }
    [[nodiscard]] const UpstreamCertificates& certificates() const { return certs_; }
    [[nodiscard]] std::string folder(const std::string& name) const { return dir_ / name; }
    [[nodiscard]] pid_t extensionPid() const { return extension_ ? extension_->pid() : -1; }

    // curl's `figures` (a -w format of numbers) for one request to https://`host`:`port``path`
    // on a new connection, run from a thread inside the namespace so that only curl's own work
    // is timed; empty when curl failed. An intercepted host is trusted through the device CA.
    [[nodiscard]] std::vector<double> curl(const std::string& host, int port, const std::string& path,
                                           const std::vector<std::string>& request, const std::string& figures) const;

private:
    Sandbox sandbox_;
    TempDir dir_;
    std::unique_ptr<NetNamespace> ns_;
    UpstreamCertificates certs_;
    std::unique_ptr<NamespacedNginx> upstream_;
    std::unique_ptr<NamespacedExtension> extension_;
    std::string deviceCA_;
    std::string whyNot_;
};

// Another process inside `ns` holding `count` idle loopback sockets (both ends of each
// connection are its own), which a lookup of a socket's process has to look past; none when it
// did not come up. `readyFile` is a path it writes once ready. With a `fetchHost`, it also
// fetches https://`fetchHost`/ on NetNamespace::kAddress every 0.3 s, as a browser or a
// long-lived agent holding many descriptors does, so it is itself a socket's owner now and then.
[[nodiscard]] std::unique_ptr<BackgroundProcess> holdIdleSockets(const NetNamespace& ns, const std::string& readyFile,
                                                                 int count, const std::string& fetchHost = "");

}  // namespace tervix::testing
