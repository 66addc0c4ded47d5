/*
 * Tests KeychainStore against the sandboxed keychain. save adds an item and then updates it, load
 * decodes the stored JSON or yields nothing, and remove and save report keychain failures.
 * migrateFromLegacyConfig copies api keys from the INI-style config into keychain items. Each test
 * builds an AppSandbox first, so items and config files land under its folders. storedJson and
 * keychainFolder look at the store directly rather than through the public API. ScopedItemFailure
 * makes one keychain operation fail for its scope, which shows that a failed write leaves the
 * earlier item as it was.
 */
#include "App/SignIn/KeychainStore.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "App/SignIn/ProfileFile.h"
#include "Platform/Keychain/Keychain.h"
#include "tests/App/AppTestSupport.h"

namespace tervix::app {
namespace keychain_store_test {
namespace {

namespace keychain = platform::keychain;
namespace stdfs = std::filesystem;
using Credential = KeychainStore::ToolCredential;

// Reads the item's raw data under KeychainStore::kService without load's decoding, so the exact
// JSON text can be compared; an absent item gives nullopt.
std::optional<std::string> storedJson(const std::string& account) {
    return keychain::SecItemCopyMatching({account, {}, KeychainStore::kService}).data;
}

// Where the items of this run land: the login keychain, or the System one for root.
std::string keychainFolder(const AppSandbox& sandbox) {
    // Root writes to the System keychain at the sandbox's host path; anyone else writes to the
    // login keychain in the sandbox home.
    if (::geteuid() == 0) return sandbox.hostPath("/Library/Keychains/System.keychain");
    return sandbox.home() + "/Library/Keychains/login.keychain-db";
}

TEST(KeychainStore, SaveAddsThenUpdatesAndLoadReadsItBack) {
    AppSandbox sandbox;
    // first leaves e-mail, agent, expiry and legacy key empty, and the JSON expected below has no
    // expiresAt or legacyApiKey at all, with its keys in alphabetical order.
    const Credential first{"t1", "http://a", "acme", "", "", std::nullopt, std::nullopt};
    const Credential second{"t2", "http://b", "acme", "me@acme.test", "agent", 1.5, "legacy"};
    EXPECT_TRUE(KeychainStore::save("connect", first));
    EXPECT_EQ(storedJson("connect"),
              R"({"agentSlug":"","apiURL":"http://a","tenantSlug":"acme","token":"t1","userEmail":""})");
    EXPECT_EQ(KeychainStore::load("connect"), first);
    EXPECT_EQ(keychain::SecItemCopyMatching({"connect", {}, KeychainStore::kService}).accessible,
              keychain::kSecAttrAccessibleWhenUnlocked);

    // A second save to the same account replaces the item rather than adding one; now every field
    // is set, including expiresAt 1.5 and legacyApiKey.
    EXPECT_TRUE(KeychainStore::save("connect", second));
    EXPECT_EQ(KeychainStore::load("connect"), second);
    // One item, kept private.
    size_t items = 0;
    // Counts the files carrying the generic-password prefix, and requires every file in the folder
    // to be 0600 whatever its name.
    for (const auto& entry : stdfs::directory_iterator(keychainFolder(sandbox))) {
        if (entry.path().filename().string().starts_with(keychain::kGenericPasswordItemPrefix)) ++items;
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600) << entry.path();
    }
    EXPECT_EQ(items, 1u);
    struct stat folder {};
    ASSERT_EQ(::stat(keychainFolder(sandbox).c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700);
    // Items of another service, or none, are other items.
    EXPECT_FALSE(keychain::SecItemCopyMatching({"connect", {}, ""}).data);
}

TEST(KeychainStore, StoredJsonThatDoesNotDecodeLoadsAsAbsent) {
    // Only the first three decode: all five string fields, optionally with null or numeric
    // optionals. A missing or null tenantSlug, a string expiresAt, a numeric legacyApiKey or
    // non-JSON text all load as absent.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"token":"t","apiURL":"u","tenantSlug":"s","userEmail":"","agentSlug":""})", true},
        {R"({"token":"t","apiURL":"u","tenantSlug":"s","userEmail":"","agentSlug":"","expiresAt":null,"legacyApiKey":null})",
         true},
        {R"({"token":"t","apiURL":"u","tenantSlug":"s","userEmail":"","agentSlug":"","expiresAt":7.25})", true},
        {R"({"token":"t","apiURL":"u","userEmail":"","agentSlug":""})", false},
        {R"({"token":"t","apiURL":"u","tenantSlug":"s","userEmail":"","agentSlug":"","expiresAt":"2030"})", false},
        {R"({"token":"t","apiURL":"u","tenantSlug":null,"userEmail":"","agentSlug":""})", false},
        {R"({"token":"t","apiURL":"u","tenantSlug":"s","userEmail":"","agentSlug":"","legacyApiKey":5})", false},
        {"not json", false},
    };
    for (const auto& [json, decodes] : cases) {
        // A fresh sandbox per case, so each SecItemAdd meets an empty keychain instead of the
        // previous case's item.
        AppSandbox sandbox;
        // The JSON goes in through SecItemAdd directly, bypassing save's encoding, so load sees
        // the text exactly as written.
        ASSERT_EQ(keychain::SecItemAdd({"cursor", json, nullptr, KeychainStore::kService}), keychain::errSecSuccess);
        const auto loaded = KeychainStore::load("cursor");
        EXPECT_EQ(loaded.has_value(), decodes) << json;
        if (loaded) {
            // None of the decodable cases carries a legacyApiKey, so it must come back unset.
            EXPECT_FALSE(loaded->legacyApiKey) << json;
        }
    }
}

TEST(KeychainStore, DeleteAndSaveReportKeychainFailures) {
    AppSandbox sandbox;
    // Removing an account that was never stored counts as success.
    EXPECT_TRUE(KeychainStore::remove("never-stored"));
    ASSERT_TRUE(KeychainStore::save("connect", {"t", "u", "s", "", "", std::nullopt, std::nullopt}));
    {
        keychain::ScopedItemFailure failing(keychain::ItemOperation::Delete, -25293);
        EXPECT_FALSE(KeychainStore::remove("connect"));
    }
    // The failed delete left the item in place, so it still loads.
    EXPECT_TRUE(KeychainStore::load("connect"));
    EXPECT_TRUE(KeychainStore::remove("connect"));
    EXPECT_FALSE(KeychainStore::load("connect"));

    // Add fails for an account with no item, and Update fails for one that already has an item;
    // both paths of save are covered.
    const std::vector<std::pair<keychain::ItemOperation, std::string>> failures = {
        {keychain::ItemOperation::Add, "fresh"}, {keychain::ItemOperation::Update, "existing"}};
    ASSERT_TRUE(KeychainStore::save("existing", {"old", "u", "s", "", "", std::nullopt, std::nullopt}));
    for (const auto& [operation, account] : failures) {
        keychain::ScopedItemFailure failing(operation, -25308);
        // save does not return false here: it throws KeychainError of kind unhandled carrying the
        // injected status.
        try {
            (void)KeychainStore::save(account, {"new", "u", "s", "", "", std::nullopt, std::nullopt});
            ADD_FAILURE() << account << " saved";
        } catch (const KeychainStore::KeychainError& error) {
            EXPECT_EQ(error.kind(), KeychainStore::KeychainError::Kind::unhandled);
            EXPECT_EQ(error.status(), -25308);
        }
    }
    // The failed add stored nothing, and the failed update kept the old token.
    EXPECT_FALSE(KeychainStore::load("fresh"));
    EXPECT_EQ(KeychainStore::load("existing")->token, "old");
}

TEST(KeychainStore, MigrationCopiesKeysOfSectionsWithoutACredential) {
    AppSandbox sandbox;
    stdfs::create_directories(sandbox.configDir());
    // The api_key before any header and the [default] section are ignored, and comment lines are
    // skipped. [cursor] never gets a non-empty key, even across its two sections. [connect] is
    // already in the keychain, and [../../x] is stored under its literal name.
    testing::writeFile(sandbox.configPath(),
                       "api_key = before-any-header\n"
                       "[default]\napi_key = d\n"
                       "[claude-code]\n; api_key = semicolon\n# api_key = hash\napi_key = \"quoted\"\ntenant = acme\n"
                       "agent_slug = a1\nuser_email = u@acme.test\n"
                       "[cursor]\napi_url = http://cursor\n"
                       "[connect]\napi_key = changed\n"
                       "[copilot]\napi_key = c2\napi_url =\n"
                       "[cursor]\napi_key =\n"
                       "[../../x]\napi_key = escape\napi_url = http://x\n");
    const Credential connect{"original", "http://c", "acme", "", "", std::nullopt, std::nullopt};
    ASSERT_TRUE(KeychainStore::save("connect", connect));

    // Three items are stored: claude-code, copilot and ../../x.
    EXPECT_EQ(KeychainStore::migrateFromLegacyConfig(), 3);
    EXPECT_EQ(KeychainStore::load("claude-code"),
              (Credential{"\"quoted\"", kApiUrl(), "acme", "u@acme.test", "a1", std::nullopt, "\"quoted\""}));
    EXPECT_EQ(KeychainStore::load("copilot"), (Credential{"c2", "", "", "", "", std::nullopt, "c2"}));
    EXPECT_EQ(KeychainStore::load("connect"), connect);
    EXPECT_FALSE(KeychainStore::load("default"));
    EXPECT_FALSE(KeychainStore::load("cursor"));
    EXPECT_EQ(KeychainStore::load("../../x")->token, "escape");
    // The section name never became a path: everything stays in the keychain's folder.
    EXPECT_FALSE(stdfs::exists(keychainFolder(sandbox) + "/../../x"));
    // Walks the whole sandbox for any file named x, not just the spot the escaping name would
    // point at.
    for (const auto& entry : stdfs::recursive_directory_iterator(sandbox.root())) {
        EXPECT_NE(entry.path().filename(), "x") << entry.path();
    }

    // Stored credentials are never refreshed: a second run stores nothing.
    EXPECT_EQ(KeychainStore::migrateFromLegacyConfig(), 0);
}

// The sign-in keeps the tenant slug in the connect section's agent_slug; an older "tenant"
// line counts only when there is none.
TEST(KeychainStore, MigrationKeepsTheConnectTenantThatTheSignInWrote) {
    AppSandbox sandbox;
    stdfs::create_directories(sandbox.configDir());
    // mergeConfig's fifth argument is agent_slug, so "acme" lands there; migration takes it as the
    // tenant and also keeps it as agentSlug.
    ASSERT_TRUE(mergeConfig(sandbox.configPath(), "connect", "tvx_sk_k", "http://c", "acme", "u@acme.test"));
    EXPECT_EQ(KeychainStore::migrateFromLegacyConfig(), 1);
    EXPECT_EQ(KeychainStore::load("connect"),
              (Credential{"tvx_sk_k", "http://c", "acme", "u@acme.test", "acme", std::nullopt, "tvx_sk_k"}));

    // The item has to go first, because migration leaves accounts that are already stored
    // untouched.
    ASSERT_TRUE(KeychainStore::remove("connect"));
    // With only a tenant line and no agent_slug, the tenant line supplies tenantSlug.
    testing::writeFile(sandbox.configPath(), "[connect]\napi_key = k\ntenant = older\n");
    EXPECT_EQ(KeychainStore::migrateFromLegacyConfig(), 1);
    EXPECT_EQ(KeychainStore::load("connect")->tenantSlug, "older");
}

TEST(KeychainStore, MigrationOfTheFourSectionFileStoresOnlyClaudeCode) {
    AppSandbox sandbox;
    stdfs::create_directories(sandbox.configDir());
    // Only claude-code qualifies: default is skipped, cursor has no api_key, and connect is
    // already in the keychain.
    testing::writeFile(sandbox.configPath(),
                       "[default]\napi_key = d\n[claude-code]\napi_key = cc\napi_url = http://cc\n"
                       "[cursor]\napi_url = http://cursor\n[connect]\napi_key = k\n");
    ASSERT_TRUE(KeychainStore::save("connect", {"t", "u", "s", "", "", std::nullopt, std::nullopt}));
    EXPECT_EQ(KeychainStore::migrateFromLegacyConfig(), 1);
    EXPECT_EQ(KeychainStore::load("claude-code")->legacyApiKey, "cc");
    EXPECT_EQ(KeychainStore::load("connect")->token, "t");
    {
        // With Add failing, migration reports zero stored items instead of throwing as save does.
        keychain::ScopedItemFailure failing(keychain::ItemOperation::Add, -25308);
        testing::writeFile(sandbox.configPath(), "[copilot]\napi_key = x\n");
        EXPECT_EQ(KeychainStore::migrateFromLegacyConfig(), 0);
    }
    stdfs::remove(sandbox.configPath());
    // A missing config file migrates nothing and raises no error.
    EXPECT_EQ(KeychainStore::migrateFromLegacyConfig(), 0);
}

}  // namespace
}  // namespace keychain_store_test
}  // namespace tervix::app
