#include "tests/support/StallingServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tervix::testing {
namespace {

constexpr std::string_view kTrickleHead =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";

struct Client {
    int fd;
    std::string request;
    bool headSent = false;
};

}  // namespace

StallingServer::StallingServer(Mode mode, std::chrono::milliseconds interval) : mode_(mode), interval_(interval) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

StallingServer::~StallingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
}

void StallingServer::run() {
    std::vector<Client> clients;
    while (!stop_) {
        std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
        for (const auto& client : clients)
            fds.push_back({client.fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), static_cast<int>(interval_.count()));
        if ((fds[0].revents & POLLIN) != 0) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                clients.push_back({fd, {}, false});
                ++connections_;
            }
        }
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            if (i + 1 < fds.size() && (fds[i + 1].revents & POLLIN) != 0) {
                char buffer[4096];
                const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    client.request.append(buffer, static_cast<size_t>(n));
                } else {
                    ::close(client.fd);
                    client.fd = -1;
                    continue;
                }
            }
            if (mode_ != Mode::Trickle || client.request.find("\r\n\r\n") == std::string::npos) continue;
            if (!client.headSent) {
                (void)::send(client.fd, kTrickleHead.data(), kTrickleHead.size(), MSG_NOSIGNAL);
                client.headSent = true;
            } else {
                (void)::send(client.fd, " ", 1, MSG_NOSIGNAL);
            }
        }
        std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
    }
    for (const auto& client : clients)
        ::close(client.fd);
}

}  // namespace tervix::testing
