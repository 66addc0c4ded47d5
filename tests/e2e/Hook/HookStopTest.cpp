// Stop, SessionEnd and PreCompact of tvx-hook as a real process against the fixture control
// plane, with transcripts in Claude Code's line format; bodies are read back with jq and costs
// checked against Python's decimal arithmetic.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>

#include "Platform/Json/Json.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace hook_stop_test {
namespace {
using platform::json::Value;

std::string utcDate(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// Both dates are fixed once at static initialisation, so every helper and every expectation in one
// test process agrees on which day is today. The hook is expected to report calls dated kToday and
// skip those dated kYesterday.
const std::string kToday = utcDate(std::chrono::system_clock::now());
const std::string kYesterday = utcDate(std::chrono::system_clock::now() - std::chrono::hours(24));

// One assistant message as Claude Code writes it: one line per content block, each with the
// message's whole usage.
std::string assistantMessage(const std::string& id, const std::string& model, int in, int out, const std::string& day,
                             bool withToolUse = false) {
    // Builds one transcript line for a single content block. n numbers the line's uuid and sets
    // the seconds digit of its timestamp, so the text block is stamped T10:00:01 and a tool_use
    // block T10:00:02. Every line repeats the same usage, including 100 cache-read tokens that no
    // expected tokens_in figure includes.
    const auto line = [&](const Value& block, int n) {
        Value message = {{"id", id},
                         {"type", "message"},
                         {"role", "assistant"},
                         {"model", model},
                         {"content", Value::array({block})},
                         {"stop_reason", nullptr},
                         {"usage",
                          {{"input_tokens", in},
                           {"cache_creation_input_tokens", 0},
                           {"cache_read_input_tokens", 100},
                           {"output_tokens", out},
                           {"service_tier", "standard"}}}};
        // An empty id gives a message with no id and a record with no uuid. The first test uses
        // this to check that such a call counts in the stop totals but is not sent as a call.
        if (id.empty()) message.erase("id");
        Value record = {{"parentUuid", nullptr},
                        {"isSidechain", false},
                        {"userType", "external"},
                        {"cwd", "/Users/dev/project"},
                        {"sessionId", "s"},
                        {"version", "2.0.14"},
                        {"message", message},
                        {"type", "assistant"},
                        {"timestamp", day + "T10:00:0" + std::to_string(n) + ".000Z"}};
        if (!id.empty()) record["uuid"] = id + "-line-" + std::to_string(n);
        return platform::json::dumpCompactPlain(record) + "\n";
    };
    // The text block always comes first, so a message with withToolUse spans two lines. The
    // reported response_preview joins them as "Working on <id>\n[tool_use:Bash]".
    std::string lines = line({{"type", "text"}, {"text", "Working on " + id}}, 1);
    if (withToolUse)
        lines +=
            line({{"type", "tool_use"}, {"id", "toolu_" + id}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}, 2);
    return lines;
}

// The uuid is "user-" plus at most the first four characters of text, since substr clamps its
// length. Every user line sits at 09:59:00, before that day's assistant lines, so it reads as the
// prompt of the calls that follow.
std::string userLine(const std::string& text, const std::string& day) {
    return platform::json::dumpCompactPlain({{"type", "user"},
                                             {"message", {{"role", "user"}, {"content", text}}},
                                             {"uuid", "user-" + text.substr(0, 4)},
                                             {"timestamp", day + "T09:59:00.000Z"}}) +
           "\n";
}

// The same lines as a subagent's transcript holds them.
std::string sidechain(const std::string& lines, const std::string& agentId) {
    std::string out;
    std::size_t start = 0;
    // Walks the input one newline-terminated line at a time. Each helper above ends every line
    // with "\n", so no trailing text is left unread.
    for (std::size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
        Value line = platform::json::parseObject(lines.substr(start, end - start)).value_or(Value());
        // Only the sidechain flag and the agent id change; ids, usage and timestamps stay as the
        // main-transcript helpers made them.
        line["isSidechain"] = true;
        line["agentId"] = agentId;
        out += platform::json::dumpCompactPlain(line) + "\n";
    }
    return out;
}

void append(const std::string& path, const std::string& lines) {
    // Rewrites the file with its old content followed by lines, or creates it with lines alone.
    // Successive hook runs therefore see a transcript that only grows.
    testing::writeFile(path, (std::filesystem::exists(path) ? testing::readFile(path) : "") + lines);
}

// One model call for the cost check: model picks the price pair in the script below, and in and
// out are token counts.
struct Call {
    std::string model;
    int in, out;
};

// Whether `observed` is the dollar total of `calls` truncated to 6 decimals, in exact decimal
// arithmetic; the expected figure otherwise.
std::string decimalMismatch(const std::vector<Call>& calls, const std::string& observed) {
    // Generates a Python script that sums every call in exact decimals. Each call adds input price
    // times in plus output price times out, divided by one million; a model missing from the table
    // falls back to (3,15). Example: a sonnet call of 1000 in and 500 out gives (3*1000 +
    // 15*500)/1000000 = 0.0105.
    std::string script =
        "import sys\n"
        "from decimal import Decimal, ROUND_DOWN\n"
        "p={'claude-sonnet-4-5-20250929':(3,15),'claude-haiku-4-5-20251001':(Decimal('0.8'),4),"
        "'claude-opus-4-6':(15,75)}\n"
        "t=Decimal(0)\n";
    for (const auto& c : calls)
        script += "i,o=p.get('" + c.model + "',(3,15)); t+=(Decimal(i)*" + std::to_string(c.in) + "+Decimal(o)*" +
                  std::to_string(c.out) + ")/Decimal(1000000)\n";
    // The total is truncated, not rounded, to six decimals and compared with the observed text
    // given as argv[1]; equality prints nothing, so callers expect "". For the first test's five
    // calls the sum is 0.00165 + 0.0105 + 0.000066 + 0.000228 + 0.0028 = 0.015244.
    script +=
        "t=t.quantize(Decimal('0.000001'), rounding=ROUND_DOWN)\n"
        "print('' if t==Decimal(sys.argv[1]) else t, end='')\n";
    // If Decimal cannot parse the observed text, the script exits non-zero, which fails the check
    // below and shows Python's error output.
    const auto python = testing::runChild({"python3", "-c", script, observed});
    EXPECT_EQ(python.exitCode, 0) << python.err;
    return python.out;
}

testing::FixtureReply reply(int status, std::string body) {
    testing::FixtureReply answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

// Runs jq with -c and -S, so every object comes out on one line with sorted keys, and comparing
// two jq outputs ignores member order. Trailing newlines are stripped so a scalar result compares
// with a bare literal such as "150000".
std::string jq(const std::string& filter, const std::string& input) {
    testing::ChildOptions options;
    options.input = input;
    const auto result = testing::runChild({"jq", "-c", "-S", filter}, options);
    EXPECT_EQ(result.exitCode, 0) << filter << ": " << result.err;
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Each test gets a fresh sandbox home, a temp directory for transcripts and a fixture control
// plane. tvx-hook runs as a child process against them. Tests then read back the recorded requests
// and the state and dedupe files the hook leaves under the sandbox home.
class HookStop : public ::testing::Test {
protected:
    void SetUp() override {
        // Every per-session start answers with run sess-run and every daily start with day-run,
        // both dated today, so tests can address a run's endpoints by a fixed id.
        cp_.route(
            "/api/v1/observe/runs/start/",
            reply(200, R"({"run_id":"sess-run","workflow_id":"wf","started_at":")" + kToday + R"(T00:00:00.000Z"})"));
        cp_.route("/api/v1/observe/runs/daily/", reply(200, R"({"run_id":"day-run","workflow_id":"wf","started_at":")" +
                                                                kToday + R"(T00:00:00.000Z","created":true})"));
        // Each run's steps, llm-calls and complete endpoints accept anything and reply with an
        // empty object. Tests inspect the recorded bodies, not the replies.
        for (const std::string run : {"sess-run", "day-run"})
            for (const std::string endpoint : {"steps", "llm-calls", "complete"})
                cp_.route("/api/v1/observe/runs/" + run + "/" + endpoint + "/", reply(200, "{}"));
        // Policy checks are answered from policyReplies_ by the body's workflow_name. An
        // unparsable body or an unknown name gets 404, which the tests treat as no answer.
        cp_.route("/api/v1/observe/policy-check/", [this](const testing::RecordedRequest& request) {
            const auto body = platform::json::parseObject(request.body);
            const std::string workflow = body ? platform::json::getString(*body, "workflow_name").value_or("") : "";
            const auto found = policyReplies_.find(workflow);
            return found == policyReplies_.end() ? reply(404, "{}") : found->second;
        });
    }

    // The child sees the sandbox environment plus a state directory. configured=false leaves out
    // the API address and key. daily adds an agent slug, which in these tests sends the hook's
    // traffic to day-run instead of sess-run. extraEnvironment_ goes last so a test can add locale
    // variables.
    std::vector<std::string> environment(bool daily, bool configured = true) const {
        auto env = sandbox_.childEnvironment();
        env.push_back("TERVIX_CC_STATE_DIR=" + stateDir());
        if (configured) {
            env.push_back("TERVIX_API_URL=" + cp_.baseUrl());
            env.push_back("TERVIX_API_KEY=key-e2e");
        }
        if (daily) env.push_back("CLAUDE_CODE_AGENT_SLUG=team-agent");
        env.insert(env.end(), extraEnvironment_.begin(), extraEnvironment_.end());
        return env;
    }

    // The event goes in as one compact JSON line on standard input. Every hook run is expected to
    // exit 0 whatever the event, and a failure shows its standard error.
    testing::ChildResult hook(const Value& event, bool daily, bool configured = true) const {
        testing::ChildOptions options;
        options.env = environment(daily, configured);
        options.input = platform::json::dumpCompactPlain(event);
        auto result = testing::runChild({tervix::testing::binDir() + "/tvx-hook"}, options);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result;
    }

    // Opens the session's run, then forgets the requests that took.
    void startSession(const std::string& session, bool daily) {
        // The state file's existence shows that SessionStart opened a run. Clearing the control
        // plane afterwards leaves only the requests of the step under test in paths().
        hook({{"hook_event_name", "SessionStart"}, {"session_id", session}, {"cwd", "/Users/dev/" + session}}, daily);
        ASSERT_TRUE(std::filesystem::exists(statePath(session)));
        cp_.clear();
    }

    testing::ChildResult stop(const std::string& session, bool daily, const std::string& transcript,
                              const std::string& event = "Stop") const {
        // Sends Stop, or SessionEnd when event says so, with only the session and transcript path.
        // An empty transcript string tests a stop without a usable path.
        return hook({{"hook_event_name", event}, {"session_id", session}, {"transcript_path", transcript}}, daily);
    }

    [[nodiscard]] std::string stateDir() const { return sandbox_.home() + "/state"; }
    [[nodiscard]] std::string statePath(const std::string& session) const {
        return stateDir() + "/" + session + ".json";
    }
    [[nodiscard]] Value state(const std::string& session) const {
        return platform::json::parseObject(testing::readFile(statePath(session))).value_or(Value());
    }
    [[nodiscard]] std::string dedupePath(const std::string& run) const {
        // Dedupe files are kept per run, under the sandbox home rather than the state directory.
        // Tests expect them to hold a sorted array of the ids already sent to that run.
        return sandbox_.home() + "/.tervix/cc-dedupe/" + run + ".json";
    }
    // Request paths in the order the control plane received them, which lets tests check ordering
    // such as llm-calls, then steps, then complete.
    [[nodiscard]] std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& request : cp_.requests())
            out.push_back(request.path);
        return out;
    }
    [[nodiscard]] std::vector<testing::RecordedRequest> steps(const std::string& run) const {
        return cp_.requestsTo("/api/v1/observe/runs/" + run + "/steps/");
    }

    // Every start of a per-session run opens a new run: run-1, run-2, ...
    void numberRuns() {
        // Replaces the fixed start route. Each start bumps runsStarted_ and registers that run's
        // endpoints before answering, so requests to run-N always find a route.
        cp_.route("/api/v1/observe/runs/start/", [this](const testing::RecordedRequest&) {
            const std::string run = "run-" + std::to_string(++runsStarted_);
            for (const std::string endpoint : {"steps", "llm-calls", "complete"})
                cp_.route("/api/v1/observe/runs/" + run + "/" + endpoint + "/", reply(200, "{}"));
            return reply(200, R"({"run_id":")" + run + R"(","workflow_id":"wf","started_at":")" + kToday +
                                  R"(T00:00:00.000Z"})");
        });
    }

    // Every model call the control plane was sent, as one JSON array, in the order sent.
    [[nodiscard]] std::string reportedCalls() const {
        // Each llm-calls body is one JSON object. Joined with newlines, "[., inputs]" reads them
        // as one stream and map(.calls[]) flattens their calls into one array. With no such
        // request the result is "[]" without running jq.
        std::string bodies;
        for (const auto& request : cp_.requests())
            if (request.path.ends_with("/llm-calls/")) bodies += request.body + "\n";
        return bodies.empty() ? "[]" : jq("[., inputs] | map(.calls[])", bodies);
    }

    int runsStarted_ = 0;

    testing::Sandbox sandbox_;
    testing::TempDir files_;
    testing::FixtureControlPlane cp_;
    // Keyed by workflow_name, such as "claude-code:stop" or "claude-code:precompact"; a missing
    // key yields 404.
    std::map<std::string, testing::FixtureReply> policyReplies_;
    std::vector<std::string> extraEnvironment_;
};

