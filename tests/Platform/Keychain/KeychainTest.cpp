#include "Platform/Keychain/Keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Keychain/SecCertificate.h"
#include "Platform/Keychain/SecKey.h"
#include "Platform/Paths/Paths.h"
#include "Platform/TLS/EcKey.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix::platform::keychain {
namespace {

KeychainRef openSystem() {
    auto opened = SecKeychainOpen(kSystemKeychainPath);
    EXPECT_EQ(opened.status, errSecSuccess);
    return opened.keychain;
}

TEST(Keychain, GenericPasswordsAddFindDeleteWithTheirStatusCodes) {
    testing::Sandbox sandbox;
    const KeychainRef system = openSystem();
    ASSERT_TRUE(system);
    const GenericPasswordQuery query{"dev.tervix.test.account", {system}};

    EXPECT_EQ(SecItemCopyMatching(query).status, errSecItemNotFound);
    EXPECT_EQ(SecItemDelete(query), errSecItemNotFound);
    EXPECT_EQ(SecItemAdd({"dev.tervix.test.account", "first", system}), errSecSuccess);
    EXPECT_EQ(SecItemAdd({"dev.tervix.test.account", "second", system}), errSecDuplicateItem);
    EXPECT_EQ(SecItemCopyMatching(query).data, "first");
    EXPECT_EQ(SecItemDelete(query), errSecSuccess);
    EXPECT_EQ(SecItemCopyMatching(query).status, errSecItemNotFound);

    // With no keychain named, root's items go to the System keychain and are found through
    // the default search list.
    if (::geteuid() == 0) {
        EXPECT_EQ(SecItemAdd({"dev.tervix.test.default", std::string("bin\0ary", 7), nullptr}), errSecSuccess);
        EXPECT_EQ(SecItemCopyMatching(GenericPasswordQuery{"dev.tervix.test.default", {system}}).data,
                  std::string("bin\0ary", 7));
        EXPECT_EQ(SecItemCopyMatching(GenericPasswordQuery{"dev.tervix.test.default", {}}).data,
                  std::string("bin\0ary", 7));
    }
}

TEST(Keychain, ServiceItemsAreUpdatedInPlaceAndKeepTheirAccessibility) {
    testing::Sandbox sandbox;
    const KeychainRef system = openSystem();
    ASSERT_TRUE(system);
    const GenericPasswordQuery query{"acct", {system}, "dev.tervix.test"};
    const GenericPasswordQuery noService{"acct", {system}};

    // Items without a service keep the names they always had.
    EXPECT_EQ(genericPasswordItemName("acct"), genericPasswordItemName("acct", ""));
    EXPECT_NE(genericPasswordItemName("acct"), genericPasswordItemName("acct", "dev.tervix.test"));

    EXPECT_EQ(SecItemUpdate(query, "x"), errSecItemNotFound);
    EXPECT_EQ(SecItemAdd({"acct", "first", system, "dev.tervix.test", std::string(kSecAttrAccessibleWhenUnlocked)}),
              errSecSuccess);
    EXPECT_EQ(SecItemAdd({"acct", "again", system, "dev.tervix.test", "other"}), errSecDuplicateItem);
    EXPECT_EQ(SecItemAdd({"acct", "plain", system}), errSecSuccess);
    EXPECT_EQ(SecItemUpdate(query, "second"), errSecSuccess);
    const auto found = SecItemCopyMatching(query);
    EXPECT_EQ(found.data, "second");
    EXPECT_EQ(found.accessible, kSecAttrAccessibleWhenUnlocked);
    EXPECT_EQ(SecItemCopyMatching(noService).data, "plain");
    EXPECT_EQ(SecItemCopyMatching(noService).accessible, "");

    {
        ScopedItemFailure add(ItemOperation::Add, -25308);
        ScopedItemFailure update(ItemOperation::Update, -25293);
        ScopedItemFailure remove(ItemOperation::Delete, -34);
        EXPECT_EQ(SecItemAdd({"other", "x", system, "dev.tervix.test"}), -25308);
        EXPECT_EQ(SecItemUpdate(query, "third"), -25293);
        EXPECT_EQ(SecItemDelete(query), -34);
    }
    EXPECT_EQ(SecItemCopyMatching(query).data, "second");
    EXPECT_EQ(SecItemDelete(query), errSecSuccess);
    EXPECT_EQ(SecItemCopyMatching(query).status, errSecItemNotFound);
    // The attributes went with the item.
    auto entries = fs::listDirectory(paths::hostPath(kSystemKeychainPath));
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);
}

