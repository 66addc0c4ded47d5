// tvx-hook as Claude Code runs it: a process fed one event on standard input, answering on
// standard output, against a control plane on loopback that records every request.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>

#include "Hook/Sessions/SessionStore.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Time/Clock.h"
#include "Platform/Time/Iso8601.h"
#include "Shared/DeviceIdentity.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace hook_process_test {
namespace {
using Json = platform::json::Value;
using testing::FixtureReply;

constexpr const char* kFakeUUID = "0A1B2C3D-0000-4000-8000-00000000FA4E";
constexpr const char* kContinue = R"({"continue":true})";
constexpr const char* kStartPath = "/api/v1/observe/runs/start/";
constexpr const char* kDailyPath = "/api/v1/observe/runs/daily/";

std::string hookProgram() {
    return tervix::testing::binDir() + "/tvx-hook";
}

Json parsed(const std::string& text) {
    return platform::json::parse(text).value_or(Json());
}

FixtureReply reply(int status, std::string body) {
    FixtureReply out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

FixtureReply run(const std::string& id) {
    return reply(201, R"({"run_id":")" + id + R"(","workflow_id":"wf-)" + id + R"(","started_at":""})");
}

std::string event(const std::string& name, const std::string& session, Json extra = Json::object()) {
    extra["hook_event_name"] = name;
    extra["session_id"] = session;
    return platform::json::dumpCompactPlain(extra);
}

class HookProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry tool prints a known device key.
        const std::string ioreg = tools_ / "ioreg";
        // The fake registry tool prints one line holding the fixed device key, and environment()
        // points the hook at this folder through TERVIX_PLATFORM_TOOLS.
        testing::writeFile(ioreg, std::string("#!/bin/sh\necho '    \"IOPlatformUUID\" = \"") + kFakeUUID + "\"'\n");
        ::chmod(ioreg.c_str(), 0755);
        // Installed inside an application whose name holds a blank, as the setup application does.
        const std::string helpers = app_ / "Tervix Setup.app/Contents/Helpers";
        std::filesystem::create_directories(helpers);
        helperPath_ = helpers + "/tvx-hook";
        // The helper is a symlink to the built binary inside a folder whose name holds a blank, so
        // every runAsClaudeCode also exercises the quoting of the settings command.
        std::filesystem::create_symlink(hookProgram(), helperPath_);
        // Tests that open run s-1 post their steps here; routes for the start or daily paths are
        // added per test.
        server_.route("/api/v1/observe/runs/s-1/steps/", reply(200, "{}"));
    }

    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> env = sandbox_.childEnvironment();
        env.push_back("TERVIX_PLATFORM_TOOLS=" + tools_.path());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    std::vector<std::string> configured() const {
        // Configured only through environment variables, which point at the fixture server with
        // key-env as the key.
        return environment({"TERVIX_API_URL=" + server_.baseUrl(), "TERVIX_API_KEY=key-env"});
    }

    // The command line Claude Code runs from its settings: the quoted path and the profile.
    testing::ChildResult runAsClaudeCode(const std::string& input, const std::vector<std::string>& env) const {
        testing::ChildOptions options;
        options.env = env;
        options.input = input;
        // Plain single quotes are enough because helperPath_ holds a blank but no quote.
        return testing::runChild({"/bin/sh", "-c", "'" + helperPath_ + "' --profile claude-code"}, options);
    }
    testing::ChildResult runHook(const std::string& input, const std::vector<std::string>& env) const {
        testing::ChildOptions options;
        options.env = env;
        options.input = input;
        // Runs the binary directly, without the shell and without a profile option.
        return testing::runChild({hookProgram()}, options);
    }

    std::vector<std::string> stateFiles() const {
        std::vector<std::string> names;
        std::error_code ec;
        // A missing state folder sets ec instead of throwing, giving an empty list.
        for (const auto& entry : std::filesystem::directory_iterator(sandbox_.hostPath("/tmp/tervix-cc"), ec))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Only error lines in category hook with the exact fall-open message count, so each malformed
    // input must add exactly one.
    static size_t malformedLines() {
        size_t count = 0;
        for (const auto& entry : platform::readLogStore())
            count += entry.category == "hook" && entry.level == platform::LogLevel::Error &&
                     entry.message == "hook: malformed stdin JSON, falling open";
        return count;
    }
    // Counts lines of every category, which proves nothing else was logged.
    static size_t logLines() { return platform::readLogStore().size(); }

    testing::Sandbox sandbox_;
    testing::TempDir tools_;
    testing::TempDir app_;
    std::string helperPath_;
    testing::FixtureControlPlane server_;
};

// Proceeding means exactly the continue reply, exit code 0, and no signal.
void expectProceed(const testing::ChildResult& result) {
    EXPECT_EQ(result.out, kContinue);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.signal, 0);
}

