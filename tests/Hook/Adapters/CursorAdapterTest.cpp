/*
 * Tests CursorAdapter and AdapterInstall::hookCommand. normalize maps the client's payloads onto
 * the shared record, with conversation_id as session_id and the first workspace root as cwd;
 * render chooses reply bytes by event name; install merges our command into ~/.cursor/hooks.json,
 * selecting events from the profile's hooks.cursor entry, keeping other entries, backing up the
 * first file it rewrites and writing through a symlink. The CursorInstall fixture finds our
 * entries by the exact command text in kCommand. The last test runs each quoted path through
 * /bin/sh to show it comes back unchanged.
 */
#include "Hook/Adapters/CursorAdapter.h"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "tests/Hook/Adapters/AdapterCases.h"

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Log/Log.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace cursor_adapter_test {
namespace {
namespace json = platform::json;
using EventRouter::Outcome;
using testing::parsed;

// Payloads in the shape Cursor sends them: every event carries the conversation and its
// open folders; tool events add their own members.
constexpr std::string_view kCommon =
    R"("conversation_id":"c-1","generation_id":"g-1","model":"gpt-5","cursor_version":"1.7.2",)"
    R"("workspace_roots":["/home/dev/app"],"transcript_path":"/home/dev/.cursor/t.jsonl",)";

// Wraps the members in kCommon; generation_id and cursor_version have no counterpart in record and
// are dropped.
std::string payload(std::string_view members) {
    return "{" + std::string(kCommon) + std::string(members) + "}";
}

// Expected record prefix: conversation_id becomes session_id and the first of workspace_roots
// becomes cwd, while model and transcript_path are copied.
constexpr std::string_view kBase =
    R"("session_id":"c-1","cwd":"/home/dev/app","model":"gpt-5","transcript_path":"/home/dev/.cursor/t.jsonl",)";

std::string record(std::string_view members) {
    return "{" + std::string(kBase) + std::string(members) + "}";
}

TEST(CursorAdapter, NormalizeTranslatesEveryEventRow) {
    // Rows: tool_name is kept whatever its type, and tool_input defaults to {};
    // beforeShellExecution becomes PreToolUse Bash with only the command ("" if not a string), and
    // its own cwd replaces the root; beforeMCPExecution prefixes "MCP:" and wraps a string
    // tool_input unparsed under raw; stop and sessionEnd become Notifications with fixed text;
    // unknown or differently cased names become Notification named after them.
    const testing::NormalizeCase cases[] = {
        {payload(R"("hook_event_name":"sessionStart","is_background_agent":false)"),
         record(R"("hook_event_name":"SessionStart")")},
        {payload(R"("hook_event_name":"beforeSubmitPrompt","prompt":"fix it","attachments":[])"),
         record(R"("hook_event_name":"UserPromptSubmit","prompt":"fix it")")},
        {payload(R"("hook_event_name":"beforeSubmitPrompt")"),
         record(R"("hook_event_name":"UserPromptSubmit","prompt":"")")},
        {payload(R"("hook_event_name":"preToolUse","tool_name":"Shell","tool_input":{"command":"ls","cwd":""})"),
         record(R"("hook_event_name":"PreToolUse","tool_name":"Shell","tool_input":{"command":"ls","cwd":""})")},
        {payload(R"("hook_event_name":"preToolUse","tool_name":7)"),
         record(R"("hook_event_name":"PreToolUse","tool_name":7,"tool_input":{})")},
        {payload(R"("hook_event_name":"preToolUse")"),
         record(R"("hook_event_name":"PreToolUse","tool_name":"","tool_input":{})")},
        {payload(R"("hook_event_name":"postToolUse","tool_name":"Read","tool_input":"x","duration":412.5)"),
         record(R"("hook_event_name":"PostToolUse","tool_name":"Read","tool_input":"x","duration":412.5)")},
        {payload(R"("hook_event_name":"postToolUse","tool_name":"Read")"),
         record(R"("hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{},"duration":0)")},
        {payload(R"("hook_event_name":"beforeShellExecution","command":"ls","cwd":"/home/dev/app/src")"),
         R"({"session_id":"c-1","cwd":"/home/dev/app/src","model":"gpt-5","transcript_path":"/home/dev/.cursor/t.jsonl",)"
         R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})"},
        {payload(R"("hook_event_name":"beforeShellExecution","command":["ls"])"),
         record(R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":""})")},
        {payload(R"("hook_event_name":"afterShellExecution","command":"make","output":"ok","duration":9)"),
         record(R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"make"})")},
        {payload(R"("hook_event_name":"beforeMCPExecution","tool_name":"search","tool_input":"{\"q\":1}")"),
         record(R"("hook_event_name":"PreToolUse","tool_name":"MCP:search","tool_input":{"raw":"{\"q\":1}"})")},
        {payload(R"("hook_event_name":"beforeMCPExecution","tool_name":"search","tool_input":{"q":1})"),
         record(R"("hook_event_name":"PreToolUse","tool_name":"MCP:search","tool_input":{"raw":""})")},
        {payload(R"("hook_event_name":"beforeMCPExecution","tool_name":{"n":1})"),
         record(R"("hook_event_name":"PreToolUse","tool_name":"MCP:","tool_input":{"raw":""})")},
        {payload(R"("hook_event_name":"afterAgentResponse","text":"Done.")"),
         record(R"("hook_event_name":"Notification","message":"Done.","notification_type":"assistant_response")")},
        {payload(R"("hook_event_name":"afterAgentResponse")"),
         record(R"("hook_event_name":"Notification","message":"","notification_type":"assistant_response")")},
        {payload(R"("hook_event_name":"subagentStart","task":{"goal":"docs"})"),
         record(R"("hook_event_name":"SubagentStart","task":{"goal":"docs"})")},
        {payload(R"("hook_event_name":"subagentStart")"), record(R"("hook_event_name":"SubagentStart","task":"")")},
        {payload(R"("hook_event_name":"subagentStop","task":"x")"), record(R"("hook_event_name":"SubagentStop")")},
        {payload(R"("hook_event_name":"stop","status":"completed","loop_count":0)"),
         record(R"("hook_event_name":"Notification","message":"turn complete","notification_type":"turn_stop")")},
        {payload(R"("hook_event_name":"sessionEnd","reason":"user_close")"),
         record(R"("hook_event_name":"Notification","message":"session ended","notification_type":"session_end")")},
        {payload(R"("hook_event_name":"preCompact")"), record(R"("hook_event_name":"PreCompact")")},
        {payload(R"("hook_event_name":"foo","prompt":"p")"),
         record(R"("hook_event_name":"Notification","message":"foo","notification_type":"foo")")},
        {payload(R"("hook_event_name":"Stop")"),
         record(R"("hook_event_name":"Notification","message":"Stop","notification_type":"Stop")")},
        // Identifier and working-folder fallbacks.
        {"{}", R"({"session_id":"","cwd":"","hook_event_name":"Notification","message":"","notification_type":""})"},
        {R"({"hook_event_name":"sessionStart","conversation_id":"","session_id":"s-2","cwd":""})",
         R"({"session_id":"s-2","cwd":"","hook_event_name":"SessionStart"})"},
        {R"({"hook_event_name":"sessionStart","conversation_id":5,"session_id":"s-3","model":4})",
         R"({"session_id":"s-3","cwd":"","hook_event_name":"SessionStart"})"},
        {R"({"hook_event_name":"sessionStart","workspace_roots":["/a","/b"],"cwd":null})",
         R"({"session_id":"","cwd":"/a","hook_event_name":"SessionStart"})"},
        {R"({"hook_event_name":"sessionStart","workspace_roots":[]})",
         R"({"session_id":"","cwd":"","hook_event_name":"SessionStart"})"},
        {R"({"hook_event_name":"sessionStart","workspace_roots":[1,"/b"]})",
         R"({"session_id":"","cwd":"","hook_event_name":"SessionStart"})"},
        {R"({"hook_event_name":7,"session_id":"s"})",
         R"({"session_id":"s","cwd":"","hook_event_name":"Notification","message":"","notification_type":""})"},
    };
    // Fallback rows: unlike CopilotAdapter, an empty or non-string conversation_id yields to
    // session_id; cwd comes only from a first root that is a string, so ["1","/b"]-style arrays
    // with a number first give ""; a non-string model or hook_event_name is dropped or treated as
    // empty.
    testing::expectNormalizes(CursorAdapter::normalize, cases);
}

TEST(CursorAdapter, RenderGivesCursorsReplyBytes) {
    const std::string t = "blocked: \"force\" push to a/b";
    const std::string q = R"("blocked: \"force\" push to a/b")";
    // Only exact beforeSubmitPrompt takes continue form: true for ask and proceed, false for deny.
    // Other names get permission form; deny also adds agent_message, and members appear in
    // alphabetical order in these bytes.
    const testing::RenderCase cases[] = {
        {Outcome::ask("PreToolUse", t), "beforeSubmitPrompt", R"({"continue":true,"user_message":)" + q + "}"},
        {Outcome::deny("PreToolUse", t), "beforeSubmitPrompt", R"({"continue":false,"user_message":)" + q + "}"},
        {Outcome::proceed(), "beforeSubmitPrompt", R"({"continue":true})"},
        {Outcome::ask("PreToolUse", t), "beforeShellExecution", R"({"permission":"ask","user_message":)" + q + "}"},
        {Outcome::deny("PreToolUse", t), "preToolUse",
         R"({"agent_message":)" + q + R"(,"permission":"deny","user_message":)" + q + "}"},
        {Outcome::proceed(), "", R"({"permission":"allow"})"},
        {Outcome::proceed(), "BeforeSubmitPrompt", R"({"permission":"allow"})"},
    };
    testing::expectRenders(CursorAdapter::render, cases);
}

class CursorInstall : public ::testing::Test {
protected:
    // The hooks file install merges into, under the sandbox home.
    std::string file() const { return sandbox_.home() + "/.cursor/hooks.json"; }
    // Writes the profile with hooks.cursor at the top level, without the effective wrapper the
    // Copilot fixture uses.
    void profile(std::string_view cursorEntry) const {
        testing::writeFile(sandbox_.home() + "/.tervix/guard-effective.json",
                           R"({"hooks":{"cursor":)" + std::string(cursorEntry) + "}}");
    }
    // The events the file wires to this program, and whether every list ends with our entry.
    std::vector<std::string> ownEvents() const {
        // Each list's last entry is examined, so this expects a non-empty list for every event and
        // counts an event only when our entry comes last.
        std::vector<std::string> events;
        const auto document = json::parseObject(testing::readFile(file()));
        EXPECT_TRUE(document);
        for (const auto& [event, entries] : (*document)["hooks"].items()) {
            if (entries.back()["command"] == kCommand) events.push_back(event);
        }
        return events;
    }

    static std::vector<std::string> allEvents() {
        std::vector<std::string> all;
        // Every event install can wire, sorted; the expected lists in these tests are written in
        // the same sorted order.
        for (const auto& event : CursorAdapter::installedEvents)
            all.emplace_back(event.name);
        std::sort(all.begin(), all.end());
        return all;
    }

    // The command install writes for the path /opt/tervix/tvx-hook; an entry counts as ours only
    // when it equals this text.
    static constexpr std::string_view kCommand = "'/opt/tervix/tvx-hook' --app cursor --profile cursor";
    testing::Sandbox sandbox_;
};

TEST_F(CursorInstall, WithoutAProfileEntryEveryEventIsWired) {
    ASSERT_TRUE(CursorAdapter::install("/opt/tervix/tvx-hook"));
    EXPECT_EQ(ownEvents(), allEvents());
    const auto document = json::parseObject(testing::readFile(file()));
    // With no old file, the document holds exactly version 1 and hooks, and each entry carries
    // only command.
    EXPECT_EQ((*document)["version"], 1);
    EXPECT_EQ(document->size(), 2u);
    EXPECT_EQ((*document)["hooks"]["stop"],
              parsed(R"([{"command":"'/opt/tervix/tvx-hook' --app cursor --profile cursor"}])"));
}

TEST_F(CursorInstall, TheProfileSelectsEventsBySwitch) {
    struct Case {
        std::string_view entry;
        std::vector<std::string> events;
    };
    // Rows: PreToolUse wires three client events, SubagentStop wires both subagent events,
    // SubagentStart alone and empty events wire nothing; inside events only true counts, so Stop:1
    // is off, while enabled counts as off only when false.
    const Case cases[] = {
        {R"({"events":{"PreToolUse":true}})", {"beforeMCPExecution", "beforeShellExecution", "preToolUse"}},
        {R"({"events":{"SubagentStop":true,"Stop":false}})", {"subagentStart", "subagentStop"}},
        {R"({"events":{"SubagentStart":true}})", {}},
        {R"({"events":{}})", {}},
        {R"({"events":{"Stop":1,"Notification":true}})", {"afterAgentResponse"}},
        {R"({"enabled":"no"})", allEvents()},  // a switch that is not a Boolean counts as on
        {R"({"enabled":false,"events":{"Stop":true}})", {}},
    };
    for (const auto& c : cases) {
        profile(c.entry);
        ASSERT_TRUE(CursorAdapter::install("/opt/tervix/tvx-hook"));
        EXPECT_EQ(ownEvents(), c.events) << c.entry;
    }
}

TEST_F(CursorInstall, AnOldFileKeepsForeignEntriesAndMembersAndLosesOurOldOnes) {
    // Old file: its own stop entry carries a different binary path with the same arguments, a
    // foreign stop entry has a timeout, plain strings sit under afterFileEdit, and
    // beforeShellExecution is not a list.
    const std::string old = R"({
      "version": 2, "extra": {"x": 1},
      "hooks": {
        "stop": [{"command": "/usr/local/bin/audit --stop", "timeout": 5},
                 {"command": "'/Applications/Old.app/Contents/Helpers/tvx-hook' --app cursor --profile cursor"}],
        "afterFileEdit": ["format.sh", "lint.sh"],
        "beforeReadFile": [{"matcher": "x"}, {"command": 3}],
        "sessionEnd": [{"command": "/old/tvx-hook"}],
        "beforeShellExecution": {"command": "x"}
      }})";
    testing::writeFile(file(), old);
    profile(R"({"events":{"Stop":true}})");
    ASSERT_TRUE(CursorAdapter::install("/opt/tervix/tvx-hook"));
    const std::string first = testing::readFile(file());
    // After install, version is 1, extra stays, our stop entry replaces the old one after the
    // foreign entry, and sessionEnd, afterFileEdit and beforeShellExecution are gone;
    // beforeReadFile's objects stay untouched.
    EXPECT_EQ(parsed(first), parsed(R"({"version":1,"extra":{"x":1},"hooks":{
        "stop":[{"command":"/usr/local/bin/audit --stop","timeout":5},
                {"command":"'/opt/tervix/tvx-hook' --app cursor --profile cursor"}],
        "beforeReadFile":[{"matcher":"x"},{"command":3}]}})"));

    // Rerunning gives the same bytes; the backup holds the file as it was before our first rewrite.
    ASSERT_TRUE(CursorAdapter::install("/opt/tervix/tvx-hook"));
    EXPECT_EQ(testing::readFile(file()), first);
    // Later installs leave the backup alone, so it still holds the text from before the first
    // rewrite.
    EXPECT_EQ(testing::readFile(file() + ".bak"), old);

    // Switched off: our entry goes, the others stay, and the install still succeeds.
    profile(R"({"enabled":false})");
    // With enabled false, install removes our entry but still returns true; the foreign stop entry
    // keeps its list.
    ASSERT_TRUE(CursorAdapter::install("/opt/tervix/tvx-hook"));
    EXPECT_EQ(
        parsed(testing::readFile(file())),
        parsed(R"({"version":1,"extra":{"x":1},"hooks":{"stop":[{"command":"/usr/local/bin/audit --stop","timeout":5}],
                 "beforeReadFile":[{"matcher":"x"},{"command":3}]}})"));
    EXPECT_EQ(testing::readFile(file() + ".bak"), old);
}