TEST(Keychain, FolderIsOwnerOnlyAndItemFilesAre0600WhateverTheUmask) {
    testing::Sandbox sandbox;
    const mode_t previous = ::umask(0);
    const KeychainRef system = openSystem();
    ASSERT_TRUE(system);
    EXPECT_EQ(SecItemAdd({"secret-account", "secret-value", system}), errSecSuccess);
    ::umask(previous);

    const std::string folder = paths::hostPath(kSystemKeychainPath);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto entries = fs::listDirectory(folder);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    // Named by a digest, so the account never shows in a listing.
    EXPECT_EQ((*entries)[0].name, genericPasswordItemName("secret-account"));
    EXPECT_EQ((*entries)[0].name.find("secret"), std::string::npos);
    ASSERT_EQ(::lstat(paths::join(folder, (*entries)[0].name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Keychain, FoldersThatAreNotPrivateFoldersOfThisUserDoNotOpen) {
    testing::Sandbox sandbox;
    testing::TempDir elsewhere;
    const std::string folder = paths::hostPath(kSystemKeychainPath);
    ASSERT_TRUE(fs::makeDirectories(std::string(paths::parentOf(folder))));
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), folder.c_str()), 0);
    EXPECT_EQ(SecKeychainOpen(kSystemKeychainPath).status, errSecNoSuchKeychain);
    ASSERT_EQ(::unlink(folder.c_str()), 0);
    testing::writeFile(folder, "not a folder");
    EXPECT_EQ(SecKeychainOpen(kSystemKeychainPath).status, errSecNoSuchKeychain);
    ASSERT_EQ(::unlink(folder.c_str()), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_EQ(SecKeychainOpen(kSystemKeychainPath).status, errSecSuccess);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);  // tightened, not left readable
}

TEST(Keychain, PermanentKeysAreFoundByLabelAndExportOnlyTheirPublicPoint) {
    testing::Sandbox sandbox;
    const KeychainRef system = openSystem();
    auto created = SecKeyCreateRandomKey({kSecAttrKeyTypeECSECPrimeRandom, 256, true, "tvx-test-key", system});
    ASSERT_TRUE(created.key) << created.error;
    EXPECT_FALSE(SecKeyCreateRandomKey({kSecAttrKeyTypeECSECPrimeRandom, 384, true, "other", system}).key);

    auto found = SecItemCopyMatching(KeyQuery{"tvx-test-key", kSecAttrKeyTypeECSECPrimeRandom, {system}});
    ASSERT_EQ(found.status, errSecSuccess);
    EXPECT_TRUE(ssl::samePublicKey(found.key->get(), created.key->get()));
    EXPECT_EQ(SecItemCopyMatching(KeyQuery{"absent", kSecAttrKeyTypeECSECPrimeRandom, {system}}).status,
              errSecItemNotFound);

    EXPECT_FALSE(SecKeyCopyExternalRepresentation(found.key).data);
    auto publicKey = SecKeyCopyPublicKey(found.key);
    auto point = SecKeyCopyExternalRepresentation(publicKey);
    ASSERT_TRUE(point.data);
    ASSERT_EQ(point.data->size(), 65u);
    EXPECT_EQ((*point.data)[0], 0x04);

    // The stored item is a PKCS#8 key the openssl tool reads.
    std::string pem;
    ASSERT_EQ(system->read(keyItemName(kSecAttrKeyTypeECSECPrimeRandom, "tvx-test-key"), pem), errSecSuccess);
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    testing::ChildOptions options;
    options.input = pem;
    const auto check = testing::runChild({"openssl", "pkey", "-noout", "-check"}, options);
    EXPECT_EQ(check.exitCode, 0) << check.err;
}

