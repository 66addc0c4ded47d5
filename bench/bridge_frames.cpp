// Reading 1 MiB capture frames as the bridge does (length, body collected from 64 KiB reads as
// a pipe gives them, parsed into a message) next to nlohmann::json::parse of the same bodies,
// in the same run: the frame reader should keep at least 0.8 of the parser's throughput.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrowserBridge/NativeMessaging.h"

namespace {
using namespace tervix::browserbridge;

// Each capture body is built to come out close to this size, and the frame reader and the parser
// are given the same bodies.
constexpr size_t kFrameBody = size_t{1} << 20;
constexpr int kFrames = 16;

std::string captureBody(int n) {
    std::string content;
    // The content grows by whole sentences and is then cut so that 512 bytes are left for the JSON
    // around it. The sentence holds no quote or backslash, so it goes into the string unescaped.
    while (content.size() < kFrameBody - 512)
        content += "Summarise the quarterly report and list the three biggest risks, with owners. ";
    content.resize(kFrameBody - 512);
    std::string body = R"({"type":"capture","id":"c)" + std::to_string(n) +
                       R"(","rec":{"host":"chatgpt.com","path":"/backend-api/conversation","provider":"openai",)"
                       R"("request_body":{"messages":[{"role":"user","content":")" +
                       content + R"("}]}}})";
    return body;
}

// The bodies are built on the first call and kept for the process, so later iterations reuse the
// same 16 bodies.
const std::vector<std::string>& bodies() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kFrames; ++i)
            out.push_back(captureBody(i));
        return out;
    }();
    return all;
}

// This is built once: every body goes through encodeFrame and the results are joined in order,
// giving the input that readMessage takes apart.
const std::string& stream() {
    static const std::string all = [] {
        std::string out;
        for (const auto& body : bodies())
            out += encodeFrame(body);
        return out;
    }();
    return all;
}

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(const std::string& bytes) : bytes_(bytes) {}
    // Each call hands out at most 64 KiB, as a pipe does, and returns 0 once every byte is read.
    // It keeps a reference, so the string must outlive it.
    size_t read(char* into, size_t size) override {
        const size_t n = std::min({size, bytes_.size() - at_, size_t{65536}});
        std::memcpy(into, bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    const std::string& bytes_;
    size_t at_ = 0;
};

void BM_BridgeReadMessage(benchmark::State& state) {
    const std::string& bytes = stream();
    for (auto _ : state) {
        MemorySource source(bytes);
        int read = 0;
        // readMessage is called until it yields nothing, and getting fewer than kFrames messages
        // marks the run as failed.
        while (auto message = readMessage(source)) {
            benchmark::DoNotOptimize(message);
            ++read;
        }
        if (read != kFrames) state.SkipWithError("frames lost");
    }
    // Both benchmarks count the size of the whole encoded stream, so their MiB/s figures compare
    // directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_BridgeReadMessage)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& body : bodies()) {
            auto value = nlohmann::json::parse(body);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream().size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
