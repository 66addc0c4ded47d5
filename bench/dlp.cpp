// Redaction of a 4 MiB body crafted against the e-mail and secret rules (long base64url
// runs and "a-a-" runs) next to a 4 MiB ordinary chat request, in the same run; the crafted
// body should cost no more than a few times the ordinary one. The last pair shows what the
// plain secret expression costs on one crafted run, for scale.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

#include "ProxyExtension/Capture/DLP.h"
#include "ProxyExtension/Capture/DLPRules.h"
#include "bench/ChatRequestBody.h"

namespace {

using namespace tervix;

constexpr size_t kBodySize = size_t{4} << 20;

std::string chatRequest() {
    return tervix::bench::chatRequestBody(kBodySize);
}

std::string crafted() {
    std::string base64url;
    for (size_t i = 0; base64url.size() < 64 * 1024; ++i)
        base64url += "QmFzZTY0dXJs-_eHl6MDEy"[i % 22];
    std::string hyphens;
    while (hyphens.size() < 64 * 1024)
        hyphens += "a-";
    std::string out;
    while (out.size() < kBodySize)
        out += base64url + " " + hyphens + " ";
    return out;
}

void BM_Redact(benchmark::State& state, std::string (*makeBody)()) {
    const std::string body = makeBody();
    for (auto _ : state)
        benchmark::DoNotOptimize(DLP::redact(body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK_CAPTURE(BM_Redact, ChatRequest, chatRequest)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Redact, CraftedBody, crafted)->Unit(benchmark::kMillisecond);

// Redaction of the 4 MiB chat request against one plain copy of the same bytes, in turns.
// "copies" is how many plain copies one redaction costs. Goal: at most 150 and
// "redact_MiB/s" at least 100, so the parser of an intercepted flow, which redacts every
// prompt, keeps well ahead of a relay moving some hundred MiB/s.
void BM_RedactAgainstCopy(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string body = chatRequest();
    double redacting = 0;
    double copying = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(DLP::redact(body));
        const auto redacted = Clock::now();
        std::string copy(body);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
        redacting += std::chrono::duration<double>(redacted - start).count();
        copying += std::chrono::duration<double>(Clock::now() - redacted).count();
        state.SetIterationTime(std::chrono::duration<double>(redacted - start).count());
    }
    const double mebibytes = static_cast<double>(state.iterations() * body.size()) / (1 << 20);
    state.counters["redact_MiB/s"] = mebibytes / redacting;
    state.counters["copy_MiB/s"] = mebibytes / copying;
    state.counters["copies"] = redacting / copying;
}
BENCHMARK(BM_RedactAgainstCopy)->Unit(benchmark::kMillisecond)->UseManualTime();

std::string hyphenRun(size_t size) {
    std::string out;
    while (out.size() < size)
        out += "a-";
    return out;
}

void BM_SecretRuleOnHyphens(benchmark::State& state) {
    const std::string body = hyphenRun(static_cast<size_t>(state.range(0)));
    const DLP::Pattern& secret = DLP::patterns()[3];
    for (auto _ : state)
        benchmark::DoNotOptimize(DLP::redactWith(std::span(&secret, 1), body, 1000000));
}
BENCHMARK(BM_SecretRuleOnHyphens)->Arg(2048)->Arg(8192)->Unit(benchmark::kMicrosecond);

void BM_PlainSecretExpressionOnHyphens(benchmark::State& state) {
    const std::string body = hyphenRun(static_cast<size_t>(state.range(0)));
    const DLP::Pattern plain{"secret", *platform::Regex::compile(DLP::kSecretExpression), DLP::Matching::WholeText};
    for (auto _ : state)
        benchmark::DoNotOptimize(DLP::redactWith(std::span(&plain, 1), body, 1000000));
}
BENCHMARK(BM_PlainSecretExpressionOnHyphens)->Arg(2048)->Arg(8192)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
