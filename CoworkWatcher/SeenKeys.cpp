#include "CoworkWatcher/SeenKeys.h"

#include <string>
#include <utility>

namespace tervix::coworkwatcher {

namespace json = platform::json;

namespace {

const std::string kPassed = "seen_keys";
const std::string kAhead = "seen_keys_ahead";

json::Value listOf(const std::deque<std::string>& keys) {
    json::Value out = json::Value::array();
    for (const std::string& key : keys)
        out.push_back(key);
    return out;
}

}  // namespace

SeenKeys::SeenKeys(const json::Value& fileState) {
    if (auto keys = json::getStringArray(fileState, kPassed)) {
        for (std::string& key : *keys)
            add(std::move(key));
    }
    if (auto keys = json::getStringArray(fileState, kAhead)) {
        for (std::string& key : *keys)
            if (index_.emplace(key, true).second) ahead_.push_back(std::move(key));
    }
}

bool SeenKeys::seen(const std::string& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return false;
    if (found->second) {
        found->second = false;
        advance();
    }
    return true;
}

// Lines are met in the order they were first read, so the front is usually the key just met.
// One met out of that order (a line the rewrite moved up) waits in place until the keys before
// it are met, or the re-read ends: it is passed but still counts as seen.
void SeenKeys::advance() {
    while (!ahead_.empty() && !index_.at(ahead_.front())) {
        passed_.push_back(std::move(ahead_.front()));
        ahead_.pop_front();
    }
}

void SeenKeys::add(std::string key) {
    if (!index_.emplace(key, false).second) return;
    passed_.push_back(std::move(key));
}

void SeenKeys::prune() {
    if (passed_.size() > kMaxKeys) cutTo(kKeepKeys);
}

void SeenKeys::cutTo(std::size_t count) {
    while (passed_.size() > count) {
        index_.erase(passed_.front());
        passed_.pop_front();
    }
}

void SeenKeys::passAhead() {
    for (std::string& key : ahead_) {
        index_[key] = false;
        passed_.push_back(std::move(key));
    }
    ahead_.clear();
}

// Written anew while a re-read was under way, the keys it had passed and those still ahead of it
// are all ahead of the next, up to kMaxKeys of the newest: as many as a whole read leaves.
void SeenKeys::rereadFromStart() {
    passAhead();
    cutTo(kMaxKeys);
    ahead_ = std::move(passed_);
    passed_.clear();
    for (const std::string& key : ahead_)
        index_[key] = true;
}

void SeenKeys::endReread() {
    passAhead();
    prune();
}

void SeenKeys::store(json::Value& fileState) const {
    fileState[kPassed] = listOf(passed_);
    if (ahead_.empty()) {
        fileState.erase(kAhead);
    } else {
        fileState[kAhead] = listOf(ahead_);
    }
}

}  // namespace tervix::coworkwatcher
