#include "Platform/TLS/TLSClientSession.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "Platform/Network/IpAddress.h"
#include "Platform/TLS/ClientSessionCache.h"
#include "Platform/TLS/RecordReader.h"

namespace tervix::platform::ssl {
namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

Context makeClientContext() {
    Context context(SSL_CTX_new(TLS_client_method()));
    if (!context) return nullptr;
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // A server that closes without close_notify has still sent its whole answer as far as
    // the relay can tell; the client behind us sees its own connection end in the same way.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_set_default_verify_paths(context.get()) != 1) return nullptr;
    enableSessionResumption(context.get());
    return context;
}

// Loading the trust store costs a parse of every system root, so a context is kept per
// trust setting; a changed SSL_CERT_FILE or SSL_CERT_DIR gets a context of its own.
SSL_CTX* clientContext() {
    static std::mutex mutex;
    // Never freed: sessions of any thread may still use a context during exit.
    static auto* const contexts = new std::map<std::pair<std::string, std::string>, SSL_CTX*>();
    const auto key = std::make_pair(environmentValue(X509_get_default_cert_file_env()),
                                    environmentValue(X509_get_default_cert_dir_env()));
    std::lock_guard lock(mutex);
    if (auto found = contexts->find(key); found != contexts->end()) return found->second;
    SSL_CTX* context = makeClientContext().release();
    if (context) contexts->emplace(key, context);
    return context;
}

}  // namespace

std::unique_ptr<TLSClientSession> TLSClientSession::make(const std::string& host) {
    SSL_CTX* context = clientContext();
    if (!context || host.empty()) return nullptr;
    Connection ssl(SSL_new(context));
    auto bytes = std::make_unique<ByteBio>();
    BIO* bio = ssl ? bytes->makeBio() : nullptr;
    if (bio == nullptr) return nullptr;
    // One BIO both ways; SSL_set_bio takes its single reference.
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_connect_state(ssl.get());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    if (isAddressLiteral(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return nullptr;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1) {
            return nullptr;
        }
        offerSession(ssl.get(), host);
    }
    return std::unique_ptr<TLSClientSession>(new TLSClientSession(std::move(bytes), std::move(ssl)));
}

void TLSClientSession::feed(std::span<const std::uint8_t> bytes) {
    bytes_->feed(bytes);
}

void TLSClientSession::feed(std::vector<std::uint8_t>&& bytes) {
    bytes_->feed(std::move(bytes));
}

void TLSClientSession::feedEnd() {
    bytes_->feedEnd();
}

void TLSClientSession::noteFailure(std::string_view fallback) {
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) {
        failure_ = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
        ERR_clear_error();
        return;
    }
    failure_ = lastError(fallback);
}

TLSClientSession::Step TLSClientSession::handshake() {
    // SSL_get_error reads the thread's error queue, which must start empty: the caller's
    // thread may carry errors left by other work.
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    if (rc == 1) return Step::done;
    const int error = SSL_get_error(ssl_.get(), rc);
    if (error == SSL_ERROR_WANT_READ) return Step::needsInput;
    noteFailure("TLS handshake failed");
    return Step::failed;
}

TLSClientSession::ReadStatus TLSClientSession::read(std::vector<std::uint8_t>& out, size_t maximum) {
    ERR_clear_error();
    const auto read = readRecords(ssl_.get(), out, maximum);
    // What was read goes out first; the session reports the same state again next time.
    if (read.appended > 0) {
        ERR_clear_error();
        return ReadStatus::data;
    }
    switch (read.stop) {
        case SSL_ERROR_WANT_READ:
            return ReadStatus::needsInput;
        case SSL_ERROR_ZERO_RETURN:
            return ReadStatus::closed;
        default:
            noteFailure("TLS read failed");
            return ReadStatus::failed;
    }
}

bool TLSClientSession::write(std::span<const std::uint8_t> plaintext) {
    if (plaintext.empty()) return true;
    size_t written = 0;
    // Memory buffers take everything, so one call writes the whole.
    ERR_clear_error();
    if (SSL_write_ex(ssl_.get(), plaintext.data(), plaintext.size(), &written) == 1 && written == plaintext.size()) {
        return true;
    }
    noteFailure("TLS write failed");
    return false;
}

void TLSClientSession::shutdown() {
    (void)SSL_shutdown(ssl_.get());
    ERR_clear_error();
}

std::vector<std::uint8_t> TLSClientSession::takeOutput() {
    return bytes_->takeOutput();
}

}  // namespace tervix::platform::ssl
