/*
 * Tests which Profile the policy poller ends up with, and from which source: a managed enrollment
 * file first, then an enrolled device whose control plane answers the agent-config request, then
 * named sections of the profile file. Each table case builds a fresh sandbox and fixture control
 * plane and writes only the sources it names. It then resolves the way the poller does and counts
 * agent-config requests, so each case also shows which sources were never asked.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "Platform/Json/Json.h"
#include "PolicyDaemon/Config.h"
#include "Shared/DeviceIdentity.h"
#include "tests/support/EnrollmentFixture.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace config_test {
namespace {
using policydaemon::TervixConfig::Profile;
namespace TervixConfig = policydaemon::TervixConfig;

// Path of the device's agent-config request; deviceLookups counts requests made here.
constexpr const char* kAgentConfig = "/api/tervix/v1/endpoint/agent-config/";

// The poller's order: the managed file, else the device and the profile file.
std::optional<Profile> resolveAsThePollerDoes() {
    // A managed profile ends the search before the device or the profile file is tried, so every
    // managed case expects zero lookups.
    if (auto managed = TervixConfig::managedProfile()) return managed;
    // Sections are tried in this list's order, and a section not in the list is never chosen.
    return TervixConfig::loadFirstProfile({"claude-code", "claude-cowork", "connect", "default"});
}

// A complete profile-file section, the fallback most cases land on when the source under test is
// rejected.
constexpr const char* kConnect = "[connect]\napi_url = http://c\napi_key = kc\n";

struct Case {
    const char* what;
    std::optional<std::string> enrollConfig;
    std::optional<std::string> apiKeyVariable;  // TERVIX_API_KEY
    std::optional<std::string> deviceAnswer;    // enrolled, and the control plane answers this
    std::optional<std::string> profileFile;
    std::optional<Profile> expected;
    // Requests the fixture plane saw at kAgentConfig; a lookup whose answer is incomplete still
    // counts as one.
    size_t deviceLookups;
};

TEST(TervixConfig, SourcesAndTheirRulesInOrder) {
    const std::string fullAnswer = R"({"upload_api_key":"up-1","agent_slug":"team","api_url":"http://dev"})";
    // What kConnect yields: it has no agent_slug or tenant lines, so the last two fields stay
    // empty.
    const Profile connect{"connect", "http://c", "kc", std::nullopt, std::nullopt};
    // Rules shown by the cases: a managed file must be an object with a string api_url and a
    // non-empty api_key, and its values are kept untrimmed while its agent_slug is ignored. A
    // device answer needs a non-empty slug and key. In the profile file, a value splits at the
    // first "=" and is trimmed. A repeated header starts the section afresh, and a later key wins.
    // Only "#" starts a comment, and lines without "=" or before any header are ignored. A
    // non-UTF-8 file gives nothing.
    const Case cases[] = {
        // Managed file.
        {"managed empty key", R"({"api_url":"http://m","api_key":""})", "x", {}, kConnect, connect, 0},
        {"managed without url", R"({"api_key":"k"})", "x", {}, kConnect, connect, 0},
        {"managed url not a string", R"({"api_url":7,"api_key":"k"})", "x", {}, kConnect, connect, 0},
        {"managed not an object", R"(["http://m","k"])", "x", {}, kConnect, connect, 0},
        {"managed wins untrimmed",
         R"({"api_url":" http://m/ ","api_key":" k ","agent_slug":"s"})",
         {},
         fullAnswer,
         kConnect,
         Profile{"managed", " http://m/ ", " k ", std::nullopt, std::nullopt},
         0},
        // Enrolled device.
        {"key variable skips the device", {}, "set", fullAnswer, kConnect, connect, 0},
        {"empty key variable asks the device",
         {},
         "",
         fullAnswer,
         kConnect,
         Profile{"device", "http://dev", "up-1", "team", std::nullopt},
         1},
        {"device answer without slug", {}, {}, R"({"upload_api_key":"up-1"})", kConnect, connect, 1},
        {"device answer with empty slug", {}, {}, R"({"upload_api_key":"up-1","agent_slug":""})", kConnect, connect, 1},
        {"device answer without key", {}, {}, R"({"agent_slug":"team"})", kConnect, connect, 1},
        // Profile file.
        {"incomplete claude-code passed over",
         {},
         "x",
         {},
         "[claude-code]\napi_url = http://cc\n[connect]\napi_url = http://c\napi_key = kc\n[cursor]\napi_url = "
         "http://u\napi_key = ku\n",
         connect,
         0},
        {"cursor never used", {}, "x", {}, "[cursor]\napi_url = http://u\napi_key = ku\n", std::nullopt, 0},
        {"quotes",
         {},
         "x",
         {},
         "[default]\napi_url = \"http://q\"\napi_key = 'k'\nagent_slug = \"\"\ntenant=\"\"acme\"\n",
         Profile{"default", "http://q", "'k'", "", "acme"},
         0},
        {"empty quoted key passed over",
         {},
         "x",
         {},
         "[default]\napi_url = http://q\napi_key = \"\"\n",
         std::nullopt,
         0},
        {"value holding =",
         {},
         "x",
         {},
         "[ claude-cowork ]\n\t api_url =  http://h/p?a=b&c=d \napi_key=k=2\n",
         Profile{"claude-cowork", "http://h/p?a=b&c=d", "k=2", std::nullopt, std::nullopt},
         0},
        {"repeated header starts afresh",
         {},
         "x",
         {},
         "[claude-code]\napi_url = http://one\napi_key = k1\ntenant = t1\n[connect]\napi_url = http://c\n"
         "[claude-code]\napi_url = http://two\napi_key = k2\n",
         Profile{"claude-code", "http://two", "k2", std::nullopt, std::nullopt},
         0},
        {"later key replaces earlier",
         {},
         "x",
         {},
         "[default]\napi_url = http://a\napi_key = k\napi_key = k3\n",
         Profile{"default", "http://a", "k3", std::nullopt, std::nullopt},
         0},
        {"semicolon is no comment", {}, "x", {}, "[default]\n;api_url = http://a\napi_key = k\n", std::nullopt, 0},
        {"hash comment, lines without =",
         {},
         "x",
         {},
         "# [default]\n[default]\n# api_url = http://no\napi_url\napi_url = http://a\napi_key = k\n",
         Profile{"default", "http://a", "k", std::nullopt, std::nullopt},
         0},
        {"key lines before any header",
         {},
         "x",
         {},
         "api_url = http://a\napi_key = k\n[default]\napi_url = http://b\n",
         std::nullopt,
         0},
        {"not UTF-8", {}, "x", {}, "[default]\napi_url = http://a\napi_key = k\xff\n", std::nullopt, 0},
        {"no source at all", {}, {}, {}, {}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Sandbox sandbox;
        testing::FixtureControlPlane plane;
        // Clears the config path left by the previous case, so configPath follows this case's
        // sandbox home.
        TervixConfig::resetConfigPathForTesting();
        // Set only when given: an unset variable and an empty one are distinct cases, and only a
        // non-empty value keeps the device from being asked.
        if (c.apiKeyVariable) sandbox.env.set("TERVIX_API_KEY", *c.apiKeyVariable);
        if (c.enrollConfig) {
            const std::string path = sandbox.hostPath(std::string(TervixConfig::kEnrollConfigFile));
            testing::writeFile(path, *c.enrollConfig);
            ::chmod(path.c_str(), 0600);
        }
        if (c.deviceAnswer) {
            // The identity file marks the device as enrolled and points its api_url at the fixture
            // plane, which answers agent-config with the case's body.
            const std::string path = sandbox.hostPath(std::string(DeviceIdentity::kIdentityFile));
            testing::writeFile(path,
                               platform::json::dumpCompact(
                                   {{"device_token", "tok"}, {"tenant_slug", "acme"}, {"api_url", plane.baseUrl()}}));
            ::chmod(path.c_str(), 0644);
            plane.route(kAgentConfig, testing::jsonReply(200, *c.deviceAnswer));
        }
        if (c.profileFile) testing::writeFile(sandbox.home() + "/.tervix/config", *c.profileFile);

        // The whole Profile is compared, so an empty string, as in the quotes case's slug, differs
        // from an absent field.
        EXPECT_EQ(resolveAsThePollerDoes(), c.expected);
        EXPECT_EQ(plane.requestsTo(kAgentConfig).size(), c.deviceLookups);
    }
}

TEST(TervixConfig, AnUnreadableProfileFileGivesNothing) {
    testing::Sandbox sandbox;
    TervixConfig::resetConfigPathForTesting();
    // Set so the device is never asked and only the profile file is in play.
    sandbox.env.set("TERVIX_API_KEY", "x");
    // A directory where the profile file should be: configPath still names it, but reading fails
    // and no profile comes back.
    std::filesystem::create_directories(sandbox.home() + "/.tervix/config");
    EXPECT_EQ(TervixConfig::configPath(), sandbox.home() + "/.tervix/config");
    EXPECT_FALSE(TervixConfig::loadFirstProfile({"default"}));
}

}  // namespace
}  // namespace config_test
}  // namespace tervix
