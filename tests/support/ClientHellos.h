#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tervix::testing {

// A ClientHello handshake message (its four-byte header included) with a server_name extension
// naming `name`, or none without one. With `length`, a padding extension placed before the name
// makes it that long, so the name comes last.
[[nodiscard]] std::vector<std::uint8_t> clientHelloMessage(const std::optional<std::string>& name, size_t length = 0);

// `message` in handshake records of at most `recordSize` bytes each, as a client sends it.
[[nodiscard]] std::vector<std::uint8_t> handshakeRecords(std::span<const std::uint8_t> message,
                                                         size_t recordSize = 16384);

// The two together: a client's first bytes.
[[nodiscard]] std::vector<std::uint8_t> clientHelloRecords(const std::optional<std::string>& name, size_t length = 0,
                                                           size_t recordSize = 16384);

}  // namespace tervix::testing
