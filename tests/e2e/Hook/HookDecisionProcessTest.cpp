// tvx-hook answering tool uses as Claude Code runs it: a process per event against a control
// plane on loopback, a closed port, and a peer that accepts connections and never answers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <future>

#include "Hook/Sessions/SessionStore.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Clock.h"
#include "Platform/Time/Iso8601.h"
#include "Shared/DeviceIdentity.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/LongCommands.h"
#include "tests/support/PlantedFiles.h"
#include "tests/support/SeededSession.h"
#include "tests/support/StallingServer.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace hook_decision_process_test {
namespace {
using Json = platform::json::Value;
using testing::FixtureReply;

// Policy route; tests count the requests made to it to tell whether the control plane was asked.
constexpr const char* kPolicyPath = "/api/v1/observe/policy-check/";
// Steps and spans routes for run-1, the run that seed gives every session.
constexpr const char* kStepsPath = "/api/v1/observe/runs/run-1/steps/";
constexpr const char* kSpansPath = "/api/v1/observe/runs/run-1/spans/";
// Command that the local guard refuses as a force push to a protected branch.
constexpr const char* kForcePush = "git push --force origin main";
// Exact guard deny: the reason is the guard label followed by the violation text, which ends with
// the full command.
constexpr const char* kGuardDeny =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
    R"("permissionDecisionReason":"Tervix guard: Force push to protected branch blocked: git push --force origin main"}})";
// Deny returned when the policy check gets no answer and the fail default is deny; the reason
// names the setting that overrides it.
constexpr const char* kFailClosedDeny =
    "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
    "\"permissionDecisionReason\":\"Tervix policy check failed and tenant default is deny \u2014 controlplane is "
    "unreachable. Configure [claude-code] policy_check_fail_default=allow to override.\"}}";
// Reply for kill -9 1 when the fail default is ask: the guard's warning and the failure note are
// joined in additionalContext, and the decision is ask.
constexpr const char* kWarnThenFailAsk =
    R"({"hookSpecificOutput":{"additionalContext":"Tervix: Potentially dangerous command: kill -9 1; )"
    R"(Policy check failed (controlplane unreachable); proceeding requires confirmation.",)"
    R"("hookEventName":"PreToolUse","permissionDecision":"ask"}})";
// Reply when the tool may go ahead.
constexpr const char* kContinue = R"({"continue":true})";
// Error line logged once per policy check that got no answer; the fail default appears as
// <private>, not as its value.
constexpr const char* kFailLine = "PreToolUse policy check failed; applying fail-default=<private>";

FixtureReply reply(int status, std::string body) {
    FixtureReply out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

// PreToolUse event for a Bash command in the given session.
std::string bash(const std::string& session, const std::string& command) {
    return platform::json::dumpCompactPlain({{"hook_event_name", "PreToolUse"},
                                             {"session_id", session},
                                             {"tool_name", "Bash"},
                                             {"tool_input", {{"command", command}}}});
}

// `filter` of jq applied to `json`, as raw text.
std::string jq(const std::string& filter, const std::string& json) {
    // Only stdout is returned and jq's exit code is not checked, so a bad filter shows up as a
    // mismatched string.
    testing::ChildOptions options;
    options.input = json;
    return testing::runChild({"jq", "-j", filter}, options).out;
}

class HookDecisionProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Steps and spans always answer 200 with an empty object; tests that need a policy check
        // route it themselves.
        server_.route(kStepsPath, reply(200, "{}"));
        server_.route(kSpansPath, reply(200, "{}"));
    }

    // A session with a run, as an earlier start left it.
    static void seed(const std::string& session) { (void)testing::seedSession(session, "run-1"); }

    // Sandbox environment plus the URL and key-env, then any extra variables. For example, passing
    // TERVIX_AGENT_SLUG=team supplies the slug without which the policy check is skipped.
    std::vector<std::string> env(const std::string& url, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> out = sandbox_.childEnvironment();
        out.push_back("TERVIX_API_URL=" + url);
        out.push_back("TERVIX_API_KEY=key-env");
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    // One hook process per event under the claude-code profile, with the event JSON on standard
    // input.
    static testing::ChildResult hook(const std::string& input, const std::vector<std::string>& env) {
        testing::ChildOptions options;
        options.env = env;
        options.input = input;
        return testing::runChild({tervix::testing::binDir() + "/tvx-hook", "--profile", "claude-code"}, options);
    }

    // Counts hook.router Error entries whose message is exactly kFailLine; each matching bool adds
    // 1.
    static size_t failLines() {
        size_t count = 0;
        for (const auto& entry : platform::readLogStore()) {
            count += entry.category == "hook.router" && entry.level == platform::LogLevel::Error &&
                     entry.message == kFailLine;
        }
        return count;
    }

    testing::Sandbox sandbox_;
    testing::FixtureControlPlane server_;
};

