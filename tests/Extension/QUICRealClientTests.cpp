#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "Extension/QUICExtractor.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/LoopbackSocket.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {

// The filter peeks at most this much of a UDP flow's first bytes.
constexpr size_t kPeekBytes = 2048;

// Debian's gtlsclient (ngtcp2 0.12) ignores --sni and names its host, or "localhost" for an
// address, in the ClientHello. So the client is given the name as its host, resolved to the
// loopback address by a hosts file of its own mount namespace; without root only "localhost"
// can be tried.
std::vector<std::string> clientCommand(const std::string& name, std::uint16_t port, const testing::TempDir& dir) {
    std::vector<std::string> gtlsclient = {"gtlsclient",    "--quiet", "--timeout=5s",
                                           "--sni=" + name, name,      std::to_string(port)};
    if (name == "localhost") return gtlsclient;
    const std::string hosts = dir / "hosts";
    testing::writeFile(hosts, "127.0.0.1 " + name + "\n");
    std::vector<std::string> command = {
        "unshare", "--mount", "--", "sh", "-c", R"(mount --bind "$0" /etc/hosts && exec "$@")", hosts};
    command.insert(command.end(), gtlsclient.begin(), gtlsclient.end());
    return command;
}

// The server name in the first datagram a real QUIC client sends to a loopback port of the test.
std::string firstDatagramServerName(const std::string& name) {
    testing::TempDir dir;
    auto socket = testing::bindLoopback(SOCK_DGRAM);
    if (!socket.fd.valid()) return "(no socket)";
    testing::BackgroundProcess client(clientCommand(name, socket.port, dir));
    if (!client.started()) return "(not started)";
    pollfd ready{socket.fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) return "(no datagram: is ngtcp2-client installed?)";
    std::array<std::uint8_t, kPeekBytes> datagram{};
    const ssize_t received = ::recv(socket.fd.get(), datagram.data(), datagram.size(), 0);
    if (received <= 0) return "(receive failed)";
    return QUICExtractor::serverName(std::span(datagram.data(), static_cast<size_t>(received))).value_or("(no name)");
}

TEST(QUICExtractor, RealClientsFirstDatagramGivesItsServerName) {
    std::vector<std::string> names = {"localhost"};
    if (::geteuid() == 0) names.insert(names.end(), {"quic-peer.tervix.test", "api.example.com"});
    for (const auto& name : names)
        EXPECT_EQ(firstDatagramServerName(name), name);
}

}  // namespace
}  // namespace tervix
