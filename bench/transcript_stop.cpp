// The cost of reading the new part of a transcript must not grow with the transcript: 20 new
// lines after a stored offset, behind 64 KiB and behind 64 MiB of earlier turns.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "Hook/Transcript.h"
#include "tests/support/TempDir.h"

namespace {
using namespace tervix;

constexpr std::int64_t kSmall = 64 << 10;
constexpr std::int64_t kLarge = 64 << 20;
constexpr int kNewLines = 20;

std::string earlierTurn(int n) {
    return R"({"type":"user","uuid":"earlier-)" + std::to_string(n) +
           R"(","timestamp":"2025-10-01T09:00:00.000Z","message":{"role":"user","content":")" + std::string(900, 'x') +
           "\"}}\n";
}

std::string newTurn(int n) {
    return R"({"type":"assistant","uuid":"new-)" + std::to_string(n) +
           R"(","timestamp":"2025-10-01T10:00:00.000Z","message":{"id":"msg_new_)" + std::to_string(n) +
           R"(","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[{"type":"text","text":"answer )" +
           std::to_string(n) + R"("}],"usage":{"input_tokens":1000,"output_tokens":500}}})" + "\n";
}

// A transcript of `earlier` bytes of past turns followed by 20 new lines; the offset of the first.
struct TranscriptOnDisk {
    testing::TempDir dir;
    std::string path = dir / "session.jsonl";
    std::int64_t offset = 0;

    explicit TranscriptOnDisk(std::int64_t earlier) {
        std::string content;
        content.reserve(static_cast<std::size_t>(earlier) + 8192);
        for (int n = 0; static_cast<std::int64_t>(content.size()) < earlier; ++n)
            content += earlierTurn(n);
        offset = static_cast<std::int64_t>(content.size());
        for (int n = 0; n < kNewLines; ++n)
            content += newTurn(n);
        testing::writeFile(path, content);
    }
};

void BM_ParseNewLines(benchmark::State& state) {
    const TranscriptOnDisk transcript(state.range(0));
    for (auto _ : state) {
        const TranscriptSummary summary = Transcript::parse(transcript.path, transcript.offset);
        if (summary.turns != kNewLines) state.SkipWithError("wrong number of calls");
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_ParseNewLines)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
