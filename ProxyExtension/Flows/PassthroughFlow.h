#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Network/NWConnection.h"
#include "Platform/NetworkExtension/NEAppProxyTCPFlow.h"

namespace tervix {

// Relays a claimed TCP flow unchanged: a plain connection to the flow's original destination,
// the bytes already read replayed first, then both directions copied until each has ended.
class PassthroughFlow : public std::enable_shared_from_this<PassthroughFlow> {
public:
    using ConnectionFactory =
        std::function<std::shared_ptr<platform::NWConnection>(const std::string& host, std::uint16_t port)>;
    // The result of a client read, for a relay that starts while a read is still outstanding.
    using ClientReadHandler =
        std::function<void(std::optional<platform::Bytes> data, std::optional<platform::NetworkError> error)>;

    static constexpr std::uint16_t kDefaultPort = 443;
    static constexpr size_t kMaxReceive = 65536;

    // `host` names the flow (server name or endpoint host); the connection goes to the
    // flow's remote endpoint, so a name chosen by the client never picks the destination.
    [[nodiscard]] static std::shared_ptr<PassthroughFlow> make(std::shared_ptr<platform::NEAppProxyTCPFlow> tcp,
                                                               std::string host, std::string port,
                                                               platform::Bytes firstBytes,
                                                               ConnectionFactory connections = {});

    // Runs until both directions are done; pending reads and writes keep the relay alive.
    void start();
    // As start(), for a caller whose own read of the flow is still outstanding: that read's
    // result must be handed to the returned handler, and the relay reads on from there.
    [[nodiscard]] ClientReadHandler startAwaitingRead();

    // The port text as a port number; 443 when it is not one.
    [[nodiscard]] static std::uint16_t parsePort(std::string_view text);

private:
    PassthroughFlow(std::shared_ptr<platform::NEAppProxyTCPFlow> tcp, std::string host, std::string port,
                    platform::Bytes firstBytes, ConnectionFactory connections);
    void openUpstream();
    void readClient();
    void onClientRead(std::optional<platform::Bytes> data, std::optional<platform::NetworkError> error);
    void readUpstream();
    void finishClient();
    void finishServer();
    void finishBoth();

    std::shared_ptr<platform::NEAppProxyTCPFlow> tcp_;
    std::string host_;
    std::string port_;
    platform::Bytes firstBytes_;
    ConnectionFactory connections_;
    std::shared_ptr<platform::NWConnection> upstream_;
    std::mutex lock_;
    bool clientDone_ = false;
    bool serverDone_ = false;
};

}  // namespace tervix
