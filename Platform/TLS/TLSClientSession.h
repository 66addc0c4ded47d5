#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Platform/TLS/ByteBio.h"
#include "Platform/TLS/OpenSsl.h"

namespace tervix::platform::ssl {

// The client side of one TLS connection over memory buffers: the caller carries the
// session's bytes to the server and feeds the server's bytes back. The server is checked
// against the system's default trust (OpenSSL's default verify paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply) and against the host it is meant to be; there is no way to turn either
// check off.
class TLSClientSession {
public:
    enum class Step { done, needsInput, failed };
    enum class ReadStatus { data, needsInput, closed, failed };

    // A host name is sent as the server name and must match the certificate; an address
    // literal is sent without a server name and must match an address in the certificate.
    // Null when no session can be made (no trust could be loaded, or the host is empty).
    [[nodiscard]] static std::unique_ptr<TLSClientSession> make(const std::string& host);

    void feed(std::span<const std::uint8_t> bytes);
    // The same, without a copy when everything fed before has been read.
    void feed(std::vector<std::uint8_t>&& bytes);
    // The server's stream has ended; reads then report what it left.
    void feedEnd();
    [[nodiscard]] Step handshake();
    // Appends decrypted bytes (at most `maximum`) to `out`.
    [[nodiscard]] ReadStatus read(std::vector<std::uint8_t>& out, size_t maximum);
    [[nodiscard]] bool write(std::span<const std::uint8_t> plaintext);
    // Queues close_notify.
    void shutdown();
    [[nodiscard]] std::vector<std::uint8_t> takeOutput();
    // Why the handshake or a read failed, as a readable line (certificate checks named).
    [[nodiscard]] const std::string& failure() const { return failure_; }

private:
    TLSClientSession(std::unique_ptr<ByteBio> bytes, Connection ssl) : bytes_(std::move(bytes)), ssl_(std::move(ssl)) {}
    void noteFailure(std::string_view fallback);

    std::unique_ptr<ByteBio> bytes_;  // the session's transport; outlives ssl_, whose BIO uses it
    Connection ssl_;
    std::string failure_;
};

}  // namespace tervix::platform::ssl
