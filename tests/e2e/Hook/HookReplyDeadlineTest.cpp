// Every event tvx-hook is wired for, run as the coding agent runs it, against a control plane
// that opens runs but holds every report and policy check without answering: the calls end when
// the reply is due, a second before the agent's time-out, and not much earlier, so the event's
// own budget is what bounds them; the state is then saved and the reply written. One process per
// case, each waiting out real seconds; ctest runs the cases side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Hook/Entry/ReplyDeadline.h"
#include "Hook/Sessions/SessionStore.h"
#include "Platform/Json/Json.h"
#include "Platform/Time/Clock.h"
#include "Platform/Time/Iso8601.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/SeededSession.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace hook_reply_deadline_test {
namespace {
using namespace std::chrono_literals;
using testing::FixtureReply;

const std::string kProgram = tervix::testing::binDir() + "/tvx-hook";
constexpr const char* kSession = "s-deadline";
constexpr const char* kGuardText = "Tervix guard: Force push to protected branch blocked: git push --force origin main";

std::string todayUtc() {
    return platform::iso8601::date(platform::systemClock().now());
}

// Holds every request routed to it until the test ends: a peer that accepted the connection and
// never answers.
class Gate {
public:
    FixtureReply hold() {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, 120s, [this] { return open_; });
        FixtureReply reply;
        reply.body = "{}";
        return reply;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

enum class Seed { none, perSession, daily };

struct Case {
    std::string name;
    std::vector<std::string> args;  // after the program: the tool's mode and installed event
    std::string payload;            // "$T" stands for the transcript's path
    std::chrono::seconds timeout;   // the agent's time-out for the event
    Seed seed;
    std::string reply;
    std::int64_t minSpans;  // positions the saved state has taken at least
};

std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

const std::vector<std::string> kClaude = {"--profile", "claude-code"};
const std::vector<std::string> kCursor = {"--app", "cursor", "--profile", "cursor"};
std::vector<std::string> copilot(const std::string& event) {
    return {"--app", "copilot", "--profile", "copilot", "--event", event};
}

const std::string kClaudeDeny = R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
                                R"("permissionDecisionReason":")" +
                                std::string(kGuardText) + "\"}}";
const std::string kCursorDeny = R"({"agent_message":")" + std::string(kGuardText) +
                                R"(","permission":"deny","user_message":")" + kGuardText + "\"}";
const std::string kCopilotDeny =
    R"({"permissionDecision":"deny","permissionDecisionReason":")" + std::string(kGuardText) + "\"}";
constexpr const char* kContinue = R"({"continue":true})";
constexpr const char* kCursorAllow = R"({"permission":"allow"})";
constexpr const char* kCopilotAllow = R"({"permissionDecision":"allow"})";
constexpr const char* kForcePush = R"({"command":"git push --force origin main"})";

std::string claude(const std::string& event, const std::string& members = "") {
    return R"({"hook_event_name":")" + event + R"(","session_id":"s-deadline","cwd":"/w")" + members + "}";
}
std::string cursor(const std::string& event, const std::string& members = "") {
    return R"({"hook_event_name":")" + event + R"(","conversation_id":"s-deadline","workspace_roots":["/w"])" +
           members + "}";
}
// Copilot's camelCase payloads carry no event name.
std::string camel(const std::string& members) {
    return R"({"sessionId":"s-deadline","timestamp":1797277125786,"cwd":"/w")" + members + "}";
}