TEST_F(HookProcess, EmptyAndMalformedInputFallsOpen) {
    // Empty stdin is treated as no event at all: the hook proceeds and logs nothing.
    expectProceed(runAsClaudeCode("", configured()));
    EXPECT_EQ(logLines(), 0u);

    // 100000 nested arrays. However deeply the input nests, the process must still exit 0 with the
    // continue reply.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Whitespace only, a non-object, a bare number, null, an invalid UTF-8 byte, trailing text
    // after an object, and the deep nesting.
    const std::string inputs[] = {" \n\t", "[]", "1", "null", "{\"a\":\"\xff\"}", "{} trailing", deep};
    size_t expected = 0;
    for (const auto& input : inputs) {
        expectProceed(runAsClaudeCode(input, configured()));
        // substr keeps the failure message short for the 200000-byte input.
        EXPECT_EQ(malformedLines(), ++expected) << input.substr(0, 20);
    }
    EXPECT_EQ(logLines(), expected);
    // None of these inputs may send a request or create the hook's activity log.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(ActivityLog::path(ActivityLog::Component::Hook)));
}

TEST_F(HookProcess, AnUnconfiguredHookProceedsAndOnlyMarksACoworkPeer) {
    // A saved session in /work/shared stands for another agent already working in the same folder.
    SessionState peer;
    peer.session_id = "peer";
    peer.run_id = "run-peer";
    peer.cwd = "/work/shared";
    ASSERT_TRUE(SessionStore::save(peer));

    // No API settings are given, so s-1's events in the same cwd cannot open a run.
    for (const char* name : {"SessionStart", "UserPromptSubmit", "PreToolUse"}) {
        expectProceed(runAsClaudeCode(event(name, "s-1", {{"cwd", "/work/shared"}}), environment()));
    }
    // Only the peer's file exists, so s-1 kept no state of its own.
    EXPECT_EQ(stateFiles(), std::vector<std::string>{"peer.json"});
    const auto marked = SessionStore::load("peer");
    ASSERT_TRUE(marked);
    // The peer is marked cowork, and its cowork_session_id is its own id.
    EXPECT_TRUE(marked->is_cowork);
    EXPECT_EQ(marked->cowork_session_id, "peer");
    EXPECT_FALSE(std::filesystem::exists(ActivityLog::path(ActivityLog::Component::Hook)));
    EXPECT_EQ(logLines(), 0u);
}

