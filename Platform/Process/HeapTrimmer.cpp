/*
 * Runs a timer on its own serial queue. Each time it fires, the process's processor time is
 * sampled, and the C heap is trimmed when the process used under the quiet share of one processor
 * since the previous sample. The timer's closure holds State through a shared pointer, and State
 * keeps the options and the last sample between firings.
 */
#include "Platform/Process/HeapTrimmer.h"

#include <malloc.h>
#include <sys/resource.h>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tervix::platform {

// The timer's firings run on the trimmer's own queue, which owns the last sample; shared with
// them, so a firing already queued when the trimmer goes finds it still there.
struct HeapTrimmer::State {
    // `options` is declared before `last`, so it is set up first; `last` calls options.sample().
    // The first look therefore measures from start().
    explicit State(Options o) : options(std::move(o)), last(options.sample()) {}

    void look() {
        const Sample now = options.sample();
        const auto elapsed = now.at - last.at;
        const auto used = now.processorTime - last.processorTime;
        last = now;
        // A clock that has not moved gives no share to judge, so nothing is trimmed; `last` is
        // still updated.
        if (elapsed.count() <= 0) return;
        // With a 30000 ms interval and a 0.05 share, a trim happens when under 1.5 s of processor
        // time was used.
        if (static_cast<double>(used.count()) < options.quietShare * static_cast<double>(elapsed.count())) {
            options.trim();
        }
    }

    const Options options;
    Sample last;
};

bool HeapTrimmer::capArenas(int count) {
    // mallopt returns 1 on success and 0 on error.
    return ::mallopt(M_ARENA_MAX, count) == 1;
}

std::unique_ptr<HeapTrimmer> HeapTrimmer::start(Options options) {
    return std::unique_ptr<HeapTrimmer>(new HeapTrimmer(std::make_shared<State>(std::move(options))));
}

HeapTrimmer::HeapTrimmer(std::shared_ptr<State> state) : state_(std::move(state)) {
    timer_ = std::make_unique<DispatchTimer>(
        DispatchQueue::serial("dev.tervix.heap-trimmer"), state_->options.interval, [state = state_] { state->look(); },
        *state_->options.scheduler);
    timer_->start();
}

HeapTrimmer::~HeapTrimmer() = default;

HeapTrimmer::Sample HeapTrimmer::sampleThisProcess() {
    rusage usage{};
    (void)::getrusage(RUSAGE_SELF, &usage);
    const auto time = [](const timeval& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    // The sum of user and system time across all of the process's threads.
    return {time(usage.ru_utime) + time(usage.ru_stime), std::chrono::steady_clock::now()};
}

void HeapTrimmer::trimFreeHeap() {
    (void)::malloc_trim(0);
}

}  // namespace tervix::platform