// Only calls dated today, with an id and not already in the run's dedupe file are sent. msg-old is
// yesterday's, msg-stored is pre-recorded and the fourth message has no id, which leaves msg-a and
// msg-b. The stop step's totals still count all five messages.
TEST_F(HookStop, PerSessionStopReportsNewCallsOfTodayThenCompletesTheRun) {
    startSession("s1", false);
    const std::string transcript = files_ / "s1.jsonl";
    testing::writeFile(transcript,
                       userLine("Fix the tests", kYesterday) +
                           assistantMessage("msg-old", "claude-opus-4-6", 10, 20, kYesterday) +
                           userLine("Now the parser", kToday) +
                           assistantMessage("msg-a", "claude-sonnet-4-5-20250929", 1000, 500, kToday, true) +
                           R"({"type":"tool_use"})"
                           "\n" +
                           assistantMessage("msg-stored", "claude-sonnet-4-5-20250929", 7, 3, kToday) +
                           assistantMessage("", "claude-sonnet-4-5-20250929", 11, 13, kToday) +
                           assistantMessage("msg-b", "claude-haiku-4-5-20251001", 1000, 500, kToday));
    // Seeding the dedupe file as if msg-stored had been sent before checks that the hook reads it
    // before sending.
    testing::writeFile(dedupePath("sess-run"), R"(["msg-stored"])");

    const auto reply = stop("s1", false, transcript);
    EXPECT_EQ(reply.out, R"({"continue":true})");

    EXPECT_EQ(paths(), (std::vector<std::string>{"/api/v1/observe/runs/sess-run/llm-calls/",
                                                 "/api/v1/observe/runs/sess-run/steps/",
                                                 "/api/v1/observe/runs/sess-run/complete/"}));
    const auto requests = cp_.requests();
    const std::string& calls = requests[0].body;
    EXPECT_EQ(jq("[.calls[] | keys | length]", calls), "[8,8]");
    EXPECT_EQ(jq(".hardware_uuid | type", calls), R"("string")");
    // Each cost follows the price pairs of decimalMismatch: haiku at 1000 in and 500 out is
    // (0.8*1000 + 4*500)/1000000 = 0.0028.
    EXPECT_EQ(jq("[.calls[] | [.model, .tokens_in, .tokens_out, .cost, .task]]", calls),
              R"([["claude-sonnet-4-5-20250929",1000,500,0.0105,"claude_code_turn"],)"
              R"(["claude-haiku-4-5-20251001",1000,500,0.0028,"claude_code_turn"]])");
    // msg-a spans two lines and takes the timestamp of the second, T10:00:02. Its prompt preview
    // is the latest user line before it, not yesterday's.
    EXPECT_EQ(jq(".calls[0] | [.prompt_preview, .response_preview, .timestamp]", calls),
              R"(["Now the parser","Working on msg-a\n[tool_use:Bash]",")" + kToday + R"(T10:00:02.000Z"])");
    EXPECT_EQ(testing::readFile(dedupePath("sess-run")), R"(["msg-a","msg-b","msg-stored"])");

    const std::string& step = requests[1].body;
    EXPECT_EQ(jq(".steps[0] | [.step_name, .position]", step), R"(["hook:stop",1])");
    const std::string output = jq(".steps[0].output", step);
    // Totals count each message once, even though msg-a repeats its usage on two lines: in
    // 10+1000+7+11+1000 = 2028, out 20+500+3+13+500 = 1036, over 5 turns. The transcript holds two
    // tool_use entries: the block in msg-a and the bare tool_use line.
    EXPECT_EQ(jq("[.total_tokens_in, .total_tokens_out, .total_turns, .models_used, .tool_uses]", output),
              R"([2028,1036,5,["claude-haiku-4-5-20251001","claude-opus-4-6","claude-sonnet-4-5-20250929"],2])");
    EXPECT_EQ(decimalMismatch({{"claude-opus-4-6", 10, 20},
                               {"claude-sonnet-4-5-20250929", 1000, 500},
                               {"claude-sonnet-4-5-20250929", 7, 3},
                               {"claude-sonnet-4-5-20250929", 11, 13},
                               {"claude-haiku-4-5-20251001", 1000, 500}},
                              jq(".total_cost", output)),
              "");

    // Keeps only the total_ members, models_used and tool_uses of the stop step's output; the
    // completion must carry exactly these as its result.
    const std::string payload =
        jq("with_entries(select(.key | startswith(\"total_\") or . == \"models_used\" or . == "
           "\"tool_uses\"))",
           output);
    EXPECT_EQ(jq(".", requests[2].body), jq(R"({"error":"","result":.,"status":"success","steps":[]})", payload));
    // The session keeps no run, only where its accounting stopped.
    EXPECT_EQ(
        jq("[.run_id, .span_count, .transcript_offset, .recorded_llm_ids]", testing::readFile(statePath("s1"))),
        R"(["",0,)" + std::to_string(std::filesystem::file_size(transcript)) + R"(,["msg-a","msg-b","msg-stored"]])");

    // The run is complete: SessionEnd finds nothing to do.
    cp_.clear();
    EXPECT_EQ(stop("s1", false, transcript, "SessionEnd").out, R"({"continue":true})");
    EXPECT_TRUE(cp_.requests().empty());
}

