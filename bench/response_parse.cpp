// parseBody on a 4 MiB event stream against nlohmann-json parsing the same event payloads on
// their own: the whole extraction should cost at most three times the bare JSON parsing.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ProxyExtension/HTTP/ResponseParse.h"

namespace {

// Holds the framed body and the bare payloads separately, so the nlohmann benchmark parses exactly
// the JSON that parseBody meets, without the event framing.
struct Stream {
    std::string body;
    std::vector<std::string> payloads;
};

const Stream& stream() {
    static const Stream s = [] {
        Stream out;
        const auto add = [&](const std::string& type, const std::string& payload) {
            out.body += "event: " + type + "\ndata: " + payload + "\n\n";
            out.payloads.push_back(payload);
        };
        add("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":120,"output_tokens":1}}})");
        // Deltas are added until the body reaches 4194104 bytes; the closing event then goes on
        // top, so the size ends close to 4 MiB.
        for (int i = 0; out.body.size() < (4U << 20) - 200; ++i) {
            add("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta",)"
                                       R"("text":"word )" +
                                           std::to_string(i) + R"( and some more text"}})");
        }
        add("message_delta", R"({"type":"message_delta","usage":{"output_tokens":9000}})");
        return out;
    }();
    return s;
}

void BM_ParseBodyEventStream(benchmark::State& state) {
    const Stream& s = stream();
    for (auto _ : state) {
        auto result = tervix::ResponseParse::parseBody(s.body);
        benchmark::DoNotOptimize(result);
    }
    // Both benchmarks count the full body size, so their throughput figures compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.body.size()));
}
BENCHMARK(BM_ParseBodyEventStream)->Unit(benchmark::kMillisecond);

void BM_NlohmannPayloadsOnly(benchmark::State& state) {
    const Stream& s = stream();
    for (auto _ : state) {
        for (const std::string& payload : s.payloads) {
            // Passing false for allow_exceptions makes a bad payload yield a discarded value
            // instead of throwing.
            auto value = nlohmann::json::parse(payload, nullptr, false);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.body.size()));
}
BENCHMARK(BM_NlohmannPayloadsOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
