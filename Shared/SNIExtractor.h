#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tervix::SNIExtractor {

// The most of a ClientHello that is joined from its handshake records, its handshake header
// included: a longer one is not waited for.
inline constexpr size_t kMaxJoinedHello = 65536;
// The bytes that carry such a ClientHello in records of the largest size, their headers included.
inline constexpr size_t kMaxHelloBytes = kMaxJoinedHello + (kMaxJoinedHello / 16384) * 5;

// How much of the ClientHello they begin a flow's first bytes hold: `none` when they begin no
// ClientHello, `tooLong` when its header declares more than kMaxJoinedHello, `cut` when the
// bytes end before the message does (or another record interrupts it).
enum class HelloExtent { none, whole, cut, tooLong };

// The server name of the TLS ClientHello at the start of a flow's first bytes, joined from as
// many complete handshake records as it spans, or nothing when its first record is not whole
// or it carries no valid host name.
[[nodiscard]] std::optional<std::string> serverName(std::span<const std::uint8_t> firstBytes);

// Whether the first bytes begin a handshake message of which a record, or part of one, is
// still to come; a message declared longer than kMaxJoinedHello is not waited for.
[[nodiscard]] bool helloIncomplete(std::span<const std::uint8_t> firstBytes);

[[nodiscard]] HelloExtent helloExtent(std::span<const std::uint8_t> firstBytes);

// The server name of a bare handshake message (no record header), such as the ClientHello
// joined from QUIC CRYPTO frames.
[[nodiscard]] std::optional<std::string> parseClientHello(std::span<const std::uint8_t> handshake);

}  // namespace tervix::SNIExtractor
