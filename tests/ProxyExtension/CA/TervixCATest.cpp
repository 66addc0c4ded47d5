#include "ProxyExtension/CA/TervixCA.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Paths/Paths.h"
#include "Platform/TLS/EcKey.h"
#include "ProxyExtension/CA/X509Builder.h"
#include "ProxyExtension/CA/X509Certificate.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/EnrollmentFixture.h"
#include "tests/support/OpensslTool.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace tervix_ca_test {
namespace {
namespace keychain = platform::keychain;
namespace ssl = platform::ssl;
using namespace std::chrono;

std::optional<DeviceEnrollment::Enrolled> noEnrolment(const platform::Logger&) {
    return std::nullopt;
}

bool isError(const std::optional<TervixCA::Failure>& failure, TervixCA::CAError error) {
    return failure && std::holds_alternative<TervixCA::CAError>(*failure) &&
           std::get<TervixCA::CAError>(*failure) == error;
}

std::string storedItem(std::string_view account) {
    auto result = keychain::SecItemCopyMatching(keychain::GenericPasswordQuery{std::string(account), {}});
    return result.data.value_or("");
}

// A minimal TLS server on loopback that presents `identity` to one client and then ends.
class OneShotTlsServer {
public:
    explicit OneShotTlsServer(const platform::ssl::TlsIdentity& identity) : context_(SSL_CTX_new(TLS_server_method())) {
        EXPECT_TRUE(platform::ssl::useTlsIdentity(context_.get(), identity));
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // A client that never comes, or never finishes its handshake, fails the test at its
        // deadline rather than keeping it, and the join below, waiting.
        thread_ = std::thread([this] {
            const platform::UniqueFd client = testing::acceptWithin(listener_);
            if (!client) return;
            testing::boundBlockingIo(client.get());
            ssl::Connection connection(SSL_new(context_.get()));
            SSL_set_fd(connection.get(), client.get());
            if (SSL_accept(connection.get()) == 1) SSL_shutdown(connection.get());
        });
    }
    ~OneShotTlsServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    [[nodiscard]] int port() const { return port_; }

private:
    ssl::Context context_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

class TervixCATest : public ::testing::Test {
protected:
    void SetUp() override { platform::setLogSink(sink); }
    void TearDown() override { platform::setLogSink(nullptr); }

    std::string caPemPath() const { return platform::paths::hostPath(TervixCA::caPemPath); }
    std::string keychainFolder() const { return platform::paths::hostPath(keychain::kSystemKeychainPath); }
    std::string writeTemp(const std::string& name, const std::string& text) {
        testing::writeFile(dir / name, text);
        return dir / name;
    }
    // The leaf of an identity, as the openssl tool sees it.
    std::string leafText(const platform::ssl::TlsIdentity& identity) {
        return testing::openssl({"x509", "-noout", "-text"}, testing::pemOf(identity.leaf.get()));
    }

