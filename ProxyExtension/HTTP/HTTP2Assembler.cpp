#include "ProxyExtension/HTTP/HTTP2Assembler.h"

#include <algorithm>
#include <span>

#include "ProxyExtension/HTTP/HPACKError.h"
#include "ProxyExtension/HTTP/ResponseParse.h"

namespace tervix {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kFrameHeader = 9;

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kPadded = 0x8, kPriority = 0x20;

std::uint8_t byteAt(std::string_view s, size_t i) {
    return static_cast<std::uint8_t>(s[i]);
}

// The payload without its padding, or nothing when the pad length doesn't fit the frame.
std::optional<std::string_view> unpadded(std::string_view payload, std::uint8_t flags) {
    if ((flags & kPadded) == 0) return payload;
    if (payload.empty() || byteAt(payload, 0) >= payload.size()) return std::nullopt;
    return payload.substr(1, payload.size() - 1 - byteAt(payload, 0));
}

const platform::Logger& captureLog() {
    static const platform::Logger log("dev.tervix.setup.proxymonitor", "capture");
    return log;
}

}  // namespace

HTTP2Assembler::HTTP2Assembler(TransactionCallback onTransaction, std::string host)
    : onTransaction_(std::move(onTransaction)), host_(std::move(host)) {}

std::string_view HTTP2Assembler::preface() {
    return kPreface;
}

bool HTTP2Assembler::looksLikeH2(std::string_view firstBytes) {
    const size_t n = std::min(firstBytes.size(), kPreface.size());
    return n > 0 && firstBytes.substr(0, n) == kPreface.substr(0, n);
}

void HTTP2Assembler::feedRequest(std::string_view bytes) {
    if (reqBroken_ || bytes.empty()) return;
    reqBuf_.append(bytes);
    if (!sawPreface_) {
        if (reqBuf_.size() < kPreface.size()) return;
        if (std::string_view(reqBuf_).substr(0, kPreface.size()) != kPreface) {
            reqBroken_ = true;
            reqBuf_.clear();
            return;
        }
        reqBuf_.erase(0, kPreface.size());
        sawPreface_ = true;
    }
    runFrameLoop(Direction::request);
}

void HTTP2Assembler::feedResponse(std::string_view bytes) {
    if (respBroken_ || bytes.empty()) return;
    respBuf_.append(bytes);
    runFrameLoop(Direction::response);
}

void HTTP2Assembler::runFrameLoop(Direction direction) {
    std::string& buffer = direction == Direction::request ? reqBuf_ : respBuf_;
    bool& broken = direction == Direction::request ? reqBroken_ : respBroken_;
    const std::string_view view = buffer;
    size_t offset = 0;
    while (!broken && view.size() - offset >= kFrameHeader) {
        const size_t length =
            (size_t{byteAt(view, offset)} << 16) | (size_t{byteAt(view, offset + 1)} << 8) | byteAt(view, offset + 2);
        if (length > kMaxFramePayload) {
            broken = true;
            break;
        }
        if (view.size() - offset < kFrameHeader + length) break;
        const std::uint32_t streamId = ((std::uint32_t{byteAt(view, offset + 5)} & 0x7F) << 24) |
                                       (std::uint32_t{byteAt(view, offset + 6)} << 16) |
                                       (std::uint32_t{byteAt(view, offset + 7)} << 8) | byteAt(view, offset + 8);
        const Frame frame{byteAt(view, offset + 3), byteAt(view, offset + 4), streamId,
                          view.substr(offset + kFrameHeader, length)};
        offset += kFrameHeader + length;
        if (direction == Direction::response) {
            responseFrame(frame);
        } else if (!requestFrame(frame)) {
            broken = true;
        }
    }
    // A broken direction is never read again, so its bytes need not be kept.
    if (broken) {
        buffer.clear();
    } else {
        buffer.erase(0, offset);  // once per call, not per frame
    }
}

bool HTTP2Assembler::requestFrame(const Frame& frame) {
    switch (frame.type) {
        case kData:
            collectBody(frame, Direction::request);
            break;
        case kHeaders: {
            auto fragment = unpadded(frame.payload, frame.flags);
            if (!fragment) return false;
            if (frame.flags & kPriority) {
                if (fragment->size() < 5) return false;
                fragment->remove_prefix(5);  // stream dependency and weight
            }
            if (!appendHeaderFragment(frame.streamId, *fragment, (frame.flags & kEndHeaders) != 0)) return false;
            break;
        }
        case kContinuation:
            // END_STREAM has no meaning on CONTINUATION.
            return appendHeaderFragment(frame.streamId, frame.payload, (frame.flags & kEndHeaders) != 0);
        case kRstStream:
            resetStream(frame.streamId);
            return true;
        default:
            // SETTINGS, PING and the rest share flag bits with END_STREAM (ACK) and mean nothing here.
            return true;
    }
    if (frame.flags & kEndStream) endStream(frame.streamId, Direction::request);
    return true;
}

