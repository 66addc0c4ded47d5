#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "Platform/Log/Log.h"
#include "ProxyExtension/HTTP/HPACKDecoder.h"
#include "ProxyExtension/HTTP/HTTPExchange.h"

namespace tervix {

// A passive reader of one intercepted HTTP/2 connection: it is handed copies of both
// directions' bytes, collects each stream's request and response body and reports one
// transaction per finished stream. It never writes to the connection.
class HTTP2Assembler {
public:
    using TransactionCallback = std::function<void(const HTTPExchange&)>;

    // Frames announcing more payload than this break their direction.
    static constexpr size_t kMaxFramePayload = 0x400000;
    // A body takes whole payloads while it holds at most this many bytes.
    static constexpr size_t kBodyCap = 0x3FFFFF;
    // Header-block fragments held before END_HEADERS, all streams together (a peer may only
    // interleave CONTINUATION of one block, so this is also the limit for one stream).
    static constexpr size_t kMaxHeaderBlock = 256 * 1024;
    // Stream records held at once; one more evicts the oldest (lowest-numbered) stream, which is
    // finished with what was seen of it.
    static constexpr size_t kMaxOpenStreams = 256;

    // `host` names the connection in the line logged when a stream is evicted.
    explicit HTTP2Assembler(TransactionCallback onTransaction, std::string host = {});

    // The 24-byte client connection preface.
    [[nodiscard]] static std::string_view preface();
    // Whether a connection's first client bytes begin like the preface (a short prefix counts).
    [[nodiscard]] static bool looksLikeH2(std::string_view firstBytes);

    // Client-to-server bytes, in arrival order.
    void feedRequest(std::string_view bytes);
    // Server-to-client bytes, in arrival order: appended to the response buffer and cut into
    // frames, unless that direction is broken (then they are not kept).
    void feedResponse(std::string_view bytes);
    // At close: emits every stream whose request ended, then forgets all streams.
    void flushPending();

    [[nodiscard]] bool sawPreface() const { return sawPreface_; }
    [[nodiscard]] bool reqBroken() const { return reqBroken_; }
    [[nodiscard]] bool respBroken() const { return respBroken_; }
    [[nodiscard]] size_t openStreams() const { return streams_.size(); }
    [[nodiscard]] size_t bufferedRequestBytes() const { return reqBuf_.size(); }
    [[nodiscard]] size_t bufferedResponseBytes() const { return respBuf_.size(); }

private:
    struct Tx {
        std::string method = "POST";
        std::string path;
        std::string reqData;
        bool reqEnded = false;
        std::string respData;
        bool respEnded = false;
        bool emitted = false;
    };
    struct Frame {
        std::uint8_t type;
        std::uint8_t flags;
        std::uint32_t streamId;
        std::string_view payload;
    };
    enum class Direction { request, response };

    void runFrameLoop(Direction direction);
    // Both return false when the frame breaks the request direction.
    bool requestFrame(const Frame& frame);
    bool appendHeaderFragment(std::uint32_t streamId, std::string_view fragment, bool endHeaders);
    void responseFrame(const Frame& frame);
    void collectBody(const Frame& frame, Direction direction);
    void decodeHeaders(std::uint32_t streamId);
    void endStream(std::uint32_t streamId, Direction direction);
    // The stream's record, created when absent (evicting the oldest one at the limit).
    Tx& record(std::uint32_t streamId);
    void resetStream(std::uint32_t streamId);
    void tryEmit(std::uint32_t streamId);
    // A stream leaving before both directions ended: emitted when its request ended with a body.
    void finishEarly(Tx& tx);
    void emit(Tx& tx);

    TransactionCallback onTransaction_;
    std::string host_;
    std::string reqBuf_;
    bool sawPreface_ = false;
    bool reqBroken_ = false;
    std::map<std::uint32_t, std::string> headerFrag_;
    size_t headerFragBytes_ = 0;
    HPACKDecoder hpack_;
    std::string respBuf_;
    bool respBroken_ = false;
    std::map<std::uint32_t, Tx> streams_;
    bool evicting_ = false;
};

}  // namespace tervix
