// The cost of a Stop must not grow with the transcript: 20 new lines after a stored offset,
// behind 64 KiB and behind 64 MiB of earlier turns, parsed alone and as a whole Stop that reports
// them to a control plane on loopback.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "Hook/Entry/EventRouter.h"
#include "Hook/Handlers/EventHandlers.h"
#include "Hook/Sessions/LLMCallDedupe.h"
#include "Hook/Sessions/SessionStore.h"
#include "Hook/Transcripts/Transcript.h"
#include "Platform/Time/Iso8601.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace {
using namespace tervix;

// The two sizes of earlier turns that both benchmarks run with: 64 << 10 is 65536 bytes and 64 <<
// 20 is 67108864 bytes, and both still fit in an int before they widen.
constexpr std::int64_t kSmall = 64 << 10;
constexpr std::int64_t kLarge = 64 << 20;
constexpr int kNewLines = 20;

// One user line of roughly a kilobyte, most of it 900 'x' characters of content, so kSmall takes
// about 65 of them and kLarge about 66 thousand.
std::string earlierTurn(int n) {
    return R"({"type":"user","uuid":"earlier-)" + std::to_string(n) +
           R"(","timestamp":"2025-10-01T09:00:00.000Z","message":{"role":"user","content":")" + std::string(900, 'x') +
           "\"}}\n";
}

// One assistant line whose uuid and message id both carry n, so each of the 20 new lines is a
// distinct call with its own usage counts and a time stamp taken when it is built.
std::string newTurn(int n) {
    return R"({"type":"assistant","uuid":"new-)" + std::to_string(n) + R"(","timestamp":")" +
           platform::iso8601::withMilliseconds(platform::systemClock().now()) + R"(","message":{"id":"msg_new_)" +
           std::to_string(n) +
           R"(","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"answer )" +
           std::to_string(n) + R"("}],"usage":{"input_tokens":1000,"output_tokens":500}}})" + "\n";
}

// A transcript of `earlier` bytes of past turns followed by 20 new lines; the offset of the first.
struct TranscriptOnDisk {
    testing::TempDir dir;
    std::string path = dir / "session.jsonl";
    std::int64_t offset = 0;

    // Earlier turns are appended until the size first reaches `earlier`, so the offset falls on a
    // line boundary at or just past it; the extra 8192 bytes reserved leave room for the 20 new
    // lines without growing the string.
    explicit TranscriptOnDisk(std::int64_t earlier) {
        std::string content;
        content.reserve(static_cast<std::size_t>(earlier) + 8192);
        for (int n = 0; static_cast<std::int64_t>(content.size()) < earlier; ++n)
            content += earlierTurn(n);
        // Taken before the new lines are added, so it is the byte where the first new line starts.
        offset = static_cast<std::int64_t>(content.size());
        for (int n = 0; n < kNewLines; ++n)
            content += newTurn(n);
        // Written once per benchmark run; every iteration reads the same file again.
        testing::writeFile(path, content);
    }
};

void BM_ParseNewLines(benchmark::State& state) {
    const TranscriptOnDisk transcript(state.range(0));
    for (auto _ : state) {
        // Parsing starts at the stored offset, so only the 20 new lines should be counted,
        // whatever lies before them.
        const TranscriptSummary summary = Transcript::parse(transcript.path, transcript.offset);
        if (summary.turns != kNewLines) state.SkipWithError("wrong number of calls");
        benchmark::DoNotOptimize(summary);
    }
}
// Each Arg value arrives in the benchmark as state.range(0).
BENCHMARK(BM_ParseNewLines)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);

// A daily session's Stop: the 20 calls posted, the ids stored, the stop step, the state saved.
void BM_StopWithNewLines(benchmark::State& state) {
    const testing::Sandbox sandbox;
    const TranscriptOnDisk transcript(state.range(0));
    testing::FixtureControlPlane controlPlane;
    for (const std::string endpoint : {"llm-calls", "steps"})
        controlPlane.route("/api/v1/observe/runs/run-1/" + endpoint + "/", testing::FixtureReply{200, "{}", {}, {}, 0});
    ObserveClient::Options options;
    options.hardwareUUID = [] { return std::string("HW-BENCH"); };
    const ObserveClient client(TervixHookConfig{controlPlane.baseUrl(), "key", "", "allow"}, options);

    SessionState session;
    session.session_id = "s-bench";
    session.run_id = "run-1";
    session.started_at = platform::iso8601::withMilliseconds(platform::systemClock().now());
    session.is_daily_session = true;
    // The stored offset makes the Stop read only the 20 lines written after it.
    session.transcript_offset = transcript.offset;
    const platform::json::Value event = {
        {"hook_event_name", "Stop"}, {"session_id", "s-bench"}, {"transcript_path", transcript.path}};

    for (auto _ : state) {
        // Untimed reset before each Stop: the session is saved again and the stored ids are
        // emptied, so every iteration starts from the same state and reports all 20 calls instead
        // of finding them already stored.
        state.PauseTiming();
        if (!SessionStore::save(session)) state.SkipWithError("state not saved");
        LLMCallDedupe::save("run-1", {});
        state.ResumeTiming();
        benchmark::DoNotOptimize(EventRouter::handleStop(event, client));
    }
    // Checked once after the loop: the last Stop must have stored exactly one id per new line.
    if (LLMCallDedupe::load("run-1").size() != kNewLines) state.SkipWithError("wrong number of reported calls");
}
// UseRealTime reports wall-clock time, which includes the waits on the loopback control plane.
BENCHMARK(BM_StopWithNewLines)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