TEST_F(HookProcess, TheProfileFileConfiguresASessionRunAndItsFirstStep) {
    // The URL ends in a slash, yet requests must still land on kStartPath, so the joined path has
    // no doubled slash.
    testing::writeFile(sandbox_.home() + "/.tervix/config",
                       "[claude-code]\napi_url = " + server_.baseUrl() + "/\napi_key = key-profile\n");
    server_.route(kStartPath, run("s-1"));
    const Json start = {{"cwd", "/repo"}, {"model", "opus"}, {"source", "resume"}, {"permission_mode", "plan"}};
    expectProceed(runAsClaudeCode(event("SessionStart", "s-1", start), environment()));

    const auto requests = server_.requests();
    // Two requests: the start, then the steps post for the opening step.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, kStartPath);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("X-Tvx-Key"), "key-profile");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
    }
    // The workflow name is session:<source>; cwd and source go into inputs, and model and
    // permission_mode into metadata.
    EXPECT_EQ(parsed(requests[0].body),
              (Json{{"agent_name", "claude-code"},
                    {"workflow_name", "session:resume"},
                    {"inputs", {{"cwd", "/repo"}, {"source", "resume"}}},
                    {"metadata", {{"source", "claude_code"}, {"model", "opus"}, {"permission_mode", "plan"}}},
                    {"session_id", "s-1"}}));
    EXPECT_EQ(requests[1].target, "/api/v1/observe/runs/s-1/steps/");
    // jq reads the steps body from stdin and joins five fields with spaces: step name, position 0,
    // source, and the device key twice, once in the step output and once at the top level.
    testing::ChildOptions jq;
    jq.input = requests[1].body;
    const auto fields =
        testing::runChild({"jq", "-j", R"([.steps[0].step_name, .steps[0].position, .steps[0].output.source,
                                            .steps[0].output.hardware_uuid, .hardware_uuid] | map(tostring) | join(" "))"},
                          jq);
    EXPECT_EQ(fields.out, std::string("hook:session_start 0 resume ") + kFakeUUID + " " + kFakeUUID) << fields.err;

    // The saved state has exactly 15 keys; span_count 1 is the one step taken, and run_id comes
    // from the start reply.
    const Json state = parsed(testing::readFile(SessionStore::statePath("s-1")));
    EXPECT_EQ(state.size(), 15u);
    EXPECT_EQ(state["span_count"], 1);
    EXPECT_EQ(state["run_id"], "s-1");
    EXPECT_EQ(state["is_daily_session"], false);

    // There is one activity entry per call. Only the steps call carries a summary, here "1 step".
    const auto activity = testing::activityEntries(ActivityLog::Component::Hook);
    ASSERT_EQ(activity.size(), 2u);
    EXPECT_EQ(activity[0]["url"], server_.baseUrl() + kStartPath);
    EXPECT_FALSE(activity[0].contains("summary"));
    EXPECT_EQ(activity[1]["summary"], "1 step");

    // A second start of the session keeps its run; a prompt lands at the next position.
    expectProceed(runAsClaudeCode(event("SessionStart", "s-1", start), environment()));
    // A repeated SessionStart sends no request because the saved state already holds the run.
    EXPECT_EQ(server_.requests().size(), 2u);
    // The prompt holds quotes, a slash and a non-ASCII letter and must arrive unchanged at
    // position 1, after the session's step at 0.
    expectProceed(runHook(event("UserPromptSubmit", "s-1", {{"prompt", "fix \"it\" / ü"}}), environment()));
    const auto after = server_.requests();
    ASSERT_EQ(after.size(), 3u);
    const Json step = parsed(after[2].body)["steps"][0];
    EXPECT_EQ(step["step_name"], "hook:user_prompt");
    EXPECT_EQ(step["position"], 1);
    EXPECT_EQ(step["output"]["prompt"], "fix \"it\" / ü");
}

TEST_F(HookProcess, ASlugOpensTheAgentsDailyRun) {
    // With TERVIX_AGENT_SLUG set, the start goes to the daily route with a body of only agent_slug
    // and agent_type.
    server_.route(kDailyPath, run("s-1"));
    expectProceed(runAsClaudeCode(
        event("SessionStart", "daily"),
        environment({"TERVIX_API_URL=" + server_.baseUrl(), "TERVIX_API_KEY=k", "TERVIX_AGENT_SLUG=team"})));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, kDailyPath);
    EXPECT_EQ(parsed(requests[0].body), (Json{{"agent_slug", "team"}, {"agent_type", "claude-code"}}));
    const auto state = SessionStore::load("daily");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->is_daily_session);
}

TEST_F(HookProcess, AnEnrolledDeviceUsesItsAgentConfigurationNotTheProfile) {
    const std::string identity = sandbox_.hostPath(std::string(DeviceIdentity::kIdentityFile));
    // The identity file holds a device token, a tenant and the fixture URL. The profile points at
    // port 1 on loopback, so taking any setting from it would fail the call.
    testing::writeFile(identity,
                       platform::json::dumpCompact(
                           {{"device_token", "dev-tok"}, {"tenant_slug", "acme"}, {"api_url", server_.baseUrl()}}));
    ::chmod(identity.c_str(), 0644);
    testing::writeFile(sandbox_.home() + "/.tervix/config",
                       "[claude-code]\napi_url = http://127.0.0.1:1\napi_key = key-profile\n");
    // The agent-config reply supplies the upload key and slug used for the rest of the event.
    server_.route("/api/tervix/v1/endpoint/agent-config/",
                  reply(200, R"({"upload_api_key":"up-1","agent_slug":"team","agent_type":"claude-code"})"));
    server_.route(kDailyPath, run("s-1"));

    expectProceed(runAsClaudeCode(event("SessionStart", "enrolled"), environment()));
    const auto requests = server_.requests();
    // The config GET comes first, with process=claude and the device and tenant headers, then the
    // daily start, then the steps.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/tervix/v1/endpoint/agent-config/");
    EXPECT_EQ(requests[0].query, "process=claude");
    EXPECT_EQ(requests[0].header("X-Tvx-Device"), "dev-tok");
    EXPECT_EQ(requests[0].header("X-Tvx-Tenant"), "acme");
    EXPECT_EQ(requests[1].target, kDailyPath);
    EXPECT_EQ(parsed(requests[1].body)["agent_slug"], "team");
    EXPECT_EQ(requests[2].target, "/api/v1/observe/runs/s-1/steps/");
    // Every call after the config fetch carries up-1, never key-profile.
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].header("X-Tvx-Key"), "up-1");
}

