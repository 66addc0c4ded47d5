#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Dispatch/Scheduler.h"

namespace tervix::platform {

// Hands the C library's free heap back to the system once a busy process has gone quiet. The
// allocator keeps what is freed in its heaps (an arena per thread that allocates, up to a cap)
// and returns on its own only what lies at the top of each, so a server's resident set would
// stay at its peak long after the load that made it.
//
// Every interval the trimmer looks at the processor time the process used since its last look,
// and trims when that is under the quiet share of one processor. Never under load: a trim
// holds each arena's lock while it walks the arena's free chunks, which in a loaded proxy took
// up to half a second.
class HeapTrimmer {
public:
    struct Sample {
        std::chrono::nanoseconds processorTime{0};  // used by the whole process so far
        std::chrono::steady_clock::time_point at;
    };

    struct Options {
        std::chrono::milliseconds interval{30000};
        double quietShare = 0.05;
        std::function<Sample()> sample = sampleThisProcess;
        std::function<void()> trim = trimFreeHeap;
        Scheduler* scheduler = &realScheduler();
    };

    // Caps the arenas threads allocate from at `count`, which bounds what free memory the heaps
    // can hold apart. To be called before the process starts threads; false when refused.
    static bool capArenas(int count);

    // Looks at the process every interval from now until destroyed.
    [[nodiscard]] static std::unique_ptr<HeapTrimmer> start(Options options);
    ~HeapTrimmer();
    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;

    [[nodiscard]] static Sample sampleThisProcess();
    // Gives every arena's free pages back to the system.
    static void trimFreeHeap();

private:
    struct State;
    explicit HeapTrimmer(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::unique_ptr<DispatchTimer> timer_;
};

}  // namespace tervix::platform
