/*
 * Checks how TervixHookInstaller::install and uninstall edit the Claude settings file. Each
 * install writes this bundle's tvx-hook command into a table of hook events. Each uninstall takes
 * out the entries of one profile, or of every profile when given std::nullopt. Foreign groups,
 * other copies of the hook, odd members and every member beside "hooks" have to survive. The tests
 * also cover the hooks profile, the one-time backup, refusals that leave a file untouched, and
 * bundle paths that need shell quoting. Each test starts from the ClaudeSettingsFixture sandbox
 * and reads the result back through its jq, hooks(), text() and command() helpers.
 */
#include "App/Provisioning/TervixHookInstaller.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/App/Provisioning/ClaudeSettingsFixture.h"

namespace tervix::app {
namespace {

namespace json = platform::json;
namespace stdfs = std::filesystem;
using platform::LogLevel;

// One hook entry as the installer writes it. The default timeout of 5 matches the timeout expected
// on the foreign entries read back at the end of ProfilesAreReplacedOwnedAndRemovedSeparately.
json::Value entry(const std::string& command, int timeout = 5) {
    return {{"type", "command"}, {"command", command}, {"timeout", timeout}};
}

// The matcher member is set only when one is given, so groups for events such as Stop compare
// equal to written groups that have no "matcher" key.
json::Value groupOf(std::vector<json::Value> entries, const std::optional<std::string>& matcher = std::nullopt) {
    json::Value group = {{"hooks", entries}};
    if (matcher) group["matcher"] = *matcher;
    return group;
}

class HookInstaller : public ClaudeSettingsFixture {
protected:
    // The text is spliced in raw as the claude_code member, so it must be valid JSON on its own.
    void writeHooksProfile(const std::string& claudeCode) const {
        testing::writeFile(sandbox_.home() + "/.tervix/guard-effective.json",
                           R"({"hooks":{"claude_code":)" + claudeCode + "}}");
    }
    // Every command of one event, group by group.
    [[nodiscard]] std::string commands(const std::string& event) const {
        // The `[]?` steps yield nothing for a missing event or a group without "hooks" instead of
        // a jq error. The answer is compact JSON ending in a newline.
        return jq("[.hooks[\"" + event + "\"][]?.hooks[]?.command]");
    }
};

TEST_F(HookInstaller, AFreshInstallWritesTheWholeTableSorted) {
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    const std::string cmd = command("claude-code");
    const auto entryOf = [&](int timeout) { return entry(cmd, timeout); };
    // Nine events in ten groups: SessionStart has two groups, for startup and resume. The timeouts
    // differ per event (5, 10 or 30).
    const json::Value expected = {
        {"SessionStart", {groupOf({entryOf(10)}, "startup"), groupOf({entryOf(10)}, "resume")}},
        {"PreToolUse", {groupOf({entryOf(5)}, "Bash|Edit|Write|Task|mcp__.*")}},
        {"PostToolUse", {groupOf({entryOf(10)}, ".*")}},
        {"SubagentStop", {groupOf({entryOf(10)}, ".*")}},
        {"Stop", {groupOf({entryOf(30)})}},
        {"SessionEnd", {groupOf({entryOf(30)})}},
        {"UserPromptSubmit", {groupOf({entryOf(5)})}},
        {"Notification", {groupOf({entryOf(5)})}},
        {"PreCompact", {groupOf({entryOf(5)})}},
    };
    EXPECT_EQ(hooks(), expected);
    // Every written entry has exactly the three keys type, command and timeout, and nothing more.
    EXPECT_EQ(jq("[.hooks[][].hooks[] | keys] | unique"), R"([["command","timeout","type"]])"
                                                          "\n");
    // jq's own sorting changes nothing: every level is already in key order.
    EXPECT_EQ(jq("."), testing::runChild({"jq", "-c", "-S", ".", settingsPath()}).out);

    // With false the PreToolUse event is left out. That gives 9 − 1 = 8 events and 10 − 1 = 9
    // groups, and the second install replaces the first table rather than adding to it.
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", false));
    EXPECT_EQ(jq("[(.hooks | length), ([.hooks[][]] | length), (.hooks | has(\"PreToolUse\"))]"), "[8,9,false]\n");
}

TEST_F(HookInstaller, ProfilesAreReplacedOwnedAndRemovedSeparately) {
    const json::Value foreign = groupOf({entry("/usr/local/bin/lint-hook")}, "Bash");
    // A tvx-hook command at another bundle's path is not taken for this install's own command.
    // Every later install and uninstall keeps it.
    const std::string otherCopy = "'/Volumes/Old/Tervix Setup.app/Contents/Helpers/tvx-hook' --profile claude-code";
    writeJson(json::Value{{"model", "opus"},
                          {"env", {{"A", "1"}}},
                          {"hooks",
                           {{"PreToolUse", {foreign}},
                            {"Stop", {groupOf({entry(otherCopy)}), groupOf({entry("npx claude-code hook")})}}}}});
    // Every member other than "hooks", kept to check at the end that no write touched them.
    const std::string others = jq("del(.hooks)");

    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    // The second install must change nothing: the counts below are the same as after one install.
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    EXPECT_EQ(hooks()["PreToolUse"][0], foreign) << "foreign groups stay first and unchanged";
    EXPECT_EQ(commands("PreToolUse"), R"(["/usr/local/bin/lint-hook",")" + command("claude-code") + "\"]\n");
    // The older command form is ours and of profile claude-code, so it was replaced.
    EXPECT_EQ(commands("Stop"), "[\"" + otherCopy + "\",\"" + command("claude-code") + "\"]\n");

