#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/SecCertificate.h"
#include "Platform/Keychain/SecKey.h"
#include "Platform/Log/Log.h"
#include "Platform/TLS/OpenSsl.h"
#include "Platform/Time/Clock.h"
#include "ProxyExtension/CA/DeviceEnrollment.h"
#include "ProxyExtension/CA/X509Error.h"

namespace tervix {

// The device's certificate authority: one signing CA kept in the System keychain (found
// there, issued to the enrolled device, or made here), exported to ca.pem, and one leaf per
// intercepted host, all on one shared leaf key.
class TervixCA {
public:
    enum class CAError { keyGenFailed, certBuildFailed };
    // What the operations raise: a CAError, or the certificate library's error unchanged.
    using Failure = std::variant<CAError, x509::Error>;
    using Enroll = std::function<std::optional<DeviceEnrollment::Enrolled>(const platform::Logger&)>;

    static constexpr std::string_view keychainTag = "dev.tervix.setup.proxymonitor.ca-key";
    static constexpr std::string_view caCertKeychainTag = "dev.tervix.setup.proxymonitor.ca-cert";
    static constexpr std::string_view caRootKeychainTag = "dev.tervix.setup.proxymonitor.ca-root";
    static constexpr std::string_view leafKeyLabel = "tvx-leaf-shared-key";
    static constexpr std::string_view caPemPath = "/private/tmp/dev.tervix.setup/ca.pem";

    static TervixCA& shared();

    // `enroll` is asked for an enrolled CA when the keychain holds no usable one.
    explicit TervixCA(Enroll enroll = defaultEnroll, platform::Clock& clock = platform::systemClock());

    // Puts a CA in place; returns at once while one is held.
    [[nodiscard]] std::optional<Failure> ensureCA();
    // The TLS identity for `host`: its leaf, the shared leaf key and, for an enrolled CA,
    // the intermediate as the only chain certificate.
    [[nodiscard]] x509::Result<platform::keychain::sec_identity_t, Failure> secIdentity(std::string_view host);

    [[nodiscard]] const platform::Logger& log() const { return log_; }

private:
    struct Leaf {
        platform::keychain::SecCertificateRef certificate;  // made once from the leaf's DER
        std::time_t notAfter = 0;
    };
    struct LoadedCA {
        platform::ssl::PKey key;
        platform::ssl::Cert cert;
    };
    // What the calling thread needs for a host's identity, taken on the queue.
    struct LeafSnapshot {
        std::shared_ptr<const Leaf> leaf;
        platform::keychain::SecCertificateRef chain;  // the intermediate, when enrolled
    };

    static std::optional<DeviceEnrollment::Enrolled> defaultEnroll(const platform::Logger& log);

    platform::keychain::KeychainRef systemKeychain();
    platform::keychain::SearchList searchList();
    std::optional<LoadedCA> loadFromKeychain();
    platform::ssl::Cert loadRootFromKeychain(X509* ca);
    std::optional<std::string> readItem(std::string_view account);
    void replaceItem(std::string_view account, const std::string& value, platform::keychain::OSStatus& status);
    [[nodiscard]] std::optional<Failure> storeInKeychain(EVP_PKEY* key, X509* cert);
    void storeRootInKeychain(X509* root);
    [[nodiscard]] std::optional<Failure> generateAndStore();
    void writeSystemCACert();
    void holdCA(platform::ssl::PKey key, platform::ssl::Cert cert, platform::ssl::Cert root);
    x509::Result<platform::keychain::SecKeyRef, Failure> sharedLeafKey();
    x509::Result<std::shared_ptr<const Leaf>, Failure> leafCertificate(std::string_view host,
                                                                       const platform::keychain::SecKeyRef& leafKey);
    x509::Result<LeafSnapshot, Failure> leafOnQueue(std::string_view host);

    const platform::Logger log_{"dev.tervix.setup.proxymonitor", "ca"};
    const Enroll enroll_;
    platform::Clock& clock_;

    std::once_flag keychainOpened_;
    platform::keychain::KeychainRef systemKeychain_;

    // Stands for the serial "dev.tervix.ca" queue: callers wait on it.
    std::mutex queue_;
    platform::ssl::PKey caKey_;
    platform::ssl::Cert caCert_;
    platform::ssl::Cert rootCert_;
    platform::keychain::SecCertificateRef caPlatformCert_;
    std::map<std::string, std::shared_ptr<const Leaf>, std::less<>> leafCache_;
    platform::keychain::SecKeyRef cachedLeafKey_;
};

// The failure as a log line shows it.
[[nodiscard]] std::string describe(const TervixCA::Failure& failure);

// Hosts a leaf may be minted for: DNS names (ASCII letters, digits, "-", "_" and "."; 1-253
// characters, labels of 1-63) and IPv4 or IPv6 address literals.
[[nodiscard]] bool isMintableHost(std::string_view host);

}  // namespace tervix
