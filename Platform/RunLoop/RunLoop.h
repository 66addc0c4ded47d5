#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tervix::platform {

// The main queue: work posted here runs on the thread that pumps the loop, one item at a
// time. The headless role pumps it in slices while it waits, so the managers' callbacks run
// inside those waits. A loop on the virtual clock moves time only when pumped, so a delay of
// seconds passes in a test at once.
class RunLoop {
public:
    using Work = std::function<void()>;
    using TimerId = std::uint64_t;
    enum class Clock { real, virtualTime };

    explicit RunLoop(Clock clock = Clock::real);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The process's main loop (or the one a test put in its place).
    [[nodiscard]] static RunLoop& main();

    // Any thread may post.
    void post(Work work);
    TimerId postAfter(std::chrono::milliseconds delay, Work work);
    // A repeating timer that falls behind (a slow run, a busy loop) fires once late, then keeps
    // its schedule from now on: missed firings are skipped, never caught up.
    TimerId addRepeatingTimer(std::chrono::milliseconds interval, Work work);
    // A timer that already ran (one-shot) or was cancelled is ignored.
    void cancelTimer(TimerId timer);

    // A poster that outlives the loop: work posted through it after the loop is gone is dropped,
    // so background work may keep it without owning the loop.
    [[nodiscard]] std::function<void(Work)> poster() const;

    // Runs posted and due work for `slice` (on the virtual clock: moves time by `slice`,
    // running timers in due order, without waiting).
    void runFor(std::chrono::milliseconds slice);
    // Runs posted and already-due work until `done` answers true or `limit` of real time has
    // passed (work posted from other threads is waited for; the virtual clock does not move).
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Runs until `stop`.
    void run();
    void stop();

    // Another event loop that runs this loop's work in place of pumping: the window
    // application's. `wake` may be called from any thread, whenever work was posted or a timer
    // added; the back-end then calls the loop's `dueRunner` on its own thread.
    class Backend {
    public:
        virtual ~Backend() = default;
        virtual void wake() = 0;
    };
    // Held weakly: once the back-end is gone, the loop is pumped as before. Called on the thread
    // that runs the back-end, which counts as the loop's own from then on; work already waiting
    // is announced to it at once.
    void setBackend(const std::shared_ptr<Backend>& backend);

    struct Turn {
        bool more = false;                                   // work was left for another turn
        std::optional<std::chrono::milliseconds> nextTimer;  // on the real clock: until the next timer
    };
    // For the back-end: runs the posted work and due timers present now, on the calling thread.
    // Holds the loop weakly, so it does nothing once the loop is gone.
    [[nodiscard]] std::function<Turn()> dueRunner() const;

    // On the virtual clock: moves time on by `by` at once, running nothing, as a slow piece of
    // work would (tests). The real clock ignores it.
    void advance(std::chrono::milliseconds by);

    // Time on the loop's clock since it was made.
    [[nodiscard]] std::chrono::milliseconds now() const;
    // Whether the calling thread is pumping this loop right now.
    [[nodiscard]] bool isCurrent() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Puts `loop` in the place of the main loop while it lives (tests).
class ScopedMainRunLoop {
public:
    explicit ScopedMainRunLoop(RunLoop& loop);
    ~ScopedMainRunLoop();
    ScopedMainRunLoop(const ScopedMainRunLoop&) = delete;
    ScopedMainRunLoop& operator=(const ScopedMainRunLoop&) = delete;

private:
    RunLoop* previous_;
};

}  // namespace tervix::platform
