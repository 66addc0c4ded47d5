/*
 * Tests the hook's entry point in three parts. CommandLine::parse turns argv into a requested
 * profile, an app, an install target, an event and an error message, and derives a process name
 * from them. runHookMode reads stdin JSON, hands a record to the router and renders the outcome in
 * the shape of the tool in use. fallbackReply builds the reply used after an unexpected failure.
 * Routers here are lambdas that record or count what reaches them, so each case checks both what
 * was routed and what was answered. Where a case logs, a capturing log sink is installed, and it
 * is reset to nullptr afterwards.
 */
#include "Hook/Entry/HookEntry.h"

#include <gtest/gtest.h>

#include "Platform/Log/Log.h"

namespace tervix {
namespace {
using EventRouter::Outcome;

// As the cases show, the five expected members are, in order: profile, app, install target, event
// and error. A repeated option keeps its last value, for example "--profile a --profile b" gives
// "b". A value that begins with a dash is refused and the option's error is recorded, but parsing
// goes on, so "--app --profile x" still sets profile "x". Only the first error is kept. Option
// names and the app name are case-sensitive: "--app Cursor" stores "Cursor", yet the process stays
// "claude". "--help" alone records an error that is present but empty.
TEST(CommandLine, ArgumentsSelectModeProfileAndProcess) {
    struct Case {
        std::vector<std::string_view> argv;
        CommandLine expected;
        std::string_view process;
    };
    const Case cases[] = {
        {{"tvx-hook"}, {}, "claude"},
        {{"tvx-hook", "--profile"},
         {std::nullopt, "claude", std::nullopt, std::nullopt, "--profile needs a value"},
         "claude"},
        {{"tvx-hook", "--profile", "a", "--profile", "b"},
         {"b", "claude", std::nullopt, std::nullopt, std::nullopt},
         "claude"},
        {{"tvx-hook", "--app", "Cursor"}, {std::nullopt, "Cursor", std::nullopt, std::nullopt, std::nullopt}, "claude"},
        {{"tvx-hook", "--app", "cursor", "--profile", "cursor"},
         {"cursor", "cursor", std::nullopt, std::nullopt, std::nullopt},
         "Cursor"},
        {{"tvx-hook", "--app", "copilot"},
         {std::nullopt, "copilot", std::nullopt, std::nullopt, std::nullopt},
         "copilot"},
        {{"tvx-hook", "--app", "--profile", "x"},
         {"x", "claude", std::nullopt, std::nullopt, "--app needs a value"},
         "claude"},
        {{"tvx-hook", "--event", "--profile", "p"},
         {"p", "claude", std::nullopt, std::nullopt, "--event needs a value"},
         "claude"},
        {{"tvx-hook", "--profile", "-", "--event", "-x", "--app", "cursor"},
         {std::nullopt, "cursor", std::nullopt, std::nullopt, "--profile needs a value"},
         "Cursor"},
        {{"tvx-hook", "--install-cursor", "--install-copilot"},
         {std::nullopt, "claude", "copilot", std::nullopt, std::nullopt},
         "claude"},
        {{"tvx-hook", "--app", "cursor", "--install-copilot"},
         {std::nullopt, "cursor", "copilot", std::nullopt, std::nullopt},
         "Cursor"},
        {{"tvx-hook", "--PROFILE", "p", "stray"},
         {std::nullopt, "claude", std::nullopt, std::nullopt, "unknown option '--PROFILE'"},
         "claude"},
        {{"tvx-hook", "stray", "--help"},
         {std::nullopt, "claude", std::nullopt, std::nullopt, "unexpected argument 'stray'"},
         "claude"},
        {{"tvx-hook", "--help"}, {std::nullopt, "claude", std::nullopt, std::nullopt, ""}, "claude"},
        {{"tvx-hook", "--app", "copilot", "--event", "agentStop", "--event"},
         {std::nullopt, "copilot", std::nullopt, "agentStop", "--event needs a value"},
         "copilot"},
    };
    for (const auto& c : cases) {
        const CommandLine line = CommandLine::parse(c.argv);
        // The argument count is the only thing that marks which case failed.
        EXPECT_EQ(line, c.expected) << c.argv.size();
        EXPECT_EQ(line.processName(), c.process);
    }
}

// Empty input falls open silently. Whitespace, non-object JSON, a stray invalid byte, trailing
// text after an object and a bare JSON string each fall open with status 0 and log one line. That
// makes seven log entries for the seven bad inputs, and none for the empty one.
TEST(HookEntry, EmptyAndMalformedInputFallOpen) {
    auto sink = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(sink);
    int routed = 0;
    // The router always denies, so any routed call would show in the reply as well as in the
    // counter.
    const HookEntry::Router router = [&](const auto&, const auto&, std::string_view) {
        ++routed;
        return Outcome::deny("PreToolUse", "no");
    };
    const CommandLine line;
    auto empty = HookEntry::runHookMode(line, "", router);
    EXPECT_EQ(empty.out, R"({"continue":true})");
    EXPECT_TRUE(sink->entries().empty());

    for (std::string_view bad : {" \n", "[]", "1", "null", "\xff", "{} x", "\"s\""}) {
        auto reply = HookEntry::runHookMode(line, bad, router);
        EXPECT_EQ(reply.out, R"({"continue":true})") << bad;
        EXPECT_EQ(reply.status, 0);
    }
    EXPECT_EQ(routed, 0);
    EXPECT_EQ(sink->count("hook: malformed stdin JSON, falling open"), 7u);

    // An empty object is well-formed and does route, and in the default mode the reply is the
    // outcome's own rendering, passed through unchanged.
    auto routedReply = HookEntry::runHookMode(line, "{}", router);
    EXPECT_EQ(routed, 1);
    EXPECT_EQ(routedReply.out, Outcome::deny("PreToolUse", "no").renderJSON());
    platform::setLogSink(nullptr);
}

TEST(HookEntry, CursorAndCopilotEventsGoThroughTheirAdapters) {
    struct Seen {
        platform::json::Value record;
        std::optional<std::string> profile;
        std::string process;
    };
    std::vector<Seen> seen;
    // Builds a router that holds its outcome by value and appends each call's record, profile and
    // process to seen, so a case can check what the adapter translated.
    const auto routeTo = [&](Outcome outcome) {
        return [&seen, outcome](const platform::json::Value& data, const std::optional<std::string>& profile,
                                std::string_view process) {
            seen.push_back({data, profile, std::string(process)});
            return outcome;
        };
    };
    const auto parse = [](std::vector<std::string_view> argv) { return CommandLine::parse(argv); };
    struct Case {
        CommandLine line;
        std::string_view input;
        Outcome outcome;
        std::string reply;
        std::string_view routedEvent;
        std::string_view process;
    };
    // Traces: in cursor mode, "beforeShellExecution" routes as PreToolUse and a deny becomes the
    // permission form with the reason in both messages. "beforeSubmitPrompt" routes as
    // UserPromptSubmit and answers {"continue":true}. A record with no event name routes as
    // Notification. In copilot mode, "agentStop" routes as Stop. With "--app Cursor" no adapter
    // runs, so "stop" stays as written and the process is "claude". With "--event", a copilot
    // payload that has no event name takes its event from the command line.
    const Case cases[] = {
        {parse({"tvx-hook", "--app", "cursor", "--profile", "cursor"}),
         R"({"hook_event_name":"beforeShellExecution","conversation_id":"c","command":"rm -rf /"})",
         Outcome::deny("PreToolUse", "no"), R"({"agent_message":"no","permission":"deny","user_message":"no"})",
         "PreToolUse", "Cursor"},
        {parse({"tvx-hook", "--app", "cursor"}), R"({"hook_event_name":"beforeSubmitPrompt","prompt":"p"})",
         Outcome::proceed(), R"({"continue":true})", "UserPromptSubmit", "Cursor"},
        {parse({"tvx-hook", "--app", "cursor"}), "{}", Outcome::proceed(), R"({"permission":"allow"})", "Notification",
         "Cursor"},
        {parse({"tvx-hook", "--app", "copilot", "--profile", "copilot"}),
         R"({"hook_event_name":"agentStop","sessionId":"s","transcriptPath":"/t.jsonl"})", Outcome::proceed(),
         R"({"decision":"allow"})", "Stop", "copilot"},
        // The reply's shape follows the public event name even when the private one routes.
        {parse({"tvx-hook", "--app", "copilot"}), R"({"hook_event_name":"preToolUse","__copilot_event":"agentStop"})",
         Outcome::deny("Stop", "r"), R"({"permissionDecision":"deny","permissionDecisionReason":"r"})", "Stop",
         "copilot"},
        {parse({"tvx-hook", "--app", "Cursor"}), R"({"hook_event_name":"stop"})", Outcome::proceed(),
         R"({"continue":true})", "stop", "claude"},
        // Copilot's camelCase payloads: the installed event routes and shapes the reply.
        {parse({"tvx-hook", "--app", "copilot", "--profile", "copilot", "--event", "agentStop"}),
         R"({"sessionId":"s","timestamp":1,"cwd":"/w","transcriptPath":"/t.jsonl","stopReason":"end_turn"})",
         Outcome::proceed(), R"({"decision":"allow"})", "Stop", "copilot"},
        {parse({"tvx-hook", "--app", "copilot", "--event", "preToolUse"}),
         R"({"sessionId":"s","toolName":"bash","toolArgs":{"command":"ls"}})", Outcome::deny("PreToolUse", "r"),
         R"({"permissionDecision":"deny","permissionDecisionReason":"r"})", "PreToolUse", "copilot"},
    };
    for (const auto& c : cases) {
        seen.clear();
        const auto reply = HookEntry::runHookMode(c.line, c.input, routeTo(c.outcome));
        EXPECT_EQ(reply.out, c.reply) << c.input;
        EXPECT_EQ(reply.status, 0);
        // Each run routes exactly once, and the assert stops the case before seen[0] would read
        // past an empty vector.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].record["hook_event_name"], c.routedEvent) << c.input;
        EXPECT_EQ(seen[0].process, c.process);
        // The profile reaches the router just as "--profile" gave it, and it is nullopt when the
        // option is absent.
        EXPECT_EQ(seen[0].profile, c.line.requestedProfile);
    }

    // Malformed input never reaches an adapter: the Claude Code form, whatever the tool.
    platform::setLogSink(std::make_shared<platform::CapturingLogSink>());
    for (const auto app : {"cursor", "copilot"}) {
        seen.clear();
        const auto reply =
            HookEntry::runHookMode(parse({"tvx-hook", "--app", app}), "[1]", routeTo(Outcome::proceed()));
        EXPECT_EQ(reply.out, R"({"continue":true})");
        EXPECT_TRUE(seen.empty());
    }
    platform::setLogSink(nullptr);
}

// The last resort after an unexpected failure answers in the shape of the tool in use.
TEST(HookEntry, TheFallbackIsTheProceedReplyOfTheModeInUse) {
    // Traces: the default mode answers {"continue":true}. Cursor answers {"permission":"allow"}
    // for preToolUse but {"continue":true} for beforeSubmitPrompt. Copilot answers by event,
    // whether the event comes from the payload or from "--event". Input that is not JSON gets the
    // default form even in copilot mode. Install mode answers {"installed":false} with status 1,
    // the only non-zero status here.
    const auto parse = [](std::vector<std::string_view> argv) { return CommandLine::parse(argv); };
    struct Case {
        CommandLine line;
        std::string_view input;
        HookEntry::Reply expected;
    };
    const Case cases[] = {
        {parse({"tvx-hook"}), R"({"hook_event_name":"PreToolUse"})", {R"({"continue":true})", 0}},
        {parse({"tvx-hook", "--app", "cursor"}),
         R"({"hook_event_name":"preToolUse"})",
         {R"({"permission":"allow"})", 0}},
        {parse({"tvx-hook", "--app", "cursor"}),
         R"({"hook_event_name":"beforeSubmitPrompt"})",
         {R"({"continue":true})", 0}},
        {parse({"tvx-hook", "--app", "copilot"}), R"({"hook_event_name":"agentStop"})", {R"({"decision":"allow"})", 0}},
        {parse({"tvx-hook", "--app", "copilot", "--event", "agentStop"}),
         R"({"sessionId":"s"})",
         {R"({"decision":"allow"})", 0}},
        {parse({"tvx-hook", "--app", "copilot", "--event", "preToolUse"}),
         R"({"sessionId":"s"})",
         {R"({"permissionDecision":"allow"})", 0}},
        {parse({"tvx-hook", "--app", "copilot"}), "not json", {R"({"continue":true})", 0}},
        {parse({"tvx-hook", "--install-copilot"}), "", {R"({"installed":false})", 1}},
    };
    for (const auto& c : cases) {
        // fallbackReply takes the raw input and the command line, so the shape is chosen from
        // these alone, with no router involved.
        const auto reply = HookEntry::fallbackReply(c.line, c.input);
        EXPECT_EQ(reply.out, c.expected.out) << c.input;
        EXPECT_EQ(reply.status, c.expected.status) << c.input;
    }
}

}  // namespace
}  // namespace tervix
