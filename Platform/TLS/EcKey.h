#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/TLS/OpenSsl.h"

namespace tervix::platform::ssl {

// A fresh P-256 key pair; empty on failure.
[[nodiscard]] PKey generateP256();

// PKCS#8 PEM ("PRIVATE KEY"), unencrypted: only ever written to a keychain item.
[[nodiscard]] std::optional<std::string> privateKeyPem(EVP_PKEY* key);
// A private key from PKCS#8 PEM; empty for anything else (a public key included).
[[nodiscard]] PKey privateKeyFromPem(std::string_view pem);

// The public key as its X9.63 uncompressed point (0x04 || X || Y; 65 bytes for P-256).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> publicPoint(EVP_PKEY* key);
// A P-256 public key from an uncompressed point; empty when it is not a point on the curve.
[[nodiscard]] PKey publicKeyFromPoint(std::span<const std::uint8_t> point);
// The public half of a key pair as a key of its own.
[[nodiscard]] PKey publicKeyOf(EVP_PKEY* key);

[[nodiscard]] bool samePublicKey(EVP_PKEY* a, EVP_PKEY* b);

}  // namespace tervix::platform::ssl
