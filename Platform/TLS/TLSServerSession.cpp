#include "Platform/TLS/TLSServerSession.h"

#include <openssl/err.h>

#include "Platform/TLS/RecordReader.h"
#include "Platform/TLS/TLSServerContext.h"

namespace tervix::platform::ssl {

std::unique_ptr<TLSServerSession> TLSServerSession::make(X509* leaf, EVP_PKEY* key, std::span<X509* const> chain) {
    const Context context = serverContextFor(leaf, key, chain);
    if (!context) return nullptr;
    Connection ssl(SSL_new(context.get()));
    auto bytes = std::make_unique<ByteBio>();
    BIO* bio = ssl ? bytes->makeBio() : nullptr;
    if (bio == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    // One BIO both ways; SSL_set_bio takes its single reference.
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_accept_state(ssl.get());
    return std::unique_ptr<TLSServerSession>(new TLSServerSession(std::move(bytes), std::move(ssl)));
}

void TLSServerSession::feed(std::span<const std::uint8_t> bytes) {
    bytes_->feed(bytes);
}

TLSServerSession::Step TLSServerSession::handshake() {
    // SSL_get_error reads the thread's error queue, which must start empty: a pool thread may
    // carry errors left by other work.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) return Step::done;
    const int error = SSL_get_error(ssl_.get(), rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Step::needsInput;
    ERR_clear_error();
    return Step::failed;
}

bool TLSServerSession::handshakeDone() const {
    return SSL_is_init_finished(ssl_.get()) == 1;
}

TLSServerSession::ReadStatus TLSServerSession::read(std::vector<std::uint8_t>& out, size_t maximum) {
    ERR_clear_error();
    const auto read = readRecords(ssl_.get(), out, maximum);
    ERR_clear_error();
    // What was read goes out first; the session reports the same state again next time.
    if (read.appended > 0) return ReadStatus::data;
    switch (read.stop) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return ReadStatus::needsInput;
        case SSL_ERROR_ZERO_RETURN:
            return ReadStatus::closed;
        default:
            return ReadStatus::failed;
    }
}

bool TLSServerSession::write(std::span<const std::uint8_t> plaintext) {
    if (plaintext.empty()) return true;
    size_t written = 0;
    ERR_clear_error();
    // Full records of 16 KiB, each with header, tag and padding of far less than 64 bytes:
    // the output grows once for the whole write.
    bytes_->reserveOutput(plaintext.size() + (plaintext.size() / SSL3_RT_MAX_PLAIN_LENGTH + 1) * 64);
    // The output never pushes back, so one call encrypts everything.
    if (SSL_write_ex(ssl_.get(), plaintext.data(), plaintext.size(), &written) == 1 && written == plaintext.size())
        return true;
    ERR_clear_error();
    return false;
}

void TLSServerSession::shutdown() {
    ERR_clear_error();
    if (SSL_shutdown(ssl_.get()) < 0) ERR_clear_error();
}

size_t TLSServerSession::pendingOutput() const {
    return bytes_->pendingOutput();
}

std::vector<std::uint8_t> TLSServerSession::takeOutput() {
    return bytes_->takeOutput();
}

}  // namespace tervix::platform::ssl