const Case kCases[] = {
    // Claude Code, the nine events of its hook entries.
    {"ClaudeSessionStart", kClaude, claude("SessionStart", R"(,"source":"startup")"), 10s, Seed::none, kContinue, 1},
    {"ClaudePreToolUse", kClaude,
     claude("PreToolUse", R"(,"tool_name":"Bash","tool_input":)" + std::string(kForcePush)), 5s, Seed::perSession,
     kClaudeDeny, 1},
    {"ClaudePostToolUse", kClaude,
     claude("PostToolUse", R"(,"tool_name":"Write","tool_input":{"file_path":"/w/a"},"tool_response":{})"), 10s,
     Seed::perSession, kContinue, 1},
    {"ClaudeSubagentStop", kClaude, claude("SubagentStop", R"(,"agent_id":"a1","agent_type":"review")"), 10s,
     Seed::perSession, kContinue, 1},
    {"ClaudeStop", kClaude, claude("Stop", R"(,"transcript_path":"$T")"), 30s, Seed::daily, kContinue, 1},
    {"ClaudeSessionEnd", kClaude, claude("SessionEnd", R"(,"transcript_path":"$T","reason":"exit")"), 30s, Seed::daily,
     kContinue, 1},
    {"ClaudeUserPromptSubmit", kClaude, claude("UserPromptSubmit", R"(,"prompt":"add a test")"), 5s, Seed::perSession,
     kContinue, 1},
    {"ClaudeNotification", kClaude, claude("Notification", R"(,"message":"waiting")"), 5s, Seed::perSession, kContinue,
     1},
    {"ClaudePreCompact", kClaude, claude("PreCompact", R"(,"trigger":"auto")"), 5s, Seed::perSession, kContinue, 1},
    // Cursor, every event its installer wires, bounded as the event it is routed as.
    {"CursorSessionStart", kCursor, cursor("sessionStart"), 10s, Seed::none, kCursorAllow, 1},
    {"CursorBeforeSubmitPrompt", kCursor, cursor("beforeSubmitPrompt", R"(,"prompt":"p")"), 5s, Seed::perSession,
     kContinue, 1},
    {"CursorPreToolUse", kCursor,
     cursor("preToolUse", R"(,"tool_name":"Bash","tool_input":)" + std::string(kForcePush)), 5s, Seed::perSession,
     kCursorDeny, 1},
    {"CursorPostToolUse", kCursor, cursor("postToolUse", R"(,"tool_name":"Write","tool_input":{"file_path":"/w/a"})"),
     10s, Seed::perSession, kCursorAllow, 1},
    {"CursorBeforeShellExecution", kCursor,
     cursor("beforeShellExecution", R"(,"command":"git push --force origin main")"), 5s, Seed::perSession, kCursorDeny,
     1},
    {"CursorAfterShellExecution", kCursor, cursor("afterShellExecution", R"(,"command":"ls")"), 10s, Seed::perSession,
     kCursorAllow, 1},
    // Allowed by the guard; only the held policy check stands before the reply.
    {"CursorBeforeMCPExecution", kCursor, cursor("beforeMCPExecution", R"(,"tool_name":"search","tool_input":"{}")"),
     5s, Seed::perSession, kCursorAllow, 0},
    {"CursorAfterAgentResponse", kCursor, cursor("afterAgentResponse", R"(,"text":"done")"), 5s, Seed::perSession,
     kCursorAllow, 1},
    {"CursorSubagentStart", kCursor, cursor("subagentStart", R"(,"task":"docs")"), 10s, Seed::perSession, kCursorAllow,
     1},
    {"CursorSubagentStop", kCursor, cursor("subagentStop"), 10s, Seed::perSession, kCursorAllow, 1},
    {"CursorStop", kCursor, cursor("stop"), 5s, Seed::perSession, kCursorAllow, 1},
    {"CursorSessionEnd", kCursor, cursor("sessionEnd"), 5s, Seed::perSession, kCursorAllow, 1},
    // Copilot, every event its installer wires, in the camelCase form those names get.
    {"CopilotSessionStart", copilot("sessionStart"), camel(R"(,"source":"new","initialPrompt":"Install the tool.")"),
     10s, Seed::none, kCopilotAllow, 1},
    {"CopilotUserPromptSubmitted", copilot("userPromptSubmitted"), camel(R"(,"prompt":"Install the tool.")"), 5s,
     Seed::perSession, kCopilotAllow, 1},
    {"CopilotPreToolUse", copilot("preToolUse"), camel(R"(,"toolName":"bash","toolArgs":)" + std::string(kForcePush)),
     5s, Seed::perSession, kCopilotDeny, 1},
    {"CopilotPostToolUse", copilot("postToolUse"),
     camel(R"(,"toolName":"bash","toolArgs":{"command":"ls"},"toolResult":{"resultType":"success",)"
           R"("textResultForLlm":"a"})"),
     10s, Seed::perSession, kCopilotAllow, 1},
    {"CopilotPostToolUseFailure", copilot("postToolUseFailure"),
     camel(R"(,"toolName":"bash","toolArgs":{"command":"false"},"error":"exit 1")"), 10s, Seed::perSession,
     kCopilotAllow, 1},
    {"CopilotSubagentStart", copilot("subagentStart"), camel(R"(,"transcriptPath":"$T","agentName":"docs")"), 10s,
     Seed::perSession, kCopilotAllow, 1},
    {"CopilotSubagentStop", copilot("subagentStop"),
     camel(R"(,"transcriptPath":"$T","agentName":"docs","stopReason":"end_turn")"), 10s, Seed::perSession,
     kCopilotAllow, 1},
    {"CopilotAgentStop", copilot("agentStop"),
     camel(R"(,"transcriptPath":"$T","stopReason":"end_turn","stop_hook_active":false)"), 30s, Seed::daily,
     R"({"decision":"allow"})", 1},
    {"CopilotSessionEnd", copilot("sessionEnd"), camel(R"(,"reason":"complete")"), 30s, Seed::daily, kCopilotAllow, 1},
    {"CopilotNotification", copilot("notification"),
     camel(R"(,"hook_event_name":"Notification","message":"Shell completed","notification_type":"shell_completed")"),
     5s, Seed::perSession, kCopilotAllow, 1},
};