// The guard refuses the force push before any policy check, and records one step naming rule
// git_safety and the violation.
TEST_F(HookDecisionProcess, AGuardBlockIsDeniedAndRecordedWithoutAPolicyCheck) {
    seed("s-1");
    const auto result = hook(bash("s-1", kForcePush), env(server_.baseUrl(), {"TERVIX_AGENT_SLUG=team"}));
    EXPECT_EQ(result.out, kGuardDeny);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(server_.requestsTo(kPolicyPath).empty());
    const auto steps = server_.requestsTo(kStepsPath);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(jq(R"([.steps[0].step_name, .steps[0].output.rule, .steps[0].output.violations[0]] | join("|"))",
                 steps[0].body),
              std::string("hook:guard_decision:deny|git_safety|Force push to protected branch blocked: ") + kForcePush);
}

// An ordinary long command, a heredoc of 200 downloads, is passed by the guard and answered by
// the control plane; it was once denied when its test ran out of time.
TEST_F(HookDecisionProcess, ALongHeredocOfDownloadsPassesTheGuard) {
    seed("s-1");
    // Policy allows, so continue shows the guard let the 200-line heredoc through; the control
    // plane is asked exactly once.
    server_.route(kPolicyPath, reply(200, R"({"action":"allow"})"));
    const auto result =
        hook(bash("s-1", testing::curlHeredoc(200)), env(server_.baseUrl(), {"TERVIX_AGENT_SLUG=team"}));
    EXPECT_EQ(result.out, kContinue);
    EXPECT_EQ(server_.requestsTo(kPolicyPath).size(), 1u);
}

// A warn answer becomes ask, with the reason as context.
TEST_F(HookDecisionProcess, ThePolicyCheckAsksTheControlPlaneWithTheRunAndToolOnly) {
    seed("s-1");
    server_.route(kPolicyPath, reply(200, R"({"action":"warn","reason":"over budget"})"));
    const auto result = hook(bash("s-1", "ls"), env(server_.baseUrl(), {"TERVIX_AGENT_SLUG=team"}));
    EXPECT_EQ(jq(".hookSpecificOutput | [.permissionDecision, .additionalContext] | join(\"|\")", result.out),
              "ask|Tervix: Policy warning: over budget");
    const auto checks = server_.requestsTo(kPolicyPath);
    ASSERT_EQ(checks.size(), 1u);
    // The check sends only the run id as agent_id, the profile name and tool:Bash, never the
    // command itself.
    EXPECT_EQ(checks[0].body, R"({"agent_id":"run-1","agent_name":"claude-code","workflow_name":"tool:Bash"})");
    EXPECT_EQ(checks[0].header("X-Tvx-Key"), "key-env");
    const auto steps = server_.requestsTo(kStepsPath);
    ASSERT_EQ(steps.size(), 1u);
    // The warn is recorded at position 0 with rule server-side.
    EXPECT_EQ(jq(".steps[0] | [.step_name, .position, .output.rule] | map(tostring) | join(\"|\")", steps[0].body),
              "hook:guard_decision:policy_warn|0|server-side");
}

