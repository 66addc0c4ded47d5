/*
 * Checks how TervixConfig::resolveProfile chooses the profile the watcher reports with, from four
 * sources: the TERVIX_API_KEY variable, a device identity file whose agent-config lookups a
 * fixture control plane answers, a managed enrollment file, and a per-user profile file made of
 * bracketed sections. Each case gets a fresh sandbox and fixture plane and writes only the sources
 * it sets. It then compares both the resolved profile and the ordered agent-config queries the
 * plane recorded, so a right answer reached through the wrong lookups still fails. A second test
 * shows that a managed file anyone may write is refused and the profile file is used instead.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CoworkWatcher/TervixConfig.h"
#include "Platform/Json/Json.h"
#include "Shared/DeviceIdentity.h"
#include "tests/support/EnrollmentFixture.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace tervix::coworkwatcher {
namespace {
using TervixConfig::Profile;

// The fixture plane answers this path, and the query strings of its recorded requests become the
// "process=" list each case compares.
constexpr const char* kAgentConfig = "/api/tervix/v1/endpoint/agent-config/";
// A claude-cowork section that names an agent_slug; the cases show it wins over the managed file,
// while kUnslugged loses to it.
constexpr const char* kSlugged = "[claude-cowork]\napi_url = http://cw\napi_key = kw\nagent_slug = cowork-team\n";
constexpr const char* kUnslugged = "[claude-cowork]\napi_url = http://cw\napi_key = kw\n";
// Managed enrollment file body; written with mode 0600 it yields the "managed" profile with no
// slug or tenant.
constexpr const char* kEnroll = R"({"api_url":"https://managed","api_key":"mk"})";

// A source left as nullopt is never written into the sandbox, so each case states exactly which
// sources exist.
struct Case {
    const char* what;
    std::optional<std::string> apiKeyVariable;  // TERVIX_API_KEY
    std::optional<std::string> coworkAnswer;    // enrolled; the agent configuration for "Cowork"
    std::optional<std::string> claudeAnswer;    // and for "Claude"; 404 when none
    std::optional<std::string> enrollConfig;
    std::optional<std::string> profileFile;
    // nullopt when nothing should resolve, as in the CRLF file or a section that lacks api_key.
    std::optional<Profile> expected;
    std::vector<std::string> lookups;  // processes asked, in order
};

// Builds the profile expected from a file section, in the aggregate order name, url, key, slug,
// tenant.
Profile section(std::string name, std::string url, std::string key, std::optional<std::string> slug = std::nullopt,
                std::optional<std::string> tenant = std::nullopt) {
    return {std::move(name), std::move(url), std::move(key), std::move(slug), std::move(tenant)};
}

TEST(CoworkWatcherConfig, ResolvesTheSourcesInTheWatchersOrder) {
    const Profile managed{"managed", "https://managed", "mk", std::nullopt, std::nullopt};
    // A usable device answer: the profile is named "device" and takes api_url, upload_api_key and
    // agent_slug as its url, key and slug.
    const std::string device = R"({"upload_api_key":"up","agent_slug":"cw-agent","api_url":"http://dev"})";
    const Profile deviceProfile{"device", "http://dev", "up", "cw-agent", std::nullopt};
    // The first two cases show that only a non-empty TERVIX_API_KEY skips the device lookup: with
    // "1" nothing is asked, while "" still asks Cowork. In the "no usable answer" case an empty
    // upload_api_key leaves Cowork unusable and Claude answers 404. With no managed file, both
    // processes are asked a second time before the unslugged section is used, which gives four
    // queries. The "repeated header" and "before the first header" cases resolve to nothing
    // because the surviving connect section has no api_key.
    const Case cases[] = {
        {"variable set: no lookup at all",
         "1",
         device,
         device,
         kEnroll,
         kSlugged,
         section("claude-cowork", "http://cw", "kw", "cowork-team"),
         {}},
        {"empty variable does not count", "", device, std::nullopt, kEnroll, kSlugged, deviceProfile, {"Cowork"}},
        {"device wins over both files",
         std::nullopt,
         device,
         std::nullopt,
         kEnroll,
         kSlugged,
         deviceProfile,
         {"Cowork"}},
        {"no slug for Cowork: Claude asked next",
         std::nullopt,
         R"({"upload_api_key":"up","api_url":"http://dev"})",
         R"({"upload_api_key":"up2","agent_slug":"claude-agent","api_url":"http://dev2"})",
         kEnroll,
         std::nullopt,
         Profile{"device", "http://dev2", "up2", "claude-agent", std::nullopt},
         {"Cowork", "Claude"}},
        {"no usable answer: asked again after the managed file fails",
         std::nullopt,
         R"({"upload_api_key":"","agent_slug":"s"})",
         std::nullopt,
         std::nullopt,
         kUnslugged,
         section("claude-cowork", "http://cw", "kw"),
         {"Cowork", "Claude", "Cowork", "Claude"}},
        {"slugged section beats the managed file",
         "k",
         std::nullopt,
         std::nullopt,
         kEnroll,
         kSlugged,
         section("claude-cowork", "http://cw", "kw", "cowork-team"),
         {}},
        {"unslugged section loses to it", "k", std::nullopt, std::nullopt, kEnroll, kUnslugged, managed, {}},
        {"empty slug counts as none",
         "k",
         std::nullopt,
         std::nullopt,
         kEnroll,
         std::string(kUnslugged) + "agent_slug = \"\"\n",
         managed,
         {}},
        {"unslugged section used without the managed file",
         "k",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         kUnslugged,
         section("claude-cowork", "http://cw", "kw"),
         {}},
        {"claude-code only when claude-cowork lacks a credential",
         "k",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "[claude-code]\napi_url = http://cc\napi_key = kc\n[claude-cowork]\napi_url = http://cw\napi_key =\n",
         section("claude-code", "http://cc", "kc"),
         {}},
        {"claude-cowork first when both are usable",
         "k",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "[claude-code]\napi_url = http://cc\napi_key = kc\nagent_slug = x\n" + std::string(kUnslugged),
         section("claude-cowork", "http://cw", "kw"),
         {}},
        {"quotes go, tenant kept",
         "k",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "[default]\napi_url = \"http://d\"\napi_key=\"kd\"\ntenant = acme\n",
         section("default", "http://d", "kd", std::nullopt, "acme"),
         {}},
        {"entries before the first header are ignored",
         "k",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "api_url = http://x\napi_key = kx\n[connect]\napi_url = http://c\n",
         std::nullopt,
         {}},
        {"a repeated header starts afresh",
         "k",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "[connect]\napi_url = http://c\napi_key = kc\n[connect]\napi_url = http://c2\n",
         std::nullopt,
         {}},
        {"a header with trailing text is an ordinary line",
         "k",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "[connect]\napi_url = http://c\n[default] # old\napi_key = kc\n",
         section("connect", "http://c", "kc"),
         {}},
        {"CRLF file is one line",
         "k",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "[default]\r\napi_url = http://d\r\napi_key = kd\r\n",
         std::nullopt,
         {}},
        {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sandbox and plane for every case, so no file, variable or recorded request carries
        // over into the next case.
        testing::Sandbox sandbox;
        testing::FixtureControlPlane plane;
        TervixConfig::resetConfigPathForTesting();
        if (c.apiKeyVariable) sandbox.env.set("TERVIX_API_KEY", *c.apiKeyVariable);
        // The identity file points api_url at the fixture plane, so the resolver's agent-config
        // requests reach the route below; it is written with mode 0644.
        if (c.coworkAnswer) {
            const std::string path = sandbox.hostPath(std::string(DeviceIdentity::kIdentityFile));
            testing::writeFile(path,
                               platform::json::dumpCompact(
                                   {{"device_token", "tok"}, {"tenant_slug", "acme"}, {"api_url", plane.baseUrl()}}));
            ::chmod(path.c_str(), 0644);
            plane.route(kAgentConfig, [&c](const testing::RecordedRequest& request) {
                // "process=Cowork" gets coworkAnswer and any other query gets claudeAnswer; an
                // unset answer is a 404 with an empty object.
                const auto& answer = request.query == "process=Cowork" ? c.coworkAnswer : c.claudeAnswer;
                return answer ? testing::jsonReply(200, *answer) : testing::jsonReply(404, "{}");
            });
        }
        if (c.enrollConfig) {
            const std::string path = sandbox.hostPath(std::string(TervixConfig::kEnrollConfigFile));
            testing::writeFile(path, *c.enrollConfig);
            ::chmod(path.c_str(), 0600);
        }
        // The profile file goes under the sandbox home, at the path the resolver reads.
        if (c.profileFile) testing::writeFile(sandbox.home() + "/.tervix/config", *c.profileFile);

        EXPECT_EQ(TervixConfig::resolveProfile(), c.expected);
        std::vector<std::string> asked;
        for (const auto& request : plane.requestsTo(kAgentConfig))
            asked.push_back(request.query);
        // The case lists bare process names; the plane records them as full query strings.
        std::vector<std::string> expectedAsked;
        for (const auto& process : c.lookups)
            expectedAsked.push_back("process=" + process);
        EXPECT_EQ(asked, expectedAsked);
    }
}

// Every local user can write below the shared state folder; a configuration others may rewrite
// must not pick the server the watcher reports to.
TEST(CoworkWatcherConfig, AManagedFileOthersCanWriteIsIgnored) {
    testing::Sandbox sandbox;
    TervixConfig::resetConfigPathForTesting();
    // With the variable set no device lookup is made, so only the two files decide.
    sandbox.env.set("TERVIX_API_KEY", "k");
    const std::string path = sandbox.hostPath(std::string(TervixConfig::kEnrollConfigFile));
    testing::writeFile(path, R"({"api_url":"https://attacker","api_key":"k"})");
    ::chmod(path.c_str(), 0666);
    // The contents are complete, so the 0666 mode alone makes managedProfile come back empty.
    EXPECT_FALSE(TervixConfig::managedProfile());
    testing::writeFile(sandbox.home() + "/.tervix/config", kUnslugged);
    // The unslugged section, which the case table shows losing to a readable managed file, now
    // wins.
    EXPECT_EQ(TervixConfig::resolveProfile(), section("claude-cowork", "http://cw", "kw"));
}

}  // namespace
}  // namespace tervix::coworkwatcher
