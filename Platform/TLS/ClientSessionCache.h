#pragma once

#include <openssl/ssl.h>

#include <string>

namespace tervix::platform::ssl {

// Sessions that servers hand out, kept per client context and host name, so the next
// connection to the same host resumes instead of repeating the full handshake: no
// certificate chain to check and no signature to wait for. The session was made by a
// handshake that checked that host's certificate under the same context's trust.
void enableSessionResumption(SSL_CTX* context);
// Offers the newest unexpired session kept for `host`, if any. A TLS 1.3 session is offered
// once while the host has others; its last one is offered again until it expires.
void offerSession(SSL* ssl, const std::string& host);

}  // namespace tervix::platform::ssl
