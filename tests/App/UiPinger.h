#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <pthread.h>
#include <time.h>

#include "tests/support/UiProbeClient.h"

namespace tervix::testing {

// Pings the UI probe from its own thread until stopped, keeping the most processor time the
// interface thread (the one that makes the pinger) spent while a ping waited, and the longest
// round trip. The probe answers on the interface thread, so a ping waits as long as that thread
// is held.
class UiPinger {
public:
    explicit UiPinger(std::string path) : client_(std::move(path)), interface_(interfaceClock()) {
        thread_ = std::thread([this] { run(); });
    }
    ~UiPinger() { stop(); }
    UiPinger(const UiPinger&) = delete;
    UiPinger& operator=(const UiPinger&) = delete;

    // A ping under way waits for the interface thread: the caller keeps that thread's events
    // running until the pinger has finished, and only then joins it.
    void finish() { done_ = true; }
    [[nodiscard]] bool finished() const { return finished_; }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Starts a new measure: the longest figures from the next ping on.
    void restart() {
        longestBusy_ = 0;
        longest_ = 0;
    }
    [[nodiscard]] int answered() const { return answered_; }
    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] std::chrono::milliseconds longestBusy() const {
        return std::chrono::milliseconds(longestBusy_.load());
    }
    [[nodiscard]] std::chrono::milliseconds longest() const { return std::chrono::milliseconds(longest_.load()); }

private:
    static clockid_t interfaceClock() {
        clockid_t clock{};
        pthread_getcpuclockid(pthread_self(), &clock);
        return clock;
    }
    static std::chrono::microseconds cpuTime(clockid_t clock) {
        timespec now{};
        clock_gettime(clock, &now);
        return std::chrono::seconds(now.tv_sec) +
               std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(now.tv_nsec));
    }
    void run() {
        runPings();
        finished_ = true;
    }
    void runPings() {
        using namespace std::chrono_literals;
        while (!done_) {
            const auto start = std::chrono::steady_clock::now();
            const auto busyBefore = cpuTime(interface_);
            if (!client_.request("ping", 60s)) {
                failed_ = true;
                return;
            }
            const auto busy = std::chrono::duration_cast<std::chrono::milliseconds>(cpuTime(interface_) - busyBefore);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (busy.count() > longestBusy_) longestBusy_ = busy.count();
            if (took.count() > longest_) longest_ = took.count();
            ++answered_;
            // Pacing, so the pings themselves do not crowd a small machine.
            std::this_thread::sleep_for(5ms);
        }
    }

    UiProbeClient client_;
    clockid_t interface_;
    std::atomic<bool> done_ = false;
    std::atomic<bool> failed_ = false;
    std::atomic<bool> finished_ = false;
    std::atomic<int> answered_ = 0;
    std::atomic<std::int64_t> longestBusy_ = 0;
    std::atomic<std::int64_t> longest_ = 0;
    std::thread thread_;
};

}  // namespace tervix::testing
