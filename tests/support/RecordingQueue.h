#pragma once

#include <deque>
#include <string>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tervix::testing {

// A queue that only records what it was given, so a test sees where each item went and runs
// it when it chooses.
class RecordingQueue final : public platform::DispatchQueue {
public:
    explicit RecordingQueue(std::string label) : DispatchQueue(std::move(label)) {}
    void async(Work work) override { items.push_back(std::move(work)); }
    bool sync(const Work& work) override {
        work();
        return true;
    }
    bool runIfIdle(const Work&) override { return false; }
    void drain() {
        while (!items.empty()) {
            Work work = std::move(items.front());
            items.pop_front();
            work();
        }
    }
    std::deque<Work> items;
};

}  // namespace tervix::testing
