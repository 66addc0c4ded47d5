// The uploader's redaction of a 1 MiB body made of long e-mail local-part runs without "@"
// (once with a single "@" and no valid domain) next to a 1 MiB ordinary JSON chat request, in
// the same run. Goal: a crafted body costs at most 5 times the ordinary one ("ratio" counter
// of BM_CraftedAgainstChat). The last pair shows the plain e-mail expression on a short run,
// for scale.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "FlowUploader/DLP.h"
#include "bench/ChatRequestBody.h"

namespace {

namespace DLP = tervix::flowuploader::DLP;

constexpr std::size_t kBodySize = std::size_t{1} << 20;

std::string chatRequest() {
    return tervix::bench::chatRequestBody(kBodySize);
}

std::string localPartRun(std::size_t size) {
    static constexpr std::string_view kUnit = "first.last_name+tag%x-0123456789";
    std::string out;
    while (out.size() < size)
        out += kUnit;
    return out;
}

std::string runsWithoutAt() {
    std::string out;
    while (out.size() < kBodySize)
        out += localPartRun(64 * 1024) + " ";
    return out;
}

std::string oneAtNoDomain() {
    return localPartRun(kBodySize / 2) + "@" + localPartRun(kBodySize / 2);
}

void BM_Redact(benchmark::State& state, std::string (*makeBody)()) {
    const std::string body = makeBody();
    for (auto _ : state)
        benchmark::DoNotOptimize(DLP::redactText(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK_CAPTURE(BM_Redact, ChatRequest, chatRequest)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Redact, RunsWithoutAt, runsWithoutAt)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Redact, OneAtNoDomain, oneAtNoDomain)->Unit(benchmark::kMillisecond);

// The crafted body against the chat request, in turns; "ratio" is crafted time over chat time.
void BM_CraftedAgainstChat(benchmark::State& state, std::string (*makeCrafted)()) {
    using Clock = std::chrono::steady_clock;
    const std::string chat = chatRequest();
    const std::string crafted = makeCrafted();
    double chatSeconds = 0;
    double craftedSeconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(DLP::redactText(chat));
        const auto middle = Clock::now();
        benchmark::DoNotOptimize(DLP::redactText(crafted));
        const auto end = Clock::now();
        chatSeconds += std::chrono::duration<double>(middle - start).count();
        craftedSeconds += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.counters["ratio"] = craftedSeconds / chatSeconds;
}
BENCHMARK_CAPTURE(BM_CraftedAgainstChat, RunsWithoutAt, runsWithoutAt)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(BM_CraftedAgainstChat, OneAtNoDomain, oneAtNoDomain)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_EmailPattern(benchmark::State& state, bool plain) {
    const std::string body = localPartRun(static_cast<std::size_t>(state.range(0)));
    const DLP::Pattern pattern{"email", *tervix::platform::Regex::compile(DLP::kRules[0].expression),
                               plain ? DLP::Matching::WholeText : DLP::Matching::AtAddresses};
    for (auto _ : state)
        benchmark::DoNotOptimize(DLP::redactWith(std::span(&pattern, 1), body, 1000000));
}
BENCHMARK_CAPTURE(BM_EmailPattern, Stored, false)->Arg(2048)->Arg(8192)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EmailPattern, Plain, true)->Arg(2048)->Arg(8192)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
