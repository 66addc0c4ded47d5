/*
 * Wraps an OpenSSL client on a socket the caller already holds. The context verifies the peer
 * against `trustFile`, and the connection sends and checks `host`. The socket gets deadlines on
 * blocking reads and writes, so a stalled peer makes a call fail instead of hang. handshake must
 * succeed before send and reads are used.
 */
#include "tests/support/BlockingTlsClient.h"

#include <algorithm>
#include <limits>

#include "tests/support/BoundedWaits.h"

namespace tervix::testing {

BlockingTlsClient::BlockingTlsClient(int fd, const std::string& trustFile, const std::string& host)
    : context_(SSL_CTX_new(TLS_client_method())) {
    // Uses the default limit, kAnswerLimit (10 s).
    boundBlockingIo(fd);
    SSL_CTX_load_verify_locations(context_.get(), trustFile.c_str(), nullptr);
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd);
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    // This makes verification check the certificate's name against `host`; the server name sent
    // just before does not check it.
    SSL_set1_host(ssl_.get(), host.c_str());
}

bool BlockingTlsClient::handshake() {
    return SSL_connect(ssl_.get()) == 1;
}

bool BlockingTlsClient::send(std::string_view bytes) {
    size_t written = 0;
    return SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1;
}

size_t BlockingTlsClient::readSome(std::span<char> buffer) {
    size_t got = 0;
    // Any failure or close returns 0, which read takes as the end.
    return SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got) == 1 ? got : 0;
}

std::string BlockingTlsClient::read(size_t size) {
    std::string all;
    char buffer[16384];
    while (all.size() < size) {
        // Each chunk is capped by the buffer and by what is still wanted: a size of 20000 reads
        // 16384, then 3616.
        const size_t got = readSome(std::span(buffer, std::min(sizeof buffer, size - all.size())));
        if (got == 0) break;
        all.append(buffer, got);
    }
    return all;
}

std::string BlockingTlsClient::readToEnd() {
    // With the largest size, the loop ends only when readSome returns 0.
    return read(std::numeric_limits<size_t>::max());
}

}  // namespace tervix::testing
