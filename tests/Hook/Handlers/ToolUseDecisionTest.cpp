/*
 * Tests the decision EventRouter::route returns for PreToolUse events. The local guard
 * (RuleEvaluator) is consulted first. When the client has a slug, the server policy check at
 * kPolicyPath comes next. A failed check falls back to the client's fail default. Session
 * file-count limits and cowork file conflicts are also covered, along with an already-spent reply
 * deadline. Each recorded decision posts a step and advances span_count by one. Log output is
 * captured so the fail-default error line can be counted. Fake HTTP answers are queued in the
 * order requests are made: a guard-ask step post, then the policy check, then the policy step
 * post.
 */
#include <gtest/gtest.h>

#include "Hook/Entry/ReplyDeadline.h"
#include "Hook/Guard/RuleEvaluator.h"
#include "Platform/Log/Log.h"
#include "tests/Hook/RouterFixture.h"
#include "tests/support/FakeAnswers.h"

namespace tervix {
namespace tool_use_decision_test {
namespace {
using EventRouter::Outcome;
using testing::answer;
using Json = platform::json::Value;

// Endpoint every policy check is posted to; used to count and inspect those requests.
constexpr const char* kPolicyPath = "/api/v1/observe/policy-check/";
// Expected deny text when the policy check fails and the fail default is deny.
constexpr const char* kFailClosed =
    "Tervix policy check failed and tenant default is deny \u2014 controlplane is unreachable. Configure "
    "[claude-code] policy_check_fail_default=allow to override.";
// Joined with "; " after any guard asks when the check fails and the fail default is ask.
constexpr const char* kFailAsk = "Policy check failed (controlplane unreachable); proceeding requires confirmation.";
// A command the guard answers with an ask under rule destructive_command, with kWarnMessage as its
// text.
constexpr const char* kWarnCommand = "kill -9 1";
constexpr const char* kWarnMessage = "Potentially dangerous command: kill -9 1";

// A PreToolUse Bash event; session defaults to s-1.
Json bash(const std::string& command, const std::string& session = "s-1") {
    return {{"hook_event_name", "PreToolUse"},
            {"session_id", session},
            {"tool_name", "Bash"},
            {"tool_input", {{"command", command}}}};
}

// A PreToolUse file write; tool lets a case use Edit, or the lowercase "write" the session checks
// ignore.
Json write(const std::string& path, const std::string& tool = "Write") {
    return {{"hook_event_name", "PreToolUse"},
            {"session_id", "s-1"},
            {"tool_name", tool},
            {"tool_input", {{"file_path", path}, {"content", "x"}}}};
}

// Expected ask outcomes carry a "Tervix: " prefix; deny texts already carry their own prefix.
Outcome ask(const std::string& text) {
    return Outcome::ask("PreToolUse", "Tervix: " + text);
}
Outcome deny(const std::string& text) {
    return Outcome::deny("PreToolUse", text);
}

class ToolUseDecisionTest : public testing::RouterFixture {
protected:
    // Installs the capturing sink after the fixture's own setup, so every routed event logs into
    // log_.
    void SetUp() override {
        RouterFixture::SetUp();
        platform::setLogSink(log_);
    }
    void TearDown() override { platform::setLogSink(nullptr); }

    // The guard-decision steps posted, as "action rule [violations]" with their positions.
    std::vector<Json> decisions() const {
        std::vector<Json> out;
        for (const Json& step : steps()) {
            const Json& o = step["output"];
            out.push_back({step["step_name"], step["position"], o["action"], o["rule"], o["violations"]});
        }
        return out;
    }
    // Adds one per request whose path is the policy endpoint.
    size_t policyRequests() const {
        size_t count = 0;
        for (const auto& request : requests())
            count += pathOf(request) == kPolicyPath;
        return count;
    }
    // Counts exact occurrences of the line logged when a policy check fails and the fail default
    // is applied.
    size_t failLines() const { return log_->count("PreToolUse policy check failed; applying fail-default=<private>"); }