// Real back-off against a closed port (1 s, then 2 s); the cases run side by side.
TEST_F(HookDecisionProcess, AnUnreachablePolicyCheckAppliesTheFailDefault) {
    // The reachable fixture answers 401; only the last case uses it.
    server_.route(kPolicyPath, reply(401, R"({"detail":"bad key"})"));
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    struct Case {
        std::string url;
        std::string failDefault;
        std::string command;
        std::string expected;
    };
    // The fail default is read ignoring case and surrounding spaces, since " DENY " acts as deny.
    // Ask with a dangerous command gives the combined warning, allow gives continue, and a 401
    // counts as no answer.
    const std::vector<Case> cases = {
        {closed, "deny", "ls", kFailClosedDeny},
        {closed, " DENY ", "ls", kFailClosedDeny},
        {closed, "ask", "kill -9 1", kWarnThenFailAsk},
        {closed, "allow", "ls", kContinue},
        {server_.baseUrl(), "deny", "ls", kFailClosedDeny},  // a 401 is no answer either
    };
    // Each case runs on its own thread so the back-off waits overlap; distinct session ids keep
    // the saved states apart.
    std::vector<std::future<testing::ChildResult>> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string session = "s-" + std::to_string(i);
        seed(session);
        const auto environment =
            env(cases[i].url, {"TERVIX_AGENT_SLUG=team", "TERVIX_POLICY_CHECK_FAIL_DEFAULT=" + cases[i].failDefault});
        runs.push_back(
            std::async(std::launch::async, [=] { return hook(bash(session, cases[i].command), environment); }));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto result = runs[i].get();
        EXPECT_EQ(result.out, cases[i].expected) << cases[i].failDefault;
        EXPECT_EQ(result.exitCode, 0);
    }
    // One failure line per case, the 401 case included.
    EXPECT_EQ(failLines(), cases.size());
    // Only the 401 case reaches the fixture, and it is sent once, so a 401 is not retried.
    EXPECT_EQ(server_.requestsTo(kPolicyPath).size(), 1u);

    // Without a slug the control plane is never asked and nothing is logged.
    seed("no-slug");
    // Without TERVIX_AGENT_SLUG the answer is continue even with fail default deny and an
    // unreachable URL.
    EXPECT_EQ(hook(bash("no-slug", "ls"), env(closed, {"TERVIX_POLICY_CHECK_FAIL_DEFAULT=deny"})).out, kContinue);
    EXPECT_EQ(failLines(), cases.size());
}

// The one test with the real reply deadline: a peer that accepts and never answers holds
// every call, yet each verdict is made in time for the agent's 5 s time-out: the calls end
// before it is due at 4 s, counted from before the process started. What follows them, the
// state's save and the reply's write, is the file system's and is not timed (a loaded disk can
// stall a rename for seconds).
TEST_F(HookDecisionProcess, AControlPlaneThatNeverAnswersCannotDelayTheVerdict) {
    // Accepts connections and never answers, so each call against it ends only on the hook's own
    // deadline.
    testing::StallingServer silent(testing::StallingServer::Mode::Silent);
    // An enrolled device whose agent configuration never comes: the local guard still denies.
    const std::string identity = sandbox_.hostPath(std::string(DeviceIdentity::kIdentityFile));
    // The identity's api_url is the silent peer too, so the agent-configuration fetch stalls as
    // well.
    testing::writeFile(
        identity,
        platform::json::dumpCompact({{"device_token", "tok"}, {"tenant_slug", "acme"}, {"api_url", silent.baseUrl()}}));
    ::chmod(identity.c_str(), 0644);

    struct Case {
        std::vector<std::string> env;
        std::string command;
        std::string expected;
    };
    // The last case has no URL or key in its environment and depends on the enrolled identity
    // alone.
    const std::vector<Case> cases = {
        {env(silent.baseUrl(), {"TERVIX_AGENT_SLUG=team"}), kForcePush, kGuardDeny},
        {env(silent.baseUrl(), {"TERVIX_AGENT_SLUG=team", "TERVIX_POLICY_CHECK_FAIL_DEFAULT=deny"}), "ls",
         kFailClosedDeny},
        {env(silent.baseUrl(), {"TERVIX_AGENT_SLUG=team", "TERVIX_POLICY_CHECK_FAIL_DEFAULT=ask"}), "kill -9 1",
         kWarnThenFailAsk},
        {env(silent.baseUrl(), {"TERVIX_AGENT_SLUG=team", "TERVIX_POLICY_CHECK_FAIL_DEFAULT=allow"}), "ls", kContinue},
        {sandbox_.childEnvironment(), kForcePush, kGuardDeny},
    };
    // Each future pairs the result with the time read just before its child started, which is
    // where the 4 s bound counts from.
    std::vector<std::future<std::pair<testing::ChildResult, platform::TimePoint>>> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string session = "s-" + std::to_string(i);
        seed(session);
        const std::string input = bash(session, cases[i].command);
        const auto environment = cases[i].env;
        runs.push_back(std::async(std::launch::async, [input, environment] {
            const auto start = platform::systemClock().now();
            return std::make_pair(hook(input, environment), start);
        }));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto [result, start] = runs[i].get();
        EXPECT_EQ(result.out, cases[i].expected) << i;
        EXPECT_EQ(result.exitCode, 0) << i;
        // The end of the process's last logged call must fall before start plus 4 s, both in the
        // same ISO 8601 millisecond form.
        EXPECT_LT(testing::lastCallEnded(ActivityLog::Component::Hook, result.pid),
                  platform::iso8601::withMilliseconds(start + std::chrono::seconds(4)))
            << i;
    }
    // Every case opened at least one connection to the silent peer.
    EXPECT_GE(silent.connections(), static_cast<int>(cases.size()));
    // Three failure lines, from the deny, ask and allow cases; the two guard denies never reach a
    // policy check.
    EXPECT_EQ(failLines(), 3u);
}

