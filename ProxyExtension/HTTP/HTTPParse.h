#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tervix::HTTPParse {

// The start of an HTTP/1.1 request as one delivery of client bytes shows it.
struct Request {
    std::string method;
    std::string path;
    std::string body;  // the bytes after the head in the same delivery, possibly empty
    // The head's Content-Length, when it declares exactly one valid length; lets a body that
    // spans several deliveries be completed.
    std::optional<size_t> contentLength;
    bool operator==(const Request&) const = default;
};

// A request whose head ends (CR LF CR LF) within `bytes` and is valid UTF-8, with a request
// line of at least method and path; nothing otherwise.
[[nodiscard]] std::optional<Request> request(std::string_view bytes);

// Where the head of `bytes` ends: the offset of its first CR LF CR LF, if any.
[[nodiscard]] std::optional<size_t> headEnd(std::string_view bytes);

}  // namespace tervix::HTTPParse
