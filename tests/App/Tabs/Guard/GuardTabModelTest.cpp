/*
 * Checks how guard policy and effective-guard JSON decode, and how guardContent turns them into
 * the Guard tab's summary, network, hooks-config, other-field and origin rows. It then drives
 * GuardTabModel over three watchers on real sandbox files. The pure tests go through contentOf
 * with a zero time point. The fixture writes the policy mirror and the effective file, starts
 * every watcher and turns the virtual-time loop. The policy watcher and the raw-text watcher read
 * the same mirror, so a bad mirror keeps the last decoded rows while the raw box shows the new
 * text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "App/Tabs/Guard/GuardTabModel.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/support/TempDir.h"

namespace tervix::app {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Dereferences the parse result without a check, so each caller passes text that is valid JSON. A
// nullopt from decode then means a shape or type the decoder refuses, not bad syntax.
std::optional<GuardPolicyJSON> policy(const std::string& text) {
    return GuardPolicyJSON::decode(*platform::json::parse(text));
}
std::optional<EffectiveGuardJSON> effective(const std::string& text) {
    return EffectiveGuardJSON::decode(*platform::json::parse(text));
}
// Passes nullopt for the second and fourth inputs and a zero time point, so the result depends
// only on the policy and effective file given.
GuardContent contentOf(const std::optional<GuardPolicyJSON>& p, const std::optional<EffectiveGuardJSON>& e = {}) {
    return guardContent(p, std::nullopt, e, std::nullopt, platform::TimePoint{});
}

// The cases show the rules. An object config, even an empty one, wins over guard_config, which is
// read when config is absent or not an object. Strings show quoted, with markup untouched. Whole
// doubles such as 2.0 show as integers, arrays as an item count and objects as "{…}". Integers at
// or past the signed 64-bit limit show as doubles. Rows sort by key bytes, so "Z" precedes "a" and
// "é" comes last.
TEST(GuardPolicyJSON, HooksConfigRows) {
    const struct {
        std::string mirror;
        Pairs rows;
    } cases[] = {
        {R"({"config":{},"guard_config":{"mode":"strict"}})", {}},
        {R"({"config":"text","guard_config":{"mode":"strict"}})", {{"mode", "\"strict\""}}},
        {R"({"guard_config":{"mode":1}})", {{"mode", "1"}}},
        {R"({"config":{"g":2.5,"f":true,"e":null,"d":{},"c":"x","b":2.0,"a":[1,2,3]}})",
         {{"a", "[3 items]"}, {"b", "2"}, {"c", "\"x\""}, {"d", "{…}"}, {"e", "null"}, {"f", "true"}, {"g", "2.5"}}},
        {R"({"config":{"big":1e20,"edge":9223372036854775808,"max":9223372036854775807,"neg":-3,"one":[0]}})",
         {{"big", "1e+20"},
          {"edge", "9.223372036854776e+18"},
          {"max", "9.223372036854776e+18"},
          {"neg", "-3"},
          {"one", "[1 items]"}}},
        {R"({"config":{"Z":"a\"b<b>","a":false,"é":0.1}})", {{"Z", "\"a\"b<b>\""}, {"a", "false"}, {"é", "0.1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mirror);
        const auto decoded = policy(c.mirror);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(contentOf(decoded).hooksConfig, c.rows);
    }
}

TEST(GuardPolicyJSON, SummaryNetworkAndCounts) {
    const auto full = contentOf(policy(R"({"agent_slug":"","etag":"","policy_version":7,
        "block_domains":["a.example","b.example"],"block_processes":["evil"],"allow_processes":[],
        "blocked_users":["u"],"redirect_rules":[1,{},null],"cowork_policy":[1,2,3,4,5],
        "claude_code_hooks":{"x":1,"y":2},"unknown":{"z":[]}})"));
    // An empty agent_slug shows the dash placeholder, while an empty etag shows as empty monospace
    // text.
    EXPECT_EQ(full.summary[0].value, "—");
    EXPECT_EQ(full.summary[1].value, "7");
    EXPECT_EQ(full.summary[2].value, "");
    EXPECT_TRUE(full.summary[2].mono);
    EXPECT_EQ(full.network[0].items, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(full.network[1].items, (std::vector<std::string>{"evil"}));
    // Other-field rows count elements or keys, nulls and empty objects included; the third row's
    // array counts zero because it is counted by keys.
    EXPECT_EQ(full.otherFields[0].count, 1u);
    EXPECT_EQ(full.otherFields[1].count, 3u);
    EXPECT_EQ(full.otherFields[2].count, 0u) << "an array has no keys";
    EXPECT_EQ(full.otherFields[3].count, 2u);

    // Nothing decoded: placeholders and zeros.
    const auto none = guardContent(std::nullopt, std::nullopt, std::nullopt, std::nullopt, platform::TimePoint{});
    EXPECT_EQ(none.summary[0].value, "—");
    // The version falls back to "0", and the age, with no load time, to "never".
    EXPECT_EQ(none.summary[1].value, "0");
    EXPECT_EQ(none.summary[2].value, "—");
    EXPECT_EQ(none.summary[3].value, "never");
    EXPECT_TRUE(none.hooksConfig.empty());
    EXPECT_FALSE(none.effective);
    EXPECT_EQ(none.raw, kNoRawFileText);
    for (const auto& row : none.otherFields)
        EXPECT_EQ(row.count, 0u);
}

// A key the decoder knows must hold its type, or the whole file is refused. Refused examples are a
// fractional or string version, a numeric etag, a string or null-holding domain list, an object
// for redirect_rules, and a top level that is not an object. A whole double such as 7.0, nulls and
// an empty object pass.
TEST(GuardPolicyJSON, ListedKeyOfAnotherTypeRejectsTheFile) {
    for (const char* text :
         {R"({"policy_version":3.5})", R"({"policy_version":"7"})", R"({"etag":1})", R"({"block_domains":"a"})",
          R"({"block_domains":["a",null]})", R"({"redirect_rules":{}})", R"([])", R"("x")"})
        EXPECT_FALSE(policy(text)) << text;
    for (const char* text : {R"({"policy_version":7.0})", R"({"policy_version":null,"etag":null})", R"({})"})
        EXPECT_TRUE(policy(text)) << text;
}

TEST(EffectiveGuardJSON, OriginsSection) {
    using Pills = std::vector<std::pair<std::string, int>>;
    // An origin whose value is exactly "default" only adds to the default pill. Every other value,
    // "Default" and unknown kinds like "team" included, becomes an override row sorted by key.
    // "Default" and "team" get no pill. An empty or absent origins object gives no section at all.
    const struct {
        std::string file;
        std::optional<Pills> pills;  // nothing: the no-effective-file text
        Pairs overrides;
    } cases[] = {
        {R"({"origins":{"a":"default","b":"default"}})", Pills{{"default", 2}}, {}},
        {R"({"origins":{"mode":"agent","level":"tenant","extra":"team"}})",
         Pills{{"agent", 1}, {"tenant", 1}},
         {{"extra", "team"}, {"level", "tenant"}, {"mode", "agent"}}},
        {R"({"origins":{"x":"group","y":"Default","z":"default"}})",
         Pills{{"group", 1}, {"default", 1}},
         {{"x", "group"}, {"y", "Default"}}},
        {R"({"origins":{}})", std::nullopt, {}},
        {R"({"effective":{"mode":"strict"}})", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto decoded = effective(c.file);
        ASSERT_TRUE(decoded);
        const auto section = contentOf(std::nullopt, decoded).effective;
        ASSERT_EQ(section.has_value(), c.pills.has_value());
        if (!section) continue;
        Pills pills;
        for (const auto& pill : section->pills)
            pills.emplace_back(pill.kind, pill.count.value_or(-1));
        EXPECT_EQ(pills, *c.pills);
        EXPECT_EQ(section->overrides, c.overrides);
    }
    // A null origin, an array where an object is due, a non-string in schema_categories or a
    // fractional version each make decode refuse the file.
    for (const char* text : {R"({"origins":{"a":null}})", R"({"origins":[]})", R"({"effective":[]})",
                             R"({"schema_categories":{"a":[1]}})", R"({"policy_version":1.5})"})
        EXPECT_FALSE(effective(text)) << text;
    // Known origins get their own hue; any other, as "team" shows, is grey.
    EXPECT_EQ(originHue("agent"), Hue::purple);
    EXPECT_EQ(originHue("group"), Hue::blue);
    EXPECT_EQ(originHue("tenant"), Hue::orange);
    EXPECT_EQ(originHue("team"), Hue::grey);
}

// The model over real watchers on real files: what replaces a good file, and what Refresh reads.
class GuardModelFiles : public ::testing::Test {
protected:
    // Makes ~/.tervix for the effective file, and the mirror's folder with mode 0755, before any
    // watcher starts.
    GuardModelFiles() : loop(platform::RunLoop::Clock::virtualTime), scoped(loop), clock(platform::TimePoint{1000s}) {
        platform::setLogSink(log);
        std::filesystem::create_directories(home + "/.tervix");
        std::filesystem::create_directories(platform::paths::parentOf(mirror));
        std::filesystem::permissions(std::string(platform::paths::parentOf(mirror)), std::filesystem::perms(0755));
    }
    ~GuardModelFiles() override { platform::setLogSink(nullptr); }

    // Starts all three watchers before one loop turn, so the first content already holds the
    // policy, the raw text and the origins.
    void start() {
        watcher.start();
        rawWatcher.start();
        effectiveWatcher.start();
        loop.runFor(0ms);
    }

    testing::Sandbox sandbox;
    platform::RunLoop loop;
    platform::ScopedMainRunLoop scoped;
    platform::ManualClock clock;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    std::string home = sandbox.home();
    std::string mirror = sandbox.hostPath(kGuardPolicyPath);
    std::string effectivePath = home + "/.tervix/guard-effective.json";
    // The mirror is polled every 2s and the effective file every 5s. That is why the tests run the
    // loop 5s to reach both files and 2s for the mirror alone.
    FileWatcher<GuardPolicyJSON> watcher{WatchedFile(mirror, FilePlace::sharedState), 2s, "policy.json", clock};
    RawFileWatcher rawWatcher{WatchedFile(mirror, FilePlace::sharedState)};
    FileWatcher<EffectiveGuardJSON> effectiveWatcher{WatchedFile(effectivePath, FilePlace::userFolder), 5s,
                                                     "guard-effective.json", clock};
    GuardTabModel model{watcher, rawWatcher, effectiveWatcher, clock};
};

TEST_F(GuardModelFiles, BadFilesKeepWhatWasShown_RawBoxFollowsTheText) {
    testing::writeFile(mirror, R"({"agent_slug":"dev","config":{"a":1}})");
    testing::writeFile(effectivePath, R"({"origins":{"a":"agent"}})");
    start();
    EXPECT_EQ(model.content().summary[0].value, "dev");
    // For a parsable file, the raw box shows the JSON re-indented with two spaces rather than the
    // bytes as written.
    EXPECT_EQ(model.content().raw, "{\n  \"agent_slug\": \"dev\",\n  \"config\": {\n    \"a\": 1\n  }\n}");

    testing::writeFile(mirror, "not json <b>");
    testing::writeFile(effectivePath, R"({"origins":{"a":null}})");
    loop.runFor(5s);
    auto content = model.content();
    // Neither bad file replaces what decoded before: the slug, the config row and the override
    // stay. The raw box shows the unparsable text as it is, and both failures are logged under the
    // watchers' names.
    EXPECT_EQ(content.summary[0].value, "dev");
    EXPECT_EQ(content.hooksConfig, (Pairs{{"a", "1"}}));
    ASSERT_TRUE(content.effective);
    EXPECT_EQ(content.effective->overrides, (Pairs{{"a", "agent"}}));
    EXPECT_EQ(content.raw, "not json <b>");
    EXPECT_TRUE(log->contains("policy.json parse failed: "));
    EXPECT_TRUE(log->contains("guard-effective.json parse failed: "));

    // An empty mirror reaches the raw box as empty text rather than the missing-file text, and the
    // decoded rows still stay.
    testing::writeFile(mirror, "");
    loop.runFor(2s);
    EXPECT_EQ(model.content().raw, "") << "an empty file is text, not a missing file";
    EXPECT_EQ(model.content().summary[0].value, "dev");
}

TEST_F(GuardModelFiles, RefreshRereadsTheMirrorOnly) {
    testing::writeFile(mirror, R"({"agent_slug":"dev"})");
    testing::writeFile(effectivePath, R"({"origins":{"a":"agent"}})");
    start();
    int changes = 0;
    auto token = model.changed.subscribe([&] { ++changes; });
    clock.advance(10min);
    // The age is computed from the clock when content is read, so it moves without any file load.
    EXPECT_EQ(model.content().summary[3].value, "10m ago") << "the age moves without a load";

    // Both files rewritten within their modification time: only a forced read sees them.
    const auto mirrorTime = std::filesystem::last_write_time(mirror);
    const auto effectiveTime = std::filesystem::last_write_time(effectivePath);
    testing::writeFile(mirror, R"({"agent_slug":"ops"})");
    testing::writeFile(effectivePath, R"({"origins":{"b":"tenant"}})");
    // Putting back the old write times hides both changes from a check by modification time.
    std::filesystem::last_write_time(mirror, mirrorTime);
    std::filesystem::last_write_time(effectivePath, effectiveTime);

    // refresh re-reads the mirror though its time is unchanged, but not the effective file. So the
    // slug turns to "ops" and the age to "just now", while the overrides still show "a".
    model.refresh();
    loop.runFor(0ms);
    const auto content = model.content();
    EXPECT_EQ(content.summary[0].value, "ops");
    EXPECT_EQ(content.summary[3].value, "just now");
    EXPECT_NE(content.raw.find("ops"), std::string::npos);
    EXPECT_EQ(content.effective->overrides, (Pairs{{"a", "agent"}}));
    EXPECT_EQ(changes, 2) << "one change from each mirror watcher";
    EXPECT_EQ(model.effectiveFileName(), "guard-effective.json");
}

}  // namespace
}  // namespace tervix::app
