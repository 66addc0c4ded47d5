#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/SecKey.h"
#include "Platform/TLS/OpenSsl.h"
#include "Platform/TLS/TlsIdentity.h"

namespace tervix::platform::keychain {

class SecCertificate {
public:
    explicit SecCertificate(ssl::Cert cert);
    [[nodiscard]] X509* get() const { return cert_.get(); }
    // The DER SubjectPublicKeyInfo, encoded once: a leaf's key is looked up by it for every
    // connection it serves. Empty when it cannot be encoded.
    [[nodiscard]] const std::vector<std::uint8_t>& publicKeyInfo() const { return publicKeyInfo_; }

private:
    ssl::Cert cert_;
    std::vector<std::uint8_t> publicKeyInfo_;
};
using SecCertificateRef = std::shared_ptr<const SecCertificate>;

// A certificate from exactly one DER certificate; nothing for anything else.
[[nodiscard]] SecCertificateRef SecCertificateCreateWithData(std::span<const std::uint8_t> der);

// A certificate together with the stored private key that belongs to it.
struct SecIdentity {
    SecCertificateRef certificate;
    SecKeyRef privateKey;
};
using SecIdentityRef = std::shared_ptr<const SecIdentity>;

struct IdentityResult {
    OSStatus status = errSecItemNotFound;
    SecIdentityRef identity;
};

// Finds, in `keychain` (the default search list when none), the stored private key whose
// public key equals the certificate's.
[[nodiscard]] IdentityResult SecIdentityCreateWithCertificate(const KeychainRef& keychain,
                                                              const SecCertificateRef& certificate);

using sec_identity_t = std::shared_ptr<const ssl::TlsIdentity>;

// The identity a TLS server presents, alone or followed by `chain`.
[[nodiscard]] sec_identity_t sec_identity_create(const SecIdentityRef& identity);
[[nodiscard]] sec_identity_t sec_identity_create_with_certificates(const SecIdentityRef& identity,
                                                                   const std::vector<SecCertificateRef>& chain);

}  // namespace tervix::platform::keychain
