/*
 * A TLS test server. The constructor loads the chain and key, binds the given IPv4 address on a
 * port the system chooses and starts an accept thread; any setup failure returns before that
 * thread exists. Each accepted connection gets its own thread, which completes the handshake and
 * records the SNI name and whether the session was resumed. It then hands a TlsPeer to the test's
 * session callback. TlsPeer keeps decrypted bytes in buffered_, so head, sized and partial reads
 * can be mixed on one connection.
 */
#include "tests/support/TlsUpstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "tests/support/BoundedWaits.h"

namespace tervix::testing {

std::string TlsPeer::readHead() {
    while (true) {
        // Bytes after the blank line stay buffered for the next read.
        if (const size_t end = buffered_.find("\r\n\r\n"); end != std::string::npos) {
            std::string head = buffered_.substr(0, end + 4);
            buffered_.erase(0, end + 4);
            return head;
        }
        const auto more = readMore();
        // If the stream ends before a full head, whatever was buffered is returned, possibly
        // empty.
        if (more.empty()) return std::exchange(buffered_, {});
        buffered_ += more;
    }
}

std::string TlsPeer::read(size_t size) {
    while (buffered_.size() < size) {
        const auto more = readMore();
        // At the end of the stream, fewer than `size` bytes are returned.
        if (more.empty()) break;
        buffered_ += more;
    }
    std::string out = buffered_.substr(0, size);
    buffered_.erase(0, out.size());
    return out;
}

std::string TlsPeer::readSome() {
    // Buffered bytes go out first, without a new read, so their order is kept.
    if (!buffered_.empty()) return std::exchange(buffered_, {});
    return readMore();
}

std::string TlsPeer::readMore() {
    if (closed_) return {};
    char buffer[16384];
    size_t got = 0;
    // Any failed read, a clean close included, comes back as an empty string.
    if (SSL_read_ex(ssl_, buffer, sizeof buffer, &got) != 1) return {};
    return std::string(buffer, got);
}

bool TlsPeer::write(std::string_view bytes) {
    size_t written = 0;
    // An empty write succeeds without calling OpenSSL; a partial write counts as a failure.
    return bytes.empty() || (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 && written == bytes.size());
}

void TlsPeer::close() {
    if (closed_) return;
    // Set first, so a second close does nothing and later reads return empty.
    closed_ = true;
    (void)SSL_shutdown(ssl_);
    ::shutdown(SSL_get_fd(ssl_), SHUT_RDWR);
}

TlsUpstream::TlsUpstream(const UpstreamCertificates& certificates, Session session, const std::string& address)
    : session_(std::move(session)), context_(SSL_CTX_new(TLS_server_method())) {
    if (!context_ || SSL_CTX_use_certificate_chain_file(context_.get(), certificates.certPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_.get(), certificates.keyPath.c_str(), SSL_FILETYPE_PEM) != 1) {
        return;
    }
    // The callback counts offers and acknowledges none, so the handshake goes on with no protocol
    // chosen.
    SSL_CTX_set_alpn_select_cb(context_.get(), &TlsUpstream::onAlpn, this);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    // Port 0 in bound lets the system pick the port, read back by getsockname.
    if (::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) return;
    listener_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = sizeof bound;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return;
    }
    port_ = ntohs(bound.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsUpstream::~TlsUpstream() {
    // The accept loop sees this within its 20 ms poll; it is joined before the swap, so no
    // connection thread is added afterwards.
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    // Each join returns only after that connection's session callback does.
    for (auto& connection : connections)
        connection.join();
}

int TlsUpstream::onAlpn(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned, void* self) {
    ++static_cast<TlsUpstream*>(self)->alpnOffers_;
    return SSL_TLSEXT_ERR_NOACK;
}

std::vector<bool> TlsUpstream::resumed() const {
    std::lock_guard lock(mutex_);
    return resumed_;
}

void TlsUpstream::sessionsOnFullHandshakesOnly() {
    // A ticket that decrypts is used without a renewed one in its place.
    auto decrypted = [](SSL*, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS status,
                        void*) -> SSL_TICKET_RETURN {
        // A ticket that decrypts resumes the session without a renewed one being issued.
        if (status == SSL_TICKET_SUCCESS || status == SSL_TICKET_SUCCESS_RENEW) return SSL_TICKET_RETURN_USE;
        // With no ticket, or one that cannot be decrypted, the handshake is full and a fresh
        // ticket is issued; any other status aborts it.
        if (status == SSL_TICKET_EMPTY || status == SSL_TICKET_NO_DECRYPT) return SSL_TICKET_RETURN_IGNORE_RENEW;
        return SSL_TICKET_RETURN_ABORT;
    };
    SSL_CTX_set_session_ticket_cb(context_.get(), nullptr, decrypted, nullptr);
}

std::vector<std::string> TlsUpstream::serverNames() const {
    std::lock_guard lock(mutex_);
    return serverNames_;
}

void TlsUpstream::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_.get(), POLLIN, 0};
        if (::poll(&waiting, 1, 20) <= 0) continue;
        platform::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) continue;
        ++accepted_;
        std::lock_guard lock(mutex_);
        // The descriptor moves into the thread, which owns it from then on; mutable allows moving
        // it on into serve.
        connections_.emplace_back([this, fd = std::move(fd)]() mutable { serve(std::move(fd)); });
    }
}

void TlsUpstream::serve(platform::UniqueFd fd) {
    boundBlockingIo(fd.get());
    platform::ssl::Connection ssl(SSL_new(context_.get()));
    // A failed handshake records nothing, so serverNames and resumed list completed handshakes
    // only.
    if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1 || SSL_accept(ssl.get()) != 1) return;
    {
        const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(mutex_);
        // A client without SNI is recorded as "", keeping serverNames_ and resumed_ aligned index
        // by index.
        serverNames_.emplace_back(name ? name : "");
        resumed_.push_back(SSL_session_reused(ssl.get()) == 1);
    }
    TlsPeer peer(ssl.get());
    session_(peer);
    // The peer is closed once the callback returns, whatever it left open.
    peer.close();
}

}  // namespace tervix::testing
