#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json/Json.h"

// Frames of a browser's native-messaging connection: a 4-byte length in the machine's byte
// order, then that many bytes of UTF-8 JSON.
namespace tervix::browserbridge {

// Where frames come from: standard input in the program, memory in tests.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes into `into`; 0 only at the end of input.
    virtual std::size_t read(char* into, std::size_t size) = 0;
};

// Where frames go; false once the other end is gone.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    [[nodiscard]] virtual bool write(std::string_view bytes) = 0;
};

// The largest length a frame from the browser may announce (512 MiB).
inline constexpr std::uint32_t kMaxFrameLength = 536870912;
// The largest body a browser takes from a host (1 MiB): a longer frame makes it drop the
// connection, so none is ever written.
inline constexpr std::size_t kMaxOutgoingLength = 1048576;

// Exactly `count` bytes, or nothing when the input ends first.
[[nodiscard]] std::optional<std::string> readExact(ByteSource& source, std::size_t count);

// The next message; nothing at the end of the connection (end of input, a length of 0 or
// above kMaxFrameLength). A body that is not a JSON object reads as {}.
[[nodiscard]] std::optional<platform::json::Value> readMessage(ByteSource& source);

// One frame holding `body`.
[[nodiscard]] std::string encodeFrame(std::string_view body);

}  // namespace tervix::browserbridge