void HTTP2Assembler::responseFrame(const Frame& frame) {
    if (frame.type == kRstStream) return resetStream(frame.streamId);
    if (frame.type == kData) {
        collectBody(frame, Direction::response);
    } else if (frame.type != kHeaders) {
        return;
    }
    // Response headers are not decoded: only their END_STREAM flag matters.
    if (frame.flags & kEndStream) endStream(frame.streamId, Direction::response);
}

void HTTP2Assembler::collectBody(const Frame& frame, Direction direction) {
    const auto payload = unpadded(frame.payload, frame.flags);
    if (!payload) return;  // bad padding on DATA drops only this payload
    Tx& tx = record(frame.streamId);
    std::string& body = direction == Direction::request ? tx.reqData : tx.respData;
    if (body.size() <= kBodyCap) body.append(*payload);
}

bool HTTP2Assembler::appendHeaderFragment(std::uint32_t streamId, std::string_view fragment, bool endHeaders) {
    if (headerFragBytes_ + fragment.size() > kMaxHeaderBlock) return false;
    headerFrag_[streamId].append(fragment);
    headerFragBytes_ += fragment.size();
    if (endHeaders) decodeHeaders(streamId);
    return true;
}

void HTTP2Assembler::decodeHeaders(std::uint32_t streamId) {
    const auto it = headerFrag_.find(streamId);
    if (it == headerFrag_.end()) return;
    const std::string block = std::move(it->second);
    headerFragBytes_ -= block.size();
    headerFrag_.erase(it);
    std::vector<HPACKDecoder::Header> headers;
    try {
        headers = hpack_.decode({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()});
    } catch (const HPACKError&) {
        // The stream keeps its defaults; the table keeps what the partial decoding changed.
    }
    Tx& tx = record(streamId);
    for (auto& [name, value] : headers) {
        if (name == ":method") {
            tx.method = std::move(value);
        } else if (name == ":path") {
            tx.path = std::move(value);
        }
    }
}

void HTTP2Assembler::endStream(std::uint32_t streamId, Direction direction) {
    Tx& tx = record(streamId);
    (direction == Direction::request ? tx.reqEnded : tx.respEnded) = true;
    tryEmit(streamId);
}

HTTP2Assembler::Tx& HTTP2Assembler::record(std::uint32_t streamId) {
    const auto it = streams_.find(streamId);
    if (it != streams_.end()) return it->second;
    // Streams that never end would otherwise pile up for the life of the connection; stream
    // numbers only grow, so the lowest is the one waited on longest.
    if (streams_.size() >= kMaxOpenStreams) {
        auto oldest = streams_.extract(streams_.begin());
        // Once per connection: a peer that reaches the limit keeps reaching it.
        if (!evicting_) {
            captureLog().notice(
                "http/2 open-stream limit reached for %{public}s: oldest streams evicted from stream %u", host_,
                oldest.key());
        }
        evicting_ = true;
        finishEarly(oldest.mapped());
    }
    return streams_[streamId];
}

// RST_STREAM from either side ends the stream for good: it is finished with what was seen.
void HTTP2Assembler::resetStream(std::uint32_t streamId) {
    auto node = streams_.extract(streamId);
    if (node) finishEarly(node.mapped());
}

void HTTP2Assembler::tryEmit(std::uint32_t streamId) {
    const auto it = streams_.find(streamId);
    if (it == streams_.end() || !it->second.reqEnded || !it->second.respEnded || it->second.emitted) return;
    Tx tx = std::move(it->second);
    streams_.erase(it);
    if (tx.reqData.empty()) return;  // a request without a body (GET) is not a transaction
    emit(tx);
}

void HTTP2Assembler::emit(Tx& tx) {
    tx.emitted = true;
    ResponseParse::Result answer = ResponseParse::parseBody(tx.respData);
    if (onTransaction_) {
        onTransaction_(HTTPExchange{std::move(tx.method), std::move(tx.path), std::move(tx.reqData),
                                    std::move(answer.text), answer.promptTokens, answer.completionTokens});
    }
}

void HTTP2Assembler::flushPending() {
    // Taken first, so a callback that feeds the assembler cannot disturb the walk.
    std::map<std::uint32_t, Tx> pending = std::move(streams_);
    streams_.clear();
    for (auto& [id, tx] : pending)
        finishEarly(tx);
}

void HTTP2Assembler::finishEarly(Tx& tx) {
    if (tx.reqEnded && !tx.emitted && !tx.reqData.empty()) emit(tx);
}

}  // namespace tervix
