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

}  // namespace tervix::testing
