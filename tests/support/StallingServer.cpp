/*
 * Runs one poll thread that accepts loopback connections and appends every received byte to that
 * connection's entry in raw_. After each poll it lets serve answer according to the mode, once a
 * whole request has arrived. The constructor binds port 0, reads back the port the system chose,
 * then starts the thread. The destructor sets stop_ and joins, which the loop notices within one
 * poll interval. Counters are atomics, so tests can read them while the thread runs.
 */
#include "tests/support/StallingServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tervix::testing {
namespace {

constexpr std::string_view kTrickleHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
// No length and no chunks: the body runs until the connection closes.
constexpr std::string_view kEndlessHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
// Each send in Endless mode offers this many bytes; reaching kEndlessCeiling (128 << 20 =
// 134,217,728) takes 2048 full pieces.
constexpr size_t kEndlessPiece = 64 * 1024;

// Whether `request` holds a whole request: its head and as many body bytes as it announces.
bool complete(const std::string& request) {
    // A request whose head has not yet ended is never complete, whatever its length.
    const size_t headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::string head = request.substr(0, headEnd);
    // Header names are matched case-insensitively by lowercasing a copy of the head.
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t length = 0;
    // The needle is 17 characters ("\r\n" plus "content-length:"), so the number is parsed right
    // after the colon; with no such header the body length stays 0.
    if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    // For example, a head ending at offset 100 with Content-Length 5 is complete from 109 bytes:
    // 100 + 4 for the blank line + 5.
    return request.size() >= headEnd + 4 + length;
}

}  // namespace

// Per-connection state, kept only on the poll thread.
struct StallingServer::Client {
    int fd;
    // Stays valid because raw_ only ever grows.
    size_t index;  // into raw_
    std::string request;
    bool headSent = false;
    size_t bodySent = 0;
};

StallingServer::StallingServer(Mode mode, std::chrono::milliseconds interval) : StallingServer(mode, interval, "") {}

StallingServer::StallingServer(std::string answerBody)
    : StallingServer(Mode::Answer, std::chrono::milliseconds(20), std::move(answerBody)) {}

StallingServer::StallingServer(Mode mode, std::chrono::milliseconds interval, std::string answerBody)
    : mode_(mode), interval_(interval), answerBody_(std::move(answerBody)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so run sees a bound, listening socket and its settled fields.
    thread_ = std::thread([this] { run(); });
}

StallingServer::~StallingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

std::vector<std::string> StallingServer::rawRequests() const {
    std::lock_guard lock(rawMutex_);
    return raw_;
}

void StallingServer::run() {
    std::vector<Client> clients;
    while (!stop_) {
        // Rebuilt on every pass: slot 0 is the listener and slot i + 1 is clients[i].
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        for (const auto& client : clients) {
            // POLLOUT is asked for only while an Endless body is flowing, so an idle writable
            // socket does not wake the loop at once.
            const bool pouring = mode_ == Mode::Endless && client.headSent;
            fds.push_back({client.fd, static_cast<short>(POLLIN | (pouring ? POLLOUT : 0)), 0});
        }
        ::poll(fds.data(), fds.size(), static_cast<int>(interval_.count()));
        // An accept here appends a client with no slot in fds for this pass.
        if ((fds[0].revents & POLLIN) != 0) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard lock(rawMutex_);
                raw_.emplace_back();
                // The client's raw_ index is taken under the lock, together with the new entry.
                clients.push_back({fd, raw_.size() - 1, {}});
                ++connections_;
            }
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            // A client accepted in this pass has no slot yet: with 2 clients fds has 3 slots, and
            // the new clients[2] would need fds[3], so it gets no events.
            const short events = i + 1 < fds.size() ? fds[i + 1].revents : 0;
            if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[4096];
                // POLLHUP and POLLERR also lead here, so a closed or failed peer is seen through
                // recv's 0 or its error.
                const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    client.request.append(buffer, static_cast<size_t>(n));
                    std::lock_guard lock(rawMutex_);
                    raw_[client.index].append(buffer, static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ::close(client.fd);
                    client.fd = -1;
                    continue;
                }
            }
            // serve runs on every pass, even without events; that is what paces Trickle at about
            // one byte per poll timeout.
            serve(client, (events & POLLOUT) != 0);
        }
        // Closed clients leave only after the pass, so indices into fds stay aligned during it.
        std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
    }
    for (const auto& client : clients)
        ::close(client.fd);
}

void StallingServer::serve(Client& client, bool writable) {
    // Nothing is sent before the whole request is in, and Silent never sends.
    if (mode_ == Mode::Silent || !complete(client.request)) return;
    switch (mode_) {
        case Mode::Trickle:
            // The first serve sends the head; each later one sends a single space toward the
            // announced 100000 bytes.
            if (!client.headSent) {
                (void)::send(client.fd, kTrickleHead.data(), kTrickleHead.size(), MSG_NOSIGNAL);
                client.headSent = true;
            } else if (::send(client.fd, " ", 1, MSG_NOSIGNAL) == 1) {
                ++bodyBytesSent_;
            }
            return;
        case Mode::Endless: {
            if (!client.headSent) {
                (void)::send(client.fd, kEndlessHead.data(), kEndlessHead.size(), MSG_NOSIGNAL);
                client.headSent = true;
                return;
            }
            // After the head, body pieces go out only when poll reported the socket writable.
            if (!writable) return;
            static const std::string piece(kEndlessPiece, ' ');
            const ssize_t n = ::send(client.fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                client.bodySent += static_cast<size_t>(n);
                bodyBytesSent_ += static_cast<size_t>(n);
            }
            // A would-block is retried on a later pass; any other error, or reaching the ceiling,
            // closes the connection.
            if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || client.bodySent >= kEndlessCeiling) {
                ::close(client.fd);
                client.fd = -1;
            }
            return;
        }
        case Mode::Answer: {
            // The Content-Length is the body's size, and the connection closes right after one
            // send; only the body counts toward bodyBytesSent_.
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(answerBody_.size()) + "\r\nConnection: close\r\n\r\n" + answerBody_;
            (void)::send(client.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            bodyBytesSent_ += answerBody_.size();
            ::close(client.fd);
            client.fd = -1;
            return;
        }
        case Mode::Silent:
            return;
    }
}

}  // namespace tervix::testing