// In daily mode the state file survives every stop, and its transcript_offset advances to the
// transcript's size. Each later Stop or SessionEnd therefore sends only calls appended after that
// offset.
TEST_F(HookStop, DailySessionKeepsItsStateAndSendsOnlyWhatIsNew) {
    startSession("d1", true);
    const std::string transcript = files_ / "d1.jsonl";
    testing::writeFile(transcript, userLine("Start", kToday) +
                                       assistantMessage("msg-1", "claude-sonnet-4-5-20250929", 100, 10, kToday));
    stop("d1", true, transcript);
    // The cost-cap question goes unanswered here (404), which leaves the cost unchecked.
    const std::vector<std::string> stopRequests = {"/api/v1/observe/runs/day-run/llm-calls/",
                                                   "/api/v1/observe/policy-check/",
                                                   "/api/v1/observe/runs/day-run/steps/"};
    EXPECT_EQ(paths(), stopRequests);
    // The stored offset is the transcript's byte size at the time of the stop.
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(transcript));
    EXPECT_EQ(state("d1")["transcript_offset"], size);

    // A second Stop sends only the call written since.
    cp_.clear();
    testing::writeFile(transcript, testing::readFile(transcript) +
                                       assistantMessage("msg-2", "claude-sonnet-4-5-20250929", 200, 20, kToday));
    stop("d1", true, transcript);
    const auto calls = cp_.requestsTo("/api/v1/observe/runs/day-run/llm-calls/");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(jq("[.calls[].tokens_in]", calls[0].body), "[200]");
    EXPECT_EQ(jq(".steps[0].output | [.total_turns, .tool_uses]", steps("day-run")[0].body), "[1,2]");

    // SessionEnd reads what the last Stop left and records a second stop step.
    cp_.clear();
    testing::writeFile(transcript, testing::readFile(transcript) +
                                       assistantMessage("msg-3", "claude-sonnet-4-5-20250929", 300, 30, kToday));
    stop("d1", true, transcript, "SessionEnd");
    EXPECT_EQ(paths(), stopRequests);
    EXPECT_EQ(jq("[.calls[].tokens_in]", cp_.requests()[0].body), "[300]");
    EXPECT_EQ(jq(".steps[0] | [.step_name, .output.total_tokens_in]", cp_.requests()[2].body), R"(["hook:stop",300])");
    EXPECT_TRUE(std::filesystem::exists(statePath("d1")));
    // The daily run's dedupe file gathers every id sent across the three stops.
    EXPECT_EQ(testing::readFile(dedupePath("day-run")), R"(["msg-1","msg-2","msg-3"])");

    // No transcript path: a stop step without totals.
    cp_.clear();
    // With an empty transcript path there are no calls and no policy check, only a step whose
    // output has the five bookkeeping members.
    stop("d1", true, "");
    ASSERT_EQ(paths(), std::vector<std::string>{"/api/v1/observe/runs/day-run/steps/"});
    EXPECT_EQ(jq(".steps[0].output | keys", cp_.requests()[0].body),
              R"(["hardware_uuid","kind","session_id","source","timestamp"])");
}