// Real back-off: 1 s, then 2 s.
TEST_F(HookProcess, AnUnreachableControlPlaneIsTriedThreeTimesAndOpensNothing) {
    // A loopback port with nothing listening, so each connect fails at once and only the 1 s and 2
    // s back-off waits add time.
    const std::string closed = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    expectProceed(
        runAsClaudeCode(event("SessionStart", "s-1"), environment({"TERVIX_API_URL=" + closed, "TERVIX_API_KEY=k"})));
    // After three failures no state is saved.
    EXPECT_TRUE(stateFiles().empty());
    const auto activity = testing::activityEntries(ActivityLog::Component::Hook);
    // Each of the three attempts leaves an activity entry with status 0, the start URL and a
    // non-empty error.
    ASSERT_EQ(activity.size(), 3u);
    for (const auto& entry : activity) {
        EXPECT_EQ(entry["status"], 0);
        EXPECT_EQ(entry["url"], closed + kStartPath);
        EXPECT_TRUE(entry.contains("error") && !entry["error"].get<std::string>().empty());
    }
}

// Real back-off: 1 s, then 2 s.
TEST_F(HookProcess, ServerErrorsAreRetriedAndAClientErrorIsNot) {
    // The handler counts attempts: the first two get 503, and the third gets a 201 with an empty
    // body, after which no state file may exist.
    std::atomic<int> attempts = 0;
    server_.route(kStartPath,
                  [&](const testing::RecordedRequest&) { return ++attempts < 3 ? reply(503, "{}") : reply(201, ""); });
    expectProceed(runAsClaudeCode(event("SessionStart", "s-1"), configured()));
    EXPECT_EQ(server_.requests().size(), 3u);
    EXPECT_TRUE(stateFiles().empty());

    // After clear the start route answers 404, which must be sent once, with no retry, and still
    // save nothing.
    server_.clear();
    server_.route(kStartPath, reply(404, "{}"));
    expectProceed(runAsClaudeCode(event("UserPromptSubmit", "s-1"), configured()));
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_TRUE(stateFiles().empty());
}

TEST_F(HookProcess, SessionIdsThatCouldLeaveTheStateFolderTouchNothing) {
    server_.route(kStartPath, run("s-1"));
    // A slash, a parent reference and a path climbing out of the folder: neither a start nor a
    // notification may send a request or write a state file.
    for (const char* id : {"/", "..", "../escape"}) {
        expectProceed(runHook(event("SessionStart", id), configured()));
        expectProceed(runHook(event("Notification", id), configured()));
    }
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(stateFiles().empty());
}

// The agent stopped reading before the reply: a quiet exit, never a signal.
TEST_F(HookProcess, AClosedStandardOutputStillExitsZero) {
    const std::string input = tools_ / "event.json";
    testing::writeFile(input, event("Notification", "s-1"));
    const std::string program = hookProgram();
    int out[2];
    // The read end is closed before spawning, so any write to the child's stdout fails or raises
    // SIGPIPE.
    ASSERT_EQ(::pipe(out), 0);
    ::close(out[0]);
    // Stdin is the event file, so the child reads its whole event without the test writing
    // anything.
    const int in = ::open(input.c_str(), O_RDONLY);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child starts with the default action for SIGPIPE, whatever this test runner set.
    posix_spawnattr_t attributes;
    // The SIGPIPE set only takes effect together with the POSIX_SPAWN_SETSIGDEF flag set below.
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const auto env = environment();
    // A null-terminated array of pointers into env, which outlives the posix_spawn call.
    std::vector<char*> envp;
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in);
    ::close(out[1]);
    // rc is checked only after the closes, so the parent's descriptors are released even when the
    // spawn failed; closing the write end leaves the child the only writer.
    ASSERT_EQ(rc, 0);
    // -1 stands for a child not reaped in time, and WIFEXITED is false for it.
    const int status = testing::reapWithin(pid).value_or(-1);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A registry tool that closes its output and lingers is killed at the tool's bound: the start
