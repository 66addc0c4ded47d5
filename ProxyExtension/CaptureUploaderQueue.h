#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "Platform/Time/Clock.h"

namespace tervix {

// The uploader's serial queue: one thread runs its work items one at a time, in order,
// and delayed items once the clock reaches their time. Delays are measured on an injected
// clock, so tests move time by hand instead of waiting.
class CaptureUploaderQueue {
public:
    using Work = std::function<void()>;

    CaptureUploaderQueue(std::string label, platform::Clock& clock);
    // Work not yet run is dropped; the item running finishes first.
    ~CaptureUploaderQueue();
    CaptureUploaderQueue(const CaptureUploaderQueue&) = delete;
    CaptureUploaderQueue& operator=(const CaptureUploaderQueue&) = delete;

    void async(Work work);
    void asyncAfter(std::chrono::milliseconds delay, Work work);
    // Runs `work` on the queue and waits for it.
    void sync(const Work& work);

    [[nodiscard]] const std::string& label() const { return label_; }

private:
    void run();
    void promoteDueLocked();
    [[nodiscard]] bool isSystemClock() const;

    const std::string label_;
    platform::Clock& clock_;
    std::mutex mutex_;  // guards the lists and the flag below
    std::condition_variable wake_;
    std::deque<Work> ready_;
    // Ordered by due time, then by arrival.
    std::map<std::pair<platform::TimePoint, std::uint64_t>, Work> delayed_;
    std::uint64_t arrivals_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tervix