// The listing is kept between searches; items added or removed at any moment, by this handle
// or another one, are seen by the next search all the same.
TEST(Keychain, ListingsFollowEveryChangeOfTheFolder) {
    testing::Sandbox sandbox;
    const KeychainRef reader = openSystem();
    const KeychainRef writer = openSystem();
    ASSERT_TRUE(reader && writer);
    EXPECT_TRUE(reader->itemNames("keys-").empty());
    // Within the same tick of the file system's clock as the listing before.
    ASSERT_EQ(writer->add("keys-a", "a"), errSecSuccess);
    EXPECT_EQ(reader->itemNames("keys-"), std::vector<std::string>{"keys-a"});
    // A folder last changed long ago, whose listing is kept.
    const timespec past[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, reader->folder().c_str(), past, 0), 0);
    EXPECT_EQ(reader->itemNames("keys-"), std::vector<std::string>{"keys-a"});
    ASSERT_EQ(writer->add("keys-b", "b"), errSecSuccess);
    ASSERT_EQ(writer->add("cert-c", "c"), errSecSuccess);
    auto names = reader->itemNames("keys-");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"keys-a", "keys-b"}));
    ASSERT_EQ(::utimensat(AT_FDCWD, reader->folder().c_str(), past, 0), 0);
    EXPECT_EQ(reader->itemNames("cert-"), std::vector<std::string>{"cert-c"});
    ASSERT_EQ(writer->remove("keys-a"), errSecSuccess);
    EXPECT_EQ(reader->itemNames("keys-"), std::vector<std::string>{"keys-b"});
}

TEST(Keychain, IdentityFindsTheStoredKeyOfACertificate) {
    testing::Sandbox sandbox;
    testing::TempDir dir;
    const KeychainRef system = openSystem();
    auto created = SecKeyCreateRandomKey({kSecAttrKeyTypeECSECPrimeRandom, 256, true, "tvx-identity-key", system});
    ASSERT_TRUE(created.key);
    std::string pem;
    ASSERT_EQ(system->read(keyItemName(kSecAttrKeyTypeECSECPrimeRandom, "tvx-identity-key"), pem), errSecSuccess);
    testing::writeFile(dir / "key.pem", pem);
    auto makeCert = [&](const std::string& key, const std::string& out) {
        const auto made = testing::runChild({"openssl", "req", "-x509", "-key", key, "-subj", "/CN=identity", "-days",
                                             "1", "-outform", "DER", "-out", out});
        EXPECT_EQ(made.exitCode, 0) << made.err;
        const std::string der = testing::readFile(out);
        return SecCertificateCreateWithData(std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
    };
    auto certificate = makeCert(dir / "key.pem", dir / "cert.der");
    ASSERT_TRUE(certificate);

    // The certificate records the key in the same form as the key's own encoding.
    EXPECT_EQ(created.key->publicKeyInfo(), ssl::publicKeyInfo(certificate->get()));
    auto identity = SecIdentityCreateWithCertificate(system, certificate);
    ASSERT_EQ(identity.status, errSecSuccess);
    auto tls = sec_identity_create(identity.identity);
    ASSERT_TRUE(tls);
    EXPECT_TRUE(tls->chain.empty());
    EXPECT_TRUE(ssl::samePublicKey(tls->privateKey.get(), created.key->get()));
    auto chained = sec_identity_create_with_certificates(identity.identity, {certificate});
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->chain.size(), 1u);
    ssl::Context context(SSL_CTX_new(TLS_server_method()));
    EXPECT_TRUE(useTlsIdentity(context.get(), *chained));

    // The same key written as a compressed point in the certificate is still the same key.
    const auto compressed = testing::runChild(
        {"openssl", "ec", "-in", dir / "key.pem", "-conv_form", "compressed", "-out", dir / "compressed.pem"});
    ASSERT_EQ(compressed.exitCode, 0) << compressed.err;
    auto compressedCert = makeCert(dir / "compressed.pem", dir / "compressed.der");
    ASSERT_TRUE(compressedCert);
    ASSERT_NE(ssl::publicKeyInfo(compressedCert->get()), ssl::publicKeyInfo(certificate->get()));
    EXPECT_EQ(SecIdentityCreateWithCertificate(system, compressedCert).status, errSecSuccess);

    // A certificate for a key the keychain does not hold has no identity.
    testing::writeFile(dir / "other.pem", *ssl::privateKeyPem(ssl::generateP256().get()));
    auto foreign = makeCert(dir / "other.pem", dir / "other.der");
    EXPECT_EQ(SecIdentityCreateWithCertificate(system, foreign).status, errSecItemNotFound);
    const std::uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_FALSE(SecCertificateCreateWithData(junk));
}

}  // namespace
}  // namespace tervix::platform::keychain
