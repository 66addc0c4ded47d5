/*
 * Wraps OpenSSL keys as key references and handles key items. It creates P-256 pairs and can store
 * the private half as PEM under a name derived from type and label. It finds and deletes such
 * items across the searched keychains, derives public keys and exports public points. Lookups go
 * through Keychain::key, and decodeStoredKey parses a stored item's PEM.
 */
#include "Platform/Keychain/SecKey.h"

#include "Platform/TLS/EcKey.h"

namespace tervix::platform::keychain {

SecKey::SecKey(ssl::PKey key, bool isPrivate)
    : key_(std::move(key)), isPrivate_(isPrivate), publicKeyInfo_(ssl::publicKeyInfo(key_.get())) {}

SecKeyRef decodeStoredKey(std::string_view pem) {
    auto key = ssl::privateKeyFromPem(pem);
    if (!key) return nullptr;
    return std::make_shared<const SecKey>(std::move(key), true);
}

KeyCreateResult SecKeyCreateRandomKey(const KeyAttributes& attributes) {
    // Only 256-bit EC keys pass; asking for 384 bits fails before any key is generated.
    if (attributes.keyType != kSecAttrKeyTypeECSECPrimeRandom || attributes.sizeInBits != 256) {
        return {nullptr, "unsupported key type or size"};
    }
    auto key = ssl::generateP256();
    if (!key) return {nullptr, ssl::lastError("EC key generation failed")};
    // A permanent key is written before it is returned, so a store failure returns no key even
    // though one was generated; the status number goes into the error text.
    if (attributes.isPermanent) {
        const KeychainRef keychain = keychainForNewItem(attributes.keychain);
        if (!keychain)
            return {nullptr, "no keychain to store the key in (" + std::to_string(errSecNoSuchKeychain) + ")"};
        const auto pem = ssl::privateKeyPem(key.get());
        if (!pem) return {nullptr, ssl::lastError("key encoding failed")};
        const OSStatus status = keychain->add(keyItemName(attributes.keyType, attributes.label), *pem);
        if (status != errSecSuccess) return {nullptr, "key store failed (" + std::to_string(status) + ")"};
    }
    return {std::make_shared<const SecKey>(std::move(key), true), {}};
}

KeyResult SecItemCopyMatching(const KeyQuery& query) {
    const std::string name = keyItemName(query.keyType, query.label);
    for (const auto& keychain : searchedKeychains(query.searchList)) {
        // The first keychain in search order that holds the name wins.
        if (auto key = keychain->key(name)) return {errSecSuccess, std::move(key)};
    }
    return {errSecItemNotFound, nullptr};
}

OSStatus SecItemDelete(const KeyQuery& query) {
    const std::string name = keyItemName(query.keyType, query.label);
    OSStatus result = errSecItemNotFound;
    for (const auto& keychain : searchedKeychains(query.searchList)) {
        const OSStatus status = keychain->remove(name);
        // Success in any keychain wins, otherwise the first status other than not-found is kept:
        // [not found, errSecIO, not found] gives errSecIO, and [errSecIO, success] gives success.
        if (status == errSecSuccess || result == errSecItemNotFound) result = status;
    }
    return result;
}

SecKeyRef SecKeyCopyPublicKey(const SecKeyRef& key) {
    if (!key) return nullptr;
    auto publicKey = ssl::publicKeyOf(key->get());
    if (!publicKey) return nullptr;
    return std::make_shared<const SecKey>(std::move(publicKey), false);
}

ExternalRepresentation SecKeyCopyExternalRepresentation(const SecKeyRef& key) {
    if (!key) return {std::nullopt, "no key"};
    // Only public keys are exported, so a stored private key never leaves the process this way.
    if (key->isPrivate()) return {std::nullopt, "private keys are not exported"};
    auto point = ssl::publicPoint(key->get());
    if (!point) return {std::nullopt, "not a P-256 public key"};
    return {std::move(point), {}};
}

}  // namespace tervix::platform::keychain
