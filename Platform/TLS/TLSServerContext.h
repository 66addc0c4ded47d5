#pragma once

#include <openssl/ssl.h>

#include <span>

#include "Platform/TLS/OpenSsl.h"

namespace tervix::platform::ssl {

// A server context that presents `leaf` with `key`, followed by `chain` in order: the
// library's default protocol versions, no application protocols (no ALPN), no
// client-certificate request, and neither session tickets nor a session cache, so every client
// sees the certificate on every connection. Null when the identity cannot be loaded (a key
// that is not the leaf's). The contexts of the identities used last are kept, so a connection
// starts from one that already holds its certificate and key instead of loading and checking
// them again.
[[nodiscard]] Context serverContextFor(X509* leaf, EVP_PKEY* key, std::span<X509* const> chain);

}  // namespace tervix::platform::ssl
