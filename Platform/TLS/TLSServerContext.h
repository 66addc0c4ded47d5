#pragma once

#include <openssl/ssl.h>

namespace tervix::platform::ssl {

// The one server context of the process: the library's default protocol versions, no
// application protocols (no ALPN), no client-certificate request, and neither session
// tickets nor a session cache, so every client sees the certificate on every connection.
// Null only when OpenSSL cannot make a context at all.
[[nodiscard]] SSL_CTX* serverContext();

}  // namespace tervix::platform::ssl
