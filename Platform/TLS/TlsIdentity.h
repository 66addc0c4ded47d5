#pragma once

#include <openssl/ssl.h>

#include <vector>

#include "Platform/TLS/OpenSsl.h"

namespace tervix::platform::ssl {

// What a TLS server presents: the leaf certificate, its private key and the certificates
// sent after the leaf (in order). An empty chain sends the leaf alone.
struct TlsIdentity {
    Cert leaf;
    PKey privateKey;
    std::vector<Cert> chain;
};

// Puts the identity on a server context. OpenSSL's own chain building is turned off, so the
// client gets exactly the leaf and `chain`, never a certificate found in a trust store.
[[nodiscard]] bool useTlsIdentity(SSL_CTX* context, const TlsIdentity& identity);

}  // namespace tervix::platform::ssl
