// What one tvx-hook run costs the coding agent that waits for it, next to spawning curl for
// the same job: (a) an empty event, which must cost no more than a bare process start, and
// (b) a prompt event of a session with state, which posts one step to a loopback control plane.
// Each runs in turns with its baseline; "ratio" is the median over the pairs of the hook's wall
// time over curl's.
//
// Goals: an empty event at most 1.0 times `curl --version`; the prompt event at most 2.0 times
// curl posting the same step.

#include <algorithm>
#include <chrono>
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
constexpr const char* kStepsPath = "/api/v1/observe/runs/run-bench/steps/";

// The median over `state`'s iterations of the hook's time over curl's, each pair run in turns.
void compareInTurns(benchmark::State& state, const std::vector<std::string>& curl,
                    const testing::ChildOptions& curlOptions, const testing::ChildOptions& hookOptions, double goal) {
    testing::TimedInTurns turns;
    bool ok = true;
    const auto timed = [&](const std::vector<std::string>& argv, const testing::ChildOptions& options) {
        const auto start = std::chrono::steady_clock::now();
        ok = testing::runChild(argv, options).exitCode == 0 && ok;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const std::vector<std::string> hook{kHook, "--profile", "claude-code"};
    for (auto _ : state) {
        state.SetIterationTime(
            turns.turn([&] { return timed(hook, hookOptions); }, [&] { return timed(curl, curlOptions); }));
    }
    if (!ok) return state.SkipWithError("a run did not exit with status 0");
    turns.report(state, "hook", "curl", goal);
}

void BM_HookEmptyInputAgainstCurlVersion(benchmark::State& state) {
    testing::Sandbox sandbox;
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    compareInTurns(state, {"curl", "--version"}, options, options, 1.0);
}
BENCHMARK(BM_HookEmptyInputAgainstCurlVersion)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

// A configured sandbox whose session already has a run, and the control plane it reports to.
struct SessionWithRun {
    SessionWithRun() {
        (void)testing::seedSession("bench", "run-bench");
        server.route(kStepsPath, testing::FixtureReply{200, "{}", "application/json", {}, 0});
        options.env = sandbox.childEnvironment();
        options.env.push_back("TERVIX_API_URL=" + server.baseUrl());
        options.env.push_back("TERVIX_API_KEY=bench-key");
        options.input = platform::json::dumpCompactPlain(
            {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "bench"}, {"prompt", "run the tests"}});
    }
    // The body the hook sends, for the baseline to send the same.
    std::string stepBody() const {
        return platform::json::dumpCompact({{"steps",
                                             {{{"step_name", "hook:user_prompt"},
                                               {"position", 0},
                                               {"output",
                                                {{"kind", "user_prompt"},
                                                 {"source", "hook"},
                                                 {"session_id", "bench"},
                                                 {"timestamp", "2026-01-01T00:00:00.000Z"},
                                                 {"hardware_uuid", "00000000-0000-0000-0000-000000000000"},
                                                 {"prompt", "run the tests"}}}}}},
                                            {"hardware_uuid", "00000000-0000-0000-0000-000000000000"}});
    }

    testing::Sandbox sandbox;
    testing::FixtureControlPlane server;
    testing::ChildOptions options;
};

void BM_HookGenericEventStepAgainstCurlPost(benchmark::State& state) {
    SessionWithRun session;
    const auto curl = testing::curlPostArgv(session.server.baseUrl() + kStepsPath, "bench-key", session.stepBody());
    testing::ChildOptions curlOptions;
    curlOptions.env = session.options.env;
    compareInTurns(state, curl, curlOptions, session.options, 2.0);
    if (session.server.requestsTo(kStepsPath).size() < 2 * static_cast<size_t>(state.iterations()))
        state.SkipWithError("a run did not post its step");
}
BENCHMARK(BM_HookGenericEventStepAgainstCurlPost)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return tervix::testing::runBenchmarks(argc, argv);
}
