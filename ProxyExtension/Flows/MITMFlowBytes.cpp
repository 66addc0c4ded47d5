#include <array>

#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/Utf8.h"
#include "ProxyExtension/Flows/MITMFlow.h"
#include "ProxyExtension/HTTP/HTTPParse.h"

namespace tervix {
namespace {

constexpr std::array<std::string_view, 3> kEndOfStreamMarkers = {"\"type\":\"message_stop\"", "event: message_stop",
                                                                 "data: [DONE]"};
constexpr std::string_view kAcceptEncoding = "accept-encoding:";
constexpr std::string_view kIdentity = " identity";
constexpr std::string_view kLineEnd = "\r\n";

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

bool MITMFlow::streamComplete(std::string_view response) {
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

std::optional<size_t> MITMFlow::caseInsensitiveIndex(std::string_view pattern, std::string_view in) {
    return platform::text::findIgnoringAsciiCase(pattern, in);
}

bool MITMFlow::forceIdentityEncoding(std::span<std::uint8_t> delivery) {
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
