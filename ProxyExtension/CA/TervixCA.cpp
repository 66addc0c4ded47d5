#include "ProxyExtension/CA/TervixCA.h"

#include <chrono>

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Network/HostName.h"
#include "Platform/Network/IpAddress.h"
#include "Platform/Paths/Paths.h"
#include "Platform/TLS/EcKey.h"
#include "ProxyExtension/CA/X509Builder.h"
#include "ProxyExtension/CA/X509Certificate.h"
#include "ProxyExtension/CA/X509Digest.h"

namespace tervix {
namespace keychain = platform::keychain;
namespace ssl = platform::ssl;

namespace {

constexpr std::time_t kBackdate = 300;
constexpr std::time_t kCALifetime = 157'680'000;  // 1825 days
constexpr std::time_t kLeafLifetime = 604'800;    // 7 days
// A cached leaf this close to its end is minted again, so no client is handed a leaf that
// expires during its connection.
constexpr std::time_t kLeafRenewal = 3600;

TervixCA::Failure certBuildFailed() {
    return TervixCA::CAError::certBuildFailed;
}

}  // namespace

bool isMintableHost(std::string_view host) {
    return platform::isHostName(host) || platform::isAddressLiteral(host);
}

std::string describe(const TervixCA::Failure& failure) {
    if (const auto* error = std::get_if<x509::Error>(&failure)) return error->description;
    switch (std::get<TervixCA::CAError>(failure)) {
        case TervixCA::CAError::keyGenFailed:
            return "TervixCA.CAError.keyGenFailed";
        case TervixCA::CAError::certBuildFailed:
            return "TervixCA.CAError.certBuildFailed";
    }
    return "TervixCA.CAError";
}

TervixCA& TervixCA::shared() {
    static TervixCA instance;
    return instance;
}

TervixCA::TervixCA(Enroll enroll, platform::Clock& clock) : enroll_(std::move(enroll)), clock_(clock) {}

std::optional<DeviceEnrollment::Enrolled> TervixCA::defaultEnroll(const platform::Logger& log) {
    return DeviceEnrollment::enroll(log);
}

keychain::KeychainRef TervixCA::systemKeychain() {
    std::call_once(keychainOpened_, [this] {
        auto opened = keychain::SecKeychainOpen(keychain::kSystemKeychainPath);
        if (opened.status != keychain::errSecSuccess || !opened.keychain) {
            log_.error("SecKeychainOpen(System.keychain) failed: %d", opened.status);
            return;
        }
        systemKeychain_ = opened.keychain;
    });
    return systemKeychain_;
}

keychain::SearchList TervixCA::searchList() {
    auto handle = systemKeychain();
    return handle ? keychain::SearchList{handle} : keychain::SearchList{};
}

std::optional<TervixCA::Failure> TervixCA::ensureCA() {
    std::lock_guard queue(queue_);
    if (caCert_) return std::nullopt;

    if (auto loaded = loadFromKeychain()) {
        auto root = loadRootFromKeychain(loaded->cert.get());
        holdCA(std::move(loaded->key), std::move(loaded->cert), std::move(root));
        writeSystemCACert();
        return std::nullopt;
    }

    if (auto enrolled = enroll_ ? enroll_(log_) : std::nullopt) {
        holdCA(std::move(enrolled->intermediateKey), std::move(enrolled->intermediateCert),
               std::move(enrolled->rootCert));
        if (auto failure = storeInKeychain(caKey_.get(), caCert_.get())) return failure;
        storeRootInKeychain(rootCert_.get());
        writeSystemCACert();
        return std::nullopt;
    }

    if (auto failure = generateAndStore()) return failure;
    writeSystemCACert();
    return std::nullopt;
}

void TervixCA::holdCA(ssl::PKey key, ssl::Cert cert, ssl::Cert root) {
    auto der = x509::certificateDer(cert.get());
    caPlatformCert_ = der ? keychain::SecCertificateCreateWithData(*der) : nullptr;
    caKey_ = std::move(key);
    caCert_ = std::move(cert);
    rootCert_ = std::move(root);
}

std::optional<std::string> TervixCA::readItem(std::string_view account) {
    auto result = keychain::SecItemCopyMatching(keychain::GenericPasswordQuery{std::string(account), searchList()});
    if (result.status != keychain::errSecSuccess || !result.data) return std::nullopt;
    return std::move(result.data);
}

std::optional<TervixCA::LoadedCA> TervixCA::loadFromKeychain() {
    auto keyPem = readItem(keychainTag);
    if (!keyPem) return std::nullopt;
    auto key = ssl::privateKeyFromPem(*keyPem);
    if (!key) return std::nullopt;
    auto certPem = readItem(caCertKeychainTag);
    if (!certPem) return std::nullopt;
    auto cert = x509::certificateFromPem(*certPem);
    if (!cert) return std::nullopt;

    if (!x509::certificateMatchesKey(cert->get(), key.get())) {
        log_.error("loaded CA key/cert MISMATCH — regenerating a fresh matched CA");
        return std::nullopt;
    }
    auto ski = x509::subjectKeyIdentifier(cert->get());
    if (!ski || !*ski) {
        log_.error("loaded CA has no SKI — regenerating with key identifiers");
        return std::nullopt;
    }
    // An expired CA signs leaves no client accepts; replace it like a broken pair.
    const auto expiry = x509::notAfter(cert->get());
    if (!expiry || *expiry <= std::chrono::system_clock::to_time_t(clock_.now())) {
        log_.error("loaded CA certificate has expired — replacing it");
        return std::nullopt;
    }
    return LoadedCA{std::move(key), std::move(*cert)};
}

ssl::Cert TervixCA::loadRootFromKeychain(X509* ca) {
    auto pem = readItem(caRootKeychainTag);
    if (!pem) return nullptr;
    auto root = x509::certificateFromPem(*pem);
    // Only the root that signed the loaded CA belongs in ca.pem and the chain.
    if (!root || !x509::issuedBy(ca, root->get())) return nullptr;
    return std::move(*root);
}

void TervixCA::replaceItem(std::string_view account, const std::string& value, keychain::OSStatus& status) {
    (void)keychain::SecItemDelete(keychain::GenericPasswordQuery{std::string(account), searchList()});
    status = keychain::SecItemAdd(keychain::GenericPassword{std::string(account), value, systemKeychain()});
}

std::optional<TervixCA::Failure> TervixCA::storeInKeychain(EVP_PKEY* key, X509* cert) {
    const std::string keyPem = ssl::privateKeyPem(key).value_or("");
    keychain::OSStatus status = keychain::errSecSuccess;
    replaceItem(keychainTag, keyPem, status);
    if (status != keychain::errSecSuccess) {
        log_.error("CA key store failed: %d", status);
        return CAError::keyGenFailed;
    }
    auto certPem = x509::certificatePem(cert);
    replaceItem(caCertKeychainTag, certPem ? *certPem : std::string(), status);
    if (status != keychain::errSecSuccess) log_.error("CA cert store failed: %d", status);
    return std::nullopt;
}

void TervixCA::storeRootInKeychain(X509* root) {
    auto pem = x509::certificatePem(root);
    keychain::OSStatus ignored = keychain::errSecSuccess;
    replaceItem(caRootKeychainTag, pem ? *pem : std::string(), ignored);
}

std::optional<TervixCA::Failure> TervixCA::generateAndStore() {
    auto key = ssl::generateP256();
    if (!key) return x509::Error{ssl::lastError("CA key generation failed")};
    auto point = ssl::publicPoint(key.get());
    if (!point) return x509::Error{"CA public key cannot be encoded"};
    const auto ski = x509::sha1(*point);

    const std::time_t now = std::chrono::system_clock::to_time_t(clock_.now());
    auto name = x509::utf8Name({{NID_commonName, "Tervix Device CA"}, {NID_organizationName, "Tervix"}});
    if (!name) return name.error();
    auto serial = x509::randomSerial();
    if (!serial) return serial.error();
    x509::CertificateFields fields{*serial,           name->get(), name->get(), now - kBackdate,
                                   now + kCALifetime, key.get(),   {}};
    if (auto failure = x509::appendExtensions(fields.extensions, x509::basicConstraints(true, 0, true),
                                              x509::keyUsage({x509::kKeyCertSign, x509::kCRLSign}, true),
                                              x509::subjectKeyIdentifierExtension(ski))) {
        return *failure;
    }
    auto cert = x509::signCertificate(fields, key.get());
    if (!cert) return cert.error();

    holdCA(std::move(key), std::move(*cert), nullptr);
    // A root left by an earlier enrolment did not sign this CA; keeping it would put a
    // foreign root into ca.pem and the identity chain at the next start.
    (void)keychain::SecItemDelete(keychain::GenericPasswordQuery{std::string(caRootKeychainTag), searchList()});
    if (auto failure = storeInKeychain(caKey_.get(), caCert_.get())) return failure;
    log_.notice("generated per-device CA");
    return std::nullopt;
}

void TervixCA::writeSystemCACert() {
    X509* cert = rootCert_ ? rootCert_.get() : caCert_.get();
    if (cert == nullptr) return;
    auto pem = x509::certificatePem(cert);
    const std::string path = platform::paths::hostPath(caPemPath);
    if (pem) (void)platform::fs::writeSharedFile(path, *pem, 0644, log_);
    log_.notice("exported CA cert PEM to %{public}s", path);
}

x509::Result<keychain::SecKeyRef, TervixCA::Failure> TervixCA::sharedLeafKey() {
    if (cachedLeafKey_) return cachedLeafKey_;
    auto found = keychain::SecItemCopyMatching(
        keychain::KeyQuery{std::string(leafKeyLabel), keychain::kSecAttrKeyTypeECSECPrimeRandom, searchList()});
    if (found.status == keychain::errSecSuccess && found.key) {
        cachedLeafKey_ = found.key;
        return cachedLeafKey_;
    }
    auto created = keychain::SecKeyCreateRandomKey(keychain::KeyAttributes{
        keychain::kSecAttrKeyTypeECSECPrimeRandom, 256, true, std::string(leafKeyLabel), systemKeychain()});
    if (!created.key) {
        log_.error("sharedLeafKey SecKeyCreateRandomKey failed: %{public}s", created.error);
        return certBuildFailed();
    }
    cachedLeafKey_ = created.key;
    log_.notice("generated shared leaf key in System keychain");
    return cachedLeafKey_;
}

x509::Result<std::shared_ptr<const TervixCA::Leaf>, TervixCA::Failure> TervixCA::leafCertificate(
    std::string_view host, const keychain::SecKeyRef& leafKey) {
    // Anything but a host name or address is relayed, never put into a certificate.
    if (!isMintableHost(host)) return certBuildFailed();
    const std::time_t now = std::chrono::system_clock::to_time_t(clock_.now());
    if (auto it = leafCache_.find(host); it != leafCache_.end() && it->second->notAfter - now >= kLeafRenewal) {
        return it->second;
    }
    if (!caKey_ || !caCert_) return certBuildFailed();

    auto publicKey = keychain::SecKeyCopyPublicKey(leafKey);
    if (!publicKey) return certBuildFailed();
    auto representation = keychain::SecKeyCopyExternalRepresentation(publicKey);
    if (!representation.data) {
        log_.error("leafCertificate pub export failed: %{public}s", representation.error);
        return certBuildFailed();
    }
    auto leafPublic = ssl::publicKeyFromPoint(*representation.data);
    if (!leafPublic) return x509::Error{"leaf public key cannot be read"};

    auto subject = x509::utf8Name({{NID_commonName, host}});
    if (!subject) return subject.error();
    auto caKeyId = x509::subjectKeyIdentifier(caCert_.get());
    if (!caKeyId) return caKeyId.error();
    auto serial = x509::randomSerial();
    if (!serial) return serial.error();
    x509::CertificateFields fields{*serial,
                                   X509_get_subject_name(caCert_.get()),
                                   subject->get(),
                                   now - kBackdate,
                                   now + kLeafLifetime,
                                   leafPublic.get(),
                                   {}};
    std::optional<std::span<const std::uint8_t>> authorityId;
    if (*caKeyId) authorityId = std::span<const std::uint8_t>(**caKeyId);
    const auto leafKeyId = x509::sha1(*representation.data);
    if (auto failure = x509::appendExtensions(fields.extensions, x509::basicConstraints(false, std::nullopt, true),
                                              x509::keyUsage({x509::kDigitalSignature, x509::kKeyEncipherment}, false),
                                              x509::extendedKeyUsageServerAuth(), x509::subjectAltNameDns(host),
                                              x509::subjectKeyIdentifierExtension(leafKeyId),
                                              x509::authorityKeyIdentifier(authorityId))) {
        return *failure;
    }
    auto cert = x509::signCertificate(fields, caKey_.get());
    if (!cert) return cert.error();
    auto der = x509::certificateDer(cert->get());
    if (!der) return der.error();
    // The platform certificate is made once per leaf: parsing it again on every flow would
    // cost as much as the signature the cache saves.
    auto certificate = keychain::SecCertificateCreateWithData(*der);
    if (!certificate) {
        log_.error("secIdentity[%{public}s] SecCertificateCreateWithData failed", host);
        return certBuildFailed();
    }
    auto leaf = std::make_shared<const Leaf>(Leaf{std::move(certificate), now + kLeafLifetime});
    leafCache_.insert_or_assign(std::string(host), leaf);
    return leaf;
}

x509::Result<TervixCA::LeafSnapshot, TervixCA::Failure> TervixCA::leafOnQueue(std::string_view host) {
    std::lock_guard queue(queue_);
    auto leafKey = sharedLeafKey();
    if (!leafKey) return leafKey.error();
    auto leaf = leafCertificate(host, *leafKey);
    if (!leaf) return leaf.error();
    LeafSnapshot snapshot{*leaf, nullptr};
    if (rootCert_ && caCert_) snapshot.chain = caPlatformCert_;
    return snapshot;
}

x509::Result<keychain::sec_identity_t, TervixCA::Failure> TervixCA::secIdentity(std::string_view host) {
    const keychain::KeychainRef handle = systemKeychain();
    auto snapshot = leafOnQueue(host);
    if (!snapshot) return snapshot.error();

    auto identity = keychain::SecIdentityCreateWithCertificate(handle, snapshot->leaf->certificate);
    log_.notice("secIdentity[%{public}s] sysKc=%{bool}d createWithCert=%d", host, handle != nullptr, identity.status);
    if (identity.status != keychain::errSecSuccess || !identity.identity) return certBuildFailed();

    if (snapshot->chain) {
        if (auto withChain = keychain::sec_identity_create_with_certificates(identity.identity, {snapshot->chain})) {
            return withChain;
        }
    }
    auto alone = keychain::sec_identity_create(identity.identity);
    if (!alone) {
        log_.error("secIdentity[%{public}s] sec_identity_create returned nil", host);
        return certBuildFailed();
    }
    return alone;
}

}  // namespace tervix