// Without API address and key the hook makes no request and deletes the session's state file.
TEST_F(HookStop, UnconfiguredStopForgetsTheSessionAndSendsNothing) {
    startSession("u1", false);
    const std::string transcript = files_ / "u1.jsonl";
    testing::writeFile(transcript, assistantMessage("msg-1", "claude-sonnet-4-5-20250929", 1, 1, kToday));
    hook({{"hook_event_name", "Stop"}, {"session_id", "u1"}, {"transcript_path", transcript}}, false, false);
    EXPECT_FALSE(std::filesystem::exists(statePath("u1")));
    EXPECT_TRUE(cp_.requests().empty());
}

// The state file names a run but lacks the other members. The hook makes no request and leaves the
// file exactly as written.
TEST_F(HookStop, SessionEndLeavesAnUndecodableStateAlone) {
    testing::writeFile(statePath("bad"), R"({"session_id":"bad","run_id":"sess-run"})");
    EXPECT_EQ(stop("bad", false, files_ / "none.jsonl", "SessionEnd").out, R"({"continue":true})");
    EXPECT_TRUE(cp_.requests().empty());
    EXPECT_EQ(testing::readFile(statePath("bad")), R"({"session_id":"bad","run_id":"sess-run"})");
}

// Haiku input at $0.8 a million: one million tokens cost exactly 0.8.
std::string costlyTurn(const std::string& id) {
    // 1000000 input tokens at the 0.8 input price and no output give (0.8*1000000)/1000000 = 0.8,
    // above the 0.5 cap used below.
    return assistantMessage(id, "claude-haiku-4-5-20251001", 1'000'000, 0, kToday);
}

