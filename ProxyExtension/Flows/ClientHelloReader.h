#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Dispatch/Scheduler.h"
#include "Platform/NetworkExtension/NEAppProxyTCPFlow.h"

namespace tervix {

// A flow read still outstanding when the first bytes were decided on. Whoever reads the flow
// next takes its result first, so no client byte is lost or reordered.
class LateRead {
public:
    using Handler =
        std::function<void(std::optional<platform::Bytes> data, std::optional<platform::NetworkError> error)>;
    void deliverTo(Handler handler);
    void complete(std::optional<platform::Bytes> data, std::optional<platform::NetworkError> error);

private:
    std::mutex mutex_;
    Handler handler_;
    bool arrived_ = false;
    std::optional<platform::Bytes> data_;
    std::optional<platform::NetworkError> error_;
};

// Reads a flow's first client bytes. When they begin a TLS handshake message that is not yet
// complete, it keeps reading until the message is whole (across records, at most one maximal
// record's worth) or the wait is over, so a ClientHello split over segments or records keeps
// its server name.
class ClientHelloReader : public std::enable_shared_from_this<ClientHelloReader> {
public:
    static constexpr std::chrono::milliseconds kDefaultWait{1000};

    // `late` is set when a read was still outstanding at the decision.
    using Done = std::function<void(std::optional<platform::Bytes> bytes, std::optional<platform::NetworkError> error,
                                    std::shared_ptr<LateRead> late)>;

    static void read(std::shared_ptr<platform::NEAppProxyTCPFlow> tcp, platform::Scheduler& scheduler,
                     std::chrono::milliseconds wait, Done done);

    // Whether `bytes` begin a handshake message that has not fully arrived.
    [[nodiscard]] static bool wantsMore(const platform::Bytes& bytes);

private:
    ClientHelloReader(std::shared_ptr<platform::NEAppProxyTCPFlow> tcp, Done done)
        : tcp_(std::move(tcp)), done_(std::move(done)) {}
    void readOnce();
    void onRead(std::optional<platform::Bytes> data, std::optional<platform::NetworkError> error);
    void onDeadline();

    std::shared_ptr<platform::NEAppProxyTCPFlow> tcp_;
    Done done_;
    std::mutex mutex_;
    platform::Bytes buffer_;
    bool decided_ = false;
    std::shared_ptr<LateRead> late_;
    platform::Scheduler* scheduler_ = nullptr;
    std::chrono::milliseconds wait_{};
    bool deadlineSet_ = false;
};

}  // namespace tervix
