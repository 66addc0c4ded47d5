/*
 * Tests how the uploader picks its server profile: a managed JSON configuration under the
 * sandbox's host path is tried first, then the INI-style profile file at ~/.tervix/config, whose
 * sections are searched in the fixed order kSections. Each case builds a fresh testing::Sandbox
 * and calls resetConfigPathForTesting before writing files, because the profile file location is
 * cached for the process once configPath has been asked. The rows show which malformed or
 * incomplete inputs make a source count as absent. A second test shows that a managed file with
 * loose ownership or permissions is passed over.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "FlowUploader/TervixConfig.h"
#include "tests/support/TempDir.h"

namespace tervix::flowuploader {
namespace {
using TervixConfig::Profile;

// Search order for loadFirstProfile: in the "section order" row, [connect] is chosen over an
// earlier-written [default] because connect comes first in this list, not in the file.
const std::vector<std::string> kSections{"claude-code", "claude-cowork", "connect", "default"};

// The run loop's order: the managed configuration, then the profile file.
std::optional<Profile> resolveAsTheUploaderDoes() {
    // Any managed profile short-circuits the file; when managedProfile yields nothing (empty key,
    // non-string url, non-object or non-JSON text, loose permissions), the profile file decides.
    if (auto managed = TervixConfig::managedProfile()) return managed;
    return TervixConfig::loadFirstProfile(kSections);
}

Profile fileProfile(std::string name, std::optional<std::string> slug = std::nullopt,
                    std::optional<std::string> tenant = std::nullopt) {
    return {std::move(name), "http://file", "fk", std::move(slug), std::move(tenant)};
}

TEST(FlowUploaderConfig, ManagedConfigurationFirstThenTheFirstUsableSection) {
    // The managed profile is named "managed", and the "managed wins" row shows that its agent_slug
    // member does not reach the resulting Profile.
    const Profile managed{"managed", "https://cp", "mk", std::nullopt, std::nullopt};
    const std::string usable = "[default]\napi_url = http://file\napi_key = fk\n";
    // One row per case: managed JSON text (nullopt writes no managed file), profile file text
    // (nullopt writes no file) and the expected result.
    const struct {
        const char* what;
        std::optional<std::string> enrollConfig;
        std::optional<std::string> profileFile;
        std::optional<Profile> expected;
    } cases[] = {
        {"managed wins", R"({"api_url":"https://cp","api_key":"mk","agent_slug":"s"})", usable, managed},
        {"empty managed key", R"({"api_url":"https://cp","api_key":""})", usable, fileProfile("default")},
        {"numeric managed url", R"({"api_url":7,"api_key":"mk"})", usable, fileProfile("default")},
        {"managed not an object", R"(["https://cp","mk"])", usable, fileProfile("default")},
        {"managed not JSON", "api_url=https://cp", "", std::nullopt},
        {"section order", std::nullopt,
         "[default]\napi_url=http://file\napi_key=fk\n[connect]\napi_url=http://file\napi_key=fk\n",
         fileProfile("connect")},
        {"empty key passes the section over", std::nullopt,
         "[claude-code]\napi_url = http://cc\napi_key =\n[claude-cowork]\napi_url=http://file\napi_key=fk\n",
         fileProfile("claude-cowork")},
        {"missing url passes the section over", std::nullopt, "[claude-code]\napi_key = k\n" + usable,
         fileProfile("default")},
        {"unknown sections are not read", std::nullopt, "[other]\napi_url=http://file\napi_key=fk\n", std::nullopt},
        {"slug and tenant as written", std::nullopt,
         "[claude-code]\napi_url=\"http://file\"\napi_key=fk\nagent_slug=\ntenant = \"acme\"\n",
         fileProfile("claude-code", "", "acme")},
        {"CRLF file", std::nullopt, "[default]\r\napi_url = http://file\r\napi_key = fk\r\n", std::nullopt},
        {"not UTF-8", std::nullopt, "[default]\napi_url = http://file\napi_key = fk\xff\n", std::nullopt},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt},
    };
    // Notable rows: an empty profile file, CRLF line endings and the row labelled not UTF-8 each
    // yield no profile at all; a blank agent_slug is kept as an empty string, and quotes around
    // values are removed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sandbox and a reset cached path per row, so each row reads only the files it wrote
        // itself.
        testing::Sandbox sandbox;
        TervixConfig::resetConfigPathForTesting();
        if (c.enrollConfig) {
            // The managed file is made owner-only (0600) after writing; the next test shows that
            // 0666, or another owner, makes it ignored.
            const std::string path = sandbox.hostPath(std::string(TervixConfig::kEnrollConfigFile));
            testing::writeFile(path, *c.enrollConfig);
            ::chmod(path.c_str(), 0600);
        }
        // The profile file is resolved under the sandbox's home folder.
        if (c.profileFile) testing::writeFile(sandbox.home() + "/.tervix/config", *c.profileFile);
        EXPECT_EQ(resolveAsTheUploaderDoes(), c.expected);
    }
}

// Every local user can write below the shared state folder; a configuration planted there by
// another user, or one others may rewrite, must not pick the server the uploader posts to.
TEST(FlowUploaderConfig, AnUntrustedManagedConfigurationIsIgnored) {
    // Two ways the managed file is rejected: chowned to another user id with mode 0644, or owned
    // by the test user with mode 0666; both must fall back to [default] from the profile file.
    for (const bool thirdUser : {true, false}) {
        SCOPED_TRACE(thirdUser ? "owned by a third user" : "writable by others");
        testing::Sandbox sandbox;
        TervixConfig::resetConfigPathForTesting();
        const std::string path = sandbox.hostPath(std::string(TervixConfig::kEnrollConfigFile));
        testing::writeFile(path, R"({"api_url":"https://attacker","api_key":"k"})");
        if (thirdUser) {
            // The ownership row needs root; a run without it fails here rather than skipping.
            ASSERT_EQ(::geteuid(), 0u) << "changing a file's owner needs root";
            ASSERT_EQ(::chown(path.c_str(), 54321, 54321), 0);
            ::chmod(path.c_str(), 0644);
        } else {
            ::chmod(path.c_str(), 0666);
        }
        testing::writeFile(sandbox.home() + "/.tervix/config", "[default]\napi_url = http://file\napi_key = fk\n");
        EXPECT_EQ(resolveAsTheUploaderDoes(), fileProfile("default"));
    }
}

// configPath is fixed on first call: after a second sandbox moves the home folder it still returns
// the first path, until resetConfigPathForTesting clears it.
TEST(FlowUploaderConfig, TheProfileFileLocationIsKeptForTheProcess) {
    testing::Sandbox first;
    TervixConfig::resetConfigPathForTesting();
    const std::string kept = TervixConfig::configPath();
    EXPECT_EQ(kept, first.home() + "/.tervix/config");
    testing::Sandbox second;
    EXPECT_EQ(TervixConfig::configPath(), kept);
    std::filesystem::create_directories(kept);  // a folder in its place reads as nothing
    EXPECT_FALSE(TervixConfig::loadFirstProfile(kSections));
    // Cleared again so later tests don't inherit a process-wide path that points into a sandbox
    // that no longer exists.
    TervixConfig::resetConfigPathForTesting();
}

}  // namespace
}  // namespace tervix::flowuploader
