#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/Scheduler.h"
#include "Platform/Http/AsyncHttpClient.h"
#include "Platform/Json/Json.h"
#include "ProxyExtension/Capture/CaptureQueueSink.h"
#include "ProxyExtension/Capture/TvxConfig.h"

namespace tervix {

// Keeps capture and flow records in memory, batches them and posts them to the control
// plane: at once when 20 are pending, else 5 s after the first record that found no flush
// arranged. A failed post is logged and dropped, never retried.
class CaptureUploader final : public CaptureQueueSink {
public:
    struct Options {
        platform::Scheduler* scheduler = &platform::realScheduler();  // measures the flush delay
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

    void enqueue(platform::json::Value capture) override;
    void enqueueFlow(platform::json::Value flow) override;
    // Starts a flush on the uploader's queue and returns at once.
    void flush();

    // Waits until everything queued so far has run on the uploader's queue (tests).
    void sync();
    [[nodiscard]] size_t pendingCount();

private:
    // What the queue's work touches. Work still queued or scheduled when the uploader goes
    // away holds it only weakly and then does nothing.
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tervix
