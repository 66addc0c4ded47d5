#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tervix::testing {

// Polls `done` every 20 ms until it holds or `limit` has passed; its last answer.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Polls `done` every 20 ms until it holds, for as long as `progress()` keeps changing: false once
// it has stood still for `stall`. For work whose pace is the machine's (thousands of round trips
// by an instrumented build on a loaded machine), where only a stop is a fault.
template <class Progress>
bool waitWhileProgressing(const std::function<bool()>& done, Progress progress, std::chrono::milliseconds stall) {
    auto last = progress();
    auto stillSince = std::chrono::steady_clock::now();
    while (!done()) {
        if (auto now = progress(); now != last) {
            last = now;
            stillSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stillSince > stall) {
            return done();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tervix::testing