// The first stop over the cap records a guard-decision step before the stop step and sets
// cost_overage_emitted in state. The second stop, with the flag already set, asks no policy and
// records only the stop step.
TEST_F(HookStop, CostAboveTheCapIsReportedOncePerSession) {
    // A decimal-comma locale in the environment must not change the text.
    testing::TempDir locales;
    // If localedef fails the test still runs, only without the decimal-comma locale.
    if (testing::runChild({"localedef", "-i", "de_DE", "-f", "UTF-8", locales / "de_DE.UTF-8"}).exitCode == 0)
        // glibc keeps the loaded locale for the life of the process, which the leak checker
        // of the sanitizer build would report as a leak of the hook.
        extraEnvironment_ = {"LOCPATH=" + locales.path(), "LC_ALL=de_DE.UTF-8", "ASAN_OPTIONS=detect_leaks=0"};
    // Only the stop workflow gets an answer, and its metadata carries the cap as text.
    policyReplies_["claude-code:stop"] = reply(200, R"({"action":"allow","metadata":{"cost_cap":"0.5"}})");
    startSession("c1", true);
    const std::string transcript = files_ / "c1.jsonl";
    testing::writeFile(transcript, costlyTurn("msg-1"));
    stop("c1", true, transcript);

    const auto checks = cp_.requestsTo("/api/v1/observe/policy-check/");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(jq(".", checks[0].body),
              R"({"agent_id":"day-run","agent_name":"claude-code","workflow_name":"claude-code:stop"})");
    const auto recorded = steps("day-run");
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(
        jq(".steps[0] | [.step_name, .output.kind, .output.tool_name, .output.action, .output.rule]", recorded[0].body),
        R"(["hook:guard_decision:post_run_overage","guard_decision","Stop","post_run_overage","server-side"])");
    EXPECT_EQ(jq(".steps[0].output.violations", recorded[0].body),
              R"x(["Reconciled cost $0.8000 exceeds cap $0.5000 (overage $0.3000)"])x");
    EXPECT_EQ(jq(".steps[0] | [.step_name, .output.total_cost]", recorded[1].body), R"(["hook:stop",0.8])");
    EXPECT_EQ(state("c1")["cost_overage_emitted"], true);

    cp_.clear();
    testing::writeFile(transcript, testing::readFile(transcript) + costlyTurn("msg-2"));
    stop("c1", true, transcript);
    EXPECT_TRUE(cp_.requestsTo("/api/v1/observe/policy-check/").empty());
    ASSERT_EQ(steps("day-run").size(), 1u);
    EXPECT_EQ(jq(".steps[0].step_name", steps("day-run")[0].body), R"("hook:stop")");
}

