#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

#include "Platform/Json/Json.h"

namespace tervix::coworkwatcher {

// The de-duplication keys of one transcript for the length of a pass: the cursor entry's
// `seen_keys`, oldest first, with a hash set beside them, so a line looks its keys up without
// copying the list. Written back into the entry whenever the cursor is saved.
class SeenKeys {
public:
    // Once a line leaves more than kMaxKeys, only the newest kKeepKeys stay: they are the ones a
    // retried line, a restart or a rewritten transcript can meet again, and the cursor file
    // stays bounded.
    static constexpr std::size_t kMaxKeys = 10000;
    static constexpr std::size_t kKeepKeys = 5000;

    // The entry's `seen_keys` when it is an array of strings, else none.
    explicit SeenKeys(const platform::json::Value& fileState);

    [[nodiscard]] bool contains(const std::string& key) const { return set_.contains(key); }
    void add(std::string key);
    void prune();
    void store(platform::json::Value& fileState) const;

private:
    std::deque<std::string> order_;
    std::unordered_set<std::string> set_;
};

}  // namespace tervix::coworkwatcher