    ASSERT_TRUE(TervixHookInstaller::install("claude-cowork", true));
    // 1 foreign + 1 other copy + 10 for claude-code + 10 for claude-cowork = 22 groups.
    EXPECT_EQ(jq("[.hooks[][]] | length"), "22\n") << "one foreign, one other copy, two sets of ten";
    // Taking out claude-cowork leaves the claude-code entries where they were.
    ASSERT_TRUE(TervixHookInstaller::uninstall("claude-cowork"));
    EXPECT_EQ(commands("Stop"), "[\"" + otherCopy + "\",\"" + command("claude-code") + "\"]\n");

    // An entry in the older command form with profile z, which belongs to neither profile
    // installed here.
    writeSettings(
        jq(".hooks.Stop += [{\"hooks\":[{\"type\":\"command\",\"command\":\"x claude-code hook --profile z\"}]}]"));
    ASSERT_TRUE(TervixHookInstaller::install("claude-cowork", true));
    // With std::nullopt, every entry recognised as ours goes, whatever its profile, z included.
    // Only the foreign group and the other copy remain.
    ASSERT_TRUE(TervixHookInstaller::uninstall(std::nullopt));
    // Keys come out sorted, and the timeout of 5 on the kept entries is the one they were written
    // with.
    EXPECT_EQ(jq(".hooks"),
              R"({"PreToolUse":[{"hooks":[{"command":"/usr/local/bin/lint-hook","timeout":5,"type":"command"}],)"
              R"("matcher":"Bash"}],"Stop":[{"hooks":[{"command":")" +
                  otherCopy +
                  R"(","timeout":5,"type":"command"}]}]})"
                  "\n");
    EXPECT_EQ(jq("del(.hooks)"), others) << "other members survive every write";
}

