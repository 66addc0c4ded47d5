#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Log/Log.h"

namespace tervix::testing {

// One timeline of what a manager does, in order: its log lines in one category ("log:" and the
// message) and whatever the test adds (states, notices, completions, callbacks).
class Timeline final : public platform::LogSink {
public:
    explicit Timeline(std::string category) : category_(std::move(category)) {}

    void write(const platform::LogEntry& entry) override {
        if (entry.category == category_) add("log:" + entry.message);
    }
    void add(std::string event) {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    [[nodiscard]] std::vector<std::string> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    [[nodiscard]] bool has(const std::string& event) const { return count(event) > 0; }
    [[nodiscard]] size_t count(const std::string& event) const {
        const auto all = events();
        return static_cast<size_t>(std::count(all.begin(), all.end(), event));
    }
    [[nodiscard]] size_t countPrefix(const std::string& prefix) const {
        const auto all = events();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& e) { return e.starts_with(prefix); }));
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    const std::string category_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace tervix::testing
