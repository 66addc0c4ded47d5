#include "Platform/TLS/TLSServerSession.h"

#include <openssl/err.h>

#include <climits>

#include "Platform/TLS/TLSServerContext.h"

namespace tervix::platform::tls {

std::unique_ptr<TLSServerSession> TLSServerSession::make(X509* leaf, EVP_PKEY* key, std::span<X509* const> chain) {
    return make(serverContext(), leaf, key, chain);
}

std::unique_ptr<TLSServerSession> TLSServerSession::make(SSL_CTX* context, X509* leaf, EVP_PKEY* key,
                                                         std::span<X509* const> chain) {
    if (context == nullptr || leaf == nullptr || key == nullptr) return nullptr;
    SSLPtr ssl(SSL_new(context));
    if (!ssl) return nullptr;
    bool loaded = SSL_use_certificate(ssl.get(), leaf) == 1 && SSL_use_PrivateKey(ssl.get(), key) == 1 &&
                  SSL_check_private_key(ssl.get()) == 1;
    for (X509* cert : chain)
        loaded = loaded && cert != nullptr && SSL_add1_chain_cert(ssl.get(), cert) == 1;
    BIO* input = BIO_new(BIO_s_mem());
    BIO* output = BIO_new(BIO_s_mem());
    if (!loaded || input == nullptr || output == nullptr) {
        BIO_free(input);
        BIO_free(output);
        ERR_clear_error();
        return nullptr;
    }
    // Reads of an empty input buffer mean "more is coming", not end of stream.
    BIO_set_mem_eof_return(input, -1);
    BIO_set_mem_eof_return(output, -1);
    SSL_set_bio(ssl.get(), input, output);
    SSL_set_accept_state(ssl.get());
    return std::unique_ptr<TLSServerSession>(new TLSServerSession(std::move(ssl), input, output));
}

void TLSServerSession::feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX));
        const int written = BIO_write(input_, bytes.data(), chunk);
        if (written <= 0) return;
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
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
    const size_t start = out.size();
    out.resize(start + maximum);
    size_t got = 0;
    ERR_clear_error();
    const int rc = SSL_read_ex(ssl_.get(), out.data() + start, maximum, &got);
    out.resize(start + got);
    if (rc == 1) return ReadStatus::data;
    switch (SSL_get_error(ssl_.get(), rc)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return ReadStatus::needsInput;
        case SSL_ERROR_ZERO_RETURN:
            return ReadStatus::closed;
        default:
            ERR_clear_error();
            return ReadStatus::failed;
    }
}

bool TLSServerSession::write(std::span<const std::uint8_t> plaintext) {
    if (plaintext.empty()) return true;
    size_t written = 0;
    ERR_clear_error();
    // A memory buffer never pushes back, so one call encrypts everything.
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
    return BIO_ctrl_pending(output_);
}

std::vector<std::uint8_t> TLSServerSession::takeOutput() {
    // Read out rather than reset: a reset clears the whole buffer it has ever grown to.
    std::vector<std::uint8_t> out(BIO_ctrl_pending(output_));
    if (!out.empty()) {
        const int got = BIO_read(output_, out.data(), static_cast<int>(out.size()));
        out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    return out;
}

}  // namespace tervix::platform::tls
