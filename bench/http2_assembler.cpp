// The assembler over one connection carrying a 4 MiB request body and a 4 MiB response body in
// 16,384-byte DATA frames, fed in small reads and in large ones: small reads should cost at most
// twice as much as large ones.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "ProxyExtension/HTTP/HTTP2Assembler.h"
#include "tests/ProxyExtension/H2Frames.h"

namespace {

using namespace tervix::testing::h2;

// 4U << 20 is 4,194,304 bytes, so each body splits into 256 DATA frames of kFrame bytes.
constexpr size_t kBody = 4U << 20;
constexpr size_t kFrame = 16384;

// Cuts the body into kFrame-sized frames on stream 1, and only the final one carries END_STREAM.
// For 4 MiB, the last frame starts at 4,177,920, where pos + kFrame equals the size. An empty body
// yields no frames at all.
std::string dataFrames(std::string_view body) {
    std::string out;
    for (size_t pos = 0; pos < body.size(); pos += kFrame) {
        const bool last = pos + kFrame >= body.size();
        out += frame(kData, last ? kEndStream : 0, 1, body.substr(pos, kFrame));
    }
    return out;
}

struct Connection {
    std::string request;
    std::string response;
};

const Connection& connection() {
    // Built once on first call, outside the timed loop, and shared by every Arg run.
    static const Connection c = [] {
        Connection out;
        out.request = std::string(tervix::HTTP2Assembler::preface()) +
                      frame(kHeaders, kEndHeaders, 1, requestBlock("POST", "/v1/messages")) +
                      dataFrames(std::string(kBody, 'q'));
        std::string answer;
        const std::string event =
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
            "\"delta\":{\"type\":\"text_delta\",\"text\":\"token \"}}\n\n";
        // Repeats the event while another whole copy still fits, then pads with newlines to
        // exactly kBody bytes.
        while (answer.size() + event.size() <= kBody)
            answer += event;
        answer.resize(kBody, '\n');
        out.response = frame(kHeaders, kEndHeaders, 1, "\x88") + dataFrames(answer);
        return out;
    }();
    return c;
}

void BM_AssembleInPieces(benchmark::State& state) {
    const auto piece = static_cast<size_t>(state.range(0));
    const Connection& c = connection();
    for (auto _ : state) {
        size_t textBytes = 0;
        // A fresh assembler each iteration keeps one run's stream state out of the next. The
        // callback's size, passed to DoNotOptimize, keeps the exchange's result observable.
        tervix::HTTP2Assembler assembler([&](const tervix::HTTPExchange& t) { textBytes = t.responseText.size(); });
        // substr clamps at the end, so the last piece may be shorter than piece.
        for (size_t pos = 0; pos < c.request.size(); pos += piece)
            assembler.feedRequest(std::string_view(c.request).substr(pos, piece));
        for (size_t pos = 0; pos < c.response.size(); pos += piece)
            assembler.feedResponse(std::string_view(c.response).substr(pos, piece));
        benchmark::DoNotOptimize(textBytes);
    }
    // Counts both directions, so throughput compares directly between the 1000-byte and 65536-byte
    // pieces.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (c.request.size() + c.response.size())));
}
BENCHMARK(BM_AssembleInPieces)->Arg(1000)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
