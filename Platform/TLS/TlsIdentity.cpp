/*
 * Sets the leaf, then the key, then checks that they match, then puts on the chain; it returns
 * false at the first OpenSSL call that refuses, and earlier steps stay applied to the context.
 */
#include "Platform/TLS/TlsIdentity.h"

namespace tervix::platform::ssl {

bool useTlsIdentity(SSL_CTX* context, const TlsIdentity& identity) {
    if (context == nullptr || !identity.leaf || !identity.privateKey) return false;
    SSL_CTX_set_mode(context, SSL_MODE_NO_AUTO_CHAIN);
    if (SSL_CTX_use_certificate(context, identity.leaf.get()) != 1) return false;
    if (SSL_CTX_use_PrivateKey(context, identity.privateKey.get()) != 1) return false;
    if (SSL_CTX_check_private_key(context) != 1) return false;
    // Clearing first makes the chain exactly `identity.chain`, even on a context that already held
    // one.
    SSL_CTX_clear_chain_certs(context);
    for (const auto& cert : identity.chain) {
        if (SSL_CTX_add1_chain_cert(context, cert.get()) != 1) return false;
    }
    return true;
}

}  // namespace tervix::platform::ssl
