#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// The steps of the two entries, open to tests and fuzzing.
namespace detail {

[[nodiscard]] Result parsePlain(std::string_view bytes);
[[nodiscard]] Result parseJSON(std::string_view bytes);
[[nodiscard]] Result parseSSE(std::string_view text);
[[nodiscard]] std::vector<Algo> decodeOrder(std::optional<std::string_view> contentEncoding);
[[nodiscard]] std::optional<std::string> decompress(std::string_view body, Algo algo);
[[nodiscard]] std::string dechunk(std::string_view body);
[[nodiscard]] std::optional<std::string> contentEncoding(std::string_view lowercasedHead);

// Decodes into `capacity` bytes of `destination`; returns the bytes written as the platform
// decoder does.
using Decoder = std::function<size_t(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source)>;
// One-shot decoding with a growing output buffer; nothing when it fails or needs over 64 MiB.
[[nodiscard]] std::optional<std::string> runDecode(std::string_view input, const Decoder& decoder);

}  // namespace detail
}  // namespace tervix::ResponseParse