    std::shared_ptr<platform::CapturingLogSink> log_ = std::make_shared<platform::CapturingLogSink>();
};

// Three cases: no saved state, a saved s-1 with an empty run id, and an unknown session. Each
// proceeds without requests or log lines, and span_count stays 4.
TEST_F(ToolUseDecisionTest, ASessionWithoutARunIsNotGoverned) {
    EXPECT_EQ(EventRouter::route(bash("rm -rf /"), unconfigured()), Outcome::proceed());
    saved("s-1", "");
    EXPECT_EQ(EventRouter::route(bash("rm -rf /"), unconfigured()), Outcome::proceed());
    EXPECT_EQ(EventRouter::route(bash("rm -rf /", "s-2"), unconfigured()), Outcome::proceed());
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(log_->entries().empty());
    EXPECT_EQ(reloaded().span_count, 4);
}

TEST_F(ToolUseDecisionTest, AGuardBlockDeniesWithoutAskingTheControlPlane) {
    saved();
    // client() with default arguments has a slug, yet a guard block returns before any policy
    // request.
    const Outcome outcome = EventRouter::route(bash("git push --force origin main"), client());
    EXPECT_EQ(outcome, deny("Tervix guard: Force push to protected branch blocked: git push --force origin main"));
    // The deny renders as hookSpecificOutput with permissionDecision and its reason.
    EXPECT_EQ(
        outcome.renderJSON(),
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
        R"("permissionDecisionReason":"Tervix guard: Force push to protected branch blocked: git push --force origin main"}})");
    EXPECT_EQ(policyRequests(), 0u);
    const auto recorded = steps();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["step_name"], "hook:guard_decision:deny");
    EXPECT_EQ(recorded[0]["position"], 4);
    EXPECT_EQ(recorded[0]["output"],
              (Json{{"kind", "guard_decision"},
                    {"source", "hook"},
                    {"session_id", "s-1"},
                    {"tool_name", "Bash"},
                    {"action", "deny"},
                    {"violations", {"Force push to protected branch blocked: git push --force origin main"}},
                    {"rule", "git_safety"},
                    {"timestamp", now()}}));
    EXPECT_EQ(reloaded().span_count, 5);
}

TEST_F(ToolUseDecisionTest, AGuardDecisionInAStaleDailySessionStaysInTheLoadedRun) {
    // Started 24 hours ago in a daily session, so routing first tries to move to a new daily run.
    SessionState state = saved();
    state.started_at = platform::iso8601::withMilliseconds(clock_.now() - std::chrono::hours(24));
    state.is_daily_session = true;
    ASSERT_TRUE(SessionStore::save(state));
    // The move fails at loading; a day's run offered after that must not take the decision.
    http().push(answer(503));
    http().push(answer(201, R"({"run_id":"day-new","workflow_id":"wf","started_at":")" + now() + R"("})"));
    http().push(answer(200));

    // Three answers are queued but only two requests happen: the daily move gets 503, and the step
    // post receives the 201 body naming day-new. The run id must stay run-1.
    const Outcome outcome = EventRouter::route(bash("git push --force origin main"), client());
    EXPECT_EQ(outcome, deny("Tervix guard: Force push to protected branch blocked: git push --force origin main"));
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(pathOf(sent[0]), "/api/v1/observe/runs/daily/");
    EXPECT_EQ(pathOf(sent[1]), "/api/v1/observe/runs/run-1/steps/");
    EXPECT_EQ(bodyOf(sent[1])["steps"][0]["step_name"], "hook:guard_decision:deny");
    EXPECT_EQ(bodyOf(sent[1])["steps"][0]["position"], 4);
    EXPECT_EQ(reloaded().run_id, "run-1");
    EXPECT_EQ(reloaded().span_count, 5);
}

TEST_F(ToolUseDecisionTest, ThePolicyAnswerDecidesAfterTheGuard) {
    struct Case {
        const char* command;
        const char* reply;
        Outcome expected;
        std::vector<Json> decisions;
    };
    // Actions match case-insensitively. A block with an empty reason falls back to "Policy
    // violation", and a warn with no reason to "Policy warning". Allow and the unrecognised
    // "escalate" both proceed with no step.
    const Case cases[] = {
        {"ls",
         R"({"action":"BLOCK","reason":""})",
         deny("Tervix policy blocked: Policy violation"),
         {{"hook:guard_decision:policy_block", 4, "policy_block", "server-side", {"Policy violation"}}}},
        {"ls",
         R"({"action":"warn","reason":"over budget"})",
         ask("Policy warning: over budget"),
         {{"hook:guard_decision:policy_warn", 4, "policy_warn", "server-side", {"over budget"}}}},
        {"ls",
         R"({"action":"Warn"})",
         ask("Policy warning: Policy warning"),
         {{"hook:guard_decision:policy_warn", 4, "policy_warn", "server-side", {"Policy warning"}}}},
        {"ls", R"({"action":"allow","reason":"fine"})", Outcome::proceed(), {}},
        {"ls", R"({"action":"escalate"})", Outcome::proceed(), {}},
        // Earlier asks are dropped on a block, though their step stays recorded.
        {kWarnCommand,
         R"({"action":"block","reason":"no"})",
         deny("Tervix policy blocked: no"),
         {{"hook:guard_decision:ask", 4, "ask", "destructive_command", {kWarnMessage}},
          {"hook:guard_decision:policy_block", 5, "policy_block", "server-side", {"no"}}}},
        {kWarnCommand,
         R"({"action":"warn","reason":"r"})",
         ask(std::string(kWarnMessage) + "; Policy warning: r"),
         {{"hook:guard_decision:ask", 4, "ask", "destructive_command", {kWarnMessage}},
          {"hook:guard_decision:policy_warn", 5, "policy_warn", "server-side", {"r"}}}},
    };
    for (const Case& c : cases) {
        resetHttp();
        saved();
        // The warn command first posts its guard-ask step, so an extra answer is queued ahead of
        // the policy reply.
        if (std::string_view(c.command) == kWarnCommand) http().push(answer(200));
        http().push(answer(200, c.reply));
        // Answers the policy decision's step post.
        http().push(answer(200));
        EXPECT_EQ(EventRouter::route(bash(c.command), client()), c.expected) << c.reply;
        EXPECT_EQ(decisions(), c.decisions) << c.reply;
        // span_count starts at 4 and gains one per recorded decision.
        EXPECT_EQ(reloaded().span_count, 4 + static_cast<std::int64_t>(c.decisions.size()));
        ASSERT_EQ(policyRequests(), 1u);
        for (const auto& request : requests()) {
            if (pathOf(request) == kPolicyPath) {
                // agent_id is the run id and workflow_name is "tool:" followed by the tool name.
                EXPECT_EQ(request.body,
                          R"({"agent_id":"run-1","agent_name":"claude-code","workflow_name":"tool:Bash"})");
            }
        }
    }
    // An answered check never logs the fail-default line, whatever its action.
    EXPECT_EQ(failLines(), 0u);
}

TEST_F(ToolUseDecisionTest, AFailedPolicyCheckAppliesTheFailDefault) {
    struct Case {
        const char* failDefault;
        Outcome expected;
    };
    // A deny default replaces the guard's ask outright, ask appends kFailAsk to it, and allow
    // leaves only the guard's ask.
    const Case cases[] = {
        {"deny", deny(kFailClosed)},
        {"ask", ask(std::string(kWarnMessage) + "; " + kFailAsk)},
        {"allow", ask(kWarnMessage)},
    };
    size_t lines = 0;
    for (const Case& c : cases) {
        // Both a transport error and a 401 answer count as a failed check.
        for (const platform::FakeHttpAnswer& failure : {testing::failure("connection refused"), answer(401)}) {
            resetHttp();
            saved();
            http().push(answer(200));  // the guard warning's step
            http().push(failure);
            EXPECT_EQ(EventRouter::route(bash(kWarnCommand), client("team", c.failDefault)), c.expected)
                << c.failDefault;
            // Only the guard warning is recorded; the fail default never is.
            EXPECT_EQ(
                decisions(),
                (std::vector<Json>{{"hook:guard_decision:ask", 4, "ask", "destructive_command", {kWarnMessage}}}));
            // Each failed check logs the line exactly once.
            EXPECT_EQ(failLines(), ++lines);
        }
    }
    // The fail line is logged at error level under this subsystem and category.
    const auto entry = log_->entries().back();
    EXPECT_EQ(entry.level, platform::LogLevel::Error);
    EXPECT_EQ(entry.subsystem, "dev.tervix.setup");
    EXPECT_EQ(entry.category, "hook.router");

    // Without a slug the control plane is never asked, so no default applies.
    resetHttp();
    saved();
    // An empty slug skips the policy check, so even a deny default never applies and nothing is
    // logged.
    EXPECT_EQ(EventRouter::route(bash("ls"), client("", "deny")), Outcome::proceed());
    EXPECT_EQ(policyRequests(), 0u);
    EXPECT_EQ(failLines(), lines);
}

TEST_F(ToolUseDecisionTest, TheSessionsFileCountAsksNearAndPastItsLimits) {
    const std::string yarnLock = "/repo/yarn.lock";
    // The guard's message for yarn.lock under default config; the last case expects exactly this
    // text.
    const std::string warnMessage =
        RuleEvaluator::checkToolUse("Write", {{"file_path", yarnLock}}, GuardConfig::defaults(), "/repo").message;
    ASSERT_FALSE(warnMessage.empty());
    struct Case {
        int listed;
        Json guard;
        Json event;
        std::optional<std::string> text;
        std::string rule;
    };
    // With the default limit of 50, the new file makes 51 and asks. A count of exactly 20 warns,
    // but 21 does not. An already-listed path (f7), zero limits, the lowercase "write" tool and an
    // empty path all proceed.
    const Case cases[] = {
        {50, Json::object(), write("/repo/new.txt"), "Session has modified 51 files (limit: 50)", "session_scope"},
        {60, Json::object(), write("/repo/new.txt", "Edit"), "Session has modified 61 files (limit: 50)",
         "session_scope"},
        {19, Json::object(), write("/repo/new.txt"), "Session has modified 20 files \u2014 approaching limit",
         "session_scope"},
        {20, Json::object(), write("/repo/new.txt"), std::nullopt, ""},
        {50, Json::object(), write("/repo/f7"), std::nullopt, ""},
        {50, {{"max_file_changes", 0}, {"warn_file_changes", 0}}, write("/repo/new.txt"), std::nullopt, ""},
        {19, {{"max_file_changes", 0}, {"warn_file_changes", 0}}, write("/repo/new.txt"), std::nullopt, ""},
        {50, Json::object(), write("/repo/new.txt", "write"), std::nullopt, ""},
        {50, Json::object(), write(""), std::nullopt, ""},
        // A guard warning skips the session checks: only its own message asks.
        {50, Json::object(), write(yarnLock), warnMessage, "file_protection"},
    };
    for (const Case& c : cases) {
        resetHttp();
        writeUserGuard(c.guard);
        SessionState state = saved();
        // Fills f0 to f(listed-1), so "/repo/f7" is already in the list whenever listed exceeds 7.
        for (int i = 0; i < c.listed; ++i)
            state.modified_files.push_back("/repo/f" + std::to_string(i));
        ASSERT_TRUE(SessionStore::save(state));
        const std::string label = c.event.dump();
        EXPECT_EQ(EventRouter::route(c.event, client("")), c.text ? ask(*c.text) : Outcome::proceed()) << label;
        const auto recorded = decisions();
        ASSERT_EQ(recorded.size(), c.text ? 1u : 0u) << label;
        if (c.text) {
            EXPECT_EQ(recorded[0], (Json{"hook:guard_decision:ask", 4, "ask", c.rule, {*c.text}})) << label;
        }
        // A PreToolUse never appends to modified_files, even when it proceeds.
        EXPECT_EQ(reloaded().modified_files.size(), static_cast<size_t>(c.listed)) << label;
    }
}

TEST_F(ToolUseDecisionTest, ATeammatesChangeToTheSameFileAsksBeforeThePolicyWarning) {
    // A peer session in the same project dir "/p" lists "/p//a.txt", which the later "/p/./a.txt/"
    // write must match once both paths are normalised; "/q/b.txt" must not.
    SessionState peer = saved("peer", "run-peer", "/p");
    peer.modified_files = {"/q/b.txt", "/p//a.txt"};
    ASSERT_TRUE(SessionStore::save(peer));
    SessionState own = saved("s-1", "run-1", "/p");
    own.is_cowork = true;
    ASSERT_TRUE(SessionStore::save(own));

    // First answer for the conflict step post, then the policy reply.
    http().push(answer(200));
    http().push(answer(200, R"({"action":"warn","reason":"over budget"})"));
    // The conflict message keeps the path as the event wrote it, and the policy warning follows
    // it.
    EXPECT_EQ(EventRouter::route(write("/p/./a.txt/"), client()),
              ask("Cowork conflict: teammate already modified /p/./a.txt/; Policy warning: over budget"));
    EXPECT_EQ(decisions(), (std::vector<Json>{
                               {"hook:guard_decision:ask",
                                4,
                                "ask",
                                "cowork_conflict",
                                {"Cowork conflict: teammate already modified /p/./a.txt/"}},
                               {"hook:guard_decision:policy_warn", 5, "policy_warn", "server-side", {"over budget"}},
                           }));

    // Another file, conflict detection off, or a session that is not a Cowork one: no conflict.
    const auto noConflict = [&](const Json& event) {
        resetHttp();
        EXPECT_EQ(EventRouter::route(event, client("")), Outcome::proceed()) << event.dump();
        EXPECT_TRUE(decisions().empty());
    };
    noConflict(write("/p/c.txt"));
    // Turning off detect_file_conflicts stops the conflict even for the matching path.
    writeUserGuard({{"detect_file_conflicts", false}});
    noConflict(write("/p/a.txt"));
    writeUserGuard(Json::object());
    // A session not marked cowork is never checked against teammates.
    own.is_cowork = false;
    ASSERT_TRUE(SessionStore::save(own));
    noConflict(write("/p/a.txt"));
}

// The hook's reply deadline already spent: nothing more is sent, and the guard and the fail
// default still decide.
TEST_F(ToolUseDecisionTest, ASpentReplyDeadlineSendsNothingButStillDecides) {
    // Backdates the hook's start by the full PreToolUse timeout, so the reply deadline has already
    // passed.
    started_ = clock_.now() - ReplyDeadline::agentTimeout("PreToolUse");
    saved();
    // Queued but never used, since nothing is sent after the deadline.
    http().push(answer(200, R"({"action":"block"})"));
    EXPECT_EQ(EventRouter::route(bash("git push --force origin main"), client("team", "deny")),
              deny("Tervix guard: Force push to protected branch blocked: git push --force origin main"));
    // With no time left the check counts as failed, so the deny default applies. This and the ask
    // case below are the two fail lines.
    EXPECT_EQ(EventRouter::route(bash("ls"), client("team", "deny")), deny(kFailClosed));
    EXPECT_EQ(EventRouter::route(bash(kWarnCommand), client("team", "ask")),
              ask(std::string(kWarnMessage) + "; " + kFailAsk));
    // A session with no saved state proceeds before any policy logic runs.
    EXPECT_EQ(EventRouter::route(bash("ls", "new-session"), client("team", "deny")), Outcome::proceed());
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(failLines(), 2u);
}

}  // namespace
}  // namespace tool_use_decision_test
}  // namespace tervix