TEST_F(HookStop, CapsThatAreNotBelowTheCostReportNothing) {
    int n = 0;
    // Five caps: zero, one equal to the 0.8 cost, two strings with padding, and a non-number. Each
    // is spliced raw into the metadata, so the last three arrive as JSON strings. Every case gets
    // a policy check, but none gets a guard-decision step, and the flag stays false.
    for (const std::string cap : {"0", "0.8", "\" 0.5\"", "\"0.5 \"", "\"abc\""}) {
        policyReplies_["claude-code:stop"] = reply(200, R"({"metadata":{"cost_cap":)" + cap + "}}");
        // A fresh session per cap keeps one case's cost_overage_emitted out of the next;
        // startSession also clears the recorded requests.
        const std::string session = "cap" + std::to_string(n++);
        startSession(session, true);
        const std::string transcript = files_ / (session + ".jsonl");
        testing::writeFile(transcript, costlyTurn("msg-" + session));
        stop(session, true, transcript);
        EXPECT_EQ(cp_.requestsTo("/api/v1/observe/policy-check/").size(), 1u) << cap;
        const auto recorded = steps("day-run");
        ASSERT_EQ(recorded.size(), 1u) << cap;
        EXPECT_EQ(jq(".steps[0].step_name", recorded[0].body), R"("hook:stop")") << cap;
        EXPECT_EQ(state(session)["cost_overage_emitted"], false) << cap;
    }
}

