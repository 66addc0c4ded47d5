#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tervix::platform {

class Scheduler;

// The classes of the global queues, each with threads of its own, so a class's blocked work
// never holds back another class: utility for long background work (scans, periodic installs),
// standard for the platform's default class, user-initiated for what someone waits for.
enum class QualityOfService { utility, standard, userInitiated };

// A queue of work items. Serial queues run one item at a time, in order, as strands on one
// shared set of threads; a global queue runs items concurrently on its class's threads, which
// grow while its work blocks.
class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    using Work = std::function<void()>;

    // A serial queue, labelled like "dev.tervix.diaglog".
    [[nodiscard]] static std::shared_ptr<DispatchQueue> serial(std::string label);
    // The process-wide concurrent queue of a class, the default one unless named.
    [[nodiscard]] static std::shared_ptr<DispatchQueue> global(QualityOfService quality = QualityOfService::standard);

    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    [[nodiscard]] const std::string& label() const { return label_; }

    virtual void async(Work work) = 0;
    // Runs `work` and returns true when it has run. On an idle serial queue the caller's thread
    // runs it, so waiting callers never need a pool thread. Called from an item of the same
    // serial queue it would wait for itself forever: it then runs nothing and answers false.
    virtual bool sync(const Work& work) = 0;
    // Runs `work` on the caller's thread, in its place in the queue's order, when a serial
    // queue is idle, then what was queued meanwhile (up to a turn's worth), and answers true;
    // otherwise runs nothing and answers false (the global queue always answers false). Spares
    // a thread hop where the caller would only wait.
    virtual bool runIfIdle(const Work& work) = 0;
    // Runs `work` after `delay` as measured by `scheduler`.
    void asyncAfter(std::chrono::milliseconds delay, Work work);
    void asyncAfter(std::chrono::milliseconds delay, Work work, Scheduler& scheduler);

    // Whether the calling thread is running an item of this queue.
    [[nodiscard]] bool isCurrent() const;
    // Whether the calling thread is running an item of any queue: work for the global queue
    // may run right there, as on any other of the pool's threads.
    [[nodiscard]] static bool onAnyQueue();

protected:
    explicit DispatchQueue(std::string label) : label_(std::move(label)) {}

private:
    std::string label_;
};

// Parks the calling thread for the rest of the process, as the platform's main loop does.
[[noreturn]] void dispatchMain();

}  // namespace tervix::platform
