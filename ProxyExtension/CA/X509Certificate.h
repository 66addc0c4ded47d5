#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/TLS/OpenSsl.h"
#include "ProxyExtension/CA/X509Error.h"

namespace tervix::x509 {

[[nodiscard]] Result<std::vector<std::uint8_t>> certificateDer(X509* cert);
// PEM text with the "CERTIFICATE" label.
[[nodiscard]] Result<std::string> certificatePem(X509* cert);
[[nodiscard]] Result<platform::ssl::Cert> certificateFromDer(std::span<const std::uint8_t> der);
// The first "CERTIFICATE" block of the text.
[[nodiscard]] Result<platform::ssl::Cert> certificateFromPem(std::string_view pem);

// The value of the subject key identifier extension; nothing when the certificate has none,
// an error when it has one that cannot be read.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> subjectKeyIdentifier(X509* cert);

// Whether the certificate carries the public half of `key`.
[[nodiscard]] bool certificateMatchesKey(X509* cert, EVP_PKEY* key);

[[nodiscard]] std::optional<std::time_t> notAfter(X509* cert);
[[nodiscard]] std::optional<std::time_t> notBefore(X509* cert);

// Whether `issuer` names and signed `cert`.
[[nodiscard]] bool issuedBy(X509* cert, X509* issuer);

}  // namespace tervix::x509
