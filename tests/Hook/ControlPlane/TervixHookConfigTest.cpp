/*
 * Tests how TervixHookConfig reads profile-file text into sections and how load merges the profile
 * file, environment variables and an enrolled device's answer into a URL, key, agent slug and
 * policy-check fail default. The load table injects every source through Sources, so each rule
 * runs with no real files, environment or network. The last test uses the real identity and
 * profile files under a sandbox and a fixture server to exercise the enrolled-device path end to
 * end.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Hook/ControlPlane/TervixHookConfig.h"
#include "Platform/Json/Json.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using Env = std::vector<std::pair<std::string, std::string>>;
using Resolved = DeviceIdentity::Resolved;

// Lines before any header are dropped, lines without an equals sign are skipped, header names are
// trimmed, the last value of a repeated key wins, and a repeated header replaces everything its
// earlier section held.
TEST(TervixHookConfigParse, ReadsSectionsByTheProfileFileRules) {
    const auto table = TervixHookConfig::parseConfigText(
        "api_url = http://above-any-header\n"
        "# comment\n"
        "[claude-code]\n"
        "\t api_url = \"https://cp.example.com\" \n"
        "api_key = k=v==\n"
        "agent_slug =\n"
        "quoted = 'single'\n"
        "no equals sign\n"
        "; api_key = semicolon\n"
        "[ connect ]\n"
        "api_key = first\n"
        "api_key = second\n"
        "[claude-code]\n"
        "policy_check_fail_default = Ask\n");
    const TervixHookConfig::ProfileTable expected = {
        {"claude-code", {{"policy_check_fail_default", "Ask"}}},
        {"connect", {{"api_key", "second"}}},
    };
    EXPECT_EQ(table, expected);

    // Double quotes are stripped but single quotes kept, text after the first equals sign stays in
    // the value, an empty value is stored as empty, and a semicolon line is read as an ordinary
    // key.
    const auto first = TervixHookConfig::parseConfigText(
        "[claude-code]\napi_url = \"https://cp.example.com\"\napi_key = k=v==\nagent_slug =\nquoted = 'single'\n"
        "; api_key = semicolon\n");
    const TervixHookConfig::ProfileTable expectedFirst = {{"claude-code",
                                                           {{"api_url", "https://cp.example.com"},
                                                            {"api_key", "k=v=="},
                                                            {"agent_slug", ""},
                                                            {"quoted", "'single'"},
                                                            {"; api_key", "semicolon"}}}};
    EXPECT_EQ(first, expectedFirst);
}

// Carriage returns before newlines are dropped, and one invalid UTF-8 byte empties the whole
// table.
TEST(TervixHookConfigParse, CrlfReadsLikeLfAndInvalidUtf8ReadsAsNothing) {
    const std::string lf = "[claude-code]\napi_url = https://cp\napi_key = \"k\"\n";
    const std::string crlf = "[claude-code]\r\napi_url = https://cp\r\napi_key = \"k\"\r\n";
    EXPECT_EQ(TervixHookConfig::parseConfigText(crlf), TervixHookConfig::parseConfigText(lf));
    EXPECT_EQ(TervixHookConfig::parseConfigText(crlf).at("claude-code").at("api_key"), "k");
    EXPECT_TRUE(TervixHookConfig::parseConfigText("[claude-code]\napi_key = \xff\n").empty());
}

// The file lives at .tervix/config under the sandbox home; with no file the table is empty.
TEST(TervixHookConfigParse, ReadsTheUsersProfileFile) {
    testing::Sandbox sandbox;
    EXPECT_TRUE(TervixHookConfig::parseConfigFile().empty());
    testing::writeFile(sandbox.home() + "/.tervix/config", "[default]\napi_key = k\n");
    EXPECT_EQ(TervixHookConfig::parseConfigFile().at("default").at("api_key"), "k");
}

// deviceAsked says whether load must call resolveDevice for this case.
struct LoadCase {
    const char* name;
    std::optional<std::string> profile;  // --profile
    std::string file;                    // profile file text
    Env env;
    bool enrolled = false;
    std::optional<Resolved> device;
    TervixHookConfig expected;
    bool deviceAsked = false;
};

// Defaults match an unconfigured load: empty slug and an allow fail default.
TervixHookConfig config(std::string url, std::string key, std::string slug = "", std::string failDefault = "allow") {
    return TervixHookConfig{std::move(url), std::move(key), std::move(slug), std::move(failDefault)};
}

// claude-code holds both URL and key, while connect holds only a slug, which shows whether the
// section walk went past claude-code.
const std::string kFull = "[claude-code]\napi_url = https://a\napi_key = ka\n[connect]\nagent_slug = cs\n";

// Rules the table shows: sections are walked until URL and key are both found, so connect's slug
// is missed in kFull; a requested profile is read alone; an empty value counts as missing. Slugs
// are trimmed and gain a -proj- suffix from TERVIX_PROJECT_KEY once. Fail defaults are trimmed and
// lowercased; an invalid one falls back to the profile and then to allow. On an enrolled device
// with no non-blank TERVIX_API_KEY, the device answer supplies URL, key and slug, and the
// environment URL and fail default are not applied.
TEST(TervixHookConfigLoad, EveryRuleOfBothSources) {
    const TervixHookConfig unconfigured;
    const Resolved device{"https://device", "upload", "dev-slug", "claude-code"};
    // The device answer's fields are URL, key, slug and process type, in that order.
    const LoadCase cases[] = {
        {"walk stops once url and key are found", {}, kFull, {}, false, {}, config("https://a", "ka")},
        {"url and key from different sections",
         {},
         "[claude-code]\napi_url = https://a\n[connect]\napi_url = https://c\napi_key = kc\nagent_slug = s\n",
         {},
         false,
         {},
         config("https://a", "kc", "s")},
        {"requested profile alone", std::string("cursor"), kFull, {}, false, {}, unconfigured},
        {"requested profile missing, environment complete",
         std::string("cursor"),
         kFull,
         {{"TERVIX_API_URL", "https://env"}, {"TERVIX_API_KEY", "ke"}},
         false,
         {},
         config("https://env", "ke")},
        {"empty requested profile walks the defaults",
         std::string(""),
         kFull,
         {},
         false,
         {},
         config("https://a", "ka")},
        {"empty value is absent",
         {},
         "[claude-code]\napi_url = https://a\napi_key =\n[default]\napi_key = \"kd\"\n",
         {},
         false,
         {},
         config("https://a", "kd")},
        {"repeated header keeps only its own entries",
         {},
         "[claude-code]\napi_url = https://a\napi_key = k1\n[claude-code]\napi_key = k2\n",
         {},
         false,
         {},
         config("", "k2")},
        {"empty CLAUDE_CODE_AGENT_SLUG hides TERVIX_AGENT_SLUG",
         {},
         "[claude-code]\napi_url = https://a\napi_key = k\nagent_slug = profile\n",
         {{"CLAUDE_CODE_AGENT_SLUG", ""}, {"TERVIX_AGENT_SLUG", "other"}},
         false,
         {},
         config("https://a", "k", "profile")},
        {"TERVIX_AGENT_SLUG trimmed",
         {},
         kFull,
         {{"TERVIX_AGENT_SLUG", " \tenv-slug "}},
         false,
         {},
         config("https://a", "ka", "env-slug")},
        {"project suffix added",
         {},
         kFull,
         {{"CLAUDE_CODE_AGENT_SLUG", "team"}, {"TERVIX_PROJECT_KEY", " p1 "}},
         false,
         {},
         config("https://a", "ka", "team-proj-p1")},
        {"project suffix not doubled",
         {},
         kFull,
         {{"CLAUDE_CODE_AGENT_SLUG", "team-proj-p1"}, {"TERVIX_PROJECT_KEY", "p1"}},
         false,
         {},
         config("https://a", "ka", "team-proj-p1")},
        {"no slug stays no slug", {}, kFull, {{"TERVIX_PROJECT_KEY", "p1"}}, false, {}, config("https://a", "ka")},
        {"fail default from environment",
         {},
         kFull,
         {{"TERVIX_POLICY_CHECK_FAIL_DEFAULT", " DENY "}},
         false,
         {},
         config("https://a", "ka", "", "deny")},
        {"invalid environment fail default falls back to the profile",
         {},
         "[claude-code]\napi_url = https://a\napi_key = k\npolicy_check_fail_default = ASK\n",
         {{"TERVIX_POLICY_CHECK_FAIL_DEFAULT", "maybe"}},
         false,
         {},
         config("https://a", "k", "", "ask")},
        {"invalid everywhere is allow",
         {},
         "[claude-code]\npolicy_check_fail_default = never\n",
         {{"TERVIX_POLICY_CHECK_FAIL_DEFAULT", "block"}},
         false,
         {},
         unconfigured},
        {"environment url and key trimmed",
         {},
         "",
         {{"TERVIX_API_URL", " https://env\t"}, {"TERVIX_API_KEY", " ke "}},
         false,
         {},
         config("https://env", "ke")},
        {"enrolled device answers",
         {},
         kFull,
         {{"TERVIX_API_URL", "https://ignored"},
          {"TERVIX_PROJECT_KEY", "p1"},
          {"TERVIX_POLICY_CHECK_FAIL_DEFAULT", "deny"}},
         true,
         device,
         config("https://device", "upload", "dev-slug"),
         true},
        {"enrolled device with an empty TERVIX_API_KEY",
         {},
         kFull,
         {{"TERVIX_API_KEY", ""}},
         true,
         device,
         config("https://device", "upload", "dev-slug"),
         true},
        {"enrolled device without a slug is unconfigured",
         {},
         kFull,
         {},
         true,
         Resolved{"https://device", "upload", "", ""},
         unconfigured,
         true},
        {"enrolled device without an answer is unconfigured", {}, kFull, {}, true, {}, unconfigured, true},
        {"TERVIX_API_KEY takes the profile path on an enrolled device",
         {},
         kFull,
         {{"TERVIX_API_KEY", "ke"}},
         true,
         device,
         config("https://a", "ke")},
        {"blank TERVIX_API_KEY skips the device and leaves the run unconfigured",
         {},
         kFull,
         {{"TERVIX_API_KEY", "   "}},
         true,
         device,
         config("https://a", "")},
    };
    // Each case gets its own environment and sources, so nothing set by one case reaches the next.
    for (const auto& c : cases) {
        platform::MapEnvironment env;
        for (const auto& [name, value] : c.env)
            env.set(name, value);
        bool asked = false;
        TervixHookConfig::Sources sources;
        sources.environment = &env;
        // The profile source re-parses the case text on each call instead of reading a file.
        sources.profile = [&] { return TervixHookConfig::parseConfigText(c.file); };
        sources.isEnrolled = [&] { return c.enrolled; };
        sources.resolveDevice = [&](std::string_view process) {
            asked = true;
            // load must hand its process name through unchanged to the device lookup.
            EXPECT_EQ(process, "claude");
            return c.device;
        };
        const TervixHookConfig loaded = TervixHookConfig::load(c.profile, "claude", sources);
        EXPECT_EQ(loaded, c.expected) << c.name << ": got " << loaded.apiUrl << " | " << loaded.apiKey << " | "
                                      << loaded.agentSlug << " | " << loaded.policyCheckFailDefault;
        EXPECT_EQ(asked, c.deviceAsked) << c.name;
    }
}

// The URL comes from the identity file's api_url, and the key and slug from the agent-config
// reply; the profile file and TERVIX_API_URL are both present only to show they lose.
TEST(TervixHookConfigLoad, AnEnrolledDeviceIgnoresTheProfileAndTheEnvironmentUrl) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane server;
    testing::FixtureReply answer;
    answer.body = R"({"upload_api_key":"up","agent_slug":"cursor-team"})";
    server.route("/api/tervix/v1/endpoint/agent-config/", answer);
    const std::string identity = sandbox.hostPath(std::string(DeviceIdentity::kIdentityFile));
    testing::writeFile(identity, platform::json::dumpCompact(
                                     {{"device_token", "t"}, {"tenant_slug", "acme"}, {"api_url", server.baseUrl()}}));
    ::chmod(identity.c_str(), 0644);
    testing::writeFile(sandbox.home() + "/.tervix/config", kFull);
    sandbox.env.set("TERVIX_API_URL", "https://ignored");

    const TervixHookConfig loaded = TervixHookConfig::load(std::nullopt, "Cursor");
    EXPECT_EQ(loaded, config(server.baseUrl(), "up", "cursor-team"));
    EXPECT_TRUE(loaded.isConfigured());
    ASSERT_EQ(server.requests().size(), 1u);
    // The process name passed to load is sent as the process query parameter.
    EXPECT_EQ(server.requests()[0].query, "process=Cursor");
}

}  // namespace
}  // namespace tervix
