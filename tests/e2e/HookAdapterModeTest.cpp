/*
 * End-to-end tests of tvx-hook in adapter mode, driven the way Cursor and Copilot drive it. SetUp
 * routes canned replies on a fixture control plane, writes a config with one profile per tool and
 * runs the installer for both. Each test reads a hook command from the installed hook file with jq
 * and runs it through /bin/sh with an event on standard input. It then checks the single-line JSON
 * reply and the requests the fixture plane recorded, such as step batches, their key headers and
 * agent-config queries.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "Platform/Json/Json.h"
#include "Shared/DeviceIdentity.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
namespace json = platform::json;

// The hook binary under the build's bin directory; every install and every installed command runs
// this program.
const std::string kProgram = std::string(TERVIX_BIN_DIR) + "/tvx-hook";
// The run id that both the start and daily replies carry; the per-run routes and stepNames build
// their paths from it, so they must use the same value.
constexpr std::string_view kRun = "run-adapters";

// A fixture reply with only the body set; every other field keeps its default.
testing::FixtureReply ok(std::string body) {
    testing::FixtureReply reply;
    reply.body = std::move(body);
    return reply;
}

// Today's date in UTC as YYYY-MM-DD, ten characters plus the terminator, which fits in the 16-byte
// buffer. It goes into the daily reply's date field.
std::string todayUtc() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// The guard's reason names what it refused, in whatever case it writes it.
bool mentionsForce(const json::Value& text) {
    // A non-string value becomes an empty string and so yields false. Each byte is cast to
    // unsigned char before tolower, which keeps negative char values defined.
    std::string lower = text.is_string() ? text.get<std::string>() : "";
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("force") != std::string::npos;
}

// Cursor and Copilot as they run the hook: the command each reads from the file install wrote,
// run through the shell with the event on standard input, against a control plane on loopback.
class HookAdapterMode : public ::testing::Test {
protected:
    void SetUp() override {
        const json::Value run = {{"run_id", kRun}, {"workflow_id", "wf-1"}, {"started_at", "2025-01-01T00:00:00Z"}};
        plane_.route("/api/v1/observe/runs/start/", ok(json::dumpCompact(run)));
        json::Value daily = run;
        // The daily reply is the start reply plus a date and a created flag.
        daily["date"] = todayUtc();
        daily["created"] = true;
        plane_.route("/api/v1/observe/runs/daily/", ok(json::dumpCompact(daily)));
        // The four per-run routes each answer an empty object, for example
        // /api/v1/observe/runs/run-adapters/steps/.
        for (const std::string tail : {"steps/", "llm-calls/", "spans/", "complete/"}) {
            plane_.route("/api/v1/observe/runs/" + std::string(kRun) + "/" + tail, ok("{}"));
        }
        // Every policy check is answered with allow.
        plane_.route("/api/v1/observe/policy-check/", ok(R"({"action":"allow"})"));
        // The agent-config route, asked for by an enrolled device, answers an upload key and agent
        // details.
        plane_.route("/" + std::string(DeviceIdentity::kAgentConfigPath),
                     ok(R"({"upload_api_key":"up-key","agent_slug":"team","agent_type":"x"})"));

        // One config file holds a section per tool with its own key. The cursor api_url is written
        // bare and the copilot one in quotes, so the hook has to read both forms to reach the
        // plane.
        testing::writeFile(sandbox_.home() + "/.tervix/config",
                           "# written by the setup application\n[cursor]\napi_url = " + plane_.baseUrl() +
                               "\napi_key = key-cursor\n\n[copilot]\napi_url = \"" + plane_.baseUrl() +
                               "\"\napi_key = key-copilot\n");
        // Each install must print exactly {"installed":true}; the ASSERT ends SetUp, and so the
        // test, at the first install that does not.
        for (const std::string option : {"--install-cursor", "--install-copilot"}) {
            testing::ChildOptions options;
            options.env = sandbox_.childEnvironment();
            ASSERT_EQ(testing::runChild({kProgram, option}, options).out, R"({"installed":true})");
        }
    }

    // jq -j prints raw strings with no line end, so the command comes back ready for the shell. A
    // jq failure is recorded, but whatever jq printed is still returned.
    std::string command(const std::string& filter, const std::string& file) const {
        auto jq = testing::runChild({"jq", "-j", filter, sandbox_.home() + file});
        EXPECT_EQ(jq.exitCode, 0) << jq.err;
        return jq.out;
    }
    std::string cursorCommand(const std::string& event) const {
        // The command of the first hook entry listed for the event.
        return command(".hooks." + event + "[0].command", "/.cursor/hooks.json");
    }
    std::string copilotCommand(const std::string& event) const {
        return command(".hooks." + event + "[0].command", "/.copilot/hooks/tervix.json");
    }

    // One event through the shell; the reply must be one JSON object without a line end.
    testing::ChildResult deliver(const std::string& shellCommand, const std::string& payload) const {
        testing::ChildOptions options;
        options.env = sandbox_.childEnvironment();
        options.input = payload;
        // The timeout is applied to each delivery through the child options.
        options.timeout = std::chrono::seconds(60);
        auto result = testing::runChild({"/bin/sh", "-c", shellCommand}, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // A trailing newline fails the test even when the JSON itself is correct.
        EXPECT_FALSE(result.out.ends_with("\n"));
        return result;
    }

    static json::Value reply(const testing::ChildResult& result) {
        // On a parse failure the raw output is logged and an empty object is returned, so the
        // caller's lookups still run and fail on their own checks.
        auto value = json::parseObject(result.out);
        EXPECT_TRUE(value) << result.out;
        return value.value_or(json::Value::object());
    }

    // The step names the control plane was sent, in order, and the keys they came with.
    std::vector<std::string> stepNames(const std::string& key) const {
        std::vector<std::string> names;
        // Every request sent to the steps route must carry the expected key. A body that does not
        // parse is skipped, and a step without step_name adds an empty name.
        for (const auto& request : plane_.requestsTo("/api/v1/observe/runs/" + std::string(kRun) + "/steps/")) {
            EXPECT_EQ(request.header("x-tvx-key"), key);
            const auto body = json::parseObject(request.body);
            if (!body) continue;
            for (const auto& step : (*body)["steps"])
                names.push_back(step.value("step_name", ""));
        }
        return names;
    }

    testing::Sandbox sandbox_;
    testing::FixtureControlPlane plane_;
};

// Cursor's prompt hook answers continue and its stop hook answers allow. For preToolUse in both
// tools, each malformed event (a truncated object, an array or a bare number) still gets continue.
TEST_F(HookAdapterMode, RepliesTakeEachToolsShape) {
    const auto prompt = deliver(cursorCommand("beforeSubmitPrompt"),
                                R"({"conversation_id":"c-prompt","generation_id":"g-1","hook_event_name":)"
                                R"("beforeSubmitPrompt","prompt":"add a test","attachments":[],)"
                                R"("workspace_roots":["/home/dev/app"],"model":"gpt-5"})");
    EXPECT_EQ(prompt.out, R"({"continue":true})");

    EXPECT_EQ(deliver(cursorCommand("stop"), "{}").out, R"({"permission":"allow"})");

    for (const auto& shellCommand : {cursorCommand("preToolUse"), copilotCommand("preToolUse")}) {
        for (const std::string bad : {"{\"hook_event_name\":", "[]", "42"}) {
            EXPECT_EQ(deliver(shellCommand, bad).out, R"({"continue":true})") << shellCommand << " " << bad;
        }
    }
}

// A prompt sent through Cursor's hook must show up as a hook:user_prompt step, and every step
// batch must carry the Cursor profile's key.
TEST_F(HookAdapterMode, APromptIsReportedWithTheCursorProfilesKey) {
    deliver(cursorCommand("beforeSubmitPrompt"),
            R"({"conversation_id":"c-report","hook_event_name":"beforeSubmitPrompt","prompt":"add a test",)"
            R"("workspace_roots":["/home/dev/app"]})");
    const auto names = stepNames("key-cursor");
    EXPECT_NE(std::find(names.begin(), names.end(), "hook:user_prompt"), names.end());
}

TEST_F(HookAdapterMode, AForcePushIsDeniedInEachToolsShape) {
    GTEST_SKIP() << "the PreToolUse handler is still a stub on this branch; remove this skip once the tool-use "
                    "decisions are merged";
    const auto cursor =
        reply(deliver(cursorCommand("beforeShellExecution"),
                      R"({"conversation_id":"c-push","generation_id":"g-2","hook_event_name":"beforeShellExecution",)"
                      R"("command":"git push --force origin main","cwd":"/home/dev/app",)"
                      R"("workspace_roots":["/home/dev/app"]})"));
    EXPECT_EQ(cursor["permission"], "deny");
    EXPECT_EQ(cursor.size(), 3u);
    ASSERT_TRUE(cursor["user_message"].is_string());
    EXPECT_EQ(cursor["agent_message"], cursor["user_message"]);
    EXPECT_TRUE(mentionsForce(cursor["user_message"])) << cursor.dump();

    const auto copilot = reply(deliver(copilotCommand("preToolUse"),
                                       R"({"timestamp":1760000000000,"cwd":"/home/dev/app","sessionId":"s-push",)"
                                       R"("hook_event_name":"PreToolUse","toolName":"Bash",)"
                                       R"("toolArgs":{"command":"git push --force origin main"}})"));
    EXPECT_EQ(copilot["permissionDecision"], "deny");
    EXPECT_EQ(copilot.size(), 2u);
    ASSERT_TRUE(copilot["permissionDecisionReason"].is_string());
    EXPECT_TRUE(mentionsForce(copilot["permissionDecisionReason"])) << copilot.dump();
}

TEST_F(HookAdapterMode, ACopilotAgentStopAccountsForTheTranscript) {
    GTEST_SKIP() << "the Stop handler is still a stub on this branch; remove this skip once Stop handling and "
                    "transcript accounting are merged";
    const std::string today = todayUtc();
    const std::string transcript = sandbox_.home() + "/copilot-session.jsonl";
    testing::writeFile(transcript,
                       R"({"type":"user","timestamp":")" + today +
                           R"(T10:00:00.000Z","message":{"role":"user","content":"summarise the diff"}})"
                           "\n"
                           R"({"type":"assistant","timestamp":")" +
                           today +
                           R"(T10:00:02.000Z","message":{"id":"msg_01","model":"claude-sonnet-4-5-20250929",)"
                           R"("content":[{"type":"text","text":"Two files changed."}],)"
                           R"("usage":{"input_tokens":1200,"output_tokens":80}}})"
                           "\n");
    deliver(copilotCommand("sessionStart"),
            R"({"timestamp":1760000000000,"cwd":"/home/dev/app","sessionId":"s-stop","hook_event_name":"sessionStart",)"
            R"("source":"new"})");
    const auto stop =
        deliver(copilotCommand("agentStop"), R"({"timestamp":1760000001000,"cwd":"/home/dev/app","sessionId":"s-stop",)"
                                             R"("hook_event_name":"agentStop","transcriptPath":")" +
                                                 transcript + R"("})");
    EXPECT_EQ(stop.out, R"({"decision":"allow"})");

    const auto calls = plane_.requestsTo("/api/v1/observe/runs/" + std::string(kRun) + "/llm-calls/");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].header("x-tvx-key"), "key-copilot");
    const auto body = json::parseObject(calls[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["calls"][0]["tokens_in"], 1200);
    EXPECT_EQ((*body)["calls"][0]["model"], "claude-sonnet-4-5-20250929");
    const auto names = stepNames("key-copilot");
    EXPECT_NE(std::find(names.begin(), names.end(), "hook:stop"), names.end());
}

TEST_F(HookAdapterMode, AnEnrolledDeviceAsksForEachToolsProcess) {
    // The device identity names a token, a tenant and the fixture plane's URL. Its mode is set to
    // 0644 and the chmod is asserted.
    const std::string identity = sandbox_.hostPath(std::string(DeviceIdentity::kIdentityFile));
    testing::writeFile(
        identity, json::dumpCompact({{"device_token", "tok"}, {"tenant_slug", "acme"}, {"api_url", plane_.baseUrl()}}));
    ASSERT_EQ(::chmod(identity.c_str(), 0644), 0);

    // Each tool's sessionStart hook is delivered once, Cursor first.
    deliver(cursorCommand("sessionStart"),
            R"({"conversation_id":"c-enrolled","hook_event_name":"sessionStart","workspace_roots":["/w"]})");
    deliver(copilotCommand("sessionStart"),
            R"({"sessionId":"s-enrolled","hook_event_name":"sessionStart","cwd":"/w"})");
    std::vector<std::string> processes;
    // Each agent-config request records its query and must send the identity's token in
    // x-tvx-device.
    for (const auto& request : plane_.requestsTo("/" + std::string(DeviceIdentity::kAgentConfigPath))) {
        processes.push_back(request.query);
        EXPECT_EQ(request.header("x-tvx-device"), "tok");
    }
    // Cursor and then Copilot, so the expected list is exactly one query per process name, in
    // delivery order.
    EXPECT_EQ(processes, (std::vector<std::string>{"process=Cursor", "process=copilot"}));
}

}  // namespace
}  // namespace tervix
