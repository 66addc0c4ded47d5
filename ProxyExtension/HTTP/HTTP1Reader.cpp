#include "ProxyExtension/HTTP/HTTP1Reader.h"

#include <algorithm>
#include <array>

#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/Utf8.h"
#include "ProxyExtension/HTTP/HTTPParse.h"
#include "ProxyExtension/HTTP/ResponseParse.h"

namespace tervix {
namespace {

constexpr std::array<std::string_view, 3> kEndOfStreamMarkers = {"\"type\":\"message_stop\"", "event: message_stop",
                                                                 "data: [DONE]"};
constexpr std::string_view kAcceptEncoding = "accept-encoding:";
constexpr std::string_view kIdentity = " identity";
constexpr std::string_view kLineEnd = "\r\n";

bool isBlankText(std::string_view body) {
    return platform::text::utf8OrEmpty(body).find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// "METHOD target HTTP/1.x": only a delivery that starts a request has a head to rewrite, so
// request bodies and HTTP/2 frames are never touched.
bool startsWithRequestLine(std::string_view line) {
    if (line.empty() || line[0] < 'A' || line[0] > 'Z') return false;
    return line.ends_with(" HTTP/1.1") || line.ends_with(" HTTP/1.0");
}

}  // namespace

HTTP1Reader::HTTP1Reader(ExchangeCallback onExchange) : onExchange_(std::move(onExchange)) {}

void HTTP1Reader::feedRequest(std::string_view bytes) {
    if (partial_) return continueBody(bytes);
    startRequest(bytes);
}

void HTTP1Reader::startRequest(std::string_view bytes) {
    auto parsed = HTTPParse::request(bytes);
    if (!parsed) return;
    Request request{std::move(parsed->method), std::move(parsed->path), std::move(parsed->body)};
    if (parsed->contentLength) {
        const size_t wanted = std::min(*parsed->contentLength, kMaxRequestBody);
        // A large prompt arrives over several deliveries; it is recorded whole, not cut.
        if (request.body.size() < wanted) {
            partial_ = std::move(request);
            partialWanted_ = wanted;
            return;
        }
        request.body.resize(wanted);
    }
    accept(std::move(request));
}

void HTTP1Reader::continueBody(std::string_view bytes) {
    auto& body = partial_->body;
    body.append(bytes.substr(0, partialWanted_ - body.size()));
    if (body.size() < partialWanted_) return;
    auto complete = std::move(*partial_);
    partial_.reset();
    accept(std::move(complete));
}

void HTTP1Reader::accept(Request request) {
    if (isBlankText(request.body)) return;
    flush();
    request_ = std::move(request);
    response_.clear();
}

bool HTTP1Reader::feedResponse(std::string_view bytes) {
    if (!request_ || response_.size() > kResponseLimit) return false;
    response_.append(bytes);
    if (streamComplete(response_)) flush();
    return true;
}

void HTTP1Reader::flush() {
    if (!request_) return;
    auto request = std::move(*request_);
    request_.reset();
    auto result = ResponseParse::assistant(response_);
    response_.clear();
    if (!onExchange_) return;
    onExchange_(HTTPExchange{std::move(request.method), std::move(request.path), std::move(request.body),
                             std::move(result.text), result.promptTokens, result.completionTokens});
}

void HTTP1Reader::discard() {
    request_.reset();
    partial_.reset();
    std::string().swap(response_);
}

bool HTTP1Reader::streamComplete(std::string_view response) {
    auto window = response.substr(response.size() - std::min(response.size(), kStreamWindow));
    // A window cut inside a character still holds the ASCII markers whole.
    for (int skipped = 0; skipped < 3 && !window.empty() && isContinuationByte(window.front()); ++skipped)
        window.remove_prefix(1);
    if (!platform::text::isValidUtf8(window)) return false;
    for (const auto marker : kEndOfStreamMarkers) {
        if (window.find(marker) != std::string_view::npos) return true;
    }
    return false;
}

std::optional<size_t> HTTP1Reader::caseInsensitiveIndex(std::string_view pattern, std::string_view in) {
    return platform::text::findIgnoringAsciiCase(pattern, in);
}

bool HTTP1Reader::forceIdentityEncoding(std::span<std::uint8_t> delivery) {
    const std::string_view bytes(reinterpret_cast<const char*>(delivery.data()), delivery.size());
    const size_t firstLineEnd = bytes.find(kLineEnd);
    if (firstLineEnd == std::string_view::npos || !startsWithRequestLine(bytes.substr(0, firstLineEnd))) return false;
    // The header lines: from the second line to the blank line, or to the end of a head that
    // goes on in the next delivery.
    const size_t headerStart = firstLineEnd + kLineEnd.size();
    const size_t headEnd = HTTPParse::headEnd(bytes).value_or(bytes.size());
    if (headEnd < headerStart) return false;
    const auto headers = bytes.substr(headerStart, headEnd - headerStart);
    size_t at = 0;
    // Only a header name at the start of a line counts, never one inside another header's value.
    while (true) {
        const auto found = caseInsensitiveIndex(kAcceptEncoding, headers.substr(at));
        if (!found) return false;
        at += *found;
        if (at == 0 || headers[at - 1] == '\n') break;
        at += kAcceptEncoding.size();
    }
    const size_t valueStart = headerStart + at + kAcceptEncoding.size();
    const size_t valueEnd = bytes.find(kLineEnd, valueStart);
    if (valueEnd == std::string_view::npos) return false;
    const size_t length = valueEnd - valueStart;
    if (length < kIdentity.size()) return false;
    auto value = delivery.subspan(valueStart, length);
    std::fill(value.begin(), value.end(), static_cast<std::uint8_t>(' '));
    std::copy(kIdentity.begin(), kIdentity.end(), value.begin());
    return true;
}

}  // namespace tervix