// Each case sets or withholds the precompact policy answer, then checks the hook's reply and the
// recorded step names in order. Without the agent slug even a block answer leaves the reply at
// continue, and the step goes to sess-run.
TEST_F(HookStop, PreCompactAsksTheBudgetPolicy) {
    struct Case {
        const char* name;
        std::optional<testing::FixtureReply> answer;
        bool daily;
        std::string reply;
        std::vector<std::string> stepNames;
    };
    // "Block" in capitals still blocks, and an empty reason is replaced by a fixed message about
    // the budget threshold.
    const Case cases[] = {
        {"block with an empty reason",
         reply(200, R"({"action":"Block","reason":""})"),
         true,
         R"({"decision":"block","reason":"Tervix policy blocked compaction: budget threshold exceeded"})",
         {"hook:pre_compact", "hook:guard_decision:precompact_block"}},
        {"warn with a reason",
         reply(200, R"({"action":"warn","reason":"80% used"})"),
         true,
         R"({"continue":true,"systemMessage":"Tervix budget warning before compaction: 80% used"})",
         {"hook:pre_compact", "hook:guard_decision:precompact_warn"}},
        {"allow", reply(200, R"({"action":"allow"})"), true, R"({"continue":true})", {"hook:pre_compact"}},
        {"no answer", std::nullopt, true, R"({"continue":true})", {"hook:pre_compact"}},
        {"no agent slug", reply(200, R"({"action":"block"})"), false, R"({"continue":true})", {"hook:pre_compact"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Cleared each round so an earlier case's answer cannot leak into the no-answer case.
        policyReplies_.clear();
        if (c.answer) policyReplies_["claude-code:precompact"] = *c.answer;
        const std::string session = "p" + std::to_string(n++);
        startSession(session, c.daily);
        const auto reply =
            hook({{"hook_event_name", "PreCompact"}, {"session_id", session}, {"pre_tokens", 150000}}, c.daily);
        EXPECT_EQ(reply.out, c.reply) << c.name;
        const auto recorded = steps(c.daily ? "day-run" : "sess-run");
        std::vector<std::string> names;
        for (const auto& request : recorded)
            names.push_back(jq(".steps[0].step_name", request.body).substr(1));
        for (auto& name : names)
            name.pop_back();
        EXPECT_EQ(names, c.stepNames) << c.name;
        ASSERT_FALSE(recorded.empty());
        // The first recorded step is hook:pre_compact in every case, and it carries the event's
        // pre_tokens.
        EXPECT_EQ(jq(".steps[0].output.pre_tokens", recorded[0].body), "150000") << c.name;
    }

    // Without pre_tokens in the event the step has no such member.
    startSession("p-none", false);
    hook({{"hook_event_name", "PreCompact"}, {"session_id", "p-none"}}, false);
    EXPECT_EQ(jq(".steps[0].output | has(\"pre_tokens\")", steps("sess-run")[0].body), "false");
}

// The tokens of the distinct messages of these transcripts (Claude Code repeats a message's usage
// on each of its lines), and what the control plane was sent, both as [calls, in, out].
const char* kTranscriptSums =
    "[., inputs] | map(select(.type == \"assistant\") | .message) | unique_by(.id) | "
    "[length, (map(.usage.input_tokens) | add), (map(.usage.output_tokens) | add)]";
// The same triple for reported calls, which already hold one entry per message, so no unique_by is
// needed.
const char* kReportedSums = "[length, (map(.tokens_in) | add), (map(.tokens_out) | add)]";

// A fresh SessionStart, a later UserPromptSubmit and a resumed SessionStart each open a run, seen
// as run-1 to run-3. Each Stop reports only what was appended since the previous one. Sums: in
// 1000+1200+2000+3000 = 7200, out 100+120+200+300 = 720.
TEST_F(HookStop, EachModelCallOfASessionIsReportedInOneOfItsRuns) {
    numberRuns();
    const std::string transcript = files_ / "p1.jsonl";
    // One prompt: the hook event that opens a run, then the prompt and its answers appended to the
    // one shared transcript, then Stop.
    const auto prompt = [&](const Value& opening, const std::string& text, const std::string& lines) {
        hook(opening, false);
        append(transcript, userLine(text, kToday) + lines);
        stop("p1", false, transcript);
    };
    // The first prompt, a second one in the same session, and a third after `--continue`.
    prompt({{"hook_event_name", "SessionStart"}, {"session_id", "p1"}, {"source", "startup"}}, "First prompt",
           assistantMessage("msg-1", "claude-sonnet-4-5-20250929", 1000, 100, kToday, true) +
               assistantMessage("msg-2", "claude-sonnet-4-5-20250929", 1200, 120, kToday));
    prompt({{"hook_event_name", "UserPromptSubmit"}, {"session_id", "p1"}, {"prompt", "Second prompt"}},
           "Second prompt", assistantMessage("msg-3", "claude-haiku-4-5-20251001", 2000, 200, kToday));
    prompt({{"hook_event_name", "SessionStart"}, {"session_id", "p1"}, {"source", "resume"}}, "Third prompt",
           assistantMessage("msg-4", "claude-opus-4-6", 3000, 300, kToday, true));
    ASSERT_EQ(runsStarted_, 3);

    const std::string reported = reportedCalls();
    EXPECT_EQ(jq(kReportedSums, reported), jq(kTranscriptSums, testing::readFile(transcript)));
    EXPECT_EQ(jq(kReportedSums, reported), "[4,7200,720]");
    // Each run got the calls of its own prompt and completed with their totals.
    const std::vector<std::pair<std::string, std::string>> runs = {
        {"run-1", R"([["Working on msg-1\n[tool_use:Bash]","Working on msg-2"],2200])"},
        {"run-2", R"([["Working on msg-3"],2000])"},
        {"run-3", R"([["Working on msg-4\n[tool_use:Bash]"],3000])"}};
    for (const auto& [run, expected] : runs) {
        const auto calls = cp_.requestsTo("/api/v1/observe/runs/" + run + "/llm-calls/");
        const auto completions = cp_.requestsTo("/api/v1/observe/runs/" + run + "/complete/");
        ASSERT_EQ(calls.size(), 1u) << run;
        ASSERT_EQ(completions.size(), 1u) << run;
        // The inner jq pulls the completion's total_tokens_in and splices it into the outer filter
        // as a literal. One comparison then covers both the run's previews and its completed
        // total, such as 1000 + 1200 = 2200 for run-1.
        EXPECT_EQ(jq("[[.calls[].response_preview], " + jq(".result.total_tokens_in", completions[0].body) + "]",
                     calls[0].body),
                  expected)
            << run;
    }

    // A Stop with nothing new in the transcript sends no call.
    cp_.clear();
    // This prompt opens run-4 with an empty turn, whose completion reports zero turns and zero
    // input tokens.
    hook({{"hook_event_name", "UserPromptSubmit"}, {"session_id", "p1"}, {"prompt", "Anything?"}}, false);
    stop("p1", false, transcript);
    EXPECT_EQ(reportedCalls(), "[]");
    EXPECT_EQ(jq(".result | [.total_turns, .total_tokens_in]",
                 cp_.requestsTo("/api/v1/observe/runs/run-4/complete/")[0].body),
              "[0,0]");
}

// Subagent transcripts live under the main transcript's name without .jsonl, in a subagents
// directory next to it. SubagentStop reports the subagent's calls so far into the open run. The
// following Stop reports the main agent's calls, the subagent's later call and the compaction
// file's call, though no hook named that file.
TEST_F(HookStop, SubagentAndCompactionCallsAreCountedOnce) {
    numberRuns();
    const std::string transcript = files_ / "sa.jsonl";
    const std::string subagents = files_.path() + "/sa/subagents";
    const std::string agent = subagents + "/agent-a5e21.jsonl";
    const std::string compaction = subagents + "/agent-acompact-7f3c.jsonl";
    hook({{"hook_event_name", "SessionStart"}, {"session_id", "sa"}, {"source", "startup"}}, false);

    append(transcript, userLine("Review the parser", kToday) +
                           assistantMessage("msg-main-1", "claude-sonnet-4-5-20250929", 1000, 100, kToday, true));
    hook({{"hook_event_name", "SubagentStart"}, {"session_id", "sa"}, {"agent_id", "a5e21"}, {"agent_type", "Explore"}},
         false);
    testing::writeFile(subagents + "/agent-a5e21.meta.json", R"({"agentType":"Explore","description":"Find it"})");
    append(agent, sidechain(userLine("Find the parser", kToday) +
                                assistantMessage("msg-sub-1", "claude-haiku-4-5-20251001", 500, 50, kToday, true) +
                                assistantMessage("msg-sub-2", "claude-haiku-4-5-20251001", 600, 60, kToday),
                            "a5e21"));
    hook({{"hook_event_name", "SubagentStop"},
          {"session_id", "sa"},
          {"transcript_path", transcript},
          {"agent_id", "a5e21"},
          {"agent_type", "Explore"},
          {"agent_transcript_path", agent},
          {"stop_hook_active", false}},
         false);
    // At SubagentStop only msg-sub-1 and msg-sub-2 go out; msg-main-1, already in the main
    // transcript, waits for Stop.
    const auto atSubagentStop = cp_.requestsTo("/api/v1/observe/runs/run-1/llm-calls/");
    ASSERT_EQ(atSubagentStop.size(), 1u);
    EXPECT_EQ(jq("[.calls[].response_preview]", atSubagentStop[0].body),
              R"(["Working on msg-sub-1\n[tool_use:Bash]","Working on msg-sub-2"])");

    // The turn goes on: the subagent is resumed, the context compacted, the main agent answers.
    append(agent, sidechain(assistantMessage("msg-sub-3", "claude-haiku-4-5-20251001", 700, 70, kToday), "a5e21"));
    append(compaction, sidechain(assistantMessage("msg-compact-1", "claude-sonnet-4-5-20250929", 4000, 400, kToday),
                                 "acompact-7f3c"));
    append(transcript, assistantMessage("msg-main-2", "claude-sonnet-4-5-20250929", 1100, 110, kToday));
    stop("sa", false, transcript);

    const auto atStop = cp_.requestsTo("/api/v1/observe/runs/run-1/llm-calls/");
    ASSERT_EQ(atStop.size(), 2u);
    EXPECT_EQ(jq("[.calls[].response_preview]", atStop[1].body),
              R"(["Working on msg-main-1\n[tool_use:Bash]","Working on msg-main-2","Working on msg-sub-3",)"
              R"("Working on msg-compact-1"])");
    const std::string all = testing::readFile(transcript) + testing::readFile(agent) + testing::readFile(compaction);
    // Reported sums match the distinct messages of all three files: six calls, in
    // 1000+1100+500+600+700+4000 = 7900, out 100+110+50+60+70+400 = 790.
    EXPECT_EQ(jq(kReportedSums, reportedCalls()), jq(kTranscriptSums, all));
    EXPECT_EQ(jq(kReportedSums, reportedCalls()), "[6,7900,790]");
    // The run's totals hold every call of the turn, from every transcript of the session.
    EXPECT_EQ(jq(".result | [.total_turns, .total_tokens_in, .total_tokens_out]",
                 cp_.requestsTo("/api/v1/observe/runs/run-1/complete/")[0].body),
              jq(kTranscriptSums, all));

    // The next run reads nothing twice.
    cp_.clear();
    // The new run starts after every transcript was fully read, so its Stop reports no call.
    hook({{"hook_event_name", "UserPromptSubmit"}, {"session_id", "sa"}, {"prompt", "Thanks"}}, false);
    stop("sa", false, transcript);
    EXPECT_EQ(reportedCalls(), "[]");
}

}  // namespace
}  // namespace hook_stop_test
}  // namespace tervix
