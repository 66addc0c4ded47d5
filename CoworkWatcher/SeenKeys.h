#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Json/Json.h"

namespace tervix::coworkwatcher {

// The de-duplication keys of one transcript for the length of a pass: the cursor entry's
// `seen_keys`, oldest first, with an index beside them, so a line looks its keys up without
// copying the list. Written back into the entry whenever the cursor is saved.
//
// A transcript written anew is read again from its start, and every key it held is then ahead
// of that re-read (`seen_keys_ahead`, in the order they were added) until the re-read meets it
// again. Only keys the reading has passed are ever cut, so a re-read cannot push out the keys of
// lines it has yet to reach, however many lines of the start it has to send again.
//
// A key cut leaves a 64-bit hash of itself behind (`seen_key_hashes`), so a re-read of a long
// transcript still knows the lines of its start.
class SeenKeys {
public:
    // Once more than kMaxKeys have been passed, only the newest kKeepKeys of them stay: they are
    // the ones a retried line, a restart or a rewritten transcript can meet again, and the cursor
    // file stays bounded. Keys still ahead of a re-read (at most kMaxKeys) come on top.
    static constexpr std::size_t kMaxKeys = 10000;
    static constexpr std::size_t kKeepKeys = 5000;
    // The hashes of cut keys kept for one transcript (16 bytes each in the cursor); past this,
    // the oldest cut's go.
    static constexpr std::size_t kMaxHashes = 1000000;

    // The entry's `seen_keys` and `seen_keys_ahead`, each when it is an array of strings, and
    // `seen_key_hashes`.
    explicit SeenKeys(const platform::json::Value& fileState);

    // The hash a cut key is remembered by. It is stored, so it never changes: FNV-1a, 64 bits.
    [[nodiscard]] static std::uint64_t hashOf(std::string_view key);

    // Whether the key's event was reported. A key ahead of a re-read counts as passed from here.
    [[nodiscard]] bool seen(const std::string& key);
    void add(std::string key);
    void prune();
    // The transcript is read again from its start: every key is ahead of the reading.
    void rereadFromStart();
    // A re-read reached the file's end: the keys it never met (of lines the rewrite took out, or
    // has yet to write back) count as passed, the newest.
    void endReread();
    [[nodiscard]] std::size_t size() const { return index_.size(); }
    [[nodiscard]] std::size_t hashCount() const { return hashCount_; }
    // Keys added so far: a line that changed it reported something.
    [[nodiscard]] std::uint64_t added() const { return added_; }
    // Brings the entry's lists to what this holds, changing only their ends when the entry holds
    // them as they were last stored, so a save after each line costs what the line added.
    void store(platform::json::Value& fileState);

private:
    // How a list stood when last stored: its length, and how many items were cut from its front
    // since. `whole` when it was filled anew (or never stored) and must be written whole.
    struct Stored {
        std::size_t length = 0;
        std::size_t cut = 0;
        bool whole = true;
    };
    using Chunk = std::vector<std::uint64_t>;

    // Moves the keys at the front of ahead_ that the re-read has met onto passed_.
    void advance();
    // Moves every key still ahead onto passed_, as the newest.
    void passAhead();
    // Drops the oldest passed keys until `count` are left, keeping their hashes.
    void cutTo(std::size_t count);
    [[nodiscard]] bool hashed(const std::string& key) const;

    std::deque<std::string> passed_;
    std::deque<std::string> ahead_;
    // Every key, and whether it is still ahead of the re-read unmet.
    std::unordered_map<std::string, bool> index_;
    // The hashes of cut keys, one sorted chunk per cut, oldest first.
    std::deque<Chunk> hashes_;
    std::size_t hashCount_ = 0;
    std::uint64_t added_ = 0;
    Stored storedPassed_;
    Stored storedAhead_;
    Stored storedHashes_;
};

}  // namespace tervix::coworkwatcher
