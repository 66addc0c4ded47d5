#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Http/AsyncHttpClient.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Clock.h"
#include "ProxyExtension/CaptureQueueSink.h"
#include "ProxyExtension/CaptureUploaderPending.h"
#include "ProxyExtension/CaptureUploaderQueue.h"
#include "ProxyExtension/TvxConfig.h"

namespace tervix {

// Keeps capture and flow records in memory, batches them and posts them to the control
// plane: at once when 20 are pending, else 5 s after the first record that found no flush
// arranged. A failed post is logged and dropped, never retried.
class CaptureUploader final : public CaptureQueueSink {
public:
    struct Options {
        platform::Clock* clock = &platform::systemClock();
        std::chrono::milliseconds flushDelay{5000};
        platform::AsyncHttpClient* http = nullptr;  // the shared client when null
        std::function<std::optional<TvxConfig::Config>()> loadConfig = TvxConfig::load;
        std::function<std::string()> hardwareUUID;  // the platform UUID when unset
        size_t maxPendingRecords = 500;
        size_t maxPendingBytes = size_t{64} << 20;
    };

    static constexpr size_t maxBatch = 20;
    static constexpr std::chrono::milliseconds kRequestTimeout{20000};

    static CaptureUploader& shared();

    explicit CaptureUploader(Options options);
    ~CaptureUploader() override;

    void enqueue(platform::json::Value capture) override;
    void enqueueFlow(platform::json::Value flow) override;
    // Starts a flush on the uploader's queue and returns at once.
    void flush();

    // Waits until everything queued so far has run on the uploader's queue (tests).
    void sync();
    [[nodiscard]] size_t pendingCount();

private:
    using Kind = CaptureUploaderPending::Kind;

    void add(Kind kind, const platform::json::Value& record);
    void schedule();
    void flushLocked();
    void post(const TvxConfig::Config& config, const std::string& device, Kind kind);

    // Completions run on the HTTP client's threads and may outlive the uploader; they log
    // through this only while it is alive.
    std::shared_ptr<const platform::Logger> log_ =
        std::make_shared<const platform::Logger>("dev.tervix.setup.proxymonitor", "upload");
    Options options_;
    platform::AsyncHttpClient& http_;
    // Only the queue touches these.
    CaptureUploaderPending pending_;
    bool flushScheduled_ = false;
    // Declared last: its thread stops before the fields its work uses go away.
    CaptureUploaderQueue queue_;
};

}  // namespace tervix
