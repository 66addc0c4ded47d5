#pragma once

#include <string>

namespace tervix::testing {

// Certificates made with the openssl tool in `folder`: a self-signed authority (ca.pem,
// ca.key), an intermediate it signs (intermediate.pem) and two leaves for `host`: leaf.pem
// signed by the authority and leaf-via-intermediate.pem signed by the intermediate, both
// with the key leaf.key. False when the tool fails.
[[nodiscard]] bool makeTestCertificates(const std::string& folder, const std::string& host = "api.example.test");

}  // namespace tervix::testing
