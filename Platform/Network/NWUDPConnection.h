#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/Scheduler.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Network/Bytes.h"
#include "Platform/Network/IoReactor.h"
#include "Platform/Network/NetworkError.h"

namespace tervix::platform {

// A connected UDP socket to one host and port, shaped after the platform's connection
// object: start on a queue, send datagrams, receive one datagram at a time, cancel. Being
// connected, it accepts datagrams only from the address it sends to. Every completion runs on
// the start queue. The operations are virtual so tests can watch or replace them.
class NWUDPConnection : public IoWaiter, public std::enable_shared_from_this<NWUDPConnection> {
public:
    using SendCompletion = std::function<void(std::optional<NetworkError> error)>;
    // Runs exactly once per receive: with a datagram, or with an error (cancel included).
    using ReceiveCompletion = std::function<void(std::optional<Bytes> content, std::optional<NetworkError> error)>;

    static constexpr size_t kMaxDatagram = 65536;

    [[nodiscard]] static std::shared_ptr<NWUDPConnection> create(std::string host, std::uint16_t port);
    ~NWUDPConnection() override;
    NWUDPConnection(const NWUDPConnection&) = delete;
    NWUDPConnection& operator=(const NWUDPConnection&) = delete;

    [[nodiscard]] const std::string& host() const { return host_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }

    // Resolves the host (a numeric address first, else a name lookup) and connects; sends and
    // receives issued before that wait for it.
    virtual void start(std::shared_ptr<DispatchQueue> queue);
    // One datagram.
    virtual void send(Bytes datagram, SendCompletion completion = {});
    // The next datagram, at most 65,536 bytes; one receive at a time.
    virtual void receiveMessage(ReceiveCompletion completion);
    // Safe to call any number of times; a pending receive fails with ECANCELED.
    virtual void cancel();
    // Cancels once `delay` has passed on `scheduler`, unless the connection is gone by then.
    void cancelAfter(std::chrono::milliseconds delay, Scheduler& scheduler);

    void onReady(std::uint32_t events) override;

protected:
    NWUDPConnection(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

private:
    void open();
    // With mutex_ held.
    void runDeferred();
    void trySend(Bytes datagram, SendCompletion completion);
    void tryReceive();
    void closeLocked();
    void post(std::function<void()> work);

    const std::string host_;
    const std::uint16_t port_;
    std::mutex mutex_;
    std::shared_ptr<DispatchQueue> queue_;
    UniqueFd fd_;
    std::uint64_t reactorId_ = 0;
    bool started_ = false;
    bool settled_ = false;  // a socket exists or never will
    bool cancelled_ = false;
    std::optional<NetworkError> openError_;
    std::vector<std::function<void()>> deferred_;
    ReceiveCompletion pendingReceive_;
};

}  // namespace tervix::platform