    testing::Sandbox sandbox;
    testing::TempDir dir;
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    platform::ManualClock clock{system_clock::from_time_t(system_clock::to_time_t(system_clock::now()))};
    std::time_t now() { return system_clock::to_time_t(clock.now()); }
};

TEST_F(TervixCATest, FirstStartMakesTheSelfSignedCA) {
    TervixCA ca(noEnrolment, clock);
    ASSERT_FALSE(ca.ensureCA());
    EXPECT_EQ(sink->count("generated per-device CA"), 1u);
    EXPECT_EQ(sink->count("no enroll-config"), 0u);  // the injected enrolment said nothing

    // The accounts as other tools and later versions look them up.
    const std::string pem = testing::readFile(caPemPath());
    EXPECT_EQ(pem, storedItem("dev.tervix.setup.proxymonitor.ca-cert"));
    EXPECT_NE(storedItem("dev.tervix.setup.proxymonitor.ca-key").find("-----BEGIN PRIVATE KEY-----"),
              std::string::npos);
    EXPECT_EQ(pem.find("PRIVATE"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(caPemPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const std::string text = testing::openssl({"x509", "-noout", "-text"}, pem);
    for (const char* expected :
         {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Issuer: CN = Tervix Device CA, O = Tervix",
          "Subject: CN = Tervix Device CA, O = Tervix",
          "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
          "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign", "X509v3 Subject Key Identifier: \n",
          "NIST CURVE: P-256"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }

    const std::string asn1 = testing::openssl({"asn1parse"}, pem);
    EXPECT_EQ(asn1.find("PRINTABLESTRING"), std::string::npos);
    size_t utf8 = 0;
    for (size_t at = asn1.find("UTF8STRING"); at != std::string::npos; at = asn1.find("UTF8STRING", at + 1))
        ++utf8;
    EXPECT_EQ(utf8, 4u) << asn1;  // CN and O, in issuer and subject

    const std::string dates =
        testing::openssl({"x509", "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601"}, pem);
    auto cert = x509::certificateFromPem(pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(X509_get_ext_count(cert->get()), 3);
    EXPECT_EQ(x509::notBefore(cert->get()), now() - 300);
    EXPECT_EQ(x509::notAfter(cert->get()), now() + 157'680'000);

    // The key identifier is the SHA-1 of the last 65 bytes of the DER public key.
    const std::string publicDer =
        testing::openssl({"pkey", "-pubin", "-outform", "DER"}, testing::openssl({"x509", "-noout", "-pubkey"}, pem));
    ASSERT_GE(publicDer.size(), 65u);
    const std::string digest =
        testing::openssl({"dgst", "-sha1", "-r"}, publicDer.substr(publicDer.size() - 65)).substr(0, 40);
    std::string ski;
    auto keyId = x509::subjectKeyIdentifier(cert->get());
    ASSERT_TRUE(keyId && *keyId);
    for (auto byte : **keyId) {
        static const char hex[] = "0123456789abcdef";
        ski += hex[byte >> 4];
        ski += hex[byte & 15];
    }
    EXPECT_EQ(ski, digest);

    // Secrets stay in the root-only keychain folder.
    ASSERT_EQ(::lstat(keychainFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& line : sink->messages())
        EXPECT_EQ(line.find("PRIVATE"), std::string::npos) << line;
}

TEST_F(TervixCATest, SecondStartLoadsTheSameCAAndLeafKey) {
    std::string firstPem;
    std::string firstLeafKey;
    {
        TervixCA ca(noEnrolment, clock);
        ASSERT_FALSE(ca.ensureCA());
        firstPem = testing::readFile(caPemPath());
        auto identity = ca.secIdentity("api.openai.com");
        ASSERT_TRUE(identity);
        firstLeafKey = *ssl::privateKeyPem((*identity)->privateKey.get());
        EXPECT_TRUE(keychain::SecItemCopyMatching(
                        keychain::KeyQuery{"tvx-leaf-shared-key", keychain::kSecAttrKeyTypeECSECPrimeRandom, {}})
                        .key);
    }
    ASSERT_TRUE(platform::fs::removeFile(caPemPath()));
    sink->clear();
    TervixCA ca(noEnrolment, clock);
    ASSERT_FALSE(ca.ensureCA());
    EXPECT_FALSE(sink->contains("generated"));
    EXPECT_EQ(testing::readFile(caPemPath()), firstPem);
    auto identity = ca.secIdentity("api.openai.com");
    ASSERT_TRUE(identity);
    EXPECT_EQ(*ssl::privateKeyPem((*identity)->privateKey.get()), firstLeafKey);
}

TEST_F(TervixCATest, UnusableStoredCAsAreReplaced) {
    // A stored CA certificate without key identifiers, made with the layer's own builder.
    auto key = ssl::generateP256();
    auto name = x509::utf8Name({{NID_commonName, "Old CA"}});
    x509::CertificateFields fields{*x509::randomSerial(), name->get(), name->get(), now() - 10,
                                   now() + 86400,         key.get(),   {}};
    auto bare = x509::signCertificate(fields, key.get());
    ASSERT_TRUE(bare);

    struct Case {
        const char* name;
        std::function<void()> corrupt;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"key of another CA",
         [] {
             (void)keychain::SecItemDelete(keychain::GenericPasswordQuery{std::string(TervixCA::keychainTag), {}});
             auto other = ssl::generateP256();
             (void)keychain::SecItemAdd(
                 {std::string(TervixCA::keychainTag), *ssl::privateKeyPem(other.get()), nullptr});
         },
         "loaded CA key/cert MISMATCH — regenerating a fresh matched CA"},
        {"no subject key identifier",
         [&] {
             for (auto tag : {TervixCA::keychainTag, TervixCA::caCertKeychainTag})
                 (void)keychain::SecItemDelete(keychain::GenericPasswordQuery{std::string(tag), {}});
             (void)keychain::SecItemAdd({std::string(TervixCA::keychainTag), *ssl::privateKeyPem(key.get()), nullptr});
             (void)keychain::SecItemAdd(
                 {std::string(TervixCA::caCertKeychainTag), testing::pemOf(bare->get()), nullptr});
         },
         "loaded CA has no SKI — regenerating with key identifiers"},
        {"expired", [&] { clock.advance(hours(24 * 1826)); }, "loaded CA certificate has expired — replacing it"},
    };
    for (const auto& c : cases) {
        {
            TervixCA ca(noEnrolment, clock);
            ASSERT_FALSE(ca.ensureCA()) << c.name;
        }
        const std::string before = storedItem(TervixCA::caCertKeychainTag);
        c.corrupt();
        sink->clear();
        TervixCA ca(noEnrolment, clock);
        ASSERT_FALSE(ca.ensureCA()) << c.name;
        EXPECT_EQ(sink->count(c.line), 1u) << c.name;
        EXPECT_EQ(sink->count("generated per-device CA"), 1u) << c.name;
        EXPECT_NE(storedItem(TervixCA::caCertKeychainTag), before) << c.name;
        EXPECT_EQ(testing::readFile(caPemPath()), storedItem(TervixCA::caCertKeychainTag)) << c.name;
    }
}

TEST_F(TervixCATest, EnrolledCASignsLeavesThatVerifyToTheRoot) {
    testing::EnrollmentControlPlane controlPlane;
    testing::writeEnrollConfig(controlPlane.server().baseUrl(), "k");
    TervixCA ca([](const platform::Logger& log) { return DeviceEnrollment::enroll(log); }, clock);
    ASSERT_FALSE(ca.ensureCA());
    const std::string rootPem = testing::readFile(controlPlane.root().certPath);
    EXPECT_EQ(testing::readFile(caPemPath()), rootPem);
    EXPECT_EQ(storedItem("dev.tervix.setup.proxymonitor.ca-root"), rootPem);

    auto identity = ca.secIdentity("api.anthropic.com");
    ASSERT_TRUE(identity);
    ASSERT_EQ((*identity)->chain.size(), 1u);
    const std::string intermediate = testing::pemOf((*identity)->chain[0].get());
    EXPECT_EQ(intermediate, storedItem(TervixCA::caCertKeychainTag));
    testing::openssl({"verify", "-CAfile", controlPlane.root().certPath, "-untrusted",
                      writeTemp("intermediate.pem", intermediate), "-purpose", "sslserver",
                      writeTemp("leaf.pem", testing::pemOf((*identity)->leaf.get()))});

    // The next start loads the enrolled CA and its root without asking the control plane.
    sink->clear();
    TervixCA again(noEnrolment, clock);
    ASSERT_FALSE(again.ensureCA());
    EXPECT_EQ(testing::readFile(caPemPath()), rootPem);
    auto reloaded = again.secIdentity("api.anthropic.com");
    ASSERT_TRUE(reloaded);
    EXPECT_EQ((*reloaded)->chain.size(), 1u);
    EXPECT_EQ(controlPlane.server().requests().size(), 1u);
}

TEST_F(TervixCATest, StaleRootsNeverReachCaPemOrTheChain) {
    // A root that did not sign the stored CA is ignored at load.
    {
        TervixCA ca(noEnrolment, clock);
        ASSERT_FALSE(ca.ensureCA());
    }
    const std::string caPem = storedItem(TervixCA::caCertKeychainTag);
    auto foreign = testing::makeToolRoot(dir.path(), "Foreign Root");
    ASSERT_EQ(
        keychain::SecItemAdd({std::string(TervixCA::caRootKeychainTag), testing::readFile(foreign.certPath), nullptr}),
        keychain::errSecSuccess);
    {
        TervixCA ca(noEnrolment, clock);
        ASSERT_FALSE(ca.ensureCA());
        EXPECT_EQ(testing::readFile(caPemPath()), caPem);
        auto identity = ca.secIdentity("claude.ai");
        ASSERT_TRUE(identity);
        EXPECT_TRUE((*identity)->chain.empty());
    }
    // Making a new CA removes the old root item altogether.
    (void)keychain::SecItemDelete(keychain::GenericPasswordQuery{std::string(TervixCA::keychainTag), {}});
    TervixCA ca(noEnrolment, clock);
    ASSERT_FALSE(ca.ensureCA());
    EXPECT_EQ(
        keychain::SecItemCopyMatching(keychain::GenericPasswordQuery{std::string(TervixCA::caRootKeychainTag), {}})
            .status,
        keychain::errSecItemNotFound);
}

TEST_F(TervixCATest, SelfSignedIdentityServesTlsToTheOpensslClient) {
    TervixCA ca(noEnrolment, clock);
    ASSERT_FALSE(ca.ensureCA());
    auto identity = ca.secIdentity("chatgpt.com");
    ASSERT_TRUE(identity);
    EXPECT_TRUE((*identity)->chain.empty());
    OneShotTlsServer server(**identity);
    std::string output;
    const int status = testing::opensslStatus(
        {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-servername", "chatgpt.com",
         "-verify_return_error", "-verify_hostname", "chatgpt.com", "-CAfile", caPemPath(), "-showcerts"},
        output, "Q\n");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
    size_t sent = 0;
    for (size_t at = output.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = output.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++sent;
    EXPECT_EQ(sent, 1u) << output;
}

TEST_F(TervixCATest, LeafFieldsAsTheOpensslToolReadsThem) {
    TervixCA ca(noEnrolment, clock);
    ASSERT_FALSE(ca.ensureCA());
    auto identity = ca.secIdentity("api.openai.com");
    ASSERT_TRUE(identity);
    X509* leaf = (*identity)->leaf.get();
    const std::string text = leafText(**identity);
    for (const char* expected :
         {"Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Subject: CN = api.openai.com",
          "Issuer: CN = Tervix Device CA, O = Tervix", "X509v3 Basic Constraints: critical\n                CA:FALSE",
          "X509v3 Key Usage: \n                Digital Signature, Key Encipherment",
          "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
          "X509v3 Subject Alternative Name: \n                DNS:api.openai.com"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    const std::string asn1 = testing::openssl({"asn1parse", "-i"}, testing::pemOf(leaf));
    EXPECT_NE(asn1.find("UTF8STRING        :api.openai.com"), std::string::npos) << asn1;

    // The basic constraints value is an empty SEQUENCE; the authority key identifier holds
    // only the CA's key identifier.
    auto caCert = x509::certificateFromPem(testing::readFile(caPemPath()));
    const auto caKeyId = **x509::subjectKeyIdentifier(caCert->get());
    const int bcIndex = X509_get_ext_by_NID(leaf, NID_basic_constraints, -1);
    const ASN1_OCTET_STRING* bc = X509_EXTENSION_get_data(X509_get_ext(leaf, bcIndex));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bc)), ASN1_STRING_length(bc)),
              std::string("\x30\x00", 2));
    const int akiIndex = X509_get_ext_by_NID(leaf, NID_authority_key_identifier, -1);
    const ASN1_OCTET_STRING* aki = X509_EXTENSION_get_data(X509_get_ext(leaf, akiIndex));
    std::string expectedAki = {'\x30', static_cast<char>(caKeyId.size() + 2), '\x80',
                               static_cast<char>(caKeyId.size())};
    expectedAki.append(caKeyId.begin(), caKeyId.end());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(aki)), ASN1_STRING_length(aki)),
              expectedAki);
    EXPECT_EQ(X509_get_ext_count(leaf), 6);
    EXPECT_EQ(X509_get_ext_by_critical(leaf, 1, -1), bcIndex);
    EXPECT_EQ(X509_get_ext_by_critical(leaf, 1, bcIndex), -1);

    // Issuer bytes equal the CA's subject bytes; validity as minted; a serial of at most 20 octets.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(caCert->get())), 0);
    EXPECT_EQ(x509::notBefore(leaf), now() - 300);
    EXPECT_EQ(x509::notAfter(leaf), now() + 604'800);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_serialNumber(leaf)), V_ASN1_INTEGER);
}

// Content octets of a certificate's serial number as DER encodes it, a leading zero included.
int serialOctets(const X509* cert) {
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(cert), &der);
    OPENSSL_free(der);
    return length - 2;  // tag and short-form length
}

TEST_F(TervixCATest, SerialsTakeAtMostTwentyOctetsAsEncoded) {
    TervixCA ca(noEnrolment, clock);
    ASSERT_FALSE(ca.ensureCA());
    auto caCert = x509::certificateFromPem(testing::readFile(caPemPath()));
    ASSERT_TRUE(caCert);
    EXPECT_LE(serialOctets(caCert->get()), 20);
    // Half of all 20-byte values need a 21st octet to stay positive; 64 leaves would show one.
    for (int i = 0; i < 64; ++i) {
        auto identity = ca.secIdentity("host" + std::to_string(i) + ".example.com");
        ASSERT_TRUE(identity);
        const int octets = serialOctets((*identity)->leaf.get());
        EXPECT_GE(octets, 1);
        EXPECT_LE(octets, 20) << i;
    }
}

TEST_F(TervixCATest, LeavesPerHost) {
    TervixCA ca(noEnrolment, clock);
    ASSERT_FALSE(ca.ensureCA());
    auto serialOf = [&](const std::string& host) {
        auto identity = ca.secIdentity(host);
        EXPECT_TRUE(identity) << host;
        if (!identity) return std::string();
        ssl::BigNum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber((*identity)->leaf.get()), nullptr));
        char* hex = BN_bn2hex(serial.get());
        std::string out(hex);
        OPENSSL_free(hex);
        return out;
    };
    auto leafKeyId = [&](const std::string& host) {
        auto identity = ca.secIdentity(host);
        return **x509::subjectKeyIdentifier((*identity)->leaf.get());
    };
    EXPECT_EQ(serialOf("api.openai.com"), serialOf("api.openai.com"));
    EXPECT_NE(serialOf("api.openai.com"), serialOf("claude.ai"));
    EXPECT_NE(serialOf("api.openai.com"), serialOf("API.openai.com"));
    EXPECT_EQ(leafKeyId("api.openai.com"), leafKeyId("claude.ai"));
    auto a = ca.secIdentity("api.openai.com");
    auto b = ca.secIdentity("claude.ai");
    EXPECT_TRUE(ssl::samePublicKey(X509_get0_pubkey((*a)->leaf.get()), X509_get0_pubkey((*b)->leaf.get())));

