#pragma once

#include <string>
#include <vector>

#include "Platform/TLS/OpenSsl.h"

namespace tervix::platform::ssl {

// Every certificate in a PEM file, in file order; empty when the file cannot be read.
[[nodiscard]] std::vector<Cert> readCertificates(const std::string& path);
// The first private key in a PEM file, or null.
[[nodiscard]] PKey readPrivateKey(const std::string& path);

}  // namespace tervix::platform::ssl
