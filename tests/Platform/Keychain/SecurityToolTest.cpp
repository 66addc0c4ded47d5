// Certificate items in the keychain store, listed by the `security` stand-in as a caller sees it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "Platform/Keychain/Keychain.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix::platform::keychain {
namespace {

testing::ChildResult findCertificates(const testing::Sandbox& sandbox, std::vector<std::string> flags) {
    std::vector<std::string> argv = {tervix::testing::binDir() + "/platform/security", "find-certificate"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.emplace_back(kSystemKeychainPath);
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    return testing::runChild(argv, options);
}

// Blocks, by the lines that start one.
size_t blocks(const std::string& output) {
    size_t count = 0;
    for (const auto& line : testing::lines(output))
        count += line.starts_with("keychain: ") ? 1 : 0;
    return count;
}

TEST(SecurityTool, ListsTheCertificatesWhoseLabelContainsTheName) {
    testing::Sandbox sandbox;
    const auto system = SecKeychainOpen(kSystemKeychainPath);
    ASSERT_TRUE(system.keychain);
    for (const auto& [label, pem] : {std::pair{"Tervix Device CA", "cert one"}, std::pair{"Other CA", "cert two"},
                                     std::pair{"Tervix Old CA\nkeychain: forged", "cert three"}}) {
        ASSERT_EQ(SecCertificateItemAdd({label, pem, system.keychain}), errSecSuccess);
    }
    EXPECT_EQ(SecCertificateItemAdd({"Tervix Device CA", "cert one", system.keychain}), errSecDuplicateItem);
    // Generic passwords are not certificates, whatever their account says.
    ASSERT_EQ(SecItemAdd({"Tervix", "secret", system.keychain}), errSecSuccess);

    const auto all = findCertificates(sandbox, {"-a", "-c", "Tervix"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    // A line break in a label cannot start a block of its own.
    EXPECT_EQ(blocks(all.out), 2u) << all.out;
    EXPECT_NE(all.out.find(R"("labl"<blob>="Tervix Device CA")"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find(R"(keychain: "/Library/Keychains/System.keychain")"), std::string::npos);
    EXPECT_EQ(all.out.find("Other CA"), std::string::npos);
    EXPECT_EQ(all.out.find("secret"), std::string::npos);
    EXPECT_EQ(blocks(findCertificates(sandbox, {"-c", "Tervix"}).out), 1u);

    const auto none = findCertificates(sandbox, {"-a", "-c", "Nobody"});
    EXPECT_EQ(none.exitCode, 44);
    EXPECT_TRUE(none.out.empty());
    EXPECT_NE(none.err.find("could not be found"), std::string::npos);
}

TEST(SecurityTool, AKeychainThatIsMissingOrAnotherUsersIsNotOpened) {
    testing::Sandbox sandbox;
    const std::string folder = paths::hostPath(kSystemKeychainPath);
    const auto missing = findCertificates(sandbox, {"-a", "-c", "Tervix"});
    EXPECT_EQ(missing.exitCode, 44);
    EXPECT_FALSE(missing.err.empty());
    EXPECT_FALSE(std::filesystem::exists(folder));

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the keychain to another uid";
    const auto system = SecKeychainOpen(kSystemKeychainPath);
    ASSERT_TRUE(system.keychain);
    ASSERT_EQ(SecCertificateItemAdd({"Tervix Device CA", "cert", system.keychain}), errSecSuccess);
    ASSERT_EQ(::chown(folder.c_str(), 47120, 47120), 0);
    const auto foreign = findCertificates(sandbox, {"-a", "-c", "Tervix"});
    EXPECT_EQ(foreign.exitCode, 44);
    EXPECT_TRUE(foreign.out.empty());
}

}  // namespace
}  // namespace tervix::platform::keychain