// Which profile a command belongs to decides what an uninstall of claude-code takes.
TEST_F(HookInstaller, TheProfileOfACommandIsTheWordAfterTheFirstUsableProfileFlag) {
    // removed says whether an uninstall of claude-code takes that command.
    struct Case {
        std::string command;
        bool removed;
    };
    // A missing flag, or a flag with no word after it, counts as claude-code. Runs of spaces are
    // allowed. Only the first flag with a word decides, so the fifth command stays. A tab breaks
    // the older form, and a single word is no match.
    const std::vector<Case> cases{
        {"npx claude-code hook", true},
        {"npx claude-code hook --profile", true},
        {"npx  claude-code hook   --profile   claude-code", true},
        {"npx claude-code hook --profile claude-cowork", false},
        {"npx claude-code hook --profile claude-cowork --profile claude-code", false},
        {"npx claude-code\thook --profile claude-code", false},  // not the older command: a tab is no blank
        {"claude-code-hook", false},
    };
    json::Value groups = json::Value::array();
    for (const Case& c : cases)
        groups.push_back(groupOf({entry(c.command)}));
    writeJson(json::Value{{"hooks", {{"Stop", groups}}}});
    ASSERT_TRUE(TervixHookInstaller::uninstall("claude-code"));
    const std::string left = commands("Stop");
    for (const Case& c : cases) {
        // JSON quoting puts the closing quote into the search string. "npx claude-code hook"
        // therefore cannot match inside "npx claude-code hook --profile".
        const std::string quoted = json::dumpCompact(c.command);
        EXPECT_EQ(left.find(quoted) == std::string::npos, c.removed) << c.command;
    }
}

TEST_F(HookInstaller, MixedGroupsEmptyEventsAndOddMembers) {
    // One of our entries and one foreign entry share a group.
    const json::Value mixed = groupOf({entry(command("claude-code")), entry("echo foreign")}, "Bash");
    const json::Value odd = json::Value::array({1, 2});
    writeJson(json::Value{{"hooks",
                           {{"PreToolUse", {mixed}},
                            {"Custom", odd},
                            {"Stop", "not a list"},
                            {"Emptied", json::Value::array()},
                            {"Grouped", {{{"matcher", "x"}}}}}}});
    // The uninstall takes our entry out of the mixed group and keeps the group, its matcher and
    // the foreign entry. It leaves non-array and non-object values as they are. It drops an event
    // whose list is empty, and it keeps a group that has no "hooks" member.
    ASSERT_TRUE(TervixHookInstaller::uninstall("claude-code"));
    const json::Value left = hooks();
    EXPECT_EQ(left["PreToolUse"], json::Value::array({groupOf({entry("echo foreign")}, "Bash")}));
    EXPECT_EQ(left["Custom"], odd);
    EXPECT_EQ(left["Stop"], "not a list");
    EXPECT_FALSE(left.contains("Emptied"));
    EXPECT_EQ(left["Grouped"], json::Value::array({{{"matcher", "x"}}})) << "a group without entries stays";

    // Install replaces a Stop value that is no list with its own group, keeps Custom untouched,
    // and adds after the foreign group.
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    EXPECT_EQ(hooks()["Custom"], odd);
    EXPECT_EQ(hooks()["Stop"], json::Value::array({groupOf({entry(command("claude-code"), 30)})}));
    EXPECT_EQ(hooks()["PreToolUse"][0], groupOf({entry("echo foreign")}, "Bash"));
}

TEST_F(HookInstaller, AHooksMemberThatIsNoObject) {
    // "hooks" is an array, not an object, so there is nothing of ours to take out.
    writeSettings(R"({"hooks": [1], "theme": "dark"})");
    const std::string before = text();
    ASSERT_TRUE(TervixHookInstaller::uninstall(std::nullopt));
    EXPECT_EQ(text(), before) << "uninstall writes nothing";
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    // Install replaces the array with the full table of nine events and keeps "theme".
    EXPECT_EQ(jq("[.theme, (.hooks | length)]"), "[\"dark\",9]\n");
}