// Five events other than PreToolUse, each answered with continue; their spans and steps are read
// back in arrival order.
TEST_F(HookDecisionProcess, ToolSubagentAndTeammateEventsReportSpansAndSteps) {
    seed("s-1");
    // Adds the event name and session to the given fields and requires the reply to be continue.
    const auto send = [&](const std::string& name, Json extra) {
        extra["hook_event_name"] = name;
        extra["session_id"] = "s-1";
        EXPECT_EQ(hook(platform::json::dumpCompactPlain(extra), env(server_.baseUrl())).out, kContinue) << name;
    };
    send("PostToolUse",
         {{"tool_name", "Write"}, {"tool_input", {{"file_path", "/repo/a.txt"}}}, {"tool_response", Json::object()}});
    send("PostToolUseFailure", {{"tool_name", "Bash"}, {"error", "exit 1"}});
    send("SubagentStart", {{"agent_id", "a1"}, {"agent_type", "reviewer"}});
    send("SubagentStop", {{"agent_id", "a1"}});
    send("TeammateIdle", Json::object());

    std::string names;
    for (const auto& request : server_.requestsTo(kSpansPath))
        names += jq(R"(.spans[0] | "\(.name) \(.kind) \(.status);")", request.body);
    // Each span is reported as name, kind and status; a failed tool reports error.
    EXPECT_EQ(names, "Write tool ok;Bash tool error;subagent:unknown agent ok;teammate_idle custom ok;");
    std::string positions;
    for (const auto& request : server_.requestsTo(kStepsPath))
        positions += jq(R"(.steps[0] | "\(.step_name)@\(.position);")", request.body);
    // No step arrives at positions 2 or 5, and the last step is at 6, one below the final
    // span_count of 7.
    EXPECT_EQ(positions,
              "hook:tool_use:Write@0;hook:tool_failure@1;hook:subagent_start@3;hook:subagent_stop@4;"
              "hook:teammate_idle@6;");
    const auto state = SessionStore::load("s-1");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->span_count, 7);
    EXPECT_EQ(state->modified_files, std::vector<std::string>{"/repo/a.txt"});
    // The session ends up marked cowork, with its own id as the cowork session id.
    EXPECT_TRUE(state->is_cowork);
    EXPECT_EQ(state->cowork_session_id, "s-1");
}

// A FIFO left at the log store by another user and a FIFO as the repository's guard file: no
// open waits on them, and the deny that the control plane's failure calls for still comes in time.
TEST_F(HookDecisionProcess, FifosAtTheLogStoreAndTheGuardFileCannotHoldTheVerdict) {
    // Repository whose guard file is a FIFO; the seeded session uses it as its directory.
    testing::TempDir repo;
    ASSERT_TRUE(testing::plant(testing::Planted::fifo, repo / ".tervix/guard.json"));
    // This user's log store file is replaced by a FIFO as well.
    ASSERT_TRUE(testing::plant(testing::Planted::fifo, platform::logStoreFile(::geteuid())));
    (void)testing::seedSession("s-1", "run-1", repo.path());
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());

    // Read before the child starts, so the 4 s bound includes process start-up.
    const auto start = platform::systemClock().now();
    const auto result =
        hook(bash("s-1", "ls"), env(closed, {"TERVIX_AGENT_SLUG=team", "TERVIX_POLICY_CHECK_FAIL_DEFAULT=deny"}));
    EXPECT_EQ(result.out, kFailClosedDeny);
    EXPECT_EQ(result.exitCode, 0) << (result.timedOut ? "held past the run's bound, as by a wait on a FIFO"
                                                      : result.err);
    EXPECT_LT(testing::lastCallEnded(ActivityLog::Component::Hook),
              platform::iso8601::withMilliseconds(start + std::chrono::seconds(4)))
        << "the verdict is due a second before the agent's time-out for PreToolUse";
}

}  // namespace
}  // namespace hook_decision_process_test
}  // namespace tervix
