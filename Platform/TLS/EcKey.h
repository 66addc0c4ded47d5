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

// The DER SubjectPublicKeyInfo (algorithm, parameters and key) of a key, or of a certificate's
// key as it stands in the certificate; empty when it cannot be encoded. Equal encodings are the
// same key; a key may also be written in other forms (a compressed point), so unequal ones
// settle nothing.
[[nodiscard]] std::vector<std::uint8_t> publicKeyInfo(EVP_PKEY* key);
[[nodiscard]] std::vector<std::uint8_t> publicKeyInfo(X509* certificate);

}  // namespace tervix::platform::ssl