// is still reported, without a device key, well within the agent's 10 s for SessionStart. The
// calls' ends are timed, not the state's save after them, which a loaded disk can stall.
TEST_F(HookProcess, ALingeringRegistryToolIsCutOffAtItsBound) {
    // The tool closes its stdout and then sleeps, so the hook sees end of output at once while the
    // tool keeps running until the hook's bound ends it.
    testing::writeFile(tools_ / "ioreg", "#!/bin/sh\nexec >&-\nexec sleep 30\n");
    server_.route(kStartPath, run("s-1"));
    const auto start = platform::systemClock().now();
    expectProceed(runAsClaudeCode(event("SessionStart", "s-1"), configured()));
    // Both stamps are millisecond ISO 8601 strings, so the string comparison checks that the last
    // call ended before 9 s.
    EXPECT_LT(testing::lastCallEnded(ActivityLog::Component::Hook),
              platform::iso8601::withMilliseconds(start + std::chrono::seconds(9)));
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The step still goes out, with hardware_uuid empty or absent.
    EXPECT_EQ(parsed(requests[1].body)["steps"][0]["output"].value("hardware_uuid", ""), "");
}

// A prompt that opens a session has 5 s: a registry tool that lingers, and leaves a child of its
// own behind, is cut off within that event's deadline, and the prompt's step still goes out.
TEST_F(HookProcess, ALingeringRegistryToolIsBoundByTheEventsDeadline) {
    // A background sleep outlives the tool's own shell, so the tool lingers with a child of its
    // own after closing stdout.
    testing::writeFile(tools_ / "ioreg", "#!/bin/sh\nsleep 20 &\nexec >&-\nwait\n");
    server_.route(kStartPath, run("s-1"));
    const auto start = platform::systemClock().now();
    expectProceed(runAsClaudeCode(event("UserPromptSubmit", "s-1", {{"prompt", "hello"}}), configured()));
    // The prompt's budget is 5 s, and the reply is due at 4 s, so every call must have ended by
    // then.
    EXPECT_LT(testing::lastCallEnded(ActivityLog::Component::Hook),
              platform::iso8601::withMilliseconds(start + std::chrono::seconds(4)))
        << "the reply is due at 4 s";
    const auto steps = server_.requestsTo("/api/v1/observe/runs/s-1/steps/");
    ASSERT_EQ(steps.size(), 2u) << "the session's opening step and the prompt's";
    EXPECT_EQ(parsed(steps[0].body)["steps"][0]["output"].value("kind", ""), "session_start");
    EXPECT_EQ(parsed(steps[1].body)["steps"][0]["output"].value("kind", ""), "user_prompt");
    // The default "x" makes the check require hardware_uuid to be present and empty, not missing.
    EXPECT_EQ(parsed(steps[1].body).value("hardware_uuid", "x"), "");
}

// /tmp/tervix-cc made first by another user: the hook keeps its state in a private folder below
// the home folder and goes on governing the session.
TEST_F(HookProcess, ADefaultStateFolderOfAnotherUserGivesWayToAPrivateOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const std::string shared = sandbox_.hostPath("/tmp/tervix-cc");
    const std::string own = sandbox_.home() + "/.tervix/hook-state";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 0700);
    // The default folder is 0700 and owned by another uid, which makes it unusable and forces the
    // hook into ~/.tervix/hook-state.
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    server_.route(kStartPath, run("s-1"));

    // Two starts and a prompt must open only one run, which shows the state persists in the
    // private folder.
    expectProceed(runAsClaudeCode(event("SessionStart", "s-1"), configured()));
    expectProceed(runAsClaudeCode(event("SessionStart", "s-1"), configured()));
    expectProceed(runAsClaudeCode(event("UserPromptSubmit", "s-1", {{"prompt", "push it"}}), configured()));
    const auto push =
        runAsClaudeCode(event("PreToolUse", "s-1",
                              {{"tool_name", "Bash"}, {"tool_input", {{"command", "git push --force origin main"}}}}),
                        configured());
    // The force push must still be denied through hookSpecificOutput.permissionDecision.
    EXPECT_EQ(parsed(push.out)["hookSpecificOutput"].value("permissionDecision", ""), "deny") << push.out;

    EXPECT_EQ(server_.requestsTo(kStartPath).size(), 1u) << "one run per session";
    EXPECT_TRUE(std::filesystem::exists(own + "/s-1.json"));
    EXPECT_TRUE(std::filesystem::is_empty(shared));
    // Each of the four processes logs the fallback once.
    size_t fallbackLines = 0;
    for (const auto& entry : platform::readLogStore())
        fallbackLines += entry.message.find("keeping session state in " + own) != std::string::npos;
    EXPECT_EQ(fallbackLines, 4u) << "once in each run";
}

