#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tervix::SNIExtractor {

// The server name of the TLS ClientHello record at the start of a flow's first bytes, or
// nothing when they hold no complete handshake record with a server name.
[[nodiscard]] std::optional<std::string> serverName(std::span<const std::uint8_t> firstBytes);

// The server name of a bare handshake message (no record header), such as the ClientHello
// joined from QUIC CRYPTO frames.
[[nodiscard]] std::optional<std::string> parseClientHello(std::span<const std::uint8_t> handshake);

}  // namespace tervix::SNIExtractor
