#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/Scheduler.h"
#include "Platform/Log/Log.h"
#include "Platform/Network/NWConnection.h"
#include "Platform/NetworkExtension/NEAppProxyTCPFlow.h"
#include "ProxyExtension/CA/TervixCA.h"
#include "ProxyExtension/Capture/CaptureQueue.h"
#include "ProxyExtension/Flows/ClientHelloReader.h"
#include "ProxyExtension/Flows/PassthroughFlow.h"
#include "ProxyExtension/HTTP/HTTP1Reader.h"
#include "ProxyExtension/HTTP/HTTP2Assembler.h"

namespace tervix {

class ServerTLS;

// One decrypted connection to an AI service: the client's TLS ends here with a leaf of the
// device CA, our own verified TLS connection goes to the flow's original destination, the
// plaintext is relayed both ways and, on the flow's own queue, read into exchanges for the
// capture queue. A client that refuses the leaf is relayed unchanged instead.
class MITMFlow : public std::enable_shared_from_this<MITMFlow> {
public:
    // How the connection ended: decrypted, with the number of exchanges emitted, or relayed
    // unchanged because the client refused the leaf or none could be made.
    struct Outcome {
        enum class Kind { captured, pinned };
        Kind kind = Kind::captured;
        std::int64_t count = 0;

        [[nodiscard]] static Outcome captured(std::int64_t exchanges) { return {Kind::captured, exchanges}; }
        [[nodiscard]] static Outcome pinned() { return {Kind::pinned, 0}; }
        bool operator==(const Outcome&) const = default;
    };
    using Completion = std::function<void(Outcome outcome)>;
    // The upstream: dials `address`, runs TLS for `tlsHost`.
    using UpstreamFactory = std::function<std::shared_ptr<platform::NWConnection>(
        const std::string& address, std::uint16_t port, const std::string& tlsHost)>;

    // Once the client has ended its stream, the server may go on answering this long before
    // the flow is closed anyway.
    static constexpr std::chrono::milliseconds kClientEndGrace{30000};

    // What tests and benchmarks replace.
    struct Options {
        UpstreamFactory upstream;                        // the platform's TLS client on the relay's strand when unset
        PassthroughFlow::ConnectionFactory passthrough;  // the relay's plain connections
        std::shared_ptr<LateRead> late;                  // a client read still outstanding
        std::optional<std::chrono::milliseconds> clientEndGrace;  // kClientEndGrace when unset
        std::shared_ptr<platform::Scheduler> scheduler;           // real time when unset
    };

    static constexpr size_t kMaxReceive = 65536;

    [[nodiscard]] static std::shared_ptr<MITMFlow> make(std::shared_ptr<platform::NEAppProxyTCPFlow> tcp,
                                                        std::string host, std::string port, platform::Bytes clientHello,
                                                        TervixCA& ca, std::string process, std::string service,
                                                        CaptureQueue& capture, platform::Logger log,
                                                        Options options = {});
    ~MITMFlow();

    // Returns at once; `completion` is called once: `pinned` where the refusal is seen,
    // `captured` on the flow's queue after it has closed and flushed.
    void start(Completion completion);

private:
    enum class Mode { undecided, http1, http2 };

    MITMFlow(std::shared_ptr<platform::NEAppProxyTCPFlow> tcp, std::string host, std::string port,
             platform::Bytes clientHello, TervixCA& ca, std::string process, std::string service, CaptureQueue& capture,
             platform::Logger log, Options options);

    void relayUnchanged();
    void reportPinned();
    void dialUpstream();
    void upstreamFailed(platform::NetworkError error);
    void pump();
    void pumpClient();
    void pumpUpstream();
    void clientEnded();
    // Puts a copy in line for the parser on captureQueue_, unless its backlog is full; true when
    // the parser should now be handed what is in line (handOverBatch).
    [[nodiscard]] bool queueCopy(platform::Bytes copy, bool fromClient);
    // Hands over the copies still waiting for their batch.
    void handOverBatch();
    struct ParseCopy {
        platform::Bytes bytes;
        bool fromClient;
    };
    void parse(std::vector<ParseCopy> batch);
    // The parser has fallen too far behind: no more copies for this connection.
    void stopParsing();
    void close();

    // All below run on captureQueue_.
    void routeClientBytes(const platform::Bytes& bytes);
    void routeResponseBytes(const platform::Bytes& bytes);
    void discardPending();
    void emit(const HTTPExchange& exchange);

    // Set at creation.
    const std::shared_ptr<platform::NEAppProxyTCPFlow> tcp_;
    const std::string host_;
    const std::string port_;
    const platform::Bytes clientHello_;
    TervixCA& ca_;
    const std::string process_;
    const std::string service_;
    CaptureQueue& capture_;
    const platform::Logger log_;
    const Options options_;
    const std::shared_ptr<platform::DispatchQueue> captureQueue_;
    // Both TLS sessions and both pumps of the relay: one strand, so a chunk goes from one
    // connection to the other on the thread it arrived on, without a hand-off between them.
    const std::shared_ptr<platform::DispatchQueue> relayQueue_;

    // The connection's pieces, set by start and the handshake.
    Completion completion_;
    std::shared_ptr<ServerTLS> tls_;
    std::shared_ptr<platform::NWConnection> upstream_;
    // Whether the client's handshake has completed, and an upstream failure seen before it.
    std::mutex dialMutex_;
    bool clientReady_ = false;
    std::optional<platform::NetworkError> earlyFailure_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> reported_{false};
    std::atomic<size_t> parseBacklog_{0};
    std::atomic<bool> parseStopped_{false};
    // Copies of full reads waiting to go to the parser together, in arrival order.
    static constexpr size_t kParseBatch = 4 * kMaxReceive;
    std::mutex parseBatchMutex_;
    std::vector<ParseCopy> parseBatch_;
    size_t parseBatchBytes_ = 0;
    // Client deliveries handed to the parser, and how many of them the parser had seen when it
    // last dropped response bytes: while the two are equal no request can have started, so
    // the parser would drop more response bytes too and the relay copies none for it.
    std::atomic<std::uint64_t> clientHandedOver_{0};
    std::atomic<std::uint64_t> responseDroppedAt_{kResponseWanted};
    static constexpr std::uint64_t kResponseWanted = ~std::uint64_t{0};
    // Touched only by the client pump: the relay's own view of the protocol.
    bool firstDelivery_ = true;
    bool relayH2_ = false;

    // Parsing state, touched only on captureQueue_.
    Mode mode_ = Mode::undecided;
    bool parseHole_ = false;  // the parser has reached the first copy that was dropped
    std::uint64_t clientRouted_ = 0;
    HTTP1Reader h1_{[this](const HTTPExchange& exchange) { emit(exchange); }};
    std::unique_ptr<HTTP2Assembler> h2_;
    std::int64_t capturedCount_ = 0;
};

}  // namespace tervix
