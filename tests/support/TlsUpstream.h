#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/TLS/OpenSsl.h"
#include "tests/support/UpstreamCertificates.h"

namespace tervix::testing {

// One accepted connection of a TlsUpstream, in blocking mode (reads give up after 10 s).
class TlsPeer {
public:
    TlsPeer(SSL* ssl) : ssl_(ssl) {}  // NOLINT(google-explicit-constructor)
    // Bytes up to and including the first CR LF CR LF, or everything until the end.
    std::string readHead();
    // Exactly `size` bytes, or fewer at the end of the stream.
    std::string read(size_t size);
    // Whatever arrives next; empty at the end of the stream.
    std::string readSome();
    bool write(std::string_view bytes);
    // Sends close_notify and ends the connection.
    void close();

private:
    // The next bytes from the connection itself, past what is buffered; empty at the end.
    std::string readMore();

    SSL* ssl_;
    std::string buffered_;
    bool closed_ = false;
};

// A TLS server on a loopback address with the given certificate that runs `session` for
// every connection on a thread of its own and notes what each client offered.
class TlsUpstream {
public:
    using Session = std::function<void(TlsPeer& peer)>;

    TlsUpstream(const UpstreamCertificates& certificates, Session session, const std::string& address = "127.0.0.1");
    ~TlsUpstream();
    TlsUpstream(const TlsUpstream&) = delete;
    TlsUpstream& operator=(const TlsUpstream&) = delete;

    [[nodiscard]] bool listening() const { return port_ != 0; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // The server name each completed handshake carried ("" for none), in order.
    [[nodiscard]] std::vector<std::string> serverNames() const;
    // How many clients offered an application protocol (ALPN).
    [[nodiscard]] int alpnOffers() const { return alpnOffers_.load(); }
    // Connections accepted, whether or not their handshake completed.
    [[nodiscard]] int accepted() const { return accepted_.load(); }
    // For each completed handshake, in order, whether it resumed an earlier session.
    [[nodiscard]] std::vector<bool> resumed() const;
    // A resumed connection gets no fresh session, as some servers do: only full handshakes
    // hand sessions out. Call before the first connection.
    void sessionsOnFullHandshakesOnly();

private:
    static int onAlpn(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned, void* self);
    void acceptLoop();
    void serve(platform::UniqueFd fd);

    Session session_;
    platform::ssl::Context context_;
    platform::UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> alpnOffers_{0};
    std::atomic<int> accepted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> serverNames_;
    std::vector<bool> resumed_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace tervix::testing