TEST_F(CursorInstall, AFileThatIsNotJsonIsReplacedAndBackedUp) {
    // Text that isn't JSON gives install nothing to merge, so the new file holds only our
    // sessionEnd entry and the old text is backed up byte for byte.
    testing::writeFile(file(), "{\"hooks\": {\"stop\": [ // hand-edited\n");
    profile(R"({"events":{"SessionEnd":true}})");
    ASSERT_TRUE(CursorAdapter::install("/opt/tervix/tvx-hook"));
    EXPECT_EQ(
        parsed(testing::readFile(file())),
        parsed(
            R"({"version":1,"hooks":{"sessionEnd":[{"command":"'/opt/tervix/tvx-hook' --app cursor --profile cursor"}]}})"));
    EXPECT_EQ(testing::readFile(file() + ".bak"), "{\"hooks\": {\"stop\": [ // hand-edited\n");
}

TEST_F(CursorInstall, ALinkedFileIsWrittenThroughAndKeepsItsMode) {
    const std::string dotfiles = sandbox_.home() + "/dotfiles/cursor-hooks.json";
    testing::writeFile(dotfiles, R"({"version":1,"hooks":{}})");
    ASSERT_EQ(::chmod(dotfiles.c_str(), 0640), 0);
    // Writing keep creates ~/.cursor so the relative link can be placed there, pointing into
    // ~/dotfiles.
    testing::writeFile(sandbox_.home() + "/.cursor/keep", "");
    ASSERT_EQ(::symlink("../dotfiles/cursor-hooks.json", file().c_str()), 0);

    ASSERT_TRUE(CursorAdapter::install("/opt/tervix/tvx-hook"));
    struct stat st {};
    // lstat shows the link itself survives, and stat on the target shows that its 0640 mode is
    // kept after the rewrite.
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(dotfiles.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ownEvents(), allEvents());
}

