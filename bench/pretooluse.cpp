// What one PreToolUse decision costs the coding agent that waits for it, on the allow path:
// a session with a run, the default guard settings under a user guard file, and a policy
// check that the loopback control plane answers "allow". The baseline is curl posting the
// same policy-check body to the same control plane.
//
// Goal: BM_HookPreToolUseAllow at most 2.0 times BM_CurlPolicyCheck.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/Json/Json.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CurlPost.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/SeededSession.h"
#include "tests/support/TempDir.h"

namespace {
using namespace tervix;

const std::string kHook = tervix::testing::binDir() + "/tvx-hook";
constexpr const char* kPolicyPath = "/api/v1/observe/policy-check/";
constexpr const char* kContinue = R"({"continue":true})";

// A governed session in a sandbox, and the control plane that allows every tool call.
struct GovernedSession {
    GovernedSession() {
        (void)testing::seedSession("bench", "run-bench");
        testing::writeFile(sandbox.home() + "/.tervix/guard.json",
                           platform::json::dumpCompact({{"blocked_domains", {"evil.example"}},
                                                        {"warn_command_patterns", {"shutdown\\b", "reboot\\b"}},
                                                        {"max_file_changes", 80}}));
        server.route(kPolicyPath, testing::FixtureReply{200, R"({"action":"allow"})", "application/json", {}, 0});
        options.env = sandbox.childEnvironment();
        options.env.push_back("TERVIX_API_URL=" + server.baseUrl());
        options.env.push_back("TERVIX_API_KEY=bench-key");
        options.env.push_back("TERVIX_AGENT_SLUG=bench-agent");
        options.input = platform::json::dumpCompactPlain({{"hook_event_name", "PreToolUse"},
                                                          {"session_id", "bench"},
                                                          {"tool_name", "Bash"},
                                                          {"tool_input", {{"command", "ls -la src"}}}});
    }

    testing::Sandbox sandbox;
    testing::FixtureControlPlane server;
    testing::ChildOptions options;
};

void BM_CurlPolicyCheck(benchmark::State& state) {
    GovernedSession session;
    const auto argv =
        testing::curlPostArgv(session.server.baseUrl() + kPolicyPath, "bench-key",
                              R"({"agent_id":"run-bench","agent_name":"claude-code","workflow_name":"tool:Bash"})");
    testing::ChildOptions options;
    options.env = session.options.env;
    for (auto _ : state) {
        if (testing::runChild(argv, options).exitCode != 0) state.SkipWithError("curl failed");
    }
}
BENCHMARK(BM_CurlPolicyCheck)->Unit(benchmark::kMillisecond);

void BM_HookPreToolUseAllow(benchmark::State& state) {
    GovernedSession session;
    for (auto _ : state) {
        const auto result = testing::runChild({kHook, "--profile", "claude-code"}, session.options);
        if (result.exitCode != 0 || result.out != kContinue) state.SkipWithError("the hook did not allow the call");
    }
    if (session.server.requestsTo(kPolicyPath).size() < static_cast<size_t>(state.iterations()))
        state.SkipWithError("a run did not ask the control plane");
}
BENCHMARK(BM_HookPreToolUseAllow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
