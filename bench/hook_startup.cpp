// What one tvx-hook run costs the coding agent that waits for it, next to spawning curl for
// the same job: (a) an empty event, which must cost no more than a bare process start, and
// (b) a prompt event of a session with state, which posts one step to a loopback control plane.
//
// Goals: BM_HookEmptyInput at most 1.5 times BM_CurlVersion; BM_HookGenericEventStep at most
// 2.0 times BM_CurlPostStep.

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
constexpr const char* kStepsPath = "/api/v1/observe/runs/run-bench/steps/";

void runOrFail(benchmark::State& state, const std::vector<std::string>& argv, const testing::ChildOptions& options) {
    const auto result = testing::runChild(argv, options);
    if (result.exitCode != 0) state.SkipWithError(("exit status " + std::to_string(result.exitCode)).c_str());
}

void BM_CurlVersion(benchmark::State& state) {
    testing::Sandbox sandbox;
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    for (auto _ : state)
        runOrFail(state, {"curl", "--version"}, options);
}
BENCHMARK(BM_CurlVersion)->Unit(benchmark::kMillisecond);

void BM_HookEmptyInput(benchmark::State& state) {
    testing::Sandbox sandbox;
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    for (auto _ : state)
        runOrFail(state, {kHook, "--profile", "claude-code"}, options);
}
BENCHMARK(BM_HookEmptyInput)->Unit(benchmark::kMillisecond);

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

void BM_CurlPostStep(benchmark::State& state) {
    SessionWithRun session;
    const auto argv = testing::curlPostArgv(session.server.baseUrl() + kStepsPath, "bench-key", session.stepBody());
    testing::ChildOptions options;
    options.env = session.options.env;
    for (auto _ : state)
        runOrFail(state, argv, options);
}
BENCHMARK(BM_CurlPostStep)->Unit(benchmark::kMillisecond);

void BM_HookGenericEventStep(benchmark::State& state) {
    SessionWithRun session;
    for (auto _ : state)
        runOrFail(state, {kHook, "--profile", "claude-code"}, session.options);
    if (session.server.requestsTo(kStepsPath).size() < static_cast<size_t>(state.iterations()))
        state.SkipWithError("a run did not post its step");
}
BENCHMARK(BM_HookGenericEventStep)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
