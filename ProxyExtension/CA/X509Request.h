#pragma once

#include <string>
#include <string_view>

#include "Platform/TLS/OpenSsl.h"
#include "ProxyExtension/CA/X509Error.h"

namespace tervix::x509 {

// A PKCS#10 request, version 1, for `key` with the subject CN = `commonName` (UTF8String),
// no attributes, signed by the key with ECDSA and SHA-256; PEM text with the label
// "CERTIFICATE REQUEST".
[[nodiscard]] Result<std::string> certificateRequestPem(EVP_PKEY* key, std::string_view commonName);

}  // namespace tervix::x509
