#include "CoworkWatcher/SeenKeys.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tervix::coworkwatcher {

namespace json = platform::json;

namespace {

const std::string kPassed = "seen_keys";
const std::string kAhead = "seen_keys_ahead";
const std::string kHashes = "seen_key_hashes";

// A hash in the cursor: 16 lowercase hex digits, a cut's written one after the other.
constexpr std::size_t kHexDigits = 16;

std::string hexOf(const std::vector<std::uint64_t>& chunk) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(chunk.size() * kHexDigits, '0');
    for (std::size_t i = 0; i < chunk.size(); ++i)
        for (std::size_t digit = 0; digit < kHexDigits; ++digit)
            out[i * kHexDigits + digit] = kDigits[(chunk[i] >> (4 * (kHexDigits - 1 - digit))) & 0xF];
    return out;
}

// Nothing when the text is not whole hashes.
std::optional<std::vector<std::uint64_t>> chunkOf(std::string_view text) {
    if (text.size() % kHexDigits != 0) return std::nullopt;
    std::vector<std::uint64_t> out(text.size() / kHexDigits);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char* begin = text.data() + i * kHexDigits;
        const auto [end, ec] = std::from_chars(begin, begin + kHexDigits, out[i], 16);
        if (ec != std::errc() || end != begin + kHexDigits) return std::nullopt;
    }
    // Written sorted; sorted again only when something else wrote it.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return out;
}

json::Value itemOf(const std::string& key) {
    return key;
}

json::Value itemOf(const std::vector<std::uint64_t>& chunk) {
    return hexOf(chunk);
}

// Brings `name` in the entry to `items`: when the entry holds the list as last stored, only its
// oldest items are cut and the new ones appended; otherwise it is written whole. An empty list is
// left out when `keepEmpty` is not set.
template <typename Item, typename Stored>
void storeList(json::Value& fileState, const std::string& name, const std::deque<Item>& items, bool keepEmpty,
               Stored& stored) {
    if (items.empty() && !keepEmpty) {
        fileState.erase(name);
    } else {
        json::Value& list = fileState[name];
        if (stored.whole || !list.is_array() || list.size() != stored.length) {
            list = json::Value::array();
        } else {
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(stored.cut, list.size())));
        }
        for (std::size_t i = list.size(); i < items.size(); ++i)
            list.push_back(itemOf(items[i]));
    }
    stored = {items.size(), 0, false};
}

}  // namespace

std::uint64_t SeenKeys::hashOf(std::string_view key) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

SeenKeys::SeenKeys(const json::Value& fileState) {
    if (auto keys = json::getStringArray(fileState, kPassed)) {
        for (std::string& key : *keys)
            add(std::move(key));
        storedPassed_ = {keys->size(), 0, passed_.size() != keys->size()};
    }
    if (auto keys = json::getStringArray(fileState, kAhead)) {
        for (std::string& key : *keys)
            if (index_.emplace(key, true).second) ahead_.push_back(std::move(key));
        storedAhead_ = {keys->size(), 0, ahead_.size() != keys->size()};
    }
    if (auto chunks = json::getStringArray(fileState, kHashes)) {
        for (const std::string& text : *chunks) {
            if (auto chunk = chunkOf(text); chunk && !chunk->empty()) {
                hashCount_ += chunk->size();
                hashes_.push_back(std::move(*chunk));
            }
        }
        storedHashes_ = {chunks->size(), 0, hashes_.size() != chunks->size()};
    }
    added_ = 0;
}

bool SeenKeys::seen(const std::string& key) {
    const auto found = index_.find(key);
    if (found == index_.end()) return hashed(key);
    if (found->second) {
        found->second = false;
        advance();
    }
    return true;
}

bool SeenKeys::hashed(const std::string& key) const {
    if (hashes_.empty()) return false;
    const std::uint64_t hash = hashOf(key);
    return std::any_of(hashes_.begin(), hashes_.end(),
                       [hash](const Chunk& chunk) { return std::binary_search(chunk.begin(), chunk.end(), hash); });
}

// Lines are met in the order they were first read, so the front is usually the key just met.
// One met out of that order (a line the rewrite moved up) waits in place until the keys before
// it are met, or the re-read ends: it is passed but still counts as seen.
void SeenKeys::advance() {
    while (!ahead_.empty() && !index_.at(ahead_.front())) {
        passed_.push_back(std::move(ahead_.front()));
        ahead_.pop_front();
        ++storedAhead_.cut;
    }
}

void SeenKeys::add(std::string key) {
    if (!index_.emplace(key, false).second) return;
    passed_.push_back(std::move(key));
    ++added_;
}

void SeenKeys::prune() {
    if (passed_.size() > kMaxKeys) cutTo(kKeepKeys);
}

void SeenKeys::cutTo(std::size_t count) {
    if (passed_.size() <= count) return;
    Chunk chunk;
    chunk.reserve(passed_.size() - count);
    while (passed_.size() > count) {
        chunk.push_back(hashOf(passed_.front()));
        index_.erase(passed_.front());
        passed_.pop_front();
        ++storedPassed_.cut;
    }
    std::sort(chunk.begin(), chunk.end());
    hashCount_ += chunk.size();
    hashes_.push_back(std::move(chunk));
    // Whole cuts go, so the list in the cursor only ever loses its front.
    while (hashCount_ > kMaxHashes) {
        hashCount_ -= hashes_.front().size();
        hashes_.pop_front();
        ++storedHashes_.cut;
    }
}

void SeenKeys::passAhead() {
    for (std::string& key : ahead_) {
        index_[key] = false;
        passed_.push_back(std::move(key));
    }
    ahead_.clear();
    storedAhead_.whole = true;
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
    storedPassed_.whole = true;
    storedAhead_.whole = true;
}

void SeenKeys::endReread() {
    passAhead();
    prune();
}

void SeenKeys::store(json::Value& fileState) {
    storeList(fileState, kPassed, passed_, true, storedPassed_);
    storeList(fileState, kAhead, ahead_, false, storedAhead_);
    storeList(fileState, kHashes, hashes_, false, storedHashes_);
}

}  // namespace tervix::coworkwatcher
