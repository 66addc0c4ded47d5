#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ProxyExtension/HTTP/ResponseParse.h"

// Undoing the content codings of a response body: brotli, gzip and deflate.
namespace tervix::ResponseParse::detail {

[[nodiscard]] std::optional<std::string> decompress(std::string_view body, Algo algo);

// Decodes into `capacity` bytes of `destination`; returns the bytes written as the platform
// decoder does.
using Decoder = std::function<size_t(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source)>;
// One-shot decoding with a growing output buffer; nothing when it fails or needs over 64 MiB.
[[nodiscard]] std::optional<std::string> runDecode(std::string_view input, const Decoder& decoder);

}  // namespace tervix::ResponseParse::detail