TEST_F(CursorInstall, AnOccupiedFolderFailsWithOneErrorLine) {
    auto sink = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(sink);
    // A plain file at ~/.cursor leaves no place for the folder: one Error entry under category
    // hook.cursor, naming the path with ~.
    testing::writeFile(sandbox_.home() + "/.cursor", "not a folder");
    EXPECT_FALSE(CursorAdapter::install("/opt/tervix/tvx-hook"));
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::LogLevel::Error);
    EXPECT_EQ(entries[0].category, "hook.cursor");
    EXPECT_TRUE(entries[0].message.starts_with("failed to write ~/.cursor/hooks.json: ")) << entries[0].message;

    ASSERT_TRUE(platform::fs::removeFile(sandbox_.home() + "/.cursor"));
    sink->clear();
    // Once the obstacle is gone, install succeeds and its log line gives the full path rather than
    // the ~ form.
    EXPECT_TRUE(CursorAdapter::install("/opt/tervix/tvx-hook"));
    EXPECT_TRUE(sink->contains("installed Cursor hooks at " + file()));
    platform::setLogSink(nullptr);
}

TEST(AdapterInstall, TheCommandQuotesThePathForTheShell) {
    // The path goes inside single quotes, an embedded quote becomes '\'' (close, escaped quote,
    // reopen), and the app name follows as both --app and --profile.
    EXPECT_EQ(AdapterInstall::hookCommand("/Applications/Tervix Setup.app/tvx-hook", "cursor"),
              "'/Applications/Tervix Setup.app/tvx-hook' --app cursor --profile cursor");
    EXPECT_EQ(AdapterInstall::hookCommand("/home/o'brien/tvx-hook", "copilot"),
              R"('/home/o'\''brien/tvx-hook' --app copilot --profile copilot)");

    // The shell hands the program the path back byte for byte.
    for (const std::string path : {"/a b/tvx-hook", "/x'y/'z'/tvx-hook", "/$HOME/`id`/tvx-hook"}) {
        const std::string command = AdapterInstall::hookCommand(path, "cursor");
        // Only the quoted path before " --app" is passed to printf, so /bin/sh must return the
        // spaces, quotes, $ and backticks unchanged, followed by the | separator.
        const std::string probe = "printf '%s|' " + command.substr(0, command.find(" --app"));
        const auto shell = testing::runChild({"/bin/sh", "-c", probe});
        EXPECT_EQ(shell.out, path + "|") << command;
    }
}

}  // namespace
}  // namespace cursor_adapter_test
}  // namespace tervix
