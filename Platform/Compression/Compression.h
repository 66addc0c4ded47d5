#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tervix::platform::compression {

enum class Algorithm {
    brotli,
    zlib,  // raw DEFLATE (RFC 1951), no zlib or gzip wrapper
};

// One-shot decode of `source` into `destination`. Returns the bytes written: 0 for corrupt or
// empty input, exactly destination.size() when the output filled it (even if the stream ended
// there), and what was produced so far for input that stops before the end of its stream.
// Bytes of `destination` past the returned count are left as they were.
[[nodiscard]] size_t decodeBuffer(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source,
                                  Algorithm algorithm);

}  // namespace tervix::platform::compression
