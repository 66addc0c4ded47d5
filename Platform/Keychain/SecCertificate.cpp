/*
 * Parses DER bytes into certificates, pairs a certificate with the stored private key whose public
 * key matches it, and packages that pair, optionally followed by a chain, into the identity a TLS
 * server presents. The identity lookup walks the key items of each searched keychain through
 * Keychain::key, so repeated lookups reuse parsed keys.
 */
#include "Platform/Keychain/SecCertificate.h"

#include "Platform/TLS/EcKey.h"

namespace tervix::platform::keychain {
namespace {

// A missing certificate or key, or any null chain entry, gives nothing at all, so a partial chain
// is never presented.
sec_identity_t makeTlsIdentity(const SecIdentityRef& identity, const std::vector<SecCertificateRef>& chain) {
    if (!identity || !identity->certificate || !identity->privateKey) return nullptr;
    auto out = std::make_shared<ssl::TlsIdentity>();
    out->leaf = ssl::share(identity->certificate->get());
    out->privateKey = ssl::share(identity->privateKey->get());
    for (const auto& cert : chain) {
        if (!cert) return nullptr;
        out->chain.push_back(ssl::share(cert->get()));
    }
    return out;
}

}  // namespace

SecCertificate::SecCertificate(ssl::Cert cert)
    : cert_(std::move(cert)), publicKeyInfo_(cert_ ? ssl::publicKeyInfo(cert_.get()) : std::vector<std::uint8_t>{}) {}

SecCertificateRef SecCertificateCreateWithData(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    ssl::Cert cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // The cursor must land exactly at the end, so bytes left over after one certificate, such as a
    // second concatenated certificate, give nothing.
    if (!cert || cursor != der.data() + der.size()) return nullptr;
    return std::make_shared<const SecCertificate>(std::move(cert));
}

IdentityResult SecIdentityCreateWithCertificate(const KeychainRef& keychain, const SecCertificateRef& certificate) {
    if (!certificate) return {errSecParam, nullptr};
    EVP_PKEY* certKey = X509_get0_pubkey(certificate->get());
    if (certKey == nullptr) return {errSecDecode, nullptr};
    // Every intercepted connection looks its leaf's key up here: equal encodings settle it at
    // once, and only keys written differently go to OpenSSL's slower comparison.
    const auto& certKeyInfo = certificate->publicKeyInfo();
    // An empty certificate encoding never matches by bytes, so OpenSSL's comparison alone decides
    // then.
    const auto matches = [&](const SecKey& key) {
        return (!certKeyInfo.empty() && key.publicKeyInfo() == certKeyInfo) || ssl::samePublicKey(key.get(), certKey);
    };
    // A named keychain is searched alone; the first matching key wins in list order, then in
    // folder-listing order.
    const SearchList list = keychain ? SearchList{keychain} : defaultSearchList();
    for (const auto& searched : list) {
        for (const auto& name : searched->itemNames(kKeyItemPrefix)) {
            auto key = searched->key(name);
            // A key item that yields no key is skipped rather than ending the search.
            if (key && matches(*key)) {
                return {errSecSuccess, std::make_shared<const SecIdentity>(SecIdentity{certificate, std::move(key)})};
            }
        }
    }
    return {errSecItemNotFound, nullptr};
}

sec_identity_t sec_identity_create(const SecIdentityRef& identity) {
    return makeTlsIdentity(identity, {});
}

sec_identity_t sec_identity_create_with_certificates(const SecIdentityRef& identity,
                                                     const std::vector<SecCertificateRef>& chain) {
    return makeTlsIdentity(identity, chain);
}

}  // namespace tervix::platform::keychain