TEST_F(HookInstaller, TheHooksProfileChoosesEventsAndTheToolMatcher) {
    struct Case {
        std::string profile;
        // An empty string skips the check on events for that case.
        std::string events;  // the events written, in key order
        std::string matcher;
    };
    // enabled false or an empty events map writes no events, and jq then prints null for the
    // matcher. Events set to false are left out. Matchers are joined with "|". An empty or missing
    // matchers list falls back to the default tool matcher.
    const std::vector<Case> cases{
        {R"({"enabled":false,"events":{"Stop":true}})", "[]", "null"},
        {R"({"enabled":true,"events":{}})", "[]", "null"},
        {R"({"enabled":true,"events":{"Stop":true,"PreToolUse":true,"Notification":false},"matchers":["Bash","Write"]})",
         R"(["PreToolUse","Stop"])", R"("Bash|Write")"},
        {R"({"enabled":true,"matchers":["Bash","Edit"]})", "", R"("Bash|Edit")"},
        {R"({"enabled":true,"matchers":[]})", "", R"("Bash|Edit|Write|Task|mcp__.*")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        writeHooksProfile(c.profile);
        // Each case starts with no settings folder, so nothing is left over from the case before.
        stdfs::remove_all(claudeDir());
        ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
        if (!c.events.empty()) {
            EXPECT_EQ(jq("[.hooks | keys[]]"), c.events + "\n");
        }
        EXPECT_EQ(jq(".hooks.PreToolUse[0].matcher"), c.matcher + "\n");
    }
    // Every event off and no file before: the file holds an empty hooks object.
    writeHooksProfile(R"({"enabled":false})");
    stdfs::remove_all(claudeDir());
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    EXPECT_EQ(jq("."), "{\"hooks\":{}}\n");
}

// The backup holds the first file install found. With no file before the first install there is
// nothing to back up.
TEST_F(HookInstaller, TheBackupIsMadeOnceAndNeverRefreshed) {
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    EXPECT_FALSE(stdfs::exists(backupPath()));
    const std::string first = text();
    // The second install backs up the text the first one wrote, and no later write refreshes it.
    ASSERT_TRUE(TervixHookInstaller::install("claude-cowork", true));
    EXPECT_EQ(testing::readFile(backupPath()), first);
    ASSERT_TRUE(TervixHookInstaller::uninstall(std::nullopt));
    EXPECT_EQ(testing::readFile(backupPath()), first);
    EXPECT_EQ(jq("."), "{\"hooks\":{}}\n") << "removing the last entry leaves an empty hooks object";
}

// Every failure here returns false and leaves settings.json byte for byte as it was.
TEST_F(HookInstaller, RefusalsLeaveTheFileAlone) {
    ASSERT_TRUE(TervixHookInstaller::uninstall("claude-code"));
    EXPECT_FALSE(stdfs::exists(claudeDir())) << "uninstall without a file creates nothing";

    // Neither writes over a file it cannot read; an uninstall that could not look is no success.
    for (const std::string content : {"{not json", "[1,2]", "\"text\"", ""}) {
        writeSettings(content);
        EXPECT_FALSE(TervixHookInstaller::install("claude-code", true)) << content;
        EXPECT_EQ(text(), content);
        const auto uninstalled = TervixHookInstaller::uninstall("claude-code");
        EXPECT_FALSE(uninstalled) << content;
        // The error text begins with the settings path and ": ", then the reason.
        EXPECT_TRUE(uninstalled.error.starts_with(settingsPath() + ": ")) << uninstalled.error;
        EXPECT_EQ(text(), content);
    }
    // Each refusal names the file and says why.
    for (const std::string reason :
         {"parse error at line 1, column 3: syntax error while parsing object key - "
          "invalid literal; expected string literal",
          "the top level is a JSON array, not an object", "the top level is a JSON string, not an object",
          "parse error at line 1, column 1: syntax error while parsing value - "
          "unexpected end of input; expected '[', '{', or a literal"})
        EXPECT_TRUE(logged(LogLevel::Error, "install: refused " + settingsPath() + ": " + reason + " (left untouched)"))
            << reason;
    // A refused file is never backed up.
    EXPECT_FALSE(stdfs::exists(backupPath()));

    stdfs::remove(settingsPath());
    stdfs::create_directory(settingsPath());  // exists, but cannot be read as a file
    const auto refused = TervixHookInstaller::install("claude-code", true);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error, settingsPath() + ": cannot be read: Is a directory (left untouched)");
    // Uninstall refuses with the same error text as install.
    EXPECT_EQ(TervixHookInstaller::uninstall(std::nullopt).error, refused.error);
    EXPECT_TRUE(logged(LogLevel::Error, "uninstall: refused " + refused.error));
    EXPECT_TRUE(stdfs::is_directory(settingsPath()));

    stdfs::remove(settingsPath());
    // Without the bundled tvx-hook, install refuses before it reads or writes the settings.
    stdfs::remove(hookPath());
    writeSettings(R"({"a":1})");
    EXPECT_FALSE(TervixHookInstaller::install("claude-code", true));
    EXPECT_TRUE(logged(LogLevel::Error, "install: no bundled tvx-hook at Contents/Helpers/"));
    EXPECT_EQ(text(), R"({"a":1})");
}

