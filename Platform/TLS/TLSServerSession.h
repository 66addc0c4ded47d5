#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/TLS/ByteBio.h"
#include "Platform/TLS/OpenSsl.h"

namespace tervix::platform::ssl {

// The server side of one TLS connection, run over memory buffers: the caller feeds the
// client's bytes in and carries the bytes the session produces back to the client. No
// socket, so no other local process can take the client's place.
class TLSServerSession {
public:
    enum class Step { done, needsInput, failed };
    enum class ReadStatus { data, needsInput, closed, failed };

    // A session on a server context of the process that presents `leaf` with `key`, followed
    // by `chain` in order. Null when the identity cannot be loaded.
    [[nodiscard]] static std::unique_ptr<TLSServerSession> make(X509* leaf, EVP_PKEY* key,
                                                                std::span<X509* const> chain);

    // Bytes from the client.
    void feed(std::span<const std::uint8_t> bytes);
    // Advances the handshake with what has been fed.
    [[nodiscard]] Step handshake();
    [[nodiscard]] bool handshakeDone() const;
    // Appends decrypted bytes (at most `maximum`) to `out`.
    [[nodiscard]] ReadStatus read(std::vector<std::uint8_t>& out, size_t maximum);
    // Encrypts the whole of `plaintext`.
    [[nodiscard]] bool write(std::span<const std::uint8_t> plaintext);
    // Queues close_notify.
    void shutdown();
    // Whether bytes for the client are waiting.
    [[nodiscard]] size_t pendingOutput() const;
    // Moves the bytes waiting for the client out, in order, without copying them.
    [[nodiscard]] std::vector<std::uint8_t> takeOutput();

    [[nodiscard]] SSL* ssl() const { return ssl_.get(); }

private:
    TLSServerSession(std::unique_ptr<ByteBio> bytes, Connection ssl) : bytes_(std::move(bytes)), ssl_(std::move(ssl)) {}

    std::unique_ptr<ByteBio> bytes_;  // the session's transport; outlives ssl_, whose BIO uses it
    Connection ssl_;
};

}  // namespace tervix::platform::ssl
