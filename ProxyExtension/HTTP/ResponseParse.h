#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervix::ResponseParse {

// What a capture record carries about an answer.
struct Result {
    std::string text;  // empty when nothing was found
    std::optional<std::int64_t> promptTokens;
    std::optional<std::int64_t> completionTokens;
    bool operator==(const Result&) const = default;
};

enum class Algo { brotli, gzip, deflate };

// One whole HTTP/1.1 response as received (status line, headers and body).
[[nodiscard]] Result assistant(std::string_view response);

// One response body, with the response's content-encoding value when it is known.
[[nodiscard]] Result parseBody(std::string_view body, std::optional<std::string_view> contentEncoding = std::nullopt);

// The steps of the two entries, open to tests and fuzzing; answer text from JSON and event
// streams in ResponseParseJSON.h, content decoding in ResponseParseDecode.h.
namespace detail {

[[nodiscard]] Result parsePlain(std::string_view bytes);
[[nodiscard]] std::vector<Algo> decodeOrder(std::optional<std::string_view> contentEncoding);
[[nodiscard]] std::string dechunk(std::string_view body);
[[nodiscard]] std::optional<std::string> contentEncoding(std::string_view lowercasedHead);

}  // namespace detail
}  // namespace tervix::ResponseParse
