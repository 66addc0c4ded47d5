#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The few symmetric primitives that code outside Platform needs without seeing OpenSSL:
// SHA-256, HKDF with SHA-256, one raw AES block and AES-GCM decryption. Every call is
// thread-safe.
namespace tervix::platform::crypto {

inline constexpr size_t kSha256Length = 32;
inline constexpr size_t kAesBlockLength = 16;
inline constexpr size_t kGcmTagLength = 16;

// The SHA-256 digest of `data` in lower-case hex; nothing when the library fails.
[[nodiscard]] std::optional<std::string> sha256Hex(std::string_view data);

// HKDF-Extract (RFC 5869) with SHA-256; nothing when the library fails.
[[nodiscard]] std::optional<std::array<std::uint8_t, kSha256Length>> hkdfExtractSha256(
    std::span<const std::uint8_t> salt, std::span<const std::uint8_t> inputKeyingMaterial);

// HKDF-Expand (RFC 5869) with SHA-256 to `length` bytes; nothing when the library fails or
// `length` is above what HKDF allows.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hkdfExpandSha256(std::span<const std::uint8_t> pseudoRandomKey,
                                                                        std::span<const std::uint8_t> info,
                                                                        size_t length);

// `input` encrypted with AES in ECB mode without padding (key of 16, 24 or 32 bytes, input a
// whole number of blocks); nothing otherwise or when the library fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> aesEcbEncrypt(std::span<const std::uint8_t> key,
                                                                     std::span<const std::uint8_t> input);

// AES-GCM authenticated decryption (key of 16 or 32 bytes, 16-byte tag); nothing when the
// arguments are malformed or authentication fails.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> aesGcmOpen(std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> nonce,
                                                                  std::span<const std::uint8_t> ciphertext,
                                                                  std::span<const std::uint8_t> tag,
                                                                  std::span<const std::uint8_t> additionalData);

}  // namespace tervix::platform::crypto
