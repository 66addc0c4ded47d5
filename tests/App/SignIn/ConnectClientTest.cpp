/*
 * Checks listAgents, createAgent and mintHookKey against a local fixture control plane and against
 * stalling servers. The tests cover the reply shapes listAgents accepts, which statuses it
 * retries, and the setup log lines each attempt writes, with the key left out and a URL password
 * masked. They also cover slugs and minted keys refused before use, a cap on the answer size, and
 * per-call deadlines. ConnectOptions carries a ManualClock so retry waits advance a fake clock
 * instead of real time. Each test makes its own AppSandbox, whose setup log is read back line by
 * line.
 */
#include "App/SignIn/ConnectClient.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "App/Common/AppLogs.h"
#include "Platform/Json/Json.h"
#include "Platform/Time/Clock.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/StallingServer.h"

namespace tervix::app {
namespace connect_client_test {
namespace {

using namespace std::chrono_literals;
using testing::FixtureControlPlane;
using testing::FixtureReply;

// The agents endpoint path. Routes and requestsTo are keyed by it, and the mint path is built
// under it.
constexpr const char* kAgents = "/api/v1/connect/agents/";
constexpr const char* kKey = "tvx_live_SECRETKEY1234";

// The setup log of this sandbox, split into lines.
std::vector<std::string> setupLogLines(const AppSandbox& sandbox) {
    return testing::lines(testing::readFile(sandbox.setupLog()));
}

TEST(ListAgents, ReadsTheAgentListInEachShapeTheControlPlaneSends) {
    // A missing name falls back to the slug, and a missing or non-string agent_type to "mcp".
    // "agents" wins over "results" unless it is not an array of objects. A bare array holding any
    // non-object gives no agents at all. Entries whose slug is empty, not a string or missing are
    // skipped.
    const std::vector<std::tuple<const char*, std::string, std::vector<RemoteAgent>>> cases = {
        {"bare array",
         R"([{"slug":"a","name":"A","agent_type":"cli"},{"slug":"b"}])",
         {{"a", "A", "cli"}, {"b", "b", "mcp"}}},
        {"agents member",
         R"({"agents":[{"slug":"a","name":7,"agent_type":null}],"results":[{"slug":"r"}]})",
         {{"a", "a", "mcp"}}},
        {"results when agents is not an array of objects",
         R"({"agents":[1],"results":[{"slug":"r"}]})",
         {{"r", "r", "mcp"}}},
        {"a bare array holding a non-object", R"([{"slug":"a"},"b"])", {}},
        {"unusable slugs are skipped", R"([{"slug":""},{"slug":3},{"name":"x"},{"slug":"ok"}])", {{"ok", "ok", "mcp"}}},
        {"neither member", R"({"count":0})", {}},
        {"not JSON", "<html>", {}},
    };
    for (const auto& [what, body, expected] : cases) {
        SCOPED_TRACE(what);
        AppSandbox sandbox;
        FixtureControlPlane plane;
        plane.route(kAgents, reply(200, body));
        // Blanks and a tab around the base URL are trimmed before the request is built.
        EXPECT_EQ(listAgents(" \t" + plane.baseUrl() + " ", kKey), expected);
        const auto requests = plane.requestsTo(kAgents);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].header("x-tvx-key"), kKey);
    }
}

TEST(ListAgents, RetriesOnlyWhatMayPassAndLogsEachAttemptWithoutTheKey) {
    struct Case {
        int status;
        std::string body;
        size_t attempts;
        std::chrono::milliseconds slept;
        std::vector<std::string> lines;  // the log's lines without their time stamps
    };
    std::string url;
    // 401 is a hard failure: one attempt and no wait. 500 is tried three times with two 1 s waits,
    // which sets the clock to 2000 ms. 201 is not taken as success and is retried in the same way.
    // A 200 whose body is not JSON ends after one attempt with zero agents.
    const std::vector<Case> cases = {
        {401,
         "{}",
         1,
         0ms,
         {"listAgents: attempt 1/3 GET @", "listAgents: status=401 bytes=2",
          "listAgents: hard failure 401, aborting retries"}},
        {500,
         "",
         3,
         2000ms,
         {"listAgents: attempt 1/3 GET @", "listAgents: status=500 bytes=0", "listAgents: retrying in 1s (status=500)",
          "listAgents: attempt 2/3 GET @", "listAgents: status=500 bytes=0", "listAgents: retrying in 1s (status=500)",
          "listAgents: attempt 3/3 GET @", "listAgents: status=500 bytes=0"}},
        {201, R"([{"slug":"a"}])", 3, 2000ms, {}},
        {200,
         "not json",
         1,
         0ms,
         {"listAgents: attempt 1/3 GET @", "listAgents: status=200 bytes=8", "listAgents: parsed 0 agents"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        AppSandbox sandbox;
        FixtureControlPlane plane;
        plane.route(kAgents, reply(c.status, c.body));
        platform::ManualClock clock;
        ConnectOptions options;
        options.clock = &clock;
        EXPECT_TRUE(listAgents(plane.baseUrl(), kKey, options).empty());
        EXPECT_EQ(plane.requestsTo(kAgents).size(), c.attempts);
        EXPECT_EQ(clock.now().time_since_epoch(), c.slept);
        const auto log = setupLogLines(sandbox);
        // An empty list of lines means the log text is not checked for that case.
        if (!c.lines.empty()) {
            ASSERT_EQ(log.size(), c.lines.size());
            for (size_t i = 0; i < log.size(); ++i) {
                std::string expected = c.lines[i];
                // '@' in an expected line marks the full request URL, base plus agents path.
                if (auto at = expected.find('@'); at != std::string::npos) {
                    expected.replace(at, 1, plane.baseUrl() + kAgents);
                }
                // Everything up to the first space is the time stamp, dropped before comparing.
                EXPECT_EQ(log[i].substr(log[i].find(' ') + 1), expected);
            }
        }
        // No log line may hold any part of the key.
        for (const auto& line : log) {
            EXPECT_EQ(line.find("SECRET"), std::string::npos);
            EXPECT_EQ(line.find("1234"), std::string::npos);
        }
    }
}

TEST(ListAgents, ABadBaseOrNoPeerGivesAnEmptyList) {
    AppSandbox sandbox;
    EXPECT_TRUE(listAgents("ftp://host", kKey).empty());
    // The first 21 characters of a log line are its time stamp prefix.
    EXPECT_EQ(setupLogLines(sandbox).back().substr(21), "listAgents: bad url base=ftp://host");

    platform::ManualClock clock;
    ConnectOptions options;
    options.clock = &clock;
    // Nothing listens on this loopback port, so each of the three attempts ends with a transport
    // error, logged as status 0.
    EXPECT_TRUE(listAgents("http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()), kKey, options).empty());
    const auto log = setupLogLines(sandbox);
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                                return line.find("listAgents: URLSession error ") != std::string::npos;
                            }),
              3);
    // log[0] is the bad url line from the call above, then attempt 1, its error, then the first
    // retry line. Three attempts give two retry lines.
    EXPECT_EQ(std::count(log.begin(), log.end(), log[3]), 2) << log[3];
    EXPECT_EQ(log[3].substr(21), "listAgents: retrying in 1s (status=0)");
    EXPECT_TRUE(log.back().substr(21).starts_with("listAgents: URLSession error "));
}

// The setup log lies in a folder every user can read: a password in the base URL is masked.
TEST(ListAgents, APasswordInTheBaseUrlIsMaskedInTheSetupLog) {
    AppSandbox sandbox;
    FixtureControlPlane plane;
    plane.route(kAgents, reply(200, "[]"));
    const std::string hostPort = plane.baseUrl().substr(std::string("http://").size());
    (void)listAgents("http://tvx:pw-31f7@" + hostPort, kKey);
    (void)listAgents("tvx:pw-31f7@" + hostPort, kKey);
    const auto log = setupLogLines(sandbox);
    // The first call writes attempt, status and parsed lines. The second writes the bad url line.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].substr(21), "listAgents: attempt 1/3 GET http://***@" + hostPort + kAgents);
    EXPECT_EQ(log[3].substr(21), "listAgents: bad url base=***@" + hostPort);
    EXPECT_EQ(testing::readFile(sandbox.setupLog()).find("pw-31f7"), std::string::npos);
}

TEST(ConnectPosts, TakeTheirMemberWhateverTheStatusAndSendTheirBodies) {
    AppSandbox sandbox;
    FixtureControlPlane plane;
    // createAgent reads the slug even from a 400 reply.
    plane.route(kAgents, reply(400, R"({"slug":"a1","detail":"exists"})"));
    EXPECT_EQ(createAgent(plane.baseUrl(), kKey, "My Mac", "cli"), "a1");
    const auto created = plane.requestsTo(kAgents).at(0);
    EXPECT_EQ(created.method, "POST");
    EXPECT_EQ(created.header("content-type"), "application/json");
    EXPECT_EQ(created.header("x-tvx-key"), kKey);
    EXPECT_EQ(platform::json::parse(created.body), (platform::json::Value{{"name", "My Mac"}, {"agent_type", "cli"}}));

    const std::string mint = std::string(kAgents) + "a1/create-hook-key/";
    plane.route(mint, reply(200, R"({"key":"x"})"));
    // Only "api_key" counts as the minted key. A reply with just "key" gives an empty string,
    // while "api_key" is taken even at status 500.
    EXPECT_EQ(mintHookKey(plane.baseUrl(), kKey, "a1", "mac - Claude Code", "claude-code"), "");
    plane.route(mint, reply(500, R"({"api_key":"tvx_hook"})"));
    EXPECT_EQ(mintHookKey(plane.baseUrl(), kKey, "a1", "mac - Claude Code", "claude-code"), "tvx_hook");
    EXPECT_EQ(platform::json::parse(plane.requestsTo(mint).at(0).body),
              (platform::json::Value{{"label", "mac - Claude Code"}, {"tool_profile", "claude-code"}}));

    // A slug that is not a string gives an empty string, and so does a base that is not a URL.
    plane.route(kAgents, reply(201, R"({"slug":5})"));
    EXPECT_EQ(createAgent(plane.baseUrl(), kKey, "n", "cli"), "");
    EXPECT_EQ(createAgent("not a url", kKey, "n", "cli"), "");

    // A slug that would reach another endpoint is refused before anything is sent.
    plane.clear();
    // Slugs with path, query or fragment characters, dot segments, percent escapes or no text are
    // refused before any request.
    for (const std::string slug : {"../me", "a/b", "a?x=1", "a#f", "", "%2e%2e", ".."}) {
        EXPECT_EQ(mintHookKey(plane.baseUrl(), kKey, slug, "l", "cursor"), "") << slug;
    }
    EXPECT_TRUE(plane.requests().empty());
    // Neither post writes to the setup log.
    EXPECT_FALSE(std::filesystem::exists(sandbox.setupLog()));
}

// A minted key that could never be sent as a header is refused where it arrives; an answer past
// the cap ends its attempt instead of filling memory.
TEST(ConnectCalls, AnUnsendableKeyOrAnEndlessAnswerGivesNothing) {
    AppSandbox sandbox;
    FixtureControlPlane plane;
    const std::string mint = std::string(kAgents) + "a1/create-hook-key/";
    // A key with CR and LF would break the header it is later sent in.
    plane.route(mint, reply(200, R"({"api_key":"tvx_hook\r\nX-Injected: yes"})"));
    EXPECT_EQ(mintHookKey(plane.baseUrl(), kKey, "a1", "l", "cursor"), "");
    ASSERT_EQ(setupLogLines(sandbox).size(), 1u);
    EXPECT_EQ(setupLogLines(sandbox).back().substr(21), "mintHookKey: refused a key holding CR, LF or NUL");

    testing::StallingServer endless(testing::StallingServer::Mode::Endless);
    platform::ManualClock clock;
    ConnectOptions options;
    options.clock = &clock;
    EXPECT_TRUE(listAgents(endless.baseUrl(), kKey, options).empty());
    // The cap ends each attempt, and the attempt is retried, so there are three connections.
    EXPECT_EQ(endless.connections(), 3);
    // Per connection the server gets well under 28 MiB out before the transfer ends, so the cap of
    // 4194304 bytes is enforced during the read.
    EXPECT_LT(endless.bodyBytesSent(), size_t{3} * (size_t{28} << 20));
    EXPECT_EQ(setupLogLines(sandbox).back().substr(21),
              "listAgents: URLSession error response body larger than 4194304 bytes; the transfer was ended");
}

TEST(ConnectCalls, APeerThatNeverAnswersReleasesEachCallAtItsDeadline) {
    AppSandbox sandbox;
    testing::StallingServer silent(testing::StallingServer::Mode::Silent);
    ConnectOptions options;
    // Each attempt is given 300 ms of real time.
    options.deadline = 300ms;
    platform::ManualClock clock;
    options.clock = &clock;
    const auto timed = [](auto call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - start;
    };
    // Three attempts of 300 ms each take at least 900 ms of real time. The two retry waits go to
    // the fake clock only.
    EXPECT_GE(timed([&] { EXPECT_TRUE(listAgents(silent.baseUrl(), kKey, options).empty()); }), 900ms);
    EXPECT_EQ(clock.now().time_since_epoch(), 2000ms);
    // The posts make a single attempt each, so one deadline of 300 ms bounds them.
    EXPECT_GE(timed([&] { EXPECT_EQ(createAgent(silent.baseUrl(), kKey, "n", "cli", options), ""); }), 300ms);
    EXPECT_GE(timed([&] { EXPECT_EQ(mintHookKey(silent.baseUrl(), kKey, "a", "l", "cursor", options), ""); }), 300ms);
    // The real bounds: the call is released by them, not left waiting on the peer.
    const auto real = timed([&] { EXPECT_EQ(createAgent(silent.baseUrl(), kKey, "n", "cli"), ""); });
    // With the default options the call still returns within 25 s.
    EXPECT_LE(real, 25s);
}

}  // namespace
}  // namespace connect_client_test
}  // namespace tervix::app
