#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The server name a QUIC version 1 client puts in its first Initial packet: the packet's
// Initial keys follow from its Destination Connection ID alone, so the filter can remove the
// protection, gather the CRYPTO frames and read the ClientHello they carry. Pure functions;
// every failure gives nothing.
namespace tervix::QUICExtractor {

inline constexpr std::uint32_t kSupportedVersion = 0x00000001;
inline constexpr size_t kMaxConnectionIDLength = 20;
inline constexpr size_t kSampleLength = 16;
inline constexpr size_t kTagLength = 16;

struct ParsedLongHeader {
    std::vector<std::uint8_t> destinationConnectionID;
    size_t packetNumberOffset = 0;  // of the protected Packet Number field, from the first byte
    std::uint64_t length = 0;       // the Length field: Packet Number plus payload
};

struct InitialKeys {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 12> iv{};
    std::array<std::uint8_t, 16> hp{};
};

struct VarInt {
    std::uint64_t value = 0;
    size_t length = 0;  // bytes the encoding took
};

// The server name of the client Initial at the start of `datagram`, or nothing.
[[nodiscard]] std::optional<std::string> serverName(std::span<const std::uint8_t> datagram);

// The long header of a version 1 Initial packet that lies wholly inside `bytes`.
[[nodiscard]] std::optional<ParsedLongHeader> parseLongHeader(std::span<const std::uint8_t> bytes);

// The variable-length integer at `offset`, or nothing when it does not lie inside `bytes`.
[[nodiscard]] std::optional<VarInt> varInt(std::span<const std::uint8_t> bytes, size_t offset);

// The client's Initial keys for a Destination Connection ID; nothing only when the
// cryptography library fails.
[[nodiscard]] std::optional<InitialKeys> deriveClientInitialKeys(std::span<const std::uint8_t> destinationConnectionID);

// TLS 1.3 HKDF-Expand-Label with an empty context; empty when the library fails.
[[nodiscard]] std::vector<std::uint8_t> hkdfExpandLabel(std::span<const std::uint8_t> secret, std::string_view label,
                                                        size_t length);

// One AES block encrypted in ECB mode; nothing unless key and block are 16 bytes each.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> ccAesEcbEncrypt(std::span<const std::uint8_t> key,
                                                                          std::span<const std::uint8_t> block);

// AES-GCM authenticated decryption; nothing when authentication fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> aesGcmOpen(std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> nonce,
                                                                  std::span<const std::uint8_t> ciphertext,
                                                                  std::span<const std::uint8_t> tag,
                                                                  std::span<const std::uint8_t> additionalData);

// The CRYPTO stream from offset 0 on, as far as this packet's frames carry it without a gap.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> collectCryptoBytes(std::span<const std::uint8_t> plaintext);

}  // namespace tervix::QUICExtractor