TEST_F(HookInstaller, AFailedWriteIsReported) {
    // A plain file where the settings folder belongs: the write cannot succeed.
    testing::writeFile(claudeDir(), "");
    EXPECT_FALSE(TervixHookInstaller::install("claude-cowork", true));
    EXPECT_TRUE(log_->contains("write settings.json failed: "));
}

struct OddName {
    std::string bundle;  // the bundle's folder name
    // The single quote appears in shell form, '\'', which ends the quoted word, adds an escaped
    // quote and opens the word again.
    std::string quoted;  // the hook path's shell word, after the sandbox's home
};

class OddBundle : public ClaudeSettingsFixture, public ::testing::WithParamInterface<OddName> {
protected:
    // The fixture builds the sandboxed bundle under this folder name, so the hook path carries the
    // odd characters.
    OddBundle() : ClaudeSettingsFixture(GetParam().bundle) {}
};

// A quote in the bundle's name cannot end the shell word early, and the quoted form is still
// recognised as ours; a " --profile " in the name is part of the path, not the entry's profile.
TEST_P(OddBundle, TheHookPathStaysOneShellWordAndOurs) {
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    ASSERT_TRUE(TervixHookInstaller::install("claude-code", true));
    const std::string quoted = "'" + sandbox_.home() + GetParam().quoted + "'";
    // All entries hold one and the same command, so the second install replaced rather than added.
    EXPECT_EQ(jq("[.hooks[][].hooks[].command] | unique | length"), "1\n");
    EXPECT_EQ(hooks()["Stop"][0]["hooks"][0]["command"], quoted + " --profile claude-code");
    EXPECT_EQ(jq("[.hooks[][]] | length"), "10\n");

    ASSERT_TRUE(TervixHookInstaller::install("claude-cowork", true));
    // Only the claude-cowork entries remain: the " --profile b" inside the path was not read as
    // the entry's profile.
    ASSERT_TRUE(TervixHookInstaller::uninstall("claude-code"));
    EXPECT_EQ(jq("[.hooks[][].hooks[].command] | unique | length"), "1\n");
    EXPECT_EQ(hooks()["Stop"][0]["hooks"][0]["command"], quoted + " --profile claude-cowork");
    EXPECT_EQ(jq("[.hooks[][]] | length"), "10\n");
    ASSERT_TRUE(TervixHookInstaller::uninstall(std::nullopt));
    EXPECT_EQ(jq(".hooks"), "{}\n");
}

// One bundle name holds a single quote, the other holds " --profile ".
INSTANTIATE_TEST_SUITE_P(
    Names, OddBundle,
    ::testing::Values(OddName{"it's Tervix Setup.app",
                              "/Applications/it'\\''s Tervix Setup.app/Contents/Helpers/tvx-hook"},
                      OddName{"a --profile b/Tervix Setup.app",
                              "/Applications/a --profile b/Tervix Setup.app/Contents/Helpers/tvx-hook"}));

}  // namespace
}  // namespace tervix::app
