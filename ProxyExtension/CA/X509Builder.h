#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/TLS/OpenSsl.h"
#include "ProxyExtension/CA/X509Error.h"

namespace tervix::x509 {

// A name of relative distinguished names in the given order, each one attribute (by NID)
// stored as UTF8String.
[[nodiscard]] Result<platform::ssl::Name> utf8Name(std::initializer_list<std::pair<int, std::string_view>> entries);

// 20 random bytes with the top bit cleared: a positive serial number that never needs a
// sign octet, so it stays within the 20 octets RFC 5280 allows.
[[nodiscard]] Result<std::vector<std::uint8_t>> randomSerial();

// Key-usage bit numbers (RFC 5280 4.2.1.3).
inline constexpr int kDigitalSignature = 0;
inline constexpr int kKeyEncipherment = 2;
inline constexpr int kKeyCertSign = 5;
inline constexpr int kCRLSign = 6;

// Each extension is built from its fields, never from configuration text.
[[nodiscard]] Result<platform::ssl::Extension> basicConstraints(bool ca, std::optional<long> pathLength, bool critical);
[[nodiscard]] Result<platform::ssl::Extension> keyUsage(std::initializer_list<int> bits, bool critical);
[[nodiscard]] Result<platform::ssl::Extension> extendedKeyUsageServerAuth();
[[nodiscard]] Result<platform::ssl::Extension> subjectAltNameDns(std::string_view host);
[[nodiscard]] Result<platform::ssl::Extension> subjectKeyIdentifierExtension(std::span<const std::uint8_t> id);
// Key identifier only, no issuer name or serial; with no id, an empty identifier sequence.
[[nodiscard]] Result<platform::ssl::Extension> authorityKeyIdentifier(
    std::optional<std::span<const std::uint8_t>> keyId);

// Moves each built extension into `out`, in order; the first error stops it.
template <typename... Built>
[[nodiscard]] std::optional<Error> appendExtensions(std::vector<platform::ssl::Extension>& out, Built&&... built) {
    std::optional<Error> failure;
    auto take = [&](auto& result) {
        if (failure) return;
        if (!result) {
            failure = result.error();
            return;
        }
        out.push_back(std::move(*result));
    };
    (take(built), ...);
    return failure;
}

// A version-3 certificate with exactly the given extensions, in order.
struct CertificateFields {
    std::vector<std::uint8_t> serial;  // unsigned big-endian
    const X509_NAME* issuer = nullptr;
    const X509_NAME* subject = nullptr;
    std::time_t notBefore = 0;
    std::time_t notAfter = 0;
    EVP_PKEY* publicKey = nullptr;
    std::vector<platform::ssl::Extension> extensions;
};

// Builds the certificate and signs it with ECDSA and SHA-256.
[[nodiscard]] Result<platform::ssl::Cert> signCertificate(const CertificateFields& fields, EVP_PKEY* signingKey);

}  // namespace tervix::x509