    const std::string longHost = std::string(58, 'a') + ".example.com";
    ASSERT_EQ(longHost.size(), 70u);
    EXPECT_FALSE(serialOf(longHost).empty());
    EXPECT_FALSE(serialOf("10.0.0.1").empty());
    EXPECT_FALSE(serialOf("2001:db8::1").empty());

    // A cached leaf is reused until it is within an hour of its end, then minted again.
    const std::string first = serialOf("gemini.google.com");
    clock.advance(hours(24 * 7) - hours(2));
    EXPECT_EQ(serialOf("gemini.google.com"), first);
    clock.advance(hours(1) + minutes(1));
    EXPECT_NE(serialOf("gemini.google.com"), first);
}

TEST_F(TervixCATest, HostsThatAreNotNamesOrAddressesGetNoLeaf) {
    TervixCA ca(noEnrolment, clock);
    ASSERT_FALSE(ca.ensureCA());
    for (const std::string& host : {std::string(), std::string("a..b"), std::string(".a.b"), std::string("a.b."),
                                    std::string("bad host"), std::string("x/y"), std::string("é.com"),
                                    std::string(64, 'a') + ".com", std::string("a\nb"), std::string(254, 'a')}) {
        auto identity = ca.secIdentity(host);
        ASSERT_FALSE(identity) << host;
        EXPECT_TRUE(isError(identity.error(), TervixCA::CAError::certBuildFailed)) << host;
    }
}

TEST_F(TervixCATest, IdentityBeforeEnsureCAFails) {
    TervixCA ca(noEnrolment, clock);
    auto identity = ca.secIdentity("api.openai.com");
    ASSERT_FALSE(identity);
    EXPECT_TRUE(isError(identity.error(), TervixCA::CAError::certBuildFailed));
}

TEST_F(TervixCATest, CAKeyThatCannotBeStoredStillServesThisProcess) {
    // A folder where the CA key item would go makes every add of that item fail.
    ASSERT_TRUE(keychain::SecKeychainOpen(keychain::kSystemKeychainPath).keychain);
    const std::string blocker =
        platform::paths::join(keychainFolder(), keychain::genericPasswordItemName(TervixCA::keychainTag));
    ASSERT_EQ(::mkdir(blocker.c_str(), 0700), 0);

    TervixCA ca(noEnrolment, clock);
    auto failure = ca.ensureCA();
    EXPECT_TRUE(isError(failure, TervixCA::CAError::keyGenFailed));
    EXPECT_EQ(describe(*failure), "TervixCA.CAError.keyGenFailed");
    EXPECT_EQ(sink->count("CA key store failed: -25299"), 1u);
    EXPECT_FALSE(sink->contains("generated per-device CA"));
    EXPECT_FALSE(platform::fs::exists(caPemPath()));
    EXPECT_FALSE(ca.ensureCA());
    EXPECT_TRUE(ca.secIdentity("api.openai.com"));
}

TEST_F(TervixCATest, ItemsAreOwnerOnlyWhateverTheUmask) {
    const mode_t previous = ::umask(0);
    TervixCA ca(noEnrolment, clock);
    ASSERT_FALSE(ca.ensureCA());
    ASSERT_TRUE(ca.secIdentity("api.openai.com"));
    ::umask(previous);
    auto entries = platform::fs::listDirectory(keychainFolder());
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 3u);  // CA key, CA certificate, leaf key
    for (const auto& entry : *entries) {
        struct stat st {};
        ASSERT_EQ(::lstat(platform::paths::join(keychainFolder(), entry.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.name;
    }
}

}  // namespace
}  // namespace tervix_ca_test
}  // namespace tervix
