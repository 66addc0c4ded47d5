// Capture records built from outside bytes: request body, response text, host, service,
// process, method and path, cut at 0xFF 0x00. Every record the uploader receives serialises
// as strict UTF-8 JSON and its tier agrees with its findings.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzSandbox.h"
#include "Platform/Json/Json.h"
#include "Platform/Time/Clock.h"
#include "ProxyExtension/Capture/CaptureQueue.h"
#include "ProxyExtension/Capture/CaptureQueueSink.h"

namespace {
namespace json = tervix::platform::json;

class Sink final : public tervix::CaptureQueueSink {
public:
    void enqueue(json::Value capture) override { check(capture); }
    void enqueueFlow(json::Value flow) override { check(flow); }

private:
    static void check(const json::Value& record) {
        try {
            (void)record.dump();
        } catch (const json::Value::exception&) {
            __builtin_trap();
        }
        const auto* findings = json::member(record, "dlp_findings");
        const auto tier = json::getString(record, "capture_tier");
        if (findings && tier && (*tier == "full") != findings->empty()) __builtin_trap();
    }
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)tervix::fuzz::sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static Sink sink;
    static tervix::platform::ManualClock clock;
    static tervix::CaptureQueue queue(sink, clock);
    const auto p = tervix::fuzz::pieces(data, size, 7);
    const std::optional<std::int64_t> tokens = size % 2 ? std::optional<std::int64_t>(size) : std::nullopt;
    queue.emitFull(p[2], p[3], p[4],
                   tervix::HTTPExchange{std::string(p[5]), std::string(p[6]), std::string(p[0]), std::string(p[1]),
                                        tokens, tokens});
    queue.recordMetadataOnly(p[2], p[4], p[3], p[5]);
    return 0;
}