// Every report and policy check; only run openings are answered.
constexpr std::array<const char*, 5> kHeld = {"/api/v1/observe/runs/run-1/steps/", "/api/v1/observe/runs/run-1/spans/",
                                              "/api/v1/observe/runs/run-1/llm-calls/",
                                              "/api/v1/observe/runs/run-1/complete/", "/api/v1/observe/policy-check/"};

class HookReplyDeadline : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const std::string run = R"({"run_id":"run-1","workflow_id":"wf","started_at":"x"})";
        FixtureReply opened;
        opened.body = run;
        plane_.route("/api/v1/observe/runs/start/", opened);
        opened.body = R"({"run_id":"run-1","workflow_id":"wf","date":")" + todayUtc() + R"(","created":true})";
        plane_.route("/api/v1/observe/runs/daily/", opened);
        for (const char* path : kHeld) {
            plane_.route(path, [this](const testing::RecordedRequest&) { return gate_.hold(); });
        }
    }
    // The held requests are let go before the control plane stops.
    void TearDown() override { gate_.open(); }

    std::string transcript() const {
        const std::string path = files_ / "transcript.jsonl";
        testing::writeFile(path, R"({"type":"assistant","timestamp":")" + todayUtc() +
                                     R"(T10:00:02.000Z","message":{"id":"msg_01","model":"claude-sonnet-4-5-20250929",)"
                                     R"("content":[{"type":"text","text":"Done."}],)"
                                     R"("usage":{"input_tokens":1200,"output_tokens":80}}})"
                                     "\n");
        return path;
    }

    testing::Sandbox sandbox_;
    testing::TempDir files_;
    Gate gate_;
    testing::FixtureControlPlane plane_;
};

TEST_P(HookReplyDeadline, AControlPlaneThatNeverAnswersCannotDelayTheReply) {
    const Case& c = GetParam();
    if (c.seed != Seed::none) {
        SessionState state = testing::seedSession(kSession, "run-1", "/w");
        state.is_daily_session = c.seed == Seed::daily;
        ASSERT_TRUE(SessionStore::save(state));
    }
    std::string payload = c.payload;
    if (const auto at = payload.find("$T"); at != std::string::npos) payload.replace(at, 2, transcript());

    testing::ChildOptions options;
    options.env = sandbox_.childEnvironment();
    for (const std::string& extra : {"TERVIX_API_URL=" + plane_.baseUrl(), std::string("TERVIX_API_KEY=key-env"),
                                     std::string("TERVIX_AGENT_SLUG=team")})
        options.env.push_back(extra);
    options.input = payload;
    options.timeout = 60s;
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());

    const auto start = platform::systemClock().now();
    const auto result = testing::runChild(argv, options);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.reply);
    EXPECT_TRUE(
        std::any_of(kHeld.begin(), kHeld.end(), [this](const char* path) { return !plane_.requestsTo(path).empty(); }));
    // Each call's activity line is stamped as it ends. The last one, where the held call was cut,
    // came before the reply was due, counted from before the process started (its start and
    // scheduling count against the hook), and held to the event's own budget, not cut short of
    // it. The state save and the reply's write that follow are the file system's: behind another
    // program's writeback a rename over the state file has waited seconds, a stall no deadline
    // of the hook's can bound, so the whole run's length is not what is timed here.
    const std::string lastEnded = testing::lastCallEnded(ActivityLog::Component::Hook);
    using platform::iso8601::withMilliseconds;
    EXPECT_LT(lastEnded, withMilliseconds(start + c.timeout - ReplyDeadline::kReplyMargin));
    EXPECT_GT(lastEnded, withMilliseconds(start + c.timeout - 2s));

    const auto state = SessionStore::load(kSession);
    ASSERT_TRUE(state) << "the session state was not saved";
    EXPECT_EQ(state->run_id, "run-1");
    EXPECT_GE(state->span_count, c.minSpans);
    if (c.seed == Seed::daily && payload.find("transcript") != std::string::npos) {
        EXPECT_GT(state->transcript_offset, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Events, HookReplyDeadline, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace hook_reply_deadline_test
}  // namespace tervix
