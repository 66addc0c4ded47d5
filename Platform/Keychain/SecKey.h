#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Keychain/Keychain.h"
#include "Platform/TLS/OpenSsl.h"

namespace tervix::platform::keychain {

inline constexpr std::string_view kSecAttrKeyTypeECSECPrimeRandom = "ECSECPrimeRandom";

// A key reference: the private key of a stored pair, or a public key. The private half
// never leaves the process except as the item file in its keychain.
class SecKey {
public:
    SecKey(ssl::PKey key, bool isPrivate);
    [[nodiscard]] EVP_PKEY* get() const { return key_.get(); }
    [[nodiscard]] bool isPrivate() const { return isPrivate_; }
    // The public half's DER SubjectPublicKeyInfo, encoded once: matching a certificate to its
    // key compares these bytes before asking OpenSSL to compare the keys.
    [[nodiscard]] const std::vector<std::uint8_t>& publicKeyInfo() const { return publicKeyInfo_; }

private:
    ssl::PKey key_;
    bool isPrivate_;
    std::vector<std::uint8_t> publicKeyInfo_;
};

using SecKeyRef = std::shared_ptr<const SecKey>;

struct KeyAttributes {
    std::string_view keyType = kSecAttrKeyTypeECSECPrimeRandom;
    int sizeInBits = 256;
    bool isPermanent = false;  // private-key attributes
    std::string label;
    KeychainRef keychain;  // kSecUseKeychain; none: the default keychain
};

struct KeyCreateResult {
    SecKeyRef key;
    std::string error;  // the platform's description when `key` is absent
};

// A new EC key pair. A permanent key's private half is stored as PKCS#8 in the keychain
// under its label.
[[nodiscard]] KeyCreateResult SecKeyCreateRandomKey(const KeyAttributes& attributes);

struct KeyQuery {
    std::string label;
    std::string_view keyType = kSecAttrKeyTypeECSECPrimeRandom;
    SearchList searchList;
};

struct KeyResult {
    OSStatus status = errSecItemNotFound;
    SecKeyRef key;  // kSecReturnRef
};

[[nodiscard]] KeyResult SecItemCopyMatching(const KeyQuery& query);
[[nodiscard]] OSStatus SecItemDelete(const KeyQuery& query);

[[nodiscard]] SecKeyRef SecKeyCopyPublicKey(const SecKeyRef& key);

struct ExternalRepresentation {
    std::optional<std::vector<std::uint8_t>> data;
    std::string error;
};

// A public EC key as its X9.63 uncompressed point (65 bytes for P-256). Private keys are not
// exported by this store.
[[nodiscard]] ExternalRepresentation SecKeyCopyExternalRepresentation(const SecKeyRef& key);

// Decodes a stored key item (PKCS#8 PEM).
[[nodiscard]] SecKeyRef decodeStoredKey(std::string_view pem);

}  // namespace tervix::platform::keychain