// Another user makes the default folder and every folder of the same pattern in the shared
// temporary folder first, open to all. The guard still denies a force push and `rm -rf /`; and
// where no state can be kept at all (a state folder open to others), the rules that need no
// state still deny, without a run opened for every event.
TEST_F(HookProcess, StateFoldersPlantedByAnotherUserSilenceNoGuardRule) {
    // setpriv runs mkdir as another uid, which requires root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the planter runs as another uid through setpriv";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    // The sandbox root and its parent are opened to all, and tmp gets mode 01777 (sticky and
    // world-writable), so the other uid can create folders in it.
    const std::string tmp = sandbox_.hostPath("/tmp");
    std::filesystem::create_directories(tmp);
    ::chmod(std::string(platform::paths::parentOf(sandbox_.root())).c_str(), 0755);
    ::chmod(sandbox_.root().c_str(), 0755);
    ::chmod(tmp.c_str(), 01777);
    const std::string uid = std::to_string(::geteuid());
    // The default folder, the same name with this uid appended, and one more folder used later as
    // an explicit state folder.
    const std::string planted[] = {tmp + "/tervix-cc", tmp + "/tervix-cc-" + uid, tmp + "/planted"};
    for (const auto& folder : planted) {
        // The folders are created as the other uid with supplementary groups cleared, so each is
        // owned by it and open to all.
        const auto made = testing::runChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                             "--", "/bin/mkdir", "-m", "0777", folder});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    server_.route(kStartPath, run("s-1"));
    // Returns "continue" for the plain reply, and otherwise the permissionDecision, or the raw
    // output when that key is missing.
    const auto decision = [&](const std::string& command, const std::vector<std::string>& env) {
        const auto result = runAsClaudeCode(
            event("PreToolUse", "s-1", {{"tool_name", "Bash"}, {"tool_input", {{"command", command}}}}), env);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        if (result.out == kContinue) return std::string("continue");
        return parsed(result.out)["hookSpecificOutput"].value("permissionDecision", result.out);
    };

    // One start opens run s-1; the checks below reuse the same session id.
    expectProceed(runAsClaudeCode(event("SessionStart", "s-1"), configured()));
    EXPECT_EQ(decision("git push --force origin main", configured()), "deny");
    EXPECT_EQ(decision("rm -rf /", configured()), "deny");
    EXPECT_EQ(decision("ls -la", configured()), "continue");
    EXPECT_EQ(server_.requestsTo(kStartPath).size(), 1u) << "one run per session";
    for (const auto& folder : planted)
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << folder;

    // Pointing the state folder at a planted, world-writable folder leaves no state that can be
    // kept: stateless rules still deny, and no further run is opened.
    auto stateless = configured();
    stateless.push_back("TERVIX_CC_STATE_DIR=" + planted[2]);
    EXPECT_EQ(decision("git push --force origin main", stateless), "deny");
    EXPECT_EQ(decision("rm -rf /", stateless), "deny");
    EXPECT_EQ(decision("ls -la", stateless), "continue");
    EXPECT_EQ(server_.requestsTo(kStartPath).size(), 1u) << "no run for a session whose state cannot be kept";
    EXPECT_TRUE(std::filesystem::is_empty(planted[2]));
}

// The hook starts afresh for every event, and mapping libraries is most of a start: its HTTP
// client, ICU and C++ runtime are linked in, and libcurl's libraries never loaded. OpenSSL is
// the system's, for its security updates.
TEST(HookProgram, LoadsNoLibraryButTheCLibraryAndOpenSSLAtStart) {
    // ldd lists the libraries the loader maps at start.
    const auto listed = testing::runChild({"/usr/bin/ldd", hookProgram()});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    // None of these names may appear anywhere in the ldd output.
    for (const char* library : {"libcurl", "libicu", "libstdc++", "libnghttp2", "libidn2"})
        EXPECT_EQ(listed.out.find(library), std::string::npos) << library << " in\n" << listed.out;
}

}  // namespace
}  // namespace hook_process_test
}  // namespace tervix
