#include "ProxyExtension/HTTP/HTTPParse.h"

#include <charconv>
#include <vector>

#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/Trim.h"
#include "Platform/Text/Utf8.h"

namespace tervix::HTTPParse {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::vector<std::string_view> requestLinePieces(std::string_view line) {
    std::vector<std::string_view> pieces;
    size_t at = 0;
    while (at < line.size()) {
        const size_t blank = line.find(' ', at);
        const size_t end = blank == std::string_view::npos ? line.size() : blank;
        if (end > at) pieces.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return pieces;
}

std::optional<size_t> parseLength(std::string_view value) {
    value = platform::text::trimmed(value);
    size_t length = 0;
    const auto* end = value.data() + value.size();
    const auto [rest, error] = std::from_chars(value.data(), end, length);
    if (value.empty() || error != std::errc() || rest != end) return std::nullopt;
    return length;
}

// One valid Content-Length; repeated headers must agree, and one that does not parse spoils
// the rest, since a length the server reads differently would cut the body wrongly.
std::optional<size_t> contentLength(std::string_view headerLines) {
    std::optional<size_t> found;
    while (!headerLines.empty()) {
        const size_t end = headerLines.find(kLineEnd);
        const auto line = headerLines.substr(0, end);
        headerLines = end == std::string_view::npos ? std::string_view{} : headerLines.substr(end + kLineEnd.size());
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !platform::text::equalsIgnoringAsciiCase(line.substr(0, colon), "content-length"))
            continue;
        const auto length = parseLength(line.substr(colon + 1));
        if (!length || (found && *found != *length)) return std::nullopt;
        found = length;
    }
    return found;
}

}  // namespace

std::optional<size_t> headEnd(std::string_view bytes) {
    const size_t at = bytes.find(kHeadEnd);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::optional<Request> request(std::string_view bytes) {
    const auto end = headEnd(bytes);
    if (!end) return std::nullopt;
    const auto head = bytes.substr(0, *end);
    if (!platform::text::isValidUtf8(head)) return std::nullopt;
    const size_t lineEnd = head.find(kLineEnd);
    const auto pieces = requestLinePieces(head.substr(0, lineEnd));
    if (pieces.size() < 2) return std::nullopt;
    Request request;
    request.method = pieces[0];
    request.path = pieces[1];
    request.body = bytes.substr(*end + kHeadEnd.size());
    if (lineEnd != std::string_view::npos)
        request.contentLength = contentLength(head.substr(lineEnd + kLineEnd.size()));
    return request;
}

}  // namespace tervix::HTTPParse
