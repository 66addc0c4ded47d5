#pragma once

#include <string>
#include <vector>

#include "Platform/TLS/TLSHandles.h"

namespace tervix::platform::tls {

// Every certificate in a PEM file, in file order; empty when the file cannot be read.
[[nodiscard]] std::vector<X509Ptr> readCertificates(const std::string& path);
// The first private key in a PEM file, or null.
[[nodiscard]] PKeyPtr readPrivateKey(const std::string& path);

}  // namespace tervix::platform::tls
