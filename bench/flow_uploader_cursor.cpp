// BM_FlowCursorWrites: what the flow uploader writes to keep its cursor while it delivers a
// burst of 12,000 flow lines logged in twelve seconds (the queue's ceiling sheds 2,000 of them;
// the cursor then holds 10,000 keys). The uploader's own passes run in this process on a manual
// clock, reading the real log store through the real `log` tool, against a control plane that
// answers at once without a socket; its log lines go to memory. The bytes it writes (the
// wchar of the thread that runs the passes: the cursor's files, and the activity log's line per
// POST) are counted per line delivered. Counters: "bytes_per_line", "line_bytes" (a store line's length) and "ratio",
// their quotient (goal: at most 2). The program exits with status 1 when the goal is missed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "FlowUploader/FlowUploaderRunner.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Clock.h"
#include "Platform/Tools/ChildEnvironment.h"
#include "tests/support/BenchGoal.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TempDir.h"

namespace {
using namespace tervix;
using namespace std::chrono_literals;

constexpr int kBurst = 12000;
constexpr double kRatioGoal = 2.0;

// Accepts every POST and counts the flow records it carried.
class AcceptingTransport final : public platform::HttpTransport {
public:
    std::atomic<std::int64_t> flows{0};

protected:
    platform::HttpResponse exchange(const platform::HttpRequest& request) override {
        if (request.url.find("/flows/") != std::string::npos) {
            const auto body = platform::json::parse(request.body);
            if (body) flows += static_cast<std::int64_t>((*body)["events"].size());
        }
        platform::HttpResponse response;
        response.outcome = platform::HttpOutcome::Completed;
        response.status = 201;
        return response;
    }
};

// This thread's own count, where the runner's passes run: the process's would take in the
// output of every `log` tool it reaped.
std::int64_t bytesWritten() {
    std::ifstream io("/proc/thread-self/io");
    std::string name;
    std::int64_t value = 0;
    while (io >> name >> value)
        if (name == "wchar:") return value;
    return 0;
}

struct CursorCost {
    double bytesPerLine = 0;
    double lineBytes = 0;
    bool complete = false;
};

CursorCost cursorCost() {
    testing::Sandbox sandbox;
    sandbox.env.set("TERVIX_PLATFORM_TOOLS", testing::binDir() + "/platform");
    // The `log` tool reads the sandbox's store.
    for (const auto& variable : sandbox.childEnvironment()) {
        const auto equals = variable.find('=');
        platform::tools::setChildEnvironment(variable.substr(0, equals), variable.substr(equals + 1));
    }
    testing::writeFile(sandbox.home() + "/.tervix/config", "[connect]\napi_url = http://127.0.0.1:9/\napi_key = k\n");
    platform::setLogSink(std::make_shared<platform::CapturingLogSink>());

    const auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    std::string lines;
    for (int i = 0; i < kBurst; ++i) {
        const auto when = start - 12s + std::chrono::microseconds(1000 * i);
        lines += platform::formatStoreLine(
            {when, 4242, platform::LogLevel::Default, "dev.tervix.setup.flowmonitor", "filter",
             "ai-flow process=agent" + std::to_string(i % 50) +
                 " sni=api.openai.com port=443 proto=tcp service=OpenAI flowid=6F1C2B3A-0000-4000-8000-" +
                 std::to_string(100000000000 + i)});
    }
    CursorCost cost;
    cost.lineBytes = static_cast<double>(lines.size()) / kBurst;
    if (!platform::prepareLogStoreFolder(0) || !platform::fs::appendWhole(platform::logStoreFile(0), lines, 0644))
        return cost;
    testing::writeFile(
        sandbox.home() + "/.tervix/network-monitor-cursor.json",
        platform::json::Value{{"last_timestamp", flowuploader::LogParser::formatCursor(start - 13s)}}.dump());

    AcceptingTransport transport;
    platform::ManualClock clock(start);
    flowuploader::FlowUploaderRunner::Environment environment;
    environment.transport = &transport;
    environment.clock = &clock;
    environment.wallClock = &clock;
    environment.exitProcess = [](int) {};
    const auto runner = std::make_shared<flowuploader::FlowUploaderRunner>(std::move(environment));
    const std::int64_t before = bytesWritten();
    runner->start(false);
    for (int pass = 0; pass < 400 && (pass == 0 || runner->pendingCount() > 0); ++pass)
        runner->runPass();
    const std::int64_t written = bytesWritten() - before;
    platform::setLogSink(nullptr);
    const std::int64_t delivered = transport.flows;
    cost.complete = runner->pendingCount() == 0 && delivered == 10000;
    cost.bytesPerLine = delivered > 0 ? static_cast<double>(written) / static_cast<double>(delivered) : 0;
    return cost;
}

void BM_FlowCursorWrites(benchmark::State& state) {
    CursorCost cost;
    for (auto _ : state)
        cost = cursorCost();
    if (!cost.complete) {
        testing::goalMissed() = true;
        return state.SkipWithError("the burst was not delivered: 10,000 lines after the shed were expected");
    }
    state.counters["bytes_per_line"] = cost.bytesPerLine;
    state.counters["line_bytes"] = cost.lineBytes;
    testing::checkGoal(state, "ratio", cost.bytesPerLine / cost.lineBytes, kRatioGoal);
}
BENCHMARK(BM_FlowCursorWrites)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return tervix::testing::runBenchmarks(argc, argv);
}
