#pragma once

#include <string>
#include <vector>

namespace tervix::testing {

// A TLS server's certificates made with the openssl tool in `folder`: a self-signed
// authority (upstream-ca.pem) and a leaf it signs (upstream.pem, key upstream.key) naming
// every entry of `names` ("DNS:host" or "IP:address") as subject alternative names.
struct UpstreamCertificates {
    std::string caPath;
    std::string certPath;
    std::string keyPath;
};

// Fails the current test (and returns empty paths) when the tool fails.
[[nodiscard]] UpstreamCertificates makeUpstreamCertificates(const std::string& folder,
                                                            const std::vector<std::string>& names);

}  // namespace tervix::testing
