// What one PreToolUse decision costs the coding agent that waits for it, on the allow path:
// a session with a run, the default guard settings under a user guard file, and a policy
// check that the loopback control plane answers "allow". The baseline is curl posting the
// same policy-check body to the same control plane. The two run in turns; "ratio" is the
// median over the pairs of the hook's wall time over curl's (goal: at most 1.0).

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/Json/Json.h"
#include "tests/support/BenchGoal.h"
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

double secondsOf(const std::function<bool()>& run, bool& ok) {
    const auto start = std::chrono::steady_clock::now();
    ok = run() && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_HookPreToolUseAgainstCurl(benchmark::State& state) {
    GovernedSession session;
    const auto curl =
        testing::curlPostArgv(session.server.baseUrl() + kPolicyPath, "bench-key",
                              R"({"agent_id":"run-bench","agent_name":"claude-code","workflow_name":"tool:Bash"})");
    testing::ChildOptions curlOptions;
    curlOptions.env = session.options.env;
    testing::TimedInTurns turns;
    bool ok = true;
    for (auto _ : state) {
        const auto viaCurl = [&] { return testing::runChild(curl, curlOptions).exitCode == 0; };
        const auto viaHook = [&] {
            const auto result = testing::runChild({kHook, "--profile", "claude-code"}, session.options);
            return result.exitCode == 0 && result.out == kContinue;
        };
        state.SetIterationTime(
            turns.turn([&] { return secondsOf(viaHook, ok); }, [&] { return secondsOf(viaCurl, ok); }));
    }
    if (!ok) return state.SkipWithError("curl failed or the hook did not allow the call");
    if (session.server.requestsTo(kPolicyPath).size() < 2 * static_cast<size_t>(state.iterations()))
        return state.SkipWithError("a run did not ask the control plane");
    turns.report(state, "hook", "curl", 1.0);
}
BENCHMARK(BM_HookPreToolUseAgainstCurl)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tervix::testing::runBenchmarks(argc, argv);
}
